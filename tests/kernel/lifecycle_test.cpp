// Kernel lifecycle: refusals of the cold start, start stopped, hot start
// over a saved database, stop and the end-of-cycle timing.
#include "kernel/lifecycle.h"

#include <fstream>
#include <functional>
#include <sstream>

#include "kernel/scheduler.h"
#include "kernel/vmstring.h"
#include "tests/io/iotest.h"
#include "tests/kernel/life_fixture.h"
#include "tools/asm/assembler.h"

using lifetest::Add;
using lifetest::App;
using lifetest::Cat;
namespace op = lifetest::op;

namespace {

// A valid application with one variable of every class and a counter.
struct Sample {
  z9img::ImageBuilder b;
  uint16_t flag, small, counter, one, big, t, s;
  Sample() {
    flag = b.AddBool(true);
    small = b.AddInt(-5);
    counter = b.AddDint(0);
    one = b.AddDint(1);
    big = b.AddLint(1234567890123LL);
    t = b.AddTime(1500);
    s = b.AddString(8, "hello world");
    b.AddProgram(Cat({Add(counter, one), {op::kRet}}));
  }
};

struct Refusal {
  const char* name;
  std::function<void(z9img::ImageBuilder&)> spoil;
  uint16_t code;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ColdStartRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ColdStartRefusal, EachCapacityHasItsCode) {
  Sample a;
  GetParam().spoil(a.b);
  App app;
  uint16_t r = app.Load(a.b.Build());
  if (r == 0) r = Z9VM_ColdStart(app.Code(), app.Db(), "z9.ret", nullptr, true, false, "APP");
  EXPECT_EQ(r, GetParam().code);
}

// The same images with a program the verifier refuses as well: every named
// check answers its own code first, and only an image none of them refuses
// answers the verifier's 80.
TEST_P(ColdStartRefusal, NamedChecksComeBeforeTheVerifier) {
  Sample a;
  GetParam().spoil(a.b);
  a.b.AddProgram({15, op::kRet});  // 15 names no instruction
  App app;
  uint16_t r = app.Load(a.b.Build());
  if (r == 0) r = Z9VM_ColdStart(app.Code(), app.Db(), "z9.ret", nullptr, true, false, "APP");
  EXPECT_EQ(r, GetParam().code == 0 ? Z9_ERR_IMAGE_INVALID : GetParam().code);
}

using z9img::VarClass;
INSTANTIATE_TEST_SUITE_P(
    Capacities, ColdStartRefusal,
    ::testing::Values(
        Refusal{"Valid", [](z9img::ImageBuilder&) {}, 0},
        Refusal{"Bit8", [](z9img::ImageBuilder& b) { b.SetHighestUsed(VarClass::Bit8, 2); }, 9},
        Refusal{"Bit16", [](z9img::ImageBuilder& b) { b.SetHighestUsed(VarClass::Bit16, 2); }, 10},
        Refusal{"Bit32", [](z9img::ImageBuilder& b) { b.SetHighestUsed(VarClass::Bit32, 3); }, 11},
        Refusal{"Bit64", [](z9img::ImageBuilder& b) { b.SetHighestUsed(VarClass::Bit64, 2); }, 19},
        Refusal{"String", [](z9img::ImageBuilder& b) { b.SetStringCapacities({8, 8}).SetHighestUsed(VarClass::String, 2); }, 20},
        // TIME is refused one index earlier: highest = row word 0 (capacity - 1).
        Refusal{"Time", [](z9img::ImageBuilder& b) { b.SetHighestUsed(VarClass::Time, 2); }, 13},
        // The same in the 8-bit row passes.
        Refusal{"Bit8AtLast", [](z9img::ImageBuilder& b) { b.SetCapacity(VarClass::Bit8, 3).SetHighestUsed(VarClass::Bit8, 2); }, 0},
        Refusal{"NamedLists",
                [](z9img::ImageBuilder& b) {
                  for (int i = 0; i < 8; ++i) b.AddProgramList("L" + std::to_string(i), {1});
                },
                36},
        Refusal{"Programs",
                [](z9img::ImageBuilder& b) {
                  b.AddProgram({op::kRet});
                  b.SetProgramTotal(1);  // a table for one program, a list of two
                },
                1},
        Refusal{"Signature", [](z9img::ImageBuilder& b) { b.SetSignatureText("Z9RTX"); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColdStart, StringsGetTheirCapacityAndTruncatedInitialValues) {
  Sample a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  const uint8_t* s = Z9VMStr_Ptr(app.Db(), a.s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 2), s[1]), "hello wo");
  EXPECT_EQ(s[2 + 8], 0);
  EXPECT_EQ(app.Bool(a.flag), 1);
  EXPECT_EQ(app.Time(a.t), 1500u);
  EXPECT_EQ(app.St()->listSeparator, ';');
  EXPECT_EQ(app.St()->callDepthLimit, 16);
  EXPECT_TRUE(app.St()->state & Z9ST_RUNNING);
}

TEST(ColdStart, StartStoppedRunsNoProgramButTheOneShotCode) {
  Sample a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build(), /*startStopped=*/true), 0);
  EXPECT_FALSE(app.St()->state & Z9ST_RUNNING);
  uint16_t x = a.counter;
  app.OneShot(Cat({Add(x, a.one), Add(x, a.one), {op::kRet}}));
  app.Cycle();
  EXPECT_EQ(app.Dint(a.counter), 2);
}

