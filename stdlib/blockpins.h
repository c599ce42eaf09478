// Conventions shared by the standard function blocks: the operand list of a
// call, the pins read and written through it (an output is written only while
// its lock bit is clear), the instance bytes, the time bases, and one handler
// template that answers the commands every standard block answers alike.
#pragma once

#include <cstdint>

#include "kernel/blockcall.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "kernel/sfc.h"
#include "platform/bytes.h"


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
