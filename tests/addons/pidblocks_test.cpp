// PID, PID_SIMPLE and the counters with reset, called by an assembled
// application with the cycle clock and the tick set by hand.
#include "addons/pidblocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/asmapp.h"

namespace {

// Checks the control and counter blocks by calling one instance again and again and reading its
// output pins. An instance keeps its state between the calls of a test, so the order and timing of
// the calls are part of each case; a new fixture assembles a new application. Time reaches the
// blocks in two ways: PID reads the cycle clock of the application state, PID_SIMPLE reads a tick
// function set by its fixture. The counters depend only on edges between calls.
constexpr const char* kPidApp = R"(
var auto : BOOL = 1
var pv : REAL
var sp : REAL
var xman : REAL
var kp : REAL = 1
var ti : REAL
var td : REAL
var ts : TIME
var xmin : REAL = -1000
var xmax : REAL = 1000
var ien : BOOL = 1
var ihold : BOOL
var iset : BOOL
var ival : REAL
var deadb : REAL = -1
var ff : REAL
var xout : REAL
var err : REAL
var pterm : REAL
var iterm : REAL
var dterm : REAL
var qmax : BOOL
var qmin : BOOL
class PID
instance p PID
program main
  CALL_FB p, [auto, pv, sp, xman, kp, ti, td, ts, xmin, xmax, ien, ihold, iset, ival, deadb, ff, xout, err, pterm, iterm, dterm, qmax, qmin]
  RET
END_PROGRAM
)";

// The variables' defaults give a gain of 1, no integral or derivative time and limits far away, so
// a test sets just the pins it is about.
class PidTest : public ::testing::Test {
 protected:
  PidTest() : app(kPidApp) { EXPECT_TRUE(app.Ok()) << app.Error(); }
  void R(const char* n, float v) { app.Set<float>(n, v); }
  float R(const char* n) { return app.Get<float>(n); }
  bool B(const char* n) { return app.Get<uint8_t>(n) != 0; }
  // One call at cycle clock `now` (ms).
  void At(uint32_t now) {
    // The clock has to be set before the run, because the block takes the elapsed time from it
    // during the call.
    app.St()->cycleClock = now;
    app.Run("main");
  }
  z9test::AsmApp app;
};

TEST_F(PidTest, SamplePeriodOfHundredMsInThirtyMsCyclesRunsAtTheFourthCall) {
  app.Set<uint32_t>("ts", 100);
  R("sp", 5);
  // A marker: as long as -7 is still there, the block has not computed an output.
  R("xout", -7);
  At(30);
  At(60);
  At(90);
  EXPECT_EQ(R("xout"), -7) << "90 ms is too short";
  At(120);
  EXPECT_EQ(R("err"), 5);
  EXPECT_EQ(R("xout"), 5);
  // These calls come 30 and 90 ms after the one at 120, both short of the 100 ms period.
  At(150);
  At(210);
  EXPECT_EQ(R("pterm"), 5);
}

TEST_F(PidTest, DeadBandKeepsTheStoredErrorAndTheDerivativeSeesTheChange) {
  R("deadb", 0.5f);
  R("td", 2);
  R("sp", 2);
  At(10);
  EXPECT_FLOAT_EQ(R("err"), 2.0f);
  // The error moves by 0.3, inside the band of 0.5. The stored error and the P term stay at 2,
  // while the derivative still sees the 0.3: TD 2 x KP 1 x 0.3 = 0.6.
  R("sp", 2.3f);
  At(20);
  EXPECT_FLOAT_EQ(R("err"), 2.0f);
  EXPECT_FLOAT_EQ(R("dterm"), 2 * 1 * 0.3f);
  EXPECT_FLOAT_EQ(R("pterm"), 2.0f);
  // The band is measured from the stored error 2, not from the last input: 2.6 - 2 = 0.6 is
  // outside, whereas 2.6 - 2.3 would still be inside.
  R("sp", 2.6f);  // beyond the band
  At(30);
  EXPECT_FLOAT_EQ(R("err"), 2.6f);
}

