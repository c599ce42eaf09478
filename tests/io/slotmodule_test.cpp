// Modules on the internal serial line through the whole board I/O driver:
// records of an application open them in the first cycle, the cycles poll
// the line, and the exchange moves values between the variables and the
// simulated modules.
#include <cstring>

#include "io/slotbus.h"
#include "io/slotdata.h"
#include "io/slotmodule.h"
#include "iotest.h"
#include "tools/sim/slotsim.h"
#include "tools/sim/slotsim_line.h"

namespace {

using iotest::IoTest;

class SlotModuleTest : public IoTest {};

TEST_F(SlotModuleTest, AnalogInputsReachTheirChannels) {
  SimModule* sim = SimLine_Plug(0, "9105");
  SimModule_SetRaw(sim, 0, 16384);
  SimModule_SetRaw(sim, 3, -16384);
  uint16_t ch = Reals(8);
  b.AddIoRecord({6, ch, 0, 0, 8, 0x9105, {20}});  // range 20 is not allowed: 8 (+-10 V)
  Start();
  Cycles(100);
  EXPECT_EQ(g_boardState.ok[0], 1);
  EXPECT_NEAR(Real(ch), 5.0f, 1e-3);
  EXPECT_NEAR(Real(ch + 3), -5.0f, 1e-3);
  SlotBusModule* m = SlotModule_Get(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data.range[0], 8);
  EXPECT_TRUE(SlotModule_IsAlive(0));
}

TEST_F(SlotModuleTest, LockedChannelKeepsItsValue) {
  SimModule* sim = SimLine_Plug(0, "9105");
  SimModule_SetRaw(sim, 0, 16384);
  uint16_t ch = Reals(8);
  b.AddIoRecord({6, ch, 0, 0, 8, 0x9105, {8}});
  Start();
  SetReal(ch, 1.5f);
  Lock(ch, Z9LOCK_32BIT);
  Cycles(100);
  EXPECT_FLOAT_EQ(Real(ch), 1.5f);
}

TEST_F(SlotModuleTest, DigitalOutputsAndInputsOfOneModule) {
  SimModule* sim = SimLine_Plug(1, "9132");
  SimModule_SetInputs(sim, 0x81);
  uint16_t in = Bools(8);
  uint16_t out = Bools(8);
  b.AddIoRecord({6, in, 1, 0, 8, 0x9132a, {}});
  b.AddIoRecord({6, out, 1, 1, 8, 0x9132b, {}});
  Start();
  SetBool(out + 2, true);
  Cycles(100);
  EXPECT_EQ(Bool(in), 1);
  EXPECT_EQ(Bool(in + 1), 0);
  EXPECT_EQ(Bool(in + 7), 1);
  EXPECT_EQ(SimModule_Outputs(sim), 0x04u);
}

TEST_F(SlotModuleTest, AnalogOutputsAreLimitedByTheirRange) {
  SimModule* sim = SimLine_Plug(2, "9116");
  uint16_t ch = Reals(4);
  b.AddIoRecord({6, ch, 2, 0, 4, 0x9116, {'A'}});  // not a range: '3', +-10 V
  Start();
  SetReal(ch, 25.0f);
  SetReal(ch + 1, -3.25f);
  Cycles(200);
  EXPECT_DOUBLE_EQ(SimModule_AnalogOut(sim, 0), 10.0);
  EXPECT_DOUBLE_EQ(SimModule_AnalogOut(sim, 1), -3.25);
}

TEST_F(SlotModuleTest, CounterValuesAndLimits) {
  SimModule* sim = SimLine_Plug(0, "9144");
  SimModule_SetCounter(sim, 0, 1234);
  SimModule_SetCounter(sim, 1, 99);
  uint16_t ch = b.AddDint();
  b.AddDint();
  b.AddIoRecord({6, ch, 0, 0, 2, 0x9144fa, {0, 1, 1, z9img::IoParamReal(4.0f), z9img::IoParamReal(4.0f)}});
  Start();
  Cycles(150);
  EXPECT_EQ(app.Dint(ch), 1234);
  EXPECT_EQ(app.Dint(ch + 1), 99);
  SlotBusModule* m = SlotModule_Get(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data.trigHigh, 24);  // 4.0 and 4.0 are too close
  EXPECT_EQ(m->data.trigLow, 8);
  EXPECT_EQ(m->data.counterMode, 1);
  EXPECT_EQ(m->data.cfgFormat, 4);
}

TEST_F(SlotModuleTest, LineThatCannotOpenQueuesItsEvent) {
  uint16_t ch = Reals(8);
  b.AddIoRecord({6, ch, 0, 0, 8, 0x9105, {8}});
  Start();
  Cycle();
  EXPECT_EQ(g_boardState.ok[0], 0);
  std::vector<int> errors = PopErrors();
  EXPECT_NE(std::find(errors.begin(), errors.end(), 523), errors.end());
  EXPECT_FALSE(SlotModule_BusOpen());
}

TEST_F(SlotModuleTest, StopClosesTheLineAndAStartOpensItAgain) {
  SimLine_Plug(0, "9105");
  uint16_t ch = Reals(8);
  b.AddIoRecord({6, ch, 0, 0, 8, 0x9105, {8}});
  Start();
  Cycles(5);
  EXPECT_TRUE(SlotModule_BusOpen());
  app.Stop();
  EXPECT_FALSE(SlotModule_BusOpen());
  EXPECT_EQ(SlotModule_Get(0), nullptr);
  ASSERT_EQ(app.Cold(image), 0);
  FirstCycleFlag.store(1);
  Cycle();
  EXPECT_TRUE(SlotModule_BusOpen());
  EXPECT_NE(SlotModule_Get(0), nullptr);
}

}  // namespace
