// RS, SR and SEMA keep one state byte; FLIPFLOP keeps the previous IN (byte
// 0) and Q (byte 1).
#include "stdlib/bistables.h"

namespace {

// Reset dominant.
void RSRun(const Z9BlkCall& c) {
  if (c.Bool(1)) c.Byte(0) = 0;
  else if (c.Bool(0)) c.Byte(0) = 1;
  c.SetBool(2, c.Byte(0));
}

// Set dominant.
void SRRun(const Z9BlkCall& c) {
  if (c.Bool(0)) c.Byte(0) = 1;
  else if (c.Bool(1)) c.Byte(0) = 0;
  c.SetBool(2, c.Byte(0));
}

// BUSY is the state before this call: the claim that takes the semaphore sees
// FALSE, every later claim while it is held TRUE.
void SemaRun(const Z9BlkCall& c) {
  bool busy = c.Byte(0);
  if (c.Bool(0)) {
    c.Byte(0) = 1;
  } else if (c.Bool(1)) {
    c.Byte(0) = 0;
    busy = false;
  }
  c.SetBool(2, busy);
}

void FlipFlopRun(const Z9BlkCall& c) {
  bool in = c.Bool(0);
  if (c.Bool(1)) {
    c.Byte(1) = 0;
    c.Byte(0) = 0;
  } else {
    if (in && !c.Byte(0)) c.Byte(1) = !c.Byte(1);
    c.Byte(0) = in;
  }
  c.SetBool(2, c.Byte(1));
}

constexpr Z9BlkDef kRS{2, 1, false, 3, RSRun};
constexpr Z9BlkDef kSR{3, 1, false, 3, SRRun};
constexpr Z9BlkDef kSema{12, 1, false, 3, SemaRun};
constexpr Z9BlkDef kFlipFlop{26, 2, false, 3, FlipFlopRun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_RS) { return Z9Blk_Dispatch(kRS, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_SR) { return Z9Blk_Dispatch(kSR, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_Sema) { return Z9Blk_Dispatch(kSema, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_FlipFlop) { return Z9Blk_Dispatch(kFlipFlop, command, db, instance, operands); }