TEST(HotStart, AfterStopContinuesFromTheLastCycle) {
  Sample a;
  std::vector<uint8_t> image = a.b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  app.Cycles(5);
  Z9VMStr_AssignText(app.Db(), a.s, "kept", 4);
  app.SetTime(a.t, 777);
  std::vector<uint8_t> saved = app.SaveImage();  // the stop saves it first
  app.Stop();
  app.Release();

  App again;
  again.SetNow(50000);
  ASSERT_EQ(again.Hot(image, saved), 0);
  EXPECT_EQ(again.Dint(a.counter), 5);
  EXPECT_EQ(again.Time(a.t), 777u);
  const uint8_t* s = Z9VMStr_Ptr(again.Db(), a.s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 2), s[1]), "kept");
  again.Cycles(2);
  EXPECT_EQ(again.Dint(a.counter), 7);
  EXPECT_EQ(again.St()->cycleCount, 7u);
}

TEST(HotStart, RunsNoBeginListAndClearsTheChangeMark) {
  z9img::ImageBuilder b;
  uint16_t begins = b.AddDint(0), one = b.AddDint(1);
  b.AddProgram({op::kRet});
  b.AddProgram(Cat({Add(begins, one), {op::kRet}}));
  b.SetCycleList({1}).AddProgramList("@@B", {2});
  std::vector<uint8_t> image = b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  app.Cycle();
  EXPECT_EQ(app.Dint(begins), 1);
  app.St()->options |= Z9OPT_CHANGED;
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  App again;
  ASSERT_EQ(again.Hot(image, saved), 0);
  EXPECT_FALSE(again.St()->options & Z9OPT_CHANGED);
  again.Cycles(2);
  EXPECT_EQ(again.Dint(begins), 1);
}

// A stop with a breakpoint set or the application held leaves both in the
// saved image; the hot start clears them and starts.
TEST(HotStart, ClearsBreakpointsAndTheHoldOfTheStoppedSession) {
  Sample a;
  std::vector<uint8_t> image = a.b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  app.Cycles(2);
  app.St()->state |= Z9ST_BREAKPOINTS | Z9ST_HELD;
  app.St()->breakpoints[0].program = 1;
  app.St()->breakpoints[0].kind = 1;
  app.St()->heldProgram = 1;
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  App again;
  ASSERT_EQ(again.Hot(image, saved), 0);
  EXPECT_EQ(again.St()->state & (Z9ST_BREAKPOINTS | Z9ST_HELD), 0);
  EXPECT_EQ(again.St()->breakpoints[0].program, 0);
  EXPECT_EQ(again.St()->heldProgram, 0);
  again.Cycle();
  EXPECT_EQ(again.Dint(a.counter), 3);
}

// A program waiting in a WAIT keeps its place in the code that the hot start
// could not vouch for: refused with 73 (start cold instead).
TEST(HotStart, RefusesAProgramWaitingAtAResumePoint) {
  z9img::ImageBuilder b;
  uint16_t go = b.AddBool(false);
  b.AddProgram({op::kNop, op::kResumePoint, op::kWait, go, op::kRet});
  std::vector<uint8_t> image = b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  app.Cycles(2);
  ASSERT_NE(app.Prog(1).resume, 0u);
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  App again;
  EXPECT_EQ(again.Hot(image, saved), 73);
}

TEST(HotStart, RefusesAnotherApplication) {
  Sample a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  Sample other;
  other.b.SetName("OTHER");
  App again;
  EXPECT_EQ(again.Hot(other.b.Build(), saved), 44);
}

TEST(Stop, ReleasesEveryBlock) {
  uint64_t before = VmMem_InUse();
  {
    Sample a;
    App app;
    ASSERT_EQ(app.Cold(a.b.Build()), 0);
    app.Cycles(3);
    app.Stop();
  }
  EXPECT_EQ(VmMem_InUse(), before);
}

