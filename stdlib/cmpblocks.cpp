// CMP and UNPACK8 keep no state.
#include "stdlib/cmpblocks.h"

namespace {

// IN1 0, IN2 1 -> LT 2, EQ 3, GT 4.
void CmpRun(const Z9BlkCall& c) {
  int32_t a = c.Dint(0), b = c.Dint(1);
  c.SetBool(2, a < b);
  c.SetBool(3, a == b);
  c.SetBool(4, a > b);
}

// IN 0 -> Q0 .. Q7 at 1 .. 8.
void Unpack8Run(const Z9BlkCall& c) {
  uint8_t in = c.Usint(0);
  for (int k = 0; k < 8; ++k) c.SetBool(1 + k, (in >> k) & 1);
}

// CMP declares 4 instance bytes it never uses.
constexpr Z9BlkDef kCmp{13, 4, false, 5, CmpRun};
constexpr Z9BlkDef kUnpack8{22, 0, true, 9, Unpack8Run};

}  // namespace

Z9BLK_HANDLER(Z9Blk_CMP) { return Z9Blk_Dispatch(kCmp, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_Unpack8) { return Z9Blk_Dispatch(kUnpack8, command, db, instance, operands); }