TEST_F(PidTest, LimitedOutputDoesNotIntegrateInItsNextRun) {
  R("ti", 1);
  R("sp", 10);
  R("xmax", 5);
  At(1000);  // integral 0 + 10 x 1 s / 1 s = 10; output 20 limited
  EXPECT_TRUE(B("qmax"));
  EXPECT_FALSE(B("qmin"));
  EXPECT_EQ(R("xout"), 5);
  EXPECT_FLOAT_EQ(R("iterm"), 10);
  At(2000);
  EXPECT_FLOAT_EQ(R("iterm"), 10) << "saturated: no integration";
  // Raising the limit does not help at once. The run at 3000 still finds the mark left at 2000,
  // skips the integration and then clears the mark, as its output of 20 is now within limits. The
  // run at 4000 adds 10 again.
  R("xmax", 1000);
  At(3000);  // still marked saturated from the run before
  EXPECT_FLOAT_EQ(R("iterm"), 10);
  EXPECT_FALSE(B("qmax"));
  At(4000);
  EXPECT_FLOAT_EQ(R("iterm"), 20);
}

TEST_F(PidTest, HoldFreezesAndSetOverridesHold) {
  R("ti", 1);
  R("sp", 1);
  At(1000);
  EXPECT_FLOAT_EQ(R("iterm"), 1);
  app.Set<uint8_t>("ihold", 1);
  At(2000);
  EXPECT_FLOAT_EQ(R("iterm"), 1);
  // Hold is still on here, and the set value 42 gets through all the same. Further down, switching
  // the integral off beats both and gives 0.
  app.Set<uint8_t>("iset", 1);
  R("ival", 42);
  At(3000);
  EXPECT_FLOAT_EQ(R("iterm"), 42);
  app.Set<uint8_t>("ien", 0);
  At(4000);
  EXPECT_EQ(R("iterm"), 0);
}

TEST_F(PidTest, ManualModeOutputsXmanPlusFeedForward) {
  app.Set<uint8_t>("auto", 0);
  R("xman", 30);
  R("ff", 2);
  R("ti", 1);
  R("sp", 4);
  At(1000);
  EXPECT_EQ(R("xout"), 32);
  EXPECT_EQ(R("iterm"), 0) << "no integration in manual";
  // The limits apply in manual mode too: 30 + 2 = 32 is raised to 40 and QMIN is set.
  R("xmin", 40);
  At(2000);
  EXPECT_EQ(R("xout"), 40);
  EXPECT_TRUE(B("qmin"));
}

TEST_F(PidTest, SamplePeriodOfADayOrMoreStillElapses) {
  // 25 hours, longer than the day after which the clock wraps. A difference of two clock values
  // can never get that large, so a plain comparison would never let the block run.
  app.Set<uint32_t>("ts", 90000000u);
  R("sp", 3);
  uint32_t now = 0;
  // 1440 steps of one minute cover a single day, so the block has to compute before the 25 hours
  // are really over. The loop ends as soon as an error is stored.
  for (int k = 0; k < 24 * 60 && R("err") == 0; ++k) {
    now = (now + 60000) % 86400000u;
    At(now);
  }
  EXPECT_EQ(R("err"), 3);
}

// --- PID_SIMPLE --------------------------------------------------------------

uint32_t g_tick = 1000;
// Pid_SetTickSource is given a plain function, so the fake time is a global that each fixture sets
// afresh.
uint32_t FakeTick() { return g_tick; }

constexpr const char* kSimpleApp = R"(
var auto : BOOL = 1
var pv : REAL
var sp : REAL
var xman : REAL
var kp : REAL = 1
var ti : REAL
var td : REAL
var cycle : TIME = 100
var xmin : REAL = -1000
var xmax : REAL = 1000
var xout : REAL
class PID_SIMPLE
instance p PID_SIMPLE
program main
  CALL_FB p, [auto, pv, sp, xman, kp, ti, td, cycle, xmin, xmax, xout]
  RET
END_PROGRAM
)";

class PidSimpleTest : public ::testing::Test {
 protected:
  PidSimpleTest() : app(kSimpleApp) {
    EXPECT_TRUE(app.Ok()) << app.Error();
    g_tick = 5000000;  // uptime: far from the first run's tick
    Pid_SetTickSource(FakeTick);
  }
  // Takes the fake tick out again, so that later tests do not run on it.
  ~PidSimpleTest() override { Pid_SetTickSource(nullptr); }
  void R(const char* n, float v) { app.Set<float>(n, v); }
  float R(const char* n) { return app.Get<float>(n); }
  void After(uint32_t ms) {
    // The tick moves before the call, so After(0) is a call in the same millisecond as the one
    // before.
    g_tick += ms;
    app.Run("main");
  }
  z9test::AsmApp app;
};

