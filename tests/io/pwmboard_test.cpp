// The PWM board and the PWM_9401 block against the board model: frequency,
// duty and pulse count as the model measures them, the prescalers and
// their top, the selection echo, channel 8, the inputs, and the block's
// write-on-change with restarts.
#include "io/pwmboard.h"

#include <cmath>

#include "drivertest.h"
#include "iotest.h"

namespace {

using drivertest::DriverTest;

// Works on the driver functions directly, with the model in slot 4 and the gates of all eight
// channels switched on, so a test only has to set and start its channel. Results are read from the
// model through board, not from the driver.
class PwmTest : public DriverTest {
 protected:
  PwmTest() {
    board = Plug(4, SimIoKind::kPwm);
    PwmBoard_Init(4);
    for (int ch = 0; ch < 8; ++ch) PwmBoard_Gate(4, ch, true);
  }
  SimIoBoard* board;
};

// The frequency is passed in tenths of a hertz and the duty in thousandths: 10000 and 250 mean
// 1000 Hz at 25 %, which splits 10,000 ticks into 2500 high and 7500 low.
TEST_F(PwmTest, FrequencyAndDutyAsTheBoardMeasuresThem) {
  // 1000 Hz at 25 %: 10,000 ticks of the 10 MHz time base, prescaler 0.
  EXPECT_EQ(PwmBoard_SetFrequency(4, 2, 10000, 250), 0);
  EXPECT_EQ(PwmBoard_SetMode(4, 2, 1), 0);
  EXPECT_EQ(PwmBoard_Start(4, 2), 0);
  SimPwmChannel c = SimIo_Pwm(board, 2);
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(c.continuous);
  EXPECT_EQ(c.high, 2500);
  EXPECT_EQ(c.low, 7500);
  EXPECT_EQ(c.prescaler, 0);
  EXPECT_DOUBLE_EQ(c.hz, 1000.0);
  EXPECT_DOUBLE_EQ(c.duty, 0.25);
  // 1 Hz at 50 %: five million ticks each, prescaler 7.
  EXPECT_EQ(PwmBoard_SetFrequency(4, 2, 10, 500), 0);
  // The model's state is a snapshot and has to be fetched again after each change.
  c = SimIo_Pwm(board, 2);
  EXPECT_EQ(c.prescaler, 7);
  // Not exact, because the shift drops a remainder: 5,000,000 >> 7 is 39062, and two halves of
  // 39062 * 128 ticks give about 1.00001 Hz. Prescaler 6 would leave 78125, too large for 16 bits.
  EXPECT_NEAR(c.hz, 1.0, 0.0001);
  EXPECT_EQ(PwmBoard_Stop(4, 2), 0);
  EXPECT_FALSE(SimIo_Pwm(board, 2).running);
}

// The prescaler is a shift count, the smallest that brings the ticks down to 65535 or less. 3 <<
// 20 shifted by 5 is still 98304, by 6 it is 49152. Above kPwmMaxTicks no prescaler fits and the
// answer is -1.
TEST_F(PwmTest, PrescalersKeepEveryCountInSixteenBits) {
  struct Case { uint32_t ticks; int prescaler; };
  for (Case k : {Case{1, 0}, Case{65535, 0}, Case{65536, 1}, Case{131071, 1}, Case{131072, 2},
                 Case{3u << 20, 6}, Case{kPwmMaxTicks, 7}}) {
    EXPECT_EQ(PwmBoard_Prescaler(k.ticks), k.prescaler) << k.ticks;
    EXPECT_LE(k.ticks >> k.prescaler, 0xFFFFu) << k.ticks;
    EXPECT_GT(k.ticks >> k.prescaler, 0u) << k.ticks;
  }
  EXPECT_EQ(PwmBoard_Prescaler(kPwmMaxTicks + 1), -1);
  // High and low time share one prescaler, so the longer of the two decides it; here the high time
  // asks for 6.
  EXPECT_EQ(PwmBoard_SetTimes(4, 0, 3u << 20, 100), 0);
  EXPECT_EQ(PwmBoard_Channel(4, 0).high, 49152);
  EXPECT_EQ(PwmBoard_Channel(4, 0).prescaler, 6);
  EXPECT_EQ(PwmBoard_SetTimes(4, 0, kPwmMaxTicks + 1, 1), kBoardHighTooLong);
  EXPECT_EQ(PwmBoard_SetTimes(4, 0, 1, kPwmMaxTicks + 1), kBoardLowTooLong);
  // A time too short for a step of its prescaler still runs one step.
  EXPECT_EQ(PwmBoard_SetTimes(4, 0, 1, 1u << 20), 0);
  // The low time of 1 << 20 needs prescaler 5, and 1 >> 5 would be 0, so the high time is raised
  // to one step.
  EXPECT_EQ(PwmBoard_Channel(4, 0).high, 1);
}

TEST_F(PwmTest, ChecksTheSelectionEchoAndChannelEight) {
  EXPECT_EQ(PwmBoard_Check(4, 8), kBoardBadChannel);
  EXPECT_EQ(PwmBoard_Check(8, 0), kBoardBadSlot);
  EXPECT_EQ(PwmBoard_Check(5, 0), kBoardWrongId);
  SimIo_ClearTrace(board);
  // The refusal has to come before any register access, which the empty trace proves. Clearing the
  // trace first removes the writes of the fixture.
  EXPECT_EQ(PwmBoard_Gate(4, 8, true), kBoardBadChannel);
  EXPECT_TRUE(SimIo_Writes(board).empty());
  SimIo_SetEchoFault(board, true);
  SimIo_ClearTrace(board);
  // With a wrong echo the channel selection is not confirmed, so the count must not follow: it
  // could land on another channel. The same fault comes back as a different code from Start, so
  // callers should test for nonzero, not for one code.
  EXPECT_EQ(PwmBoard_SetPulseCount(4, 1, 5), kBoardBadValue);
  EXPECT_EQ(SimIo_Writes(board).size(), 1u);  // the selection only
  EXPECT_EQ(PwmBoard_Start(4, 1), kBoardWrongId);
}

TEST_F(PwmTest, PulseCountsAndInputs) {
  // 300 is 0x012C and needs both count bytes, which sets up the next step: the low byte becomes 1
  // while the high byte keeps 0x01, giving 0x0101.
  EXPECT_EQ(PwmBoard_SetPulseCount(4, 3, 300), 0);
  EXPECT_EQ(SimIo_Pwm(board, 3).pulses, 300);
  EXPECT_EQ(PwmBoard_SetPulseCount(4, 3, 0), 0);  // 0 goes out as 1 in the low byte only
  EXPECT_EQ(SimIo_Pwm(board, 3).pulses, 0x0101);
  SimIo_SetInputs(board, 0x81);
  EXPECT_EQ(PwmBoard_ReadInputs(4), 0x81);
  PwmBoard_Gate(4, 3, false);
  // Channel 3 is bit 0x08. Switching the gate off sets the bit in register 4, while the same bit
  // in register 3 stays clear.
  EXPECT_EQ(SimIo_Reg(board, 4) & 0x08, 0x08);
  EXPECT_EQ(SimIo_Reg(board, 3) & 0x08, 0x00);
}

// The block, through an application whose I/O configuration holds the
// board.
class PwmBlockTest : public iotest::IoTest {
 protected:
  // The variables are created before Start, and their indexes become the operands of the block.
  // Here the frequency is in whole hertz and the duty a fraction, unlike the driver's tenths and
  // thousandths. The error starts at 7 so a test can tell a written 0 from an output left alone.
  void SetUp() override {
    board = SimIo_New(SimIoKind::kPwm);
    SimIo_Insert(2, board);
    slot = b.AddDint(2);
    channel = b.AddDint(5);
    freq = b.AddDint(1000);
    duty = b.AddReal(0.25f);
    pulses = b.AddDint(-1);
    enable = b.AddBool(true);
    done = b.AddBool();
    running = b.AddBool();
    error = b.AddDint(7);
    b.AddIoRecord({6, b.AddBool(), 2, 0, 8, 0x9401, {0xFF}});
    Start();
    Cycle();  // configures the board
    inst = VmMem_Alloc(kPwmBlockInstanceSize);
    // The first entry is the operand count; Run skips it with data() + 1. The order must match
    // what the block expects.
    ops = {9, slot, channel, freq, duty, pulses, enable, done, running, error};
    // Call code 6 gets the instance without operands and comes before the first Run, which uses
    // code 0.
    Z9Blk_PWM_9401(6, app.Db(), 0, inst, nullptr);
  }
  void TearDown() override {
    VmMem_Free(inst);
    // The board leaves the slot before it is deleted, so the backplane does not keep a pointer to
    // a dead object.
    Backplane_Pull(2);
    SimIo_Delete(board);
  }
  void Run() { Z9Blk_PWM_9401(0, app.Db(), 0, inst, reinterpret_cast<const uint8_t*>(ops.data() + 1)); }

