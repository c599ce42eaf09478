// SFC charts and TIME timers on a cycle clock advanced by hand.
#include "kernel/sfc.h"

#include "kernel/scheduler.h"
#include "platform/host/hosttime.h"
#include "tests/kernel/life_fixture.h"
#include "tools/asm/assembler.h"

using lifetest::App;
using lifetest::Cat;
namespace op = lifetest::op;

namespace {

// --- Timers ------------------------------------------------------------------

// Program 1 starts the timers whose BOOL is set and stops the others.
struct TimerApp {
  static constexpr int kTimers = 4;
  z9img::ImageBuilder b;
  uint16_t run[kTimers], t[kTimers];
  // The default of 8 leaves room for all four timers, as the list holds at most one entry fewer
  // than its capacity.
  explicit TimerApp(uint32_t capacity = 8) {
    std::vector<uint16_t> code;
    for (int i = 0; i < kTimers; ++i) {
      run[i] = b.AddBool(false);
      t[i] = b.AddTime(0);
    }
    // Word by word: 66 jumps on FALSE over four words (8 bytes) to the stop, and 67 at the end of
    // the start branch jumps over the two words (4 bytes) of the stop. Each run of the program
    // therefore issues either a start or a stop for each of the four timers.
    for (int i = 0; i < kTimers; ++i) {
      // if run: start else stop (jump offsets in bytes after the offset word)
      code.insert(code.end(), {66, run[i], 8, op::kTimerStart, t[i], 67, 4, op::kTimerStop, t[i]});
    }
    code.push_back(op::kRet);
    b.AddProgram(code);
    b.SetTimerCount(capacity);
  }
};

TEST(Timers, CountTheCycleClockFromTheirStart) {
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.SetBool(a.run[0], true);
  app.Cycle(10);  // started at this cycle's clock
  app.Cycle(250);
  app.Cycle(250);
  // Timers advance at the start of a cycle, before the programs run. The cycle that starts a timer
  // thus adds nothing, and only the two 250 ms steps count.
  EXPECT_EQ(app.Time(a.t[0]), 500u);
  app.SetBool(a.run[0], false);
  app.Cycle(250);  // advanced at the cycle's start, then stopped
  app.Cycle(250);
  EXPECT_EQ(app.Time(a.t[0]), 750u);
  EXPECT_EQ(app.St()->timerCount, 0);
}

TEST(Timers, WrapAtTheEndOfTheDay) {
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.SetBool(a.run[0], true);
  // Cycle(10) moves the clock by 10 ms before it runs, so the 10 is taken off here to land exactly
  // on the wanted time.
  app.SetNow(86399000 - 10);
  app.Cycle(10);  // started at 86,399,000
  app.SetNow(1000 - 10);
  app.Cycle(10);  // read at 1,000 the next day
  // 1000 ms remain until midnight at 86,400,000 and 1000 ms follow it.
  EXPECT_EQ(app.Time(a.t[0]), 2000u);
  EXPECT_EQ(Z9VM_DayAdd(86399999, 5, 4), 0u);
}

TEST(Timers, FollowTheHostTickAcrossItsWrap) {
  HostFakeClock_Install();
  // The tick starts 1000 ms before its 32-bit wrap, so the 3000 ms step below crosses it.
  HostTime_SetTickStart(0xFFFFFFFFu - 999);
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.SetBool(a.run[1], true);
  uint32_t start = HostTime_TickMs();
  Z9VM_RunCycle(app.Db(), start, nullptr);
  HostFakeClock_AdvanceMs(3000);
  uint32_t now = HostTime_TickMs();
  Z9VM_RunCycle(app.Db(), now, nullptr);
  EXPECT_EQ(app.Time(a.t[1]), Z9VM_DayElapsed(now, start));
  EXPECT_GE(app.Time(a.t[1]), 3000u);
  EXPECT_LE(app.Time(a.t[1]), 3001u);  // the tick skips 0 at its wrap
  HostFakeClock_Remove();
}

TEST(Timers, OneEntryPerValueAndAtMostCapacityMinusOne) {
  TimerApp a(/*capacity=*/4);
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  for (int i = 0; i < 4; ++i) app.SetBool(a.run[i], true);
  app.Cycle();
  app.Cycle();  // every start again: still one entry each
  EXPECT_EQ(app.St()->timerCount, 3);
  app.Cycle(100);
  // Started in the first cycle, the timer gets 10 ms from the second cycle's default step and 100
  // ms from the third; the repeated start did not reset it.
  EXPECT_EQ(app.Time(a.t[2]), 110u);
  EXPECT_EQ(app.Time(a.t[3]), 0u) << "the fourth start is ignored";
}

TEST(Timers, StoppingAnUnlistedValueChangesNothing) {
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.SetBool(a.run[0], true);
  app.Cycle();  // t0 runs; t1..t3 are stopped though never started
  EXPECT_EQ(app.St()->timerCount, 1);
  app.SetBool(a.run[0], false);
  app.Cycle();
  app.Cycle();
  EXPECT_EQ(app.St()->timerCount, 0);
  // The stop takes the VM address of the 4-byte TIME value, not its index. The value is no longer
  // listed, so the count has to stay at 0 and not drop below it.
  Z9VM_StopTimer(app.Db(), VmMem_Addr(Z9Db_Table(app.Db(), Z9DB_TIME) + 4 * a.t[0]));
  EXPECT_EQ(app.St()->timerCount, 0);
}

TEST(Timers, StopMovesTheLaterEntriesDown) {
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  for (int i = 0; i < 3; ++i) app.SetBool(a.run[i], true);
  app.Cycle();
  app.SetBool(a.run[0], false);
  app.Cycle(100);
  app.Cycle(100);
  EXPECT_EQ(app.St()->timerCount, 2);
  // t0 leaves the list in the first 100 ms cycle. An entry skipped or advanced twice while the
  // rest moves down would make one of these differ from 200.
  EXPECT_EQ(app.Time(a.t[1]), 200u);
  EXPECT_EQ(app.Time(a.t[2]), 200u);
}

TEST(Timers, RestartOfStepTimersStopsEveryTimer) {
  TimerApp a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.SetBool(a.run[0], true);
  app.Cycles(3, 100);
  Z9VM_RestartStepTimers(app.Db());
  EXPECT_EQ(app.St()->timerCount, 0);
  // The timers are taken off the list but their values stay: one starting cycle and two steps of
  // 100 ms give 200.
  EXPECT_EQ(app.Time(a.t[0]), 200u);
}

// --- Charts ------------------------------------------------------------------

// Two steps in a loop: S1 (initial) -> T1 (go) -> S2 -> T2 (back) -> S1. Each
// step counts its active cycles; S2 counts its activations, S1 its
// deactivations.
constexpr const char* kChart = R"(
app "CHART"
var go      : BOOL = false
var back    : BOOL = false
var active2 : BOOL
var one     : DINT = 1
var a       : DINT = 0
var b       : DINT = 0
var entered : DINT = 0
var left    : DINT = 0
var time1   : TIME
step S1
step S2
transition T1
transition T2

program chart kind 1
          SFC_INIT 0, [S1]
          SFC_STEP S1, s1_on, s1_off, s1_end
          ADD_DINT a, a, one
          JMP s1_end
s1_on:    JMP s1_end
s1_off:   ADD_DINT left, left, one
s1_end:   SFC_STEP S2, s2_on, s2_off, s2_end
          ADD_DINT b, b, one
          JMP s2_end
s2_on:    ADD_DINT entered, entered, one
          JMP s2_end
s2_off:   NOP
s2_end:   STEP_ACTIVE active2, S2
          STEP_TIME time1, S1
          SFC_TRANS t1_end, T1, [S1]
          SFC_COND T1, go
          SFC_DEACT T1, [S1]
          SFC_ACT T1, [S2]
t1_end:   SFC_TRANS1 t2_end, T2, S2
          SFC_COND T2, back
          SFC_FIRE1 T2, S2, S1
t2_end:   SFC_END []
END_PROGRAM
)";