TEST_F(PidSimpleTest, FirstRunStartsTheTimingWithoutAnIntegralJump) {
  R("ti", 1);
  R("sp", 1);
  R("xout", -5);
  // The tick stands at 5000 s. If this call measured from tick 0, it would add 1 x 5000 to the
  // integral.
  After(0);
  EXPECT_EQ(R("xout"), -5) << "the first call only starts the timing";
  After(300);  // constant PV: computes once three cycles have passed
  // integral 1 x 0.3 s; output 1 x (0.3 / 1 + 0 + 1)
  EXPECT_FLOAT_EQ(R("xout"), 1.3f);
}

TEST_F(PidSimpleTest, ConstantPvComputesOnlyEveryThirdCycleWithDtCoveringThem) {
  R("ti", 1);
  R("sp", 1);
  After(0);
  After(100);
  After(100);
  EXPECT_EQ(R("xout"), 0);
  After(100);
  EXPECT_FLOAT_EQ(R("xout"), 1.3f);
  After(100);
  After(100);
  EXPECT_FLOAT_EQ(R("xout"), 1.3f);
  // The third cycle since the last computation. Another 0.3 s brings the integral to 0.6, and with
  // the proportional part of 1 the output is 1.6.
  After(100);
  EXPECT_FLOAT_EQ(R("xout"), 1.6f);
}

TEST_F(PidSimpleTest, ChangingPvComputesEveryCycle) {
  R("sp", 10);
  After(0);
  R("pv", 1);
  After(100);
  EXPECT_FLOAT_EQ(R("xout"), 9);
  R("pv", 2);
  After(99);
  EXPECT_FLOAT_EQ(R("xout"), 9) << "99 ms is below CYCLE";
  // This call sees the same PV as the one at 99 ms, yet the change from 1 to 2 must still count.
  // Otherwise the block would treat PV as constant and wait for three cycles.
  After(1);
  EXPECT_FLOAT_EQ(R("xout"), 8);
}

TEST_F(PidSimpleTest, TwoCallsInOneMillisecondNeverDivideByZero) {
  // With a cycle of 0, no elapsed time is too short, not even 0 ms. Together with TD 1 this would
  // lead to a division by zero time.
  app.Set<uint32_t>("cycle", 0);
  R("td", 1);
  R("sp", 1);
  After(0);
  R("pv", 0.5f);
  After(1);
  float first = R("xout");
  R("pv", 0.25f);
  After(0);
  EXPECT_TRUE(std::isfinite(R("xout")));
  EXPECT_EQ(R("xout"), first) << "no time has passed: nothing computed";
}

TEST_F(PidSimpleTest, ManualToAutomaticIsBumpless) {
  app.Set<uint8_t>("auto", 0);
  R("xman", 40);
  R("kp", 2);
  R("ti", 10);
  R("pv", 7);
  R("sp", 7);
  After(0);
  R("pv", 7.5f);
  // While manual is on, the integral is kept at the value that reproduces XMAN in automatic: 40 x
  // TI 10 / KP 2 = 200.
  After(100);
  EXPECT_EQ(R("xout"), 40);
  app.Set<uint8_t>("auto", 1);
  R("sp", 7.5f);
  // The previous error is XMAN - PV; one step later the error is 0 and the
  // integral term alone gives KP x 200 / 10 = 40 ... plus the derivative of
  // the error change, which TD 0 removes.
  R("pv", 7.5f);
  // PV has not changed since the last manual call, so the block needs three cycles of 100 ms
  // before it computes.
  After(300);
  EXPECT_FLOAT_EQ(R("xout"), 40);
}

TEST_F(PidSimpleTest, LimitRollsTheIntegralBack) {
  R("ti", 1);
  R("sp", 10);
  R("xmax", 5);
  After(0);
  R("pv", 1);
  After(1000);  // integral 9, output 18 -> limited, integral back to 0
  EXPECT_EQ(R("xout"), 5);
  R("xmax", 1000);
  R("pv", 2);
  After(1000);  // integral 0 + 8 = 8, output 8 + 8 = 16
  // Had the integral of 9 been kept when the output was limited, this would be 9 + 8 + 8 = 25.
  EXPECT_FLOAT_EQ(R("xout"), 16);
}

// --- Counters -----------------------------------------------------------------