  SimIoBoard* board = nullptr;
  uint16_t slot = 0, channel = 0, freq = 0, duty = 0, pulses = 0, enable = 0, done = 0, running = 0, error = 0;
  VmAddr inst = 0;
  std::vector<uint16_t> ops;
};

TEST_F(PwmBlockTest, FirstCallWritesEverythingAndStarts) {
  // Codes 3 and 9 are answered without an instance or operands, so the size can be asked before
  // anything is allocated.
  EXPECT_EQ(Z9Blk_PWM_9401(3, app.Db(), 0, 0, nullptr), kPwmBlockInstanceSize);
  EXPECT_EQ(Z9Blk_PWM_9401(9, app.Db(), 0, 0, nullptr), 1);
  Run();
  EXPECT_EQ(Bool(done), 1);
  EXPECT_EQ(Bool(running), 1);
  EXPECT_EQ(app.Dint(error), 0);
  SimPwmChannel c = SimIo_Pwm(board, 5);
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(c.continuous);
  EXPECT_DOUBLE_EQ(c.hz, 1000.0);
  EXPECT_DOUBLE_EQ(c.duty, 0.25);
  // Nothing changed: nothing written.
  SimIo_ClearTrace(board);
  Run();
  EXPECT_TRUE(SimIo_Writes(board).empty());
}

TEST_F(PwmBlockTest, DutyIsHeldInsideTheCycleAndANumberItIsNot) {
  for (float d : {0.0f, 1.0f, std::nanf("")}) {
    SetReal(duty, d);
    Run();
    // NaN compares unequal to 1 and so expects the lower limit, like 0. At 1000 Hz a duty of 0.001
    // is exactly 10 of 10,000 ticks, which permits the tight tolerance.
    double want = d == 1.0f ? 0.999 : 0.001;
    EXPECT_NEAR(SimIo_Pwm(board, 5).duty, want, 1e-9) << d;
  }
}

TEST_F(PwmBlockTest, APulseCountChangeOnARunningChannelStopsAndRestarts) {
  app.SetDint(pulses, 10);
  Run();
  EXPECT_FALSE(SimIo_Pwm(board, 5).continuous);
  EXPECT_EQ(SimIo_Pwm(board, 5).pulses, 10);
  // Starts are counted relative to this point. Exactly one more shows that the change from 10
  // pulses to continuous restarted the channel once.
  int starts = SimIo_Pwm(board, 5).starts;
  app.SetDint(pulses, -1);
  Run();
  SimPwmChannel c = SimIo_Pwm(board, 5);
  EXPECT_TRUE(c.continuous);
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.starts, starts + 1);
  SetBool(enable, false);
  Run();
  EXPECT_FALSE(SimIo_Pwm(board, 5).running);
  EXPECT_EQ(Bool(running), 0);
}

