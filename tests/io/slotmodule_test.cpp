// Modules on the internal serial line through the whole board I/O driver:
// records of an application open them in the first cycle, the cycles poll
// the line, and the exchange moves values between the variables and the
// simulated modules.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "io/counterblocks.h"
#include "kernel/fbreg.h"
#include "io/slotbus.h"
#include "io/slotdata.h"
#include "io/slotmodule.h"
#include "iotest.h"
#include "tools/sim/slotsim.h"
#include "tools/sim/slotsim_line.h"

namespace {

using iotest::IoTest;

// The tests share one order of steps: plug the simulated modules, add variables and I/O records to
// the image, start, then run cycles. Values reach the other side only through the cyclic exchange,
// so each check of a channel or a simulated output comes after a batch of cycles.
class SlotModuleTest : public IoTest {};

TEST_F(SlotModuleTest, AnalogInputsReachTheirChannels) {
  SimModule* sim = SimLine_Plug(0, "9105");
  SimModule_SetRaw(sim, 0, 16384);
  // Raw 32768 stands for full scale, so 16384 in a +-10 V range gives 16384 / 32768 * 10 = 5.0,
  // and -16384 gives -5.0. Channel 3 shows that the values are not all taken from the first
  // channel.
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
  // The module delivers 5.0 for this channel, so a 1.5 that survives the cycles can only come from
  // the exchange respecting the lock.
  Lock(ch, Z9LOCK_32BIT);
  Cycles(100);
  EXPECT_FLOAT_EQ(Real(ch), 1.5f);
}

TEST_F(SlotModuleTest, DigitalOutputsAndInputsOfOneModule) {
  SimModule* sim = SimLine_Plug(1, "9132");
  // Bits 0 and 7 are set, so the first and the last input must read 1 and the one between them 0.
  // This catches a reversed or shifted bit order.
  SimModule_SetInputs(sim, 0x81);
  uint16_t in = Bools(8);
  uint16_t out = Bools(8);
  b.AddIoRecord({6, in, 1, 0, 8, 0x9132a, {}});
  // The second record names the same slot, so the inputs and outputs of one module are served by
  // separate records with their own variables.
  b.AddIoRecord({6, out, 1, 1, 8, 0x9132b, {}});
  Start();
  SetBool(out + 2, true);
  Cycles(100);
  EXPECT_EQ(Bool(in), 1);
  EXPECT_EQ(Bool(in + 1), 0);
  EXPECT_EQ(Bool(in + 7), 1);
  // Output variable 2 maps to bit 2, 1 << 2 = 0x04, and the other outputs stay clear.
  EXPECT_EQ(SimModule_Outputs(sim), 0x04u);
}

TEST_F(SlotModuleTest, AnalogOutputsAreLimitedByTheirRange) {
  SimModule* sim = SimLine_Plug(2, "9116");
  uint16_t ch = Reals(4);
  b.AddIoRecord({6, ch, 2, 0, 4, 0x9116, {'A'}});  // not a range: '3', +-10 V
  Start();
  // 25.0 lies outside +-10 V and is cut to 10.0, while -3.25 is in range and must pass unchanged.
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
  // The index is not kept because the record covers two channels from ch on, which relies on this
  // variable getting index ch + 1.
  b.AddDint();
  b.AddIoRecord({6, ch, 0, 0, 2, 0x9144fa, {0, 1, 1, z9img::IoParamReal(4.0f), z9img::IoParamReal(4.0f)}});
  Start();
  Cycles(150);
  EXPECT_EQ(app.Dint(ch), 1234);
  EXPECT_EQ(app.Dint(ch + 1), 99);
  SlotBusModule* m = SlotModule_Get(0);
  ASSERT_NE(m, nullptr);
  // Equal limits are not taken over: the pair falls back to 24 and 8.
  EXPECT_EQ(m->data.trigHigh, 24);  // 4.0 and 4.0 are too close
  EXPECT_EQ(m->data.trigLow, 8);
  EXPECT_EQ(m->data.counterMode, 1);
  EXPECT_EQ(m->data.cfgFormat, 4);
}

TEST_F(SlotModuleTest, CounterBlocksReachTheSlotCounters) {
  SimModule* sim = SimLine_Plug(1, "9144");
  SimModule_SetCounter(sim, 1, 100);
  uint16_t out = Bools(8);
  b.AddIoRecord({6, out, 1, 0, 8, 0x9144cb, {}});
  Start();
  Cycles(150);
  // The counter functions are called through pointers, so a missing registration ends the test
  // here and not in a call through null.
  ASSERT_NE(g_counterSlotModules.find, nullptr);
  EXPECT_TRUE(g_counterSlotModules.find(1, 9144, 1));
  // A lookup must match in slot, module type and counter number. The three failing calls each
  // change one of them: counter 2, type 9145, then slot 0.
  EXPECT_FALSE(g_counterSlotModules.find(1, 9144, 2));
  EXPECT_FALSE(g_counterSlotModules.find(1, 9145, 0));
  EXPECT_FALSE(g_counterSlotModules.find(0, 9144, 0));
  // Starting takes the present count of 100 as the base, so the later count of 130 reads as 130 -
  // 100 = 30.
  EXPECT_EQ(g_counterSlotModules.start(1, 1), 1);
  EXPECT_TRUE(g_counterSlotModules.isRunning(1, 1));
  SimModule_SetCounter(sim, 1, 130);
  // The new count has to travel over the line first, so cycles are needed before the read.
  Cycles(50);
  EXPECT_EQ(g_counterSlotModules.read(1, 1), 30u);
  EXPECT_EQ(g_counterSlotModules.preset(1, 1, 1000), 1);
  // No cycle runs between preset and read, so the preset must take effect at once and not wait for
  // the line.
  EXPECT_EQ(g_counterSlotModules.read(1, 1), 1000u);
}

// Operand list of a block call (little-endian words).
std::vector<uint8_t> Ops(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) {
    // The low byte goes first: 0x1234 becomes 0x34, 0x12.
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
  }
  return b;
}

