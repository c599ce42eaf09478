// R_TRIG and F_TRIG: instance byte 0 is the previous CLK (M).
#include "stdlib/edgeblocks.h"

namespace {

void RTrigRun(const Z9BlkCall& c) {
  bool clk = c.Bool(0);
  bool q = clk && !c.Byte(0);
  c.Byte(0) = clk;
  c.SetBool(1, q);
}

// With option 0x80 a CLK already TRUE in the first cycle gives no edge.
void RTrigInit(const Z9BlkCall& c) {
  if (c.Options() & Z9OPT_INIT_BIT1) c.Byte(0) = 1;
}

void FTrigRun(const Z9BlkCall& c) {
  bool clk = c.Bool(0);
  bool q = c.Byte(0) && !clk;
  c.Byte(0) = clk;
  c.SetBool(1, q);
}

constexpr Z9BlkDef kRTrig{4, 1, false, 2, RTrigRun, RTrigInit};
constexpr Z9BlkDef kFTrig{5, 1, false, 2, FTrigRun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_RTrig) { return Z9Blk_Dispatch(kRTrig, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_FTrig) { return Z9Blk_Dispatch(kFTrig, command, db, instance, operands); }