TEST(Stop, AFailedColdStartLeavesNothingBehind) {
  uint64_t before = VmMem_InUse();
  {
    Sample a;
    for (int i = 0; i < 8; ++i) a.b.AddProgramList("L" + std::to_string(i), {1});
    App app;
    ASSERT_EQ(app.Cold(a.b.Build()), 36);
  }
  EXPECT_EQ(VmMem_InUse(), before);
}

TEST(CycleTiming, OverrunCountsAndRaisesEvent30) {
  Sample a;
  a.b.SetCycleTime(10000);
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  EXPECT_EQ(Z9VM_EndCycleTiming(app.Db(), 23000), 7000u);
  EXPECT_EQ(app.St()->overruns, 1u);
  ASSERT_EQ(app.ErrorCount(), 1);
  EXPECT_EQ(app.Error(0).code, 30);
  EXPECT_EQ(app.Error(0).argument, 23000);
  EXPECT_EQ(Z9VM_EndCycleTiming(app.Db(), 4000), 6000u);
  EXPECT_EQ(app.St()->lastCycle, 4000u);
  EXPECT_EQ(app.St()->longestCycle, 23000u);
}

TEST(CycleTiming, FreeRunningAnswersZero) {
  Sample a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  EXPECT_EQ(Z9VM_EndCycleTiming(app.Db(), 70000), 0u);
  EXPECT_EQ(app.ErrorCount(), 0);
}

TEST(Cycle, AfterAnErrorStopNoProgramRuns) {
  Sample a;
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  app.Cycle();
  app.St()->state = (app.St()->state & 0xFFF0) | Z9ST_ERROR_STOP;
  app.Cycles(3);
  EXPECT_EQ(app.Dint(a.counter), 1);
  EXPECT_EQ(Z9VM_ExchangeIO(app.Db()), 1);
}

}  // namespace

namespace {

// The README's sample application, assembled from its text form.
TEST(SampleApplication, CountsAndBlinks) {
  std::ifstream f(std::string(Z9_SOURCE_DIR) + "/samples/counter.z9s");
  std::stringstream text;
  text << f.rdbuf();
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> image = z9asm::AssembleImage(text.str(), diags);
  ASSERT_TRUE(diags.empty());
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  EXPECT_EQ(std::string(app.St()->appName), "COUNTER");
  EXPECT_EQ(app.St()->cycleTime, 100000u);
  std::vector<uint8_t> blink;
  for (int i = 0; i < 25; ++i) {
    app.Cycle(100);
    blink.push_back(app.Bool(1));
  }
  EXPECT_EQ(app.Dint(1), 25);  // count
  EXPECT_EQ(blink[8], 0);
  EXPECT_EQ(blink[9], 1);   // changes every 10 cycles
  EXPECT_EQ(blink[18], 1);
  EXPECT_EQ(blink[19], 0);
  app.Stop();
}

}  // namespace

// The stop and the failed cold start against the board I/O driver, with
// board models on the simulated backplane.
namespace {

using iotest::IoTest;

constexpr SimRegAccess W(uint8_t offset, uint8_t value) { return {true, offset, value}; }

int ReadsOf(const SimDigitalBoard* board, uint8_t offset) {
  int n = 0;
  for (const SimRegAccess& a : SimBoard_Trace(board))
    if (!a.write && a.offset == offset) ++n;
  return n;
}

// The close's calls when no schedule server was started.
std::vector<std::string> CloseCalls() {
  return {"SendFile_Abort", "SlotModule_CloseAll", "ComBlock_CloseAll", "Ping_StopAll", "PubStringList_Clear"};
}

TEST_F(IoTest, StopRunsTheEndListThenExchangesTheIoOnceAndClosesIt) {
  uint16_t in = Bools(16), out = Bools(16);
  b.AddIoRecord({6, in, 1, 0, 16, 0x9309, {}});
  b.AddIoRecord({6, out, 2, 0, 16, 0x9303, {}});
  SimDigitalBoard* inBoard = Plug(1, 23);
  SimDigitalBoard* outBoard = Plug(2, 45);
  uint16_t main = b.AddProgram({op::kRet});
  uint16_t end = b.AddProgram({op::kSetBool, static_cast<uint16_t>(out + 3), op::kRet});
  b.SetCycleList({main}).AddProgramList("@@E", {end});
  image = b.Build();
  ASSERT_EQ(app.Cold(image), 0);
  Cycles(3);
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0u);
  SimBoard_ClearTrace(outBoard);
  SimBoard_ClearTrace(inBoard);
  SimBoard_SetInputs(inBoard, 0x0001);
  BoardSvc_ClearCalls();
  app.Stop();
  // The output the end list set reached the board in one exchange ...
  EXPECT_EQ(SimBoard_Writes(outBoard), (std::vector<SimRegAccess>{W(0, 0x08), W(2, 0)}));
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0x0008u);
  EXPECT_EQ(ReadsOf(inBoard, 2), 1);
  EXPECT_EQ(Bool(in), 1);
  // ... before the I/O was closed.
  EXPECT_EQ(BoardSvc_Calls(), CloseCalls());
  EXPECT_EQ(g_boardState.ok[1], 0);
  EXPECT_EQ(g_boardState.ok[2], 0);
}