class Chart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<z9asm::Diag> diags;
    z9asm::AppModel m = z9asm::Assemble(kChart, diags);
    // Each assembler message becomes a failure of its own before the ASSERT below ends the set-up,
    // so a broken chart text reports all its errors at once.
    for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
    ASSERT_TRUE(diags.empty());
    ASSERT_EQ(app.Cold(z9asm::BuildImage(m)), 0);
  }
  // Variables in declaration order of their classes.
  static constexpr uint16_t kGo = 1, kBack = 2, kActive2 = 3;
  // DINT index 1 is the chart's constant one, so a starts at 2.
  static constexpr uint16_t kA = 2, kB = 3, kEntered = 4, kLeft = 5;
  static constexpr uint16_t kTime1 = 1;
  Z9SfcStep& Step(uint16_t s) { return Z9Db_Table<Z9SfcStep>(app.Db(), Z9DB_STEPS)[s]; }
  Z9SfcTransition& Trans(uint16_t t) { return Z9Db_Table<Z9SfcTransition>(app.Db(), Z9DB_TRANSITIONS)[t]; }
  App app;
};

TEST_F(Chart, InitialStepActivatesOnTheFirstCycle) {
  EXPECT_EQ(app.Prog(1).status, Z9PROG_START_PENDING);
  app.Cycle();
  EXPECT_EQ(app.Prog(1).status, Z9PROG_ACTIVE);
  EXPECT_EQ(Step(1).state, Z9_STEP_ACTIVE);
  EXPECT_EQ(Step(2).state, Z9_STEP_INACTIVE);
  EXPECT_EQ(app.Dint(kA), 0);  // the activation cycle runs the activation actions
  app.Cycles(3);
  // Four cycles give a count of 3, as the first one took the activation branch.
  EXPECT_EQ(app.Dint(kA), 3);
  EXPECT_EQ(app.Dint(kB), 0);
}

