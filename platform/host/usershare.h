// Registers shared with the HMI program.
//
// Typed registers 1..kUserShareRegMax (1..8192 published variables, 8203 on
// control words) and string registers 1..kUserShareStrMax of
// kUserShareStrBytes bytes each. Each typed register is one 8-byte cell: a
// set stores the value in its low bytes and clears the rest, so a value reads
// back unchanged with the type it was written with. Register numbers outside
// the ranges are ignored (a get answers 0); string lengths are clamped to the
// register size.
//
// Backends: by default an in-process block (tests, and runs without an HMI
// program); UserShare_Open switches to the POSIX shared-memory segment
// /z9hmi-<instance>, which an HMI program on the same machine maps too. Its
// layout (UserShareSegment below) is fixed and little-endian: cells are
// written with single 8-byte atomic stores, so a reader never sees half of a
// value.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kUserShareRegMax = 8447;
constexpr int kUserShareStrMax = 1024;
constexpr int kUserShareStrBytes = 256;

struct UserShareString {
  uint8_t hmiHolds;  // set by the HMI program while it holds the register
  uint8_t reserved[7];
  char bytes[kUserShareStrBytes];
};

struct UserShareSegment {
  char magic[8];            // "Z9HMI01\0"
  uint32_t regMax;          // kUserShareRegMax
  uint32_t strMax;          // kUserShareStrMax
  uint64_t cells[kUserShareRegMax + 1];          // index = register number
  UserShareString strings[kUserShareStrMax + 1];  // index = register number
};
static_assert(offsetof(UserShareSegment, cells) == 16);
static_assert(sizeof(UserShareString) == 264);
static_assert(sizeof(UserShareSegment) == 16 + 8 * 8448 + 264 * 1025);

// Maps /z9hmi-<instance> (created when missing, 0600), replacing the current
// backend. False (the in-process backend stays) when it cannot.
bool UserShare_Open(const char* instance);
// Back to a fresh zeroed in-process backend (the segment stays for others).
void UserShare_UseInProcess();
// Removes the segment name /z9hmi-<instance> (tests, clean shut-down).
void UserShare_Unlink(const char* instance);
// Instance name for this data root: settings hmi_instance, else 8 hex digits
// derived from the root path.
const char* UserShare_DefaultInstance();

bool UserShare_Set_Coil(int reg, bool value);
bool UserShare_Get_Coil(int reg, bool* value);
bool UserShare_Set_Char(int reg, int8_t value);
bool UserShare_Get_Char(int reg, int8_t* value);
bool UserShare_Set_UChar(int reg, uint8_t value);
bool UserShare_Get_UChar(int reg, uint8_t* value);
bool UserShare_Set_Short(int reg, int16_t value);
bool UserShare_Get_Short(int reg, int16_t* value);
bool UserShare_Set_UShort(int reg, uint16_t value);
bool UserShare_Get_UShort(int reg, uint16_t* value);
bool UserShare_Set_Long(int reg, int32_t value);
bool UserShare_Get_Long(int reg, int32_t* value);
bool UserShare_Set_ULong(int reg, uint32_t value);
bool UserShare_Get_ULong(int reg, uint32_t* value);
bool UserShare_Set_Float(int reg, float value);
bool UserShare_Get_Float(int reg, float* value);
bool UserShare_Set_Double(int reg, double value);
bool UserShare_Get_Double(int reg, double* value);
bool UserShare_Set_Int64(int reg, int64_t value);
bool UserShare_Get_Int64(int reg, int64_t* value);
bool UserShare_Set_UInt64(int reg, uint64_t value);
bool UserShare_Get_UInt64(int reg, uint64_t* value);

// String register: writes / reads min(length, 256) bytes. An out-of-range
// register writes nothing and reads zeros. False for those and bad lengths.
bool UserSetReg_Str_Orvane(int reg, const char* text, int length);
bool UserGetReg_Str_Orvane(int reg, char* buffer, int length);
// True while the HMI program holds the string register.
bool UserGetReg_Str_flag_for_Lumora(int reg);

// The HMI program's side of the hold flag (tests and HMI tools).
bool UserShareHost_SetHeld(int reg, bool held);

// The HMI program's quit command, written into HMI registers 8203 and 8204
// (by the shell, the board I/O and the HMI link).
inline constexpr int kHmiQuitRegister1 = 8203;
inline constexpr int kHmiQuitRegister2 = 8204;
inline constexpr int16_t kHmiQuitWord1 = 0x5A39;
inline constexpr int16_t kHmiQuitWord2 = 0x0071;