constexpr const char* kCounterApp = R"(
var cu : BOOL
var cd : BOOL
var r : BOOL
var ld : BOOL
var pv : DINT = 3
var q : BOOL
var qd : BOOL
var cv : DINT
class CTUR
class CTDR
class CTUDR
instance u CTUR
instance d CTDR
instance ud CTUDR
program up
  CALL_FB u, [cu, r, pv, q, cv]
  RET
END_PROGRAM
program down
  CALL_FB d, [cd, ld, pv, q, cv]
  RET
END_PROGRAM
program both
  CALL_FB ud, [cu, cd, r, ld, pv, q, qd, cv]
  RET
END_PROGRAM
)";

class CounterTest : public ::testing::Test {
 protected:
  CounterTest() : app(kCounterApp) { EXPECT_TRUE(app.Ok()) << app.Error(); }
  // Two runs, one with the pin high and one with it low, so the next pulse is a rising edge again.
  void Pulse(const char* pin, const char* program) {
    app.Set<uint8_t>(pin, 1);
    app.Run(program);
    app.Set<uint8_t>(pin, 0);
    app.Run(program);
  }
  int32_t Cv() { return app.Get<int32_t>("cv"); }
  bool B(const char* n) { return app.Get<uint8_t>(n) != 0; }
  z9test::AsmApp app;
};

TEST_F(CounterTest, CturCountsEdgesUpToPvAndResets) {
  app.Set<uint8_t>("cu", 1);
  app.Run("up");
  app.Run("up");  // held: one edge
  EXPECT_EQ(Cv(), 1);
  // The pin has to be seen low once before the pulses below can count.
  app.Set<uint8_t>("cu", 0);
  app.Run("up");
  Pulse("cu", "up");
  Pulse("cu", "up");
  // The fourth edge in all. The count is already at PV 3 and stays there.
  Pulse("cu", "up");
  EXPECT_EQ(Cv(), 3);
  EXPECT_TRUE(B("q"));
  Pulse("r", "up");
  EXPECT_EQ(Cv(), 0);
  EXPECT_FALSE(B("q"));
}

TEST_F(CounterTest, CturWithPvZeroStaysAtZeroAndQ) {
  app.Set<int32_t>("pv", 0);
  // CV 0 already reaches PV 0, so Q is on and the edge must not lift the count above it.
  Pulse("cu", "up");
  EXPECT_EQ(Cv(), 0);
  EXPECT_TRUE(B("q"));
}

TEST_F(CounterTest, CtdrLoadsAndCountsDownToZero) {
  Pulse("ld", "down");
  EXPECT_EQ(Cv(), 3);
  EXPECT_FALSE(B("q"));
  // Two pulses more than the loaded 3, to show that the count stops at 0 and does not go negative.
  for (int k = 0; k < 5; ++k) Pulse("cd", "down");
  EXPECT_EQ(Cv(), 0);
  EXPECT_TRUE(B("q"));
}

TEST_F(CounterTest, CtudrUpAndDownTogetherCountsUp) {
  app.Set<uint8_t>("cu", 1);
  app.Set<uint8_t>("cd", 1);
  app.Run("both");
  EXPECT_EQ(Cv(), 1);
  app.Set<uint8_t>("cu", 0);
  app.Run("both");
  EXPECT_EQ(Cv(), 1) << "CD stayed high: no new edge";
  // CD has been high since the first call. It has to be released for one run so that the next
  // pulse is an edge.
  app.Set<uint8_t>("cd", 0);
  app.Run("both");
  Pulse("cd", "both");
  EXPECT_EQ(Cv(), 0);
  EXPECT_TRUE(B("qd"));
  Pulse("ld", "both");
  EXPECT_EQ(Cv(), 3);
  EXPECT_TRUE(B("q"));
  // Reset wins over load.
  app.Set<uint8_t>("r", 1);
  // Both pins are high in the same run: a load would give 3, the reset gives 0.
  app.Set<uint8_t>("ld", 1);
  app.Run("both");
  EXPECT_EQ(Cv(), 0);
}

TEST(CounterCommands, AnswerZeroButTheInstanceSize) {
  // These commands come with null pointers and no arguments, so a block has to answer them before
  // it touches an instance or a pin. The sizes change when a block's stored state does.
  EXPECT_EQ(Z9Pid_CTUR(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(Z9Pid_CTUDR(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 8);
  EXPECT_EQ(Z9Pid_Pid(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 16);
  EXPECT_EQ(Z9Pid_Simple(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 28);
  EXPECT_EQ(Z9Pid_Pid(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
}

}  // namespace