TEST_F(Chart, TransitionsMoveTheActiveStepAndRunTheActions) {
  app.Cycles(2);
  app.SetBool(kGo, true);
  app.Cycle();  // T1 fires: S1 to be deactivated, S2 to be activated
  EXPECT_EQ(Trans(1).fired, 1);
  EXPECT_EQ(Step(1).state, Z9_STEP_DEACTIVATE);
  EXPECT_EQ(Step(2).state, Z9_STEP_ACTIVATE);
  EXPECT_EQ(app.Bool(kActive2), 0) << "read before the transitions fired";
  // go is taken back so that T1 does not fire again as soon as S1 is active the next time.
  app.SetBool(kGo, false);
  app.Cycle();  // S1 runs its deactivation actions, S2 its activation actions
  EXPECT_EQ(app.Dint(kLeft), 1);
  EXPECT_EQ(app.Dint(kEntered), 1);
  EXPECT_EQ(Step(1).state, Z9_STEP_INACTIVE);
  EXPECT_EQ(Step(2).state, Z9_STEP_ACTIVE);
  EXPECT_EQ(app.Bool(kActive2), 1);
  app.Cycles(2);
  EXPECT_EQ(app.Dint(kB), 2);
  // S1 counted in the second cycle and again in the one where T1 fired, because its actions run
  // before the transitions are looked at.
  EXPECT_EQ(app.Dint(kA), 2);
  app.SetBool(kBack, true);
  app.Cycle();
  app.SetBool(kBack, false);
  app.Cycle();
  EXPECT_EQ(Step(1).state, Z9_STEP_ACTIVE);
  EXPECT_EQ(Step(2).state, Z9_STEP_INACTIVE);
  EXPECT_EQ(app.Bool(kActive2), 0);
}

TEST_F(Chart, StepTimeCountsFromActivationAndWrapsAtTheDay) {
  app.SetNow(86399000 - 100);
  app.Cycle(100);  // S1 activated at 86,399,000
  app.SetNow(1000 - 100);
  app.Cycle(100);  // the next day at 1,000
  EXPECT_EQ(app.Time(kTime1), 2000u);
  EXPECT_EQ(Step(1).elapsed, 2000u);
}

TEST_F(Chart, BreakFlagPausesInTheCycleTheTransitionFires) {
  app.Cycle();
  // The arguments are the transition number and its break flag; number 0, used at the end of the
  // test, addresses all transitions.
  Z9VM_SetTransitionState(app.Db(), 1, 1);
  app.SetBool(kGo, true);
  app.Cycle();
  EXPECT_FALSE(app.St()->state & Z9ST_RUNNING);
  EXPECT_EQ(Step(2).state, Z9_STEP_ACTIVATE) << "successors are marked before the pause";
  app.Cycles(2);  // paused: the chart does not go on
  EXPECT_EQ(Step(2).state, Z9_STEP_ACTIVATE);
  app.Resume();
  app.Cycle();
  EXPECT_EQ(Step(2).state, Z9_STEP_ACTIVE);
  Z9VM_SetTransitionState(app.Db(), 0, 0);
  EXPECT_EQ(Trans(1).breakFlag, 0);
}

TEST_F(Chart, KillRunsTheDeactivationActionsAndBlocksTransitions) {
  app.Cycles(2);
  // go is TRUE during the kill, so T1 would fire in this cycle if the pending kill did not block
  // it.
  app.SetBool(kGo, true);
  // The bit is added to the status, so the chart is still active and runs one last cycle in which
  // its deactivation actions can take place.
  app.Prog(1).status |= Z9PROG_KILL_PENDING;
  app.Cycle();
  EXPECT_EQ(app.Dint(kLeft), 1);
  EXPECT_EQ(Step(1).state, Z9_STEP_INACTIVE);
  EXPECT_EQ(Trans(1).fired, 0);
  EXPECT_EQ(Step(2).state, Z9_STEP_INACTIVE);
  EXPECT_EQ(app.Prog(1).status, 0) << "the chart end stops a killed chart";
  app.Cycles(2);
  // a has counted only the second cycle: the killing cycle ran the deactivation branch, and
  // afterwards the chart no longer runs.
  EXPECT_EQ(app.Dint(kA), 1);
}

TEST_F(Chart, StepMarksAndTransitionFlagsForOneOrAll) {
  Z9VM_SetStepState(app.Db(), 2, 7);
  EXPECT_EQ(Step(2).mark, 7);
  EXPECT_EQ(Step(1).mark, 0);
  Z9VM_SetStepState(app.Db(), 0, 3);
  EXPECT_EQ(Step(1).mark, 3);
  EXPECT_EQ(Step(2).mark, 3);
  Z9VM_SetTransitionState(app.Db(), 999, 1);  // beyond the table: nothing
  EXPECT_EQ(Trans(1).breakFlag, 0);
  EXPECT_EQ(Trans(2).breakFlag, 0);
}

}  // namespace
