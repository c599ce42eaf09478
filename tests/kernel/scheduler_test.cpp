// Program scheduler: list order, start and stop lists, divider phases, holds
// at breakpoints with their resume, waits across cycles, one-shot code and
// the breakpoint table.
#include "kernel/scheduler.h"

#include "tests/kernel/life_fixture.h"

using lifetest::Add;
using lifetest::App;
using lifetest::Cat;
namespace op = lifetest::op;

namespace {

// x := x * 10 + digit: the order in which programs ran, as a number.
std::vector<uint16_t> AppendDigit(uint16_t x, uint16_t ten, uint16_t digit) {
  // For x = 31 and digit 2 this leaves 312: each run appends one decimal digit, so a program that
  // runs twice or out of turn shows in the number.
  return Cat({{op::kMulDint, x, x, ten}, Add(x, digit), {op::kRet}});
}

// Program i appends the digit i, since programs are numbered from 1 in the order they are added. d
// is filled from index 1 to keep the same numbering.
struct OrderApp {
  z9img::ImageBuilder b;
  uint16_t x, ten, d[4];
  OrderApp() {
    x = b.AddDint(0);
    ten = b.AddDint(10);
    for (int i = 1; i <= 3; ++i) d[i] = b.AddDint(i);
    for (int i = 1; i <= 3; ++i) b.AddProgram(AppendDigit(x, ten, d[i]));
  }
};

TEST(Scheduler, CycleListRunsProgramsInListOrder) {
  OrderApp o;
  o.b.SetCycleList({3, 1, 2});
  App app;
  ASSERT_EQ(app.Cold(o.b.Build()), 0);
  app.Cycle();
  EXPECT_EQ(app.Dint(o.x), 312);
  EXPECT_EQ(app.St()->cycleCount, 1u);
}

TEST(Scheduler, WithoutNamedListsProgramsRunInTableOrder) {
  OrderApp o;
  // The list is the same as in the test above, so a result of 123 instead of 312 shows that it was
  // not consulted.
  o.b.SetCycleList({3, 1, 2});
  App app;
  ASSERT_EQ(app.Cold(o.b.Build()), 0);
  app.Db()->table[Z9DB_NAMED].used = 0;  // an image without named lists
  app.Cycle();
  EXPECT_EQ(app.Dint(o.x), 123);
  EXPECT_EQ(app.St()->cycleCount, 1u);
}

TEST(Scheduler, BeginListRunsOnceBeforeTheFirstCycleAndEndListAtStop) {
  z9img::ImageBuilder b;
  uint16_t x = b.AddDint(0), ten = b.AddDint(10), one = b.AddDint(1), two = b.AddDint(2),
           nine = b.AddDint(9), ends = b.AddDint(0);
  uint16_t main = b.AddProgram(AppendDigit(x, ten, one));
  uint16_t begin = b.AddProgram(AppendDigit(x, ten, two));
  uint16_t end = b.AddProgram(Cat({AppendDigit(x, ten, nine), {}}));
  uint16_t endCount = b.AddProgram(Cat({Add(ends, one), {op::kRet}}));
  b.SetCycleList({main}).AddProgramList("@@B", {begin}).AddProgramList("@@E", {end, endCount});
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  app.Cycles(3);
  // The begin program's 2 comes first and just once, followed by a 1 from each of the three
  // cycles.
  EXPECT_EQ(app.Dint(x), 2111);
  app.St()->state &= ~Z9ST_RUNNING;  // a paused application still runs its stop list
  app.Stop();
  EXPECT_EQ(app.Dint(x), 21119);
  EXPECT_EQ(app.Dint(ends), 1);
}

TEST(Scheduler, DividerRunsEachProgramInItsPhase) {
  z9img::ImageBuilder b;
  uint16_t one = b.AddDint(1);
  uint16_t count[3];
  for (auto& c : count) c = b.AddDint(0);
  // Each program counts only when the divider lets it past: with divisor 3, phase 0 gets through
  // in cycles 1 and 4, phase 1 in 2 and 5, and phase 2 in 3 and 6.
  for (uint16_t phase = 0; phase < 3; ++phase)
    b.AddProgram(Cat({{op::kDivider, 3, phase}, Add(count[phase], one), {op::kRet}}));
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  std::vector<std::array<int32_t, 3>> seen;
  for (int i = 0; i < 6; ++i) {
    app.Cycle();
    seen.push_back({app.Dint(count[0]), app.Dint(count[1]), app.Dint(count[2])});
  }
  std::vector<std::array<int32_t, 3>> want = {{1, 0, 0}, {1, 1, 0}, {1, 1, 1},
                                              {2, 1, 1}, {2, 2, 1}, {2, 2, 2}};
  EXPECT_EQ(seen, want);
}

// Program 1 counts its runs; program 2 calls program 3 (kind 2, run only by
// the call), which holds at a breakpoint marker between two counters.
struct HoldApp {
  z9img::ImageBuilder b;
  uint16_t one, runs, before, after, back;
  uint16_t markerAt;  // byte offset of the marker in program 3
  HoldApp() {
    one = b.AddDint(1);
    runs = b.AddDint(0);
    before = b.AddDint(0);
    after = b.AddDint(0);
    back = b.AddDint(0);
    b.AddProgram(Cat({Add(runs, one), {op::kRet}}));
    b.AddProgram(Cat({{op::kCall, 3}, Add(back, one), {op::kRet}}));
    std::vector<uint16_t> callee = Add(before, one);
    // Code is built in 16-bit words while breakpoints use byte offsets, so each word before the
    // marker counts as two.
    markerAt = static_cast<uint16_t>(2 * callee.size());
    b.AddProgram(Cat({callee, {op::kMarker, 7}, Add(after, one), {op::kRet}}), 2);
  }
};

// The parameter chooses how the scheduler finds its programs: true leaves the named-list table as
// loaded, false empties it so that programs run in table order. A hold has to resume alike on both
// paths.
class HoldAtBreakpoint : public ::testing::TestWithParam<bool> {};

TEST_P(HoldAtBreakpoint, ResumesAtTheMarkerWithTheCallStackRestored) {
  bool withLists = GetParam();
  HoldApp h;
  App app;
  ASSERT_EQ(app.Cold(h.b.Build()), 0);
  if (!withLists) app.Db()->table[Z9DB_NAMED].used = 0;
  Z9VM_SetBreakpoint(app.Db(), 3, static_cast<int16_t>(h.markerAt), Z9_BP_BREAK);

  app.Cycle();
  EXPECT_EQ(app.St()->heldProgram, 3);
  EXPECT_EQ(app.St()->heldOffset, h.markerAt);
  EXPECT_TRUE(app.St()->state & Z9ST_HELD);
  EXPECT_FALSE(app.St()->state & Z9ST_RUNNING);
  EXPECT_EQ(app.Db()->table[Z9DB_CALLSTACK].used, 1);  // held inside the call
  // The cycle was broken off in program 3, so it is not counted until it has been completed after
  // the resume.
  EXPECT_EQ(app.St()->cycleCount, 0u);

  app.Cycle();  // held: nothing runs
  EXPECT_EQ(app.Dint(h.runs), 1);
  EXPECT_EQ(app.Dint(h.before), 1);
  EXPECT_EQ(app.Dint(h.after), 0);

  app.Resume();
  app.Cycle();  // continues after the marker, returns into program 2
  EXPECT_EQ(app.Dint(h.after), 1);
  EXPECT_EQ(app.Dint(h.back), 1);
  EXPECT_EQ(app.Dint(h.runs), 1) << "the programs before the held one ran again";
  EXPECT_EQ(app.St()->heldProgram, 0);
  EXPECT_EQ(app.Db()->table[Z9DB_CALLSTACK].used, 0);
  EXPECT_EQ(app.St()->cycleCount, 1u);

  app.Cycle();  // a whole cycle again, held at the same marker
  EXPECT_EQ(app.Dint(h.runs), 2);
  EXPECT_EQ(app.Dint(h.before), 2);
  // A Z9_BP_BREAK entry survives its hit, unlike Z9_BP_ONCE, so the marker holds again on the next
  // pass.
  EXPECT_EQ(app.St()->heldProgram, 3);
}

INSTANTIATE_TEST_SUITE_P(ListAndTablePaths, HoldAtBreakpoint, ::testing::Bool());

TEST(Scheduler, OptionDropsTheHoldOnResume) {
  HoldApp h;
  App app;
  ASSERT_EQ(app.Cold(h.b.Build()), 0);
  Z9VM_SetBreakpoint(app.Db(), 3, static_cast<int16_t>(h.markerAt), Z9_BP_ONCE);
  // With this option the resume forgets the held position instead of continuing from it, so the
  // interrupted call is abandoned and the next cycle begins at program 1.
  app.St()->options |= Z9OPT_RESUME_DROPS_HOLD;
  app.Cycle();
  ASSERT_EQ(app.St()->heldProgram, 3);
  EXPECT_FALSE(app.St()->state & Z9ST_BREAKPOINTS);  // a one-shot breakpoint removes itself
  app.Resume();
  app.Cycle();  // starts the list afresh
  // Program 1 and the first half of program 3 run a second time. The one-shot entry is gone by
  // then, so this pass goes through the marker and reaches both later counters.
  EXPECT_EQ(app.Dint(h.runs), 2);
  EXPECT_EQ(app.Dint(h.before), 2);
  EXPECT_EQ(app.Dint(h.after), 1);
  EXPECT_EQ(app.Dint(h.back), 1);
}

TEST(Scheduler, WaitKeepsTheCallStackOfItsProgramAcrossCycles) {
  z9img::ImageBuilder b;
  uint16_t go = b.AddBool(false);
  uint16_t one = b.AddDint(1), passed = b.AddDint(0), done = b.AddDint(0), runs = b.AddDint(0);
  b.AddProgram(Cat({Add(runs, one), {op::kCall, 2}, Add(done, one), {op::kRet}}));
  // The NOP keeps the resume point away from offset 0, as a resume value of 0 is expected once
  // nothing is waiting any more.
  b.AddProgram(Cat({{op::kNop}, {op::kResumePoint}, {op::kWait, go}, Add(passed, one), {op::kRet}}), 2);
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  app.Cycles(3);
  EXPECT_EQ(app.Dint(runs), 1) << "a waiting program continues at its resume point";
  EXPECT_EQ(app.Dint(passed), 0);
  // The depth is one more than the calls in progress: one call gives 2 here, and two nested calls
  // give 3 in the next test. It is kept with program 1, where the run began, while the resume
  // position is kept with the waiting program 2.
  EXPECT_EQ(app.Prog(1).savedDepth, 2);
  app.SetBool(go, true);
  app.Cycle();
  EXPECT_EQ(app.Dint(passed), 1);
  EXPECT_EQ(app.Dint(done), 1) << "the return went back into the caller";
  EXPECT_EQ(app.Prog(2).resume, 0u);
  app.Cycle();
  EXPECT_EQ(app.Dint(runs), 2);
}

TEST(Scheduler, WaitAtTheCallDepthLimitKeepsEveryFrame) {
  z9img::ImageBuilder b;
  uint16_t go = b.AddBool(false);
  uint16_t one = b.AddDint(1), passed = b.AddDint(0), done = b.AddDint(0);
  // The calls 1 -> 2 -> 3 use up exactly this limit, so the wait has to save a full call stack.
  b.SetCallDepth(2);
  b.AddProgram(Cat({{op::kCall, 2}, Add(done, one), {op::kRet}}));
  b.AddProgram({op::kCall, 3, op::kRet}, 2);
  b.AddProgram(Cat({{op::kNop}, {op::kResumePoint}, {op::kWait, go}, Add(passed, one), {op::kRet}}), 2);
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  app.Cycles(2);
  // A saved depth of 3 under a limit of 2 is valid, because it counts one more than the calls, and
  // must not be reported as an error.
  EXPECT_EQ(app.Prog(1).savedDepth, 3);
  EXPECT_EQ(app.ErrorCount(), 0);
  app.SetBool(go, true);
  app.Cycle();
  EXPECT_EQ(app.Dint(passed), 1);
  EXPECT_EQ(app.Dint(done), 1);
  EXPECT_TRUE(app.St()->state & Z9ST_RUNNING);
}

TEST(Scheduler, OneShotCodeRunsOnceAlsoWhilePaused) {
  z9img::ImageBuilder b;
  uint16_t x = b.AddDint(0), one = b.AddDint(1), runs = b.AddDint(0);
  b.AddProgram(Cat({Add(runs, one), {op::kRet}}));
  App app;
  ASSERT_EQ(app.Cold(b.Build(), /*startStopped=*/true), 0);
  EXPECT_FALSE(app.St()->state & Z9ST_RUNNING);
  app.OneShot(Cat({Add(x, one), {op::kRet}}));
  app.Cycle();
  EXPECT_EQ(app.Dint(x), 1);
  EXPECT_EQ(app.Dint(runs), 0);
  EXPECT_EQ(app.St()->oneShotLength, 0);
  app.Cycle();
  EXPECT_EQ(app.Dint(x), 1);
  EXPECT_EQ(app.St()->cycleCount, 0u);
  // Two cycles, but one run: the cycle that executes kRun still skips the programs, and the
  // following cycle is the first to run them.
  app.OneShot({op::kRun, op::kRet});
  app.Cycle();
  app.Cycle();
  EXPECT_EQ(app.Dint(runs), 1);
}

TEST(Scheduler, OneShotCodeWithAProgramCallIsRefused) {
  z9img::ImageBuilder b;
  uint16_t x = b.AddDint(0), one = b.AddDint(1);
  b.AddProgram(Cat({Add(x, one), {op::kRet}}));
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  // Program 1 adds to x, so a call that got through would leave x at 2 after this cycle instead of
  // 1.
  app.OneShot(Cat({{op::kCall, 1}, {op::kRet}}));
  app.Cycle();
  EXPECT_EQ(app.Dint(x), 1);  // the cycle's run only
  ASSERT_EQ(app.ErrorCount(), 1);
  EXPECT_EQ(app.Error(0).code, 8);
  EXPECT_EQ(app.Error(0).argument, op::kCall);
  EXPECT_TRUE(app.St()->state & Z9ST_RUNNING);
}

TEST(Scheduler, RunTimeCountsWholeSecondsAcrossCycles) {
  z9img::ImageBuilder b;
  b.AddProgram({op::kRet});
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  app.Cycles(4, 400);  // the first cycle only stores the clock
  // Three intervals of 400 ms are counted, 1200 ms in all: one full second, with the other 200 ms
  // left in runMillis.
  EXPECT_EQ(app.St()->runSeconds, 1u);
  EXPECT_EQ(app.St()->runMillis, 200u);
}

class BreakpointTable : public ::testing::Test {
 protected:
  void SetUp() override {
    z9img::ImageBuilder b;
    b.AddProgram({op::kRet});
    ASSERT_EQ(app.Cold(b.Build()), 0);
  }
  int Used() const {
    int n = 0;
    for (const auto& e : app.St()->breakpoints) n += e.kind != Z9_BP_FREE;
    return n;
  }
  App app;
};

TEST_F(BreakpointTable, SamePositionSharesOneEntryAndOneShotNeverReplacesIt) {
  Z9VM_SetBreakpoint(app.Db(), 1, 8, Z9_BP_BREAK);
  Z9VM_SetBreakpoint(app.Db(), 1, 8, Z9_BP_BREAK);
  EXPECT_EQ(Used(), 1);
  Z9VM_SetBreakpoint(app.Db(), 1, 8, Z9_BP_ONCE);
  EXPECT_EQ(app.St()->breakpoints[0].kind, Z9_BP_BREAK);
  EXPECT_TRUE(app.St()->state & Z9ST_BREAKPOINTS);
  Z9VM_SetBreakpoint(app.Db(), 1, 8, Z9_BP_FREE);
  EXPECT_EQ(Used(), 0);
  EXPECT_FALSE(app.St()->state & Z9ST_BREAKPOINTS);
}

TEST_F(BreakpointTable, SeventeenthIsIgnoredAndClearAllEmptiesTheTable) {
  // Offsets run from 0 to 32 in steps of 2, so the sixteenth entry is at 30 and the seventeenth,
  // at 32, finds no room.
  for (int16_t i = 0; i < 17; ++i) Z9VM_SetBreakpoint(app.Db(), 1, static_cast<int16_t>(2 * i), Z9_BP_BREAK);
  EXPECT_EQ(Used(), 16);
  EXPECT_FALSE(Z9VM_HitBreakpoint(app.Db(), 1, 32, 0));
  EXPECT_TRUE(Z9VM_HitBreakpoint(app.Db(), 1, 30, 0));
  // Program 0 with Z9_BP_FREE addresses the whole table rather than one position.
  Z9VM_SetBreakpoint(app.Db(), 0, 0, Z9_BP_FREE);
  EXPECT_EQ(Used(), 0);
  EXPECT_FALSE(app.St()->state & Z9ST_BREAKPOINTS);
}

TEST_F(BreakpointTable, MatchRules) {
  Z9VM_SetBreakpoint(app.Db(), -1, 5, Z9_BP_BREAK);   // marker number 5 in any program
  Z9VM_SetBreakpoint(app.Db(), 2, 0, Z9_BP_ONCE);     // anywhere in program 2
  Z9VM_SetBreakpoint(app.Db(), 3, 12, Z9_BP_EVENT);   // event point
  EXPECT_TRUE(Z9VM_HitBreakpoint(app.Db(), 9, 40, 5));
  EXPECT_FALSE(Z9VM_HitBreakpoint(app.Db(), 9, 40, 6));
  EXPECT_TRUE(Z9VM_HitBreakpoint(app.Db(), 2, 20, 1));
  EXPECT_FALSE(Z9VM_HitBreakpoint(app.Db(), 2, 20, 1)) << "a one-shot breakpoint frees itself";
  // An event point records an error at each pass but answers false, so the program is not held. It
  // also stays in the table: two passes give two errors.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Z9VM_HitBreakpoint(app.Db(), 3, 12, 0));
  ASSERT_EQ(app.ErrorCount(), 2);
  EXPECT_EQ(app.Error(1).code, 68);
  EXPECT_EQ(app.Error(1).argument, 0);
  // The position is packed into one value, with the offset in the upper 16 bits and the program in
  // the lower: 12 * 65536 + 3 = 786435.
  EXPECT_EQ(app.Error(1).value, 12 * 65536 + 3);
}

TEST(Scheduler, UnresolvedBlocksTurnTheFirstCycleIntoAnErrorStop) {
  z9img::ImageBuilder b;
  uint16_t x = b.AddDint(0), one = b.AddDint(1);
  b.AddProgram(Cat({Add(x, one), {op::kRet}}));
  App app;
  ASSERT_EQ(app.Cold(b.Build()), 0);
  // The bit is set after a successful cold start, so the stop comes from the cycle and not from
  // loading. It comes before any program runs, which is why x stays 0.
  app.St()->state |= Z9ST_UNRESOLVED;
  app.Cycle();
  EXPECT_EQ(app.Dint(x), 0);
  EXPECT_TRUE(app.St()->state & Z9ST_ERROR_STOP);
  EXPECT_FALSE(app.St()->state & Z9ST_RUNNING);
  EXPECT_EQ(Z9VM_RunEntry(app.Db(), 0, 0, false), 1);
}

}  // namespace