// The exchange runs before the programs: an input is seen by the programs of
// the same cycle, an output they set reaches the board in the next cycle. A
// hold stops the exchange only with option 0x08; an error stop always does.
TEST_F(IoTest, ACycleExchangesTheIoBeforeItsPrograms) {
  uint16_t in = Bools(16), out = Bools(16), seen = b.AddBool();
  b.AddIoRecord({6, in, 1, 0, 16, 0x9309, {}});
  b.AddIoRecord({6, out, 2, 0, 16, 0x9303, {}});
  SimDigitalBoard* inBoard = Plug(1, 23);
  SimDigitalBoard* outBoard = Plug(2, 45);
  constexpr uint16_t kJmpFalse = 66;  // JMPF b, +4 skips the SET after it
  b.AddProgram({kJmpFalse, in, 4, op::kSetBool, seen, kJmpFalse, in, 4, op::kSetBool, out, op::kRet});
  Start();
  Cycles(2);
  EXPECT_EQ(Bool(seen), 0);
  SimBoard_SetInputs(inBoard, 0x0001);
  Cycle();
  EXPECT_EQ(Bool(seen), 1);
  EXPECT_EQ(Bool(out), 1);
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0u);
  Cycle();
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0x0001u);

  Z9Status* st = app.St();
  st->state |= Z9ST_HELD;
  SimBoard_SetInputs(inBoard, 0x0002);
  Cycle();
  EXPECT_EQ(Bool(in + 1), 1) << "held: the I/O is still exchanged";
  st->options |= Z9OPT_NO_IO_WHEN_HELD;
  SimBoard_ClearTrace(inBoard);
  SimBoard_SetInputs(inBoard, 0x0004);
  Cycle();
  EXPECT_TRUE(SimBoard_Trace(inBoard).empty()) << "held with option 0x08: no exchange";
  EXPECT_EQ(Bool(in + 2), 0);
  st->options &= ~Z9OPT_NO_IO_WHEN_HELD;
  st->state = (st->state & ~Z9ST_HELD) | Z9ST_ERROR_STOP;
  Cycle();
  EXPECT_TRUE(SimBoard_Trace(inBoard).empty()) << "error stop: no exchange";
  EXPECT_EQ(Bool(in + 2), 0);
}

TEST_F(IoTest, StopWithoutAnEndListExchangesNothing) {
  uint16_t out = Bools(8);
  b.AddIoRecord({6, out, 2, 0, 8, 0x9303, {}});
  SimDigitalBoard* outBoard = Plug(2, 45);
  Start();
  Cycles(2);
  SimBoard_ClearTrace(outBoard);
  SetBool(out, true);  // set after the last cycle: no exchange takes it out
  BoardSvc_ClearCalls();
  app.Stop();
  app.Release();
  EXPECT_TRUE(SimBoard_Trace(outBoard).empty());
  EXPECT_EQ(BoardSvc_Calls(), CloseCalls());
}

TEST_F(IoTest, AColdStartFailingAfterTheIoWasOpenedClosesIt) {
  b.AddIoRecord({6, 0, 40, 0, 0, 16, {1}});
  b.AddProgram({op::kRet});
  for (int i = 0; i < 9; ++i) b.AddProgramList("L" + std::to_string(i), {1});  // refused after the I/O
  image = b.Build();
  uint64_t before = VmMem_InUse();
  BoardSvc_ClearCalls();
  EXPECT_EQ(app.Cold(image), 36);
  EXPECT_EQ(BoardSvc_Calls(), CloseCalls());
  app.Release();
  EXPECT_EQ(VmMem_InUse(), before);
}

TEST_F(IoTest, AColdStartRefusedBeforeTheIoLeavesItAlone) {
  b.AddIoRecord({6, 0, 40, 0, 0, 16, {1}});
  b.AddProgram({op::kRet});
  b.SetHighestUsed(z9img::VarClass::Bit8, 2);  // refused with 9 before the I/O is opened
  image = b.Build();
  BoardSvc_ClearCalls();
  EXPECT_EQ(app.Cold(image), 9);
  EXPECT_TRUE(BoardSvc_Calls().empty());
  app.Release();
}

}  // namespace