TEST_F(SlotModuleTest, HartBlocksSendReadAndReportState) {
  SimModule* sim = SimLine_Plug(2, "9146");
  // The bytes are delimiter 0x06, address 0x2A, command 0x01, data count 2 and the data 0x11,
  // 0x22. The read block has to split them into these variables again.
  SimModule_SetHartReply(sim, {0x06, 0x2A, 0x01, 2, 0x11, 0x22}, 6, 1);
  uint16_t ai = Reals(8);
  uint16_t slot = b.AddDint(2), channel = b.AddDint(4), result = b.AddDint(), state = b.AddDint();
  uint16_t pre = Bools(1), delim = Bools(1), addr = Bools(5), cmd = Bools(1), data = Bools(3), count = Bools(1);
  b.AddIoRecord({6, ai, 2, 0, 8, 0x9146, {}});
  Start();
  Cycles(100);
  ASSERT_TRUE(SlotModule_IsAlive(2));
  // SetBool takes only a truth value, so the full byte, such as 0x55, is stored in the table
  // afterwards. In the other order SetBool could overwrite it.
  auto setU = [&](uint16_t i, uint8_t v) { app.SetBool(i, v != 0); Z9Db_Table(app.Db(), Z9DB_VAR8)[i] = v; };
  setU(pre, 5);
  setU(delim, 0x02);
  setU(addr, 0x2A);
  setU(cmd, 1);
  setU(data, 0x55);
  setU(count, 9);  // more than the data array holds: cut to 3
  std::vector<uint8_t> send = Ops({slot, channel, pre, delim, addr, 5, cmd, data, 3, count, result});
  EXPECT_EQ(Z9Blk_HartSend(Z9FB_CMD_CHECK_TYPES, app.Db(), 0, 0, send.data()), 1);
  EXPECT_EQ(Z9Blk_HartSend(Z9FB_CMD_RUN, app.Db(), 0, 0, send.data()), 0);
  EXPECT_EQ(app.Dint(result), 1);
  // The first request is still pending because no cycle has run, so a second send is refused with
  // -5.
  EXPECT_EQ(Z9Blk_HartSend(Z9FB_CMD_RUN, app.Db(), 0, 0, send.data()), 0);
  EXPECT_EQ(app.Dint(result), -5);
  std::vector<uint8_t> st = Ops({slot, state});
  // The state is polled before each cycle, and the limit of 200 turns a reply that never comes
  // into a failed check instead of an endless loop.
  for (int i = 0; i < 200; ++i) {
    Z9Blk_HartState(Z9FB_CMD_RUN, app.Db(), 0, 0, st.data());
    if (app.Dint(state) == 4) break;
    Cycle();
  }
  EXPECT_EQ(app.Dint(state), 4);
  // The request holds channel 4, preamble count 5, delimiter, address, command and three data
  // bytes. Only the first of the five address bytes is sent with delimiter 0x02.
  EXPECT_EQ(SimModule_LastHartRequest(sim), "04" "05" "02" "2A" "01" "550000");
  // Clearing the data first makes sure that the values checked below come from the reply.
  for (uint16_t i = 0; i < 3; ++i) setU(data + i, 0);
  std::vector<uint8_t> read = Ops({slot, pre, delim, addr, 5, cmd, data, 3, count, result});
  Z9Blk_HartRead(Z9FB_CMD_RUN, app.Db(), 0, 0, read.data());
  const uint8_t* v8 = Z9Db_Table(app.Db(), Z9DB_VAR8);
  EXPECT_EQ(app.Dint(result), 1);
  EXPECT_EQ(v8[pre], 6);
  EXPECT_EQ(v8[delim], 0x06);
  EXPECT_EQ(v8[addr], 0x2A);
  EXPECT_EQ(v8[cmd], 0x01);
  EXPECT_EQ(v8[count], 2);
  EXPECT_EQ(v8[data], 0x11);
  EXPECT_EQ(v8[data + 1], 0x22);
  // The first read consumed the reply, so reading again reports -4.
  Z9Blk_HartRead(Z9FB_CMD_RUN, app.Db(), 0, 0, read.data());
  EXPECT_EQ(app.Dint(result), -4);
  // Another slot holds no 9146.
  app.SetDint(slot, 1);
  // The operand list holds the index of the slot variable, not its value, so the same list now
  // asks for slot 1.
  Z9Blk_HartState(Z9FB_CMD_RUN, app.Db(), 0, 0, st.data());
  EXPECT_EQ(app.Dint(state), -101);
}

TEST_F(SlotModuleTest, LineThatCannotOpenQueuesItsEvent) {
  uint16_t ch = Reals(8);
  b.AddIoRecord({6, ch, 0, 0, 8, 0x9105, {8}});
  Start();
  // Unlike the other tests, no simulated module is plugged in, so the open attempt of the first
  // cycle fails.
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
  // Stopping also drops the module objects, so a pointer from SlotModule_Get must not be kept
  // across a stop.
  EXPECT_EQ(SlotModule_Get(0), nullptr);
  ASSERT_EQ(app.Cold(image), 0);
  // Modules are opened in the first cycle only, so the flag is raised by hand after the cold
  // start. Without it the next cycle would not open the line again.
  FirstCycleFlag.store(1);
  Cycle();
  EXPECT_TRUE(SlotModule_BusOpen());
  EXPECT_NE(SlotModule_Get(0), nullptr);
}

}  // namespace
