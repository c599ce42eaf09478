// Conventions shared by the standard function blocks: the operand list of a
// call, the pins read and written through it (an output is written only while
// its lock bit is clear), the instance bytes, the time bases, and one handler
// template that answers the commands every standard block answers alike.
#pragma once

#include <cstdint>

#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "kernel/sfc.h"
#include "platform/bytes.h"

// One call of a block: database, instance bytes and operand list.
struct Z9BlkCall {
  Z9Database* db;
  uint8_t* inst;        // instance data, null for blocks without state
  const uint8_t* ops;   // operand indexes, inputs first (null outside Run)
  // Outputs are written without the lock test (the serial port and queue
  // blocks, whose outputs are never held).
  bool ignoreLocks = false;

  uint16_t Op(int k) const { return z9::LoadLE16(ops + 2 * k); }

  bool Bool(int k) const;
  uint8_t Usint(int k) const;
  int16_t Int(int k) const;
  int32_t Dint(int k) const;
  uint32_t Time(int k) const;
  float Real(int k) const;
  double Lreal(int k) const;
  void SetBool(int k, bool v) const;
  void SetUsint(int k, uint8_t v) const;
  void SetInt(int k, int16_t v) const;
  void SetDint(int k, int32_t v) const;
  void SetTime(int k, uint32_t v) const;
  void SetReal(int k, float v) const;
  void SetLreal(int k, double v) const;

  // Operand k as a variable of type code `type`: its address in the table of
  // the type's size class (null for STRING, a code naming no type or an index
  // outside the table) and its storage width in bytes.
  uint8_t* Typed(int k, uint16_t type, uint8_t* width) const;
  // True when operand k's lock bit for the size class of `type` is set.
  bool LockedAs(int k, uint16_t type) const;

  // Instance fields.
  uint8_t& Byte(int offset) const { return inst[offset]; }
  uint32_t Word(int offset) const { return z9::LoadLE32(inst + offset); }
  void SetWord(int offset, uint32_t v) const { z9::StoreLE32(inst + offset, v); }

  // The cycle clock (status byte 28) and the run-time seconds (byte 240).
  uint32_t Now() const;
  uint32_t RunSeconds() const;
  uint32_t Options() const;
};

// Milliseconds from stamp to now on the cycle clock: always below one day.
constexpr uint32_t kZ9Blk_DayMs = Z9_DAY_MS;
inline uint32_t Z9Blk_Elapsed(uint32_t now, uint32_t stamp) { return Z9VM_DayElapsed(now, stamp); }
// a + b, held at the largest u32.
constexpr uint32_t Z9Blk_AddSat(uint32_t a, uint32_t b) { return b > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + b; }

// What a standard block is: its class identifier, instance size, type check
// answer and number of pins, its run, and optionally what commands 6 (initialise) and 8
// (keep over a hot start or change) do.
using Z9BlkStep = void (*)(const Z9BlkCall& c);
struct Z9BlkDef {
  uint16_t classId;
  uint16_t instanceSize;
  bool typeCheck;
  uint8_t pins;
  Z9BlkStep run;
  Z9BlkStep init = nullptr;
  Z9BlkStep keep = nullptr;
};

// The handler body of every standard block.
int32_t Z9Blk_Dispatch(const Z9BlkDef& def, uint16_t command, Z9Database* db, VmAddr instance,
                       const uint8_t* operands);

// Declares handler `name` of a standard block.
#define Z9BLK_HANDLER(name) \
  int32_t name(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* operands)
