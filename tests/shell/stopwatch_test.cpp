#include "shell/stopwatch.h"

#include <gtest/gtest.h>

#include "platform/host/hosttime.h"

namespace {

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostFakeClock_Install();
    Stopwatch_ClearAll();
  }
  void TearDown() override { HostFakeClock_Remove(); }
};

TEST_F(StopwatchTest, CountsMicrosecondsOnlyWhileRunning) {
  EXPECT_EQ(Stopwatch_Read(3), 0u);  // not running
  EXPECT_EQ(Stopwatch_Start(3), 1);
  HostFakeClock_AdvanceNs(1500000);
  EXPECT_EQ(Stopwatch_Read(3), 1500u);
  EXPECT_EQ(Stopwatch_Stop(3), 1);
  EXPECT_EQ(Stopwatch_Stop(3), 0);   // already stopped
  EXPECT_EQ(Stopwatch_Read(3), 0u);  // a stopped stopwatch answers 0
  HostFakeClock_AdvanceMs(10);
  EXPECT_EQ(Stopwatch_Start(3), 1);  // continues from the kept total
  HostFakeClock_AdvanceNs(500000);
  EXPECT_EQ(Stopwatch_Read(3), 2000u);
  EXPECT_EQ(Stopwatch_Reset(3), 0);
  EXPECT_EQ(Stopwatch_Read(3), 0u);
}

TEST_F(StopwatchTest, StartOnARunningStopwatchDoesNotMoveItsStart) {
  Stopwatch_Start(0);
  HostFakeClock_AdvanceNs(700000);
  EXPECT_EQ(Stopwatch_Start(0), 1);
  HostFakeClock_AdvanceNs(300000);
  EXPECT_EQ(Stopwatch_Read(0), 1000u);
}

TEST_F(StopwatchTest, ManyReadsLoseNothing) {
  // Reads every 333 ns for a second: per-read truncation would lose up to a
  // microsecond on each of them.
  Stopwatch_Start(1);
  for (int i = 0; i < 3000; ++i) {
    HostFakeClock_AdvanceNs(333);
    Stopwatch_Read(1);
  }
  HostFakeClock_AdvanceNs(1000000000 - 3000 * 333);
  EXPECT_EQ(Stopwatch_Read(1), 1000000u);
}

TEST_F(StopwatchTest, LongRunsDoNotWrap) {
  // 2^36 counter ticks (about 69 s of nanoseconds) would wrap a 36-bit
  // difference; the total is kept whole (its low 32 bits are answered).
  Stopwatch_Start(2);
  HostFakeClock_AdvanceMs(100000);
  EXPECT_EQ(Stopwatch_Read(2), 100000000u);
}

TEST_F(StopwatchTest, BadNumbers) {
  for (int n : {-1, 7, 100}) {
    EXPECT_EQ(Stopwatch_Start(n), 0);
    EXPECT_EQ(Stopwatch_Read(n), 0u);
    EXPECT_EQ(Stopwatch_Stop(n), 0);
    EXPECT_EQ(Stopwatch_Reset(n), 0);
  }
}

TEST_F(StopwatchTest, TmrFunctionsReachOnlyStopwatchesZeroToFive) {
  int32_t result = 77;
  Stopwatch_TmrStart(6, &result);
  EXPECT_EQ(result, 0);  // TMR_START with 6 writes 0
  result = 77;
  Stopwatch_TmrGet(6, &result);
  EXPECT_EQ(result, 77);  // left as it was
  Stopwatch_TmrGet(-1, &result);
  Stopwatch_TmrReset(6, &result);
  Stopwatch_TmrStop(-1, &result);
  EXPECT_EQ(result, 77);

  Stopwatch_TmrStart(5, &result);
  EXPECT_EQ(result, 1);
  HostFakeClock_AdvanceNs(42000);
  Stopwatch_TmrGet(5, &result);
  EXPECT_EQ(result, 42);
  Stopwatch_TmrStop(5, &result);
  EXPECT_EQ(result, 1);
  Stopwatch_TmrGet(5, &result);
  EXPECT_EQ(result, 0);  // not running: 0, the total stays stored
  Stopwatch_TmrStart(5, &result);
  HostFakeClock_AdvanceNs(8000);
  Stopwatch_TmrGet(5, &result);
  EXPECT_EQ(result, 50);
  Stopwatch_TmrReset(5, &result);
  EXPECT_EQ(result, 0);
}

}  // namespace
