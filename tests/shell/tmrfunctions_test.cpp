// TMR_START, TMR_GET, TMR_RESET and TMR_STOP called by an assembled
// application over cycles, on the fake high-resolution counter.
#include "shell/tmrfunctions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/life_fixture.h"
#include "platform/host/hosttime.h"
#include "shell/stopwatch.h"
#include "tools/asm/assembler.h"

namespace {

// DINT variables: 1 start, 2 get, 3 reset, 4 stop hold the numbers, 5..8 the
// results; BOOL flags 1..4 choose which calls the cycle makes.
const char* kApp = R"(app "TMR"
var nStart : DINT
var nGet : DINT
var nReset : DINT
var nStop : DINT
var rStart : DINT = -9
var rGet : DINT = -9
var rReset : DINT = -9
var rStop : DINT = -9
var doStart : BOOL
var doGet : BOOL
var doReset : BOOL
var doStop : BOOL
function TMR_START
function TMR_GET
function TMR_RESET
function TMR_STOP
program main
        JMPF doStart, l1
        CALL_CF TMR_START, [nStart, rStart], DINT
l1:     JMPF doGet, l2
        CALL_CF TMR_GET, [nGet, rGet], DINT
l2:     JMPF doReset, l3
        CALL_CF TMR_RESET, [nReset, rReset], DINT
l3:     JMPF doStop, l4
        CALL_CF TMR_STOP, [nStop, rStop], DINT
l4:     RET
END_PROGRAM
)";

enum Call { kStart, kGet, kReset, kStop };

class TmrFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    HostFakeClock_Install();
    Stopwatch_ClearAll();
    std::vector<z9asm::Diag> diags;
    image_ = z9asm::AssembleImage(kApp, diags);
    for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
    ASSERT_EQ(app_.Cold(image_), 0);
    ASSERT_EQ(app_.St()->state & Z9ST_UNRESOLVED, 0);
  }
  void TearDown() override {
    Stopwatch_ClearAll();
    HostFakeClock_Remove();
  }

  // One cycle that makes the one call with stopwatch `number`; its result.
  int32_t Do(Call call, int32_t number) {
    for (int k = 0; k < 4; ++k) app_.SetBool(uint16_t(1 + k), k == call);
    app_.SetDint(uint16_t(1 + call), number);
    app_.Cycle();
    return app_.Dint(uint16_t(5 + call));
  }

  std::vector<uint8_t> image_;
  lifetest::App app_;
};

TEST_F(TmrFunctions, MeasureStopAndContinue) {
  EXPECT_EQ(Do(kStart, 2), 1);
  HostFakeClock_AdvanceMs(3);
  EXPECT_EQ(Do(kGet, 2), 3000);
  // Starting a running stopwatch answers 1 and does not move its start.
  HostFakeClock_AdvanceNs(500000);
  EXPECT_EQ(Do(kStart, 2), 1);
  EXPECT_EQ(Do(kGet, 2), 3500);
  HostFakeClock_AdvanceMs(1);
  EXPECT_EQ(Do(kStop, 2), 1);
  EXPECT_EQ(Do(kStop, 2), 0);  // no longer running
  // A stopped stopwatch reads 0 and keeps its total; a start continues it.
  EXPECT_EQ(Do(kGet, 2), 0);
  HostFakeClock_AdvanceMs(5);
  EXPECT_EQ(Do(kStart, 2), 1);
  HostFakeClock_AdvanceMs(2);
  EXPECT_EQ(Do(kGet, 2), 5500);
  EXPECT_EQ(Do(kReset, 2), 0);
  HostFakeClock_AdvanceMs(1);
  EXPECT_EQ(Do(kGet, 2), 1000);
  EXPECT_EQ(app_.ErrorCount(), 0);
}

// Only 0..5 reach a stopwatch: TMR_START writes 0, the others leave their
// result; the cycle stopwatch 6 is not touched.
TEST_F(TmrFunctions, NumbersOutsideTheApplicationsStopwatches) {
  ASSERT_EQ(Stopwatch_Start(kCycleStopwatch), 1);
  HostFakeClock_AdvanceMs(1);
  for (int32_t n : {6, -1, 7, 1000}) {
    EXPECT_EQ(Do(kStart, n), 0) << n;
    EXPECT_EQ(Do(kGet, n), -9) << n;
    EXPECT_EQ(Do(kReset, n), -9) << n;
    EXPECT_EQ(Do(kStop, n), -9) << n;
  }
  EXPECT_EQ(Stopwatch_Read(kCycleStopwatch), 1000u);
  EXPECT_EQ(Do(kStart, 0), 1);
  EXPECT_EQ(Do(kStart, 5), 1);
}

// A locked result is not written; the stopwatch is still started.
TEST_F(TmrFunctions, LockedResult) {
  Z9Db_Table(app_.Db(), Z9DB_LOCKS)[5] = Z9LOCK_32BIT;
  EXPECT_EQ(Do(kStart, 1), -9);
  HostFakeClock_AdvanceMs(2);
  EXPECT_EQ(Stopwatch_Read(1), 2000u);
}

TEST(TmrCommands, AnswerTheTypeCheckOnly) {
  for (auto h : {&Z9Tmr_Start, &Z9Tmr_Get, &Z9Tmr_Reset, &Z9Tmr_Stop}) {
    EXPECT_EQ(h(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
    EXPECT_EQ(h(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(h(Z9FB_CMD_GET_CLASS_ID, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(h(Z9FB_CMD_RUN, nullptr, 0, 0, nullptr), 0);
  }
}

}  // namespace
