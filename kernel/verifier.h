// Verifier: one pass over a program's code before it first runs after a
// start, hot start or on-line change (and over the one-shot code before each
// run). It checks that every opcode is valid, every instruction lies whole
// inside the code, every jump target is an instruction boundary inside the
// code, no instruction runs off the code's end, and every fixed operand index
// lies below the capacity of its table (variable classes, programs, steps,
// transitions, instances, custom functions). Code that passes needs no checks
// of these on the interpreter's hot path.
#pragma once

#include <cstdint>

struct Z9Database;

enum class Z9VerifyFault : uint8_t {
  None,
  Empty,       // no code
  BadOpcode,   // an opcode that names no instruction
  Truncated,   // an instruction that does not end inside the code
  BadJump,     // a jump target outside the code or inside an instruction
  BadIndex,    // a fixed operand index at or above its table's capacity
  RunsOff,     // the last instruction may continue past the code's end
  TooLong,     // a call whose return offset does not fit 16 bits
};

struct Z9VerifyResult {
  Z9VerifyFault fault;
  uint32_t offset;  // byte offset of the faulty instruction
  uint16_t opcode;  // its opcode word
};

// Checks `size` bytes of code against the database's table capacities. A
// return instruction that follows the code in the same VM memory block (the
// end mark after the one-shot code) counts as part of it. In one-shot code a
// program call is refused (BadIndex): the code has no caller frame.
Z9VerifyResult Z9Verify_Code(const Z9Database* db, const uint8_t* code, uint32_t size,
                             bool oneShot = false);

// What a fault is, in the user's words ("an opcode that names no
// instruction").
const char* Z9Verify_FaultText(Z9VerifyFault fault);

// The size Z9Verify_Code checks of `size` bytes of code at `code`: even, with
// the return instruction that follows it.
uint32_t Z9Verify_CodeSize(const uint8_t* code, uint32_t size);

// Checks the code of every program in the program table (entries with code):
// 0, or Z9_ERR_IMAGE_INVALID when one fails (or its code lies outside VM
// memory). The start, hot start and on-line change refuse the image then.
// The programs' decoded forms are rebuilt at their next run.
uint16_t Z9Verify_Programs(const Z9Database* db);