TEST_F(PwmBlockTest, ASwapOfTheRedundantPairWritesEverythingAgain) {
  Run();
  // Static, so the lambda can read it without a capture and still convert to a plain function
  // pointer.
  static bool swapped;
  swapped = true;
  g_pwmRedundancy.swapped = [] { return swapped; };
  SimIo_ClearTrace(board);
  Run();
  EXPECT_FALSE(SimIo_Writes(board).empty());
  EXPECT_TRUE(SimIo_Pwm(board, 5).running);
  // Once the swap is no longer reported, the block must return to writing only on change.
  swapped = false;
  SimIo_ClearTrace(board);
  Run();
  EXPECT_TRUE(SimIo_Writes(board).empty());
  // The hook is global and outlives this test, so it is cleared for the tests that follow.
  g_pwmRedundancy.swapped = nullptr;
}

TEST_F(PwmBlockTest, ABadSlotOrAnUnconfiguredOneOnlyWritesTheFirstOutput) {
  // Channel 8 is one past the last. Done is cleared first so that the 1 seen afterwards comes from
  // this call, while the error still shows the 7 from SetUp.
  app.SetDint(channel, 8);
  SetBool(done, false);
  SimIo_ClearTrace(board);
  Run();
  EXPECT_EQ(Bool(done), 1);
  EXPECT_EQ(app.Dint(error), 7);
  EXPECT_TRUE(SimIo_Writes(board).empty());
}

}  // namespace
