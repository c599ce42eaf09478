// Retain memory: application variables kept in the battery-backed memory.
//
// The application binds variables and array elements to numbered retain
// slots with the custom functions RETAIN_VAR and RETAIN_ARY; in the first
// cycle of a start they register the binding and restore the saved value.
// After every cycle Retain_SaveChanged copies the bound variables into a RAM
// image and writes each changed 400-byte block to the battery memory. A flag
// word beside the slots marks the retain memory as valid.
//
// Battery memory layout (mode 0 of neb_ReadMemory / neb_WriteMemory), values
// little-endian:
//   0 .. 39,999      slots 1 .. 10,000, 4 bytes each: slot n at (n - 1) x 4
//   40,000 .. 55,999 slots 10,001 .. 12,000, 8 bytes each
//   56,000           the flag word (kRetainFlagMarker when valid, else 0)
// The 56,000 bytes of slots form 140 blocks of 400 bytes (0..99 the 4-byte
// slots, 100..139 the 8-byte slots).
//
// All of it runs in the VM cycle thread under the cycle mutex, except
// Retain_Clear, which the kernel thread calls at an application start
// before the VM cycle thread exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/fbreg.h"

struct Z9Database;

constexpr uint16_t kRetainSlots4 = 10000;     // slots 1..10,000: 4 bytes
constexpr uint16_t kRetainSlots = 12000;      // slots 10,001..12,000: 8 bytes
constexpr uint32_t kRetainBytes8At = 40000;   // first 8-byte slot
constexpr uint32_t kRetainImageBytes = 56000;
constexpr uint32_t kRetainFlagOffset = 56000;
constexpr uint32_t kRetainBlockBytes = 400;
constexpr int kRetainBlocks = 140;
constexpr int kRetainBlocks4 = 100;           // blocks of the 4-byte slots
// The flag word's value when the application declared the retain memory
// valid. Kept in the battery memory: never change it.
constexpr uint32_t kRetainFlagMarker = 0x52395A31u;
constexpr uint8_t kRetainArrayBit = 0x20;     // slot type of an array element

// The shell's retain state.
struct RetainImage {
  uint8_t slotType[kRetainSlots + 1];       // 0 unbound, else type code (+0x20 array)
  uint16_t varIndex[kRetainSlots + 1];      // variable index, or the array operand's
  uint16_t arrayPos[kRetainSlots + 1];      // element position in its array
  uint8_t current[kRetainImageBytes];       // bound values of the last cycle
  uint8_t written[kRetainImageBytes];       // what was last written to (read from) memory
  uint8_t blockInUse[kRetainBlocks];
  std::atomic<uint8_t> blockToSend[kRetainBlocks];  // read and cleared by the redundancy
  uint16_t highest4;                        // highest bound slot up to 10,000
  uint16_t highest8;                        // highest bound slot above 10,000
  // Between an on-line change and the save after its first cycle: the
  // bindings the new code registered again in that cycle.
  bool changePass;
  uint8_t rebound[kRetainSlots + 1];
};

// The retain state (the redundancy server reads images and to-send flags).
RetainImage& Retain_State();
// Set by Retain_Clear, RETAIN_FLAG_SET and RETAIN_FLAG_CLR; the redundancy
// server sends the flag word when it sees it set.
extern std::atomic<uint8_t> RetainFlagChanged;

// The battery memory, mode 0. A range outside the memory reads as zeros and
// writes nothing. Answer 0.
int Retain_Read(uint32_t offset, uint32_t length, void* buffer);
int Retain_Write(uint32_t offset, uint32_t length, const void* buffer);

// True when a variable of the type code may be bound to the slot: 64-bit
// types to 10,001..12,000, the other retainable types to 1..12,000, STRING
// and unknown type codes never.
bool Retain_IsValidSlot(uint16_t typeCode, int32_t slot);

// At every application start: every binding, both highest slots, every
// block-in-use flag and both images cleared; RetainFlagChanged := 1. The
// battery memory is left as it is. While it holds nothing saved since it was
// lost (NebHost_BatteryLost), this start restores nothing: the bound
// variables keep their initial values. Answers 1.
int Retain_Clear();
// After a successful on-line change (under the cycle mutex): the bindings
// are checked again in the first cycle of the new code. A binding that cycle
// does not register again names a variable of the old layout, so the save
// after it unbinds the slot (its saved value stays in the battery memory).
void Retain_BeginChange();
// After every cycle (post-cycle hook): the bound variables into the current
// image, every changed block in use written to the battery memory.
void Retain_SaveChanged(Z9Database* db);

// One block received from the main controller written at block x 400
// (blocks 0..139; another number does nothing).
void Retain_WriteBlock(int block, const uint8_t* data);
// Every block-to-send flag := the block's in-use flag.
void Retain_MarkAllDirty();
// The flag word at 56,000.
uint32_t Retain_GetFlag();
void Retain_SetFlag(uint32_t word);

// Custom functions (rows of the custom block table). Command 0 runs, command
// 9 answers 1, every other command answers 0. Operands: RETAIN_VAR type code,
// variable, slot (DINT), output (BOOL); RETAIN_ARY type code, array's first
// index, element count, first slot (DINT), count (DINT), output (BOOL); the
// flag functions only the output (BOOL).
int32_t Z9Retain_Var(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Retain_Ary(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Retain_FlagSet(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Retain_FlagClr(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Retain_FlagGet(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
