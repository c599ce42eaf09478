#include "shell/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/errlog.h"
#include "shell/runtimemain.h"
#include "shell/stopwatch.h"
#include "platform/host/hostregistry.h"
#include "shell/network.h"
#include "shelltest.h"
#include "support/dataroot.h"

namespace {

using shelltest::g_sleptNs;

TEST(PacingRulesTest, FreeRunningSleepGrowsWithDurationAndConnections) {
  uint16_t counter = 0;
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 10000, 50), 7u);  // (400 + 200) / 100 + 1
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 10000, 0), 5u);
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 0, 0), 1u);
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 0, 25), 2u);  // 1 ms more per 25 connections
  EXPECT_EQ(counter, 4);
  counter = 98;
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 100000, 64), 43u);
  EXPECT_EQ(Main_FreeRunSleepMs(&counter, 100000, 64), 1u);  // every hundredth: 1 ms
  EXPECT_EQ(counter, 0);
}

TEST(PacingRulesTest, DurationSurvivesTheWrap) {
  EXPECT_EQ(Main_CycleDuration(3500, 0), 3500u);
  EXPECT_EQ(Main_CycleDuration(0x10, 0xFFFFFFF0u), 0x20u);
}

// One VM cycle turn with the fake clock: the cycle "takes" the time the
// runner advances.
class VMTurnTest : public shelltest::FakeTime {
 protected:
  static inline uint32_t cycleUs = 0;
  static uint16_t Runner(Z9Database*, uint32_t, Z9EventServer*) {
    HostFakeClock_AdvanceNs(uint64_t{cycleUs} * 1000);
    return 0;
  }
  void SetUp() override {
    FakeTime::SetUp();
    Main_CreateCycleLock();
    Main_SetCycleRunner(&Runner);
    Stopwatch_ClearAll();
    Stopwatch_Start(kCycleStopwatch);
    FirstCycleFlag.store(1);
    g_mainState.liveConnections.store(0);
  }
  void TearDown() override {
    g_mainState.database.store(nullptr);
    Main_SetCycleRunner(nullptr);
    Main_CloseCycleLock();
    FakeTime::TearDown();
  }
  // Runs one turn; answers the fake time it took in µs.
  uint64_t Turn(shelltest::TestDb& t, uint32_t us) {
    g_mainState.database.store(t.db());
    cycleUs = us;
    g_sleptNs = 0;
    uint64_t before = HostTime_Counter();
    Main_VMCycleTurn(&turn_);
    return (HostTime_Counter() - before) / 1000;
  }
  MainVMTurnState turn_{};
};

TEST_F(VMTurnTest, WithACycleTimeTheTurnEndsOnThePeriod) {
  shelltest::TestDb t(10000);
  EXPECT_EQ(Turn(t, 3500), 10000u);  // 6,500 µs left: woken on the period
  EXPECT_EQ(g_sleptNs, 6500000u);
  EXPECT_EQ(Turn(t, 10000), 20000u);  // exactly one period: a whole period more
  EXPECT_EQ(t.status()->overruns, 0u);
  EXPECT_EQ(Turn(t, 8500), 10000u);  // 1,500 µs left: to the period
  EXPECT_EQ(g_sleptNs, 1500000u);
  EXPECT_EQ(t.status()->lastCycle, 8500u);
  EXPECT_EQ(FirstCycleFlag.load(), 0);
}

TEST_F(VMTurnTest, WakeUpLatencyDoesNotAddUpFromPeriodToPeriod) {
  // Every sleep wakes 300 µs late; the cycles still start 10 ms apart once
  // the first sleep has reached the grid.
  shelltest::g_lateNs = 300000;
  shelltest::TestDb t(10000);
  EXPECT_EQ(Turn(t, 3500), 10300u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Turn(t, 3500), 10000u) << i;
  EXPECT_EQ(Turn(t, 8500), 10000u);  // 1,200 µs left: still to the period
  EXPECT_EQ(Turn(t, 3500), 10000u);
  shelltest::g_lateNs = 0;
}

TEST_F(VMTurnTest, LessThanTheFloorLeftSleepsTheFloorAndKeepsTheGrid) {
  shelltest::TestDb t(1000);
  EXPECT_EQ(Turn(t, 300), 1000u);
  EXPECT_EQ(Turn(t, 1000 - kCycleSleepFloorUs / 2), 1000u + kCycleSleepFloorUs / 2);  // the floor
  EXPECT_EQ(g_sleptNs, uint64_t{kCycleSleepFloorUs} * 1000u);
  EXPECT_EQ(Turn(t, 300), 1000u - kCycleSleepFloorUs / 2);  // back on the next multiple
  shelltest::g_lateNs = 0;
}

TEST_F(VMTurnTest, ACycleLateByLessThanAPeriodStartsAtOnceOnItsMultiple) {
  shelltest::TestDb t(1000);
  EXPECT_EQ(Turn(t, 300), 1000u);  // on the grid from here
  shelltest::g_lateNs = 400000;
  EXPECT_EQ(Turn(t, 300), 1400u);  // woken 400 µs after the multiple
  shelltest::g_lateNs = 0;
  // 400 + 700 µs: the cycle ends 100 µs after the next multiple. No sleep:
  // the next cycle starts at once, on that multiple's turn.
  EXPECT_EQ(Turn(t, 700), 700u);
  EXPECT_EQ(g_sleptNs, 0u);
  EXPECT_EQ(t.status()->overruns, 0u);
  EXPECT_EQ(Turn(t, 300), 900u);  // and the one after is back on the grid
  EXPECT_EQ(Turn(t, 300), 1000u);
}

TEST_F(VMTurnTest, LaterThanAPeriodOrAfterAnOverrunTheNextMultipleToComeIsWaitedFor) {
  shelltest::TestDb t(1000);
  EXPECT_EQ(Turn(t, 300), 1000u);
  shelltest::g_lateNs = 2500000;
  EXPECT_EQ(Turn(t, 300), 3500u);  // woken 2,500 µs after the multiple
  shelltest::g_lateNs = 0;
  // Ends 1,800 µs after the next multiple: the grid goes on from the one
  // after, 200 µs away.
  EXPECT_EQ(Turn(t, 300), 500u);
  EXPECT_EQ(g_sleptNs, 200000u);
  EXPECT_EQ(Turn(t, 300), 1000u);
  // A cycle of 1,200 µs overruns: 800 µs to the next multiple to come, not
  // at once on the one it passed.
  EXPECT_EQ(Turn(t, 1200), 2000u);
  EXPECT_EQ(g_sleptNs, 800000u);
  EXPECT_EQ(t.status()->overruns, 1u);
}

TEST_F(VMTurnTest, AnOverrunIsCountedAndSleepsToTheNextMultiple) {
  shelltest::TestDb t(10000);
  EXPECT_EQ(Turn(t, 12000), 20000u);  // 8,000 µs left to the next multiple
  EXPECT_EQ(t.status()->overruns, 1u);
  EXPECT_EQ(t.status()->longestCycle, 12000u);
  int16_t code, arg;
  int32_t value;
  ASSERT_EQ(Z9Log_PopError(t.db(), &code, &arg, &value), 1);
  EXPECT_EQ(code, 30);
  EXPECT_EQ(arg, 12000);
}

TEST_F(VMTurnTest, FreeRunningSleepGrowsWithLiveConnections) {
  shelltest::TestDb t(0);
  g_mainState.noTargetCycles = 0;
  g_mainState.liveConnections.store(50);
  EXPECT_EQ(Turn(t, 10000), 17000u);  // 7 ms sleep
  EXPECT_EQ(t.status()->lastCycle, 0u);  // the first cycle passes 0
  g_mainState.liveConnections.store(0);
  EXPECT_EQ(Turn(t, 10000), 15000u);  // 5 ms sleep
  EXPECT_EQ(t.status()->lastCycle, 15000u);  // the free-running duration includes the sleep
}

TEST_F(VMTurnTest, NoDatabaseIdles) {
  g_mainState.database.store(nullptr);
  MainVMTurnState turn{};
  Main_VMCycleTurn(&turn);
  EXPECT_EQ(g_sleptNs, 100000000u);
}

TEST_F(VMTurnTest, ACycleWaitsForTheMutexAtMost3000Ms) {
  shelltest::TestDb t(10000);
  g_mainState.database.store(t.db());
  shelltest::CycleHolder holder;
  ASSERT_TRUE(holder.Locked());
  uint32_t start = Main_TickCount();
  EXPECT_FALSE(Main_LockCycle());
  EXPECT_GE(Main_TickCount() - start, kCycleLockTimeoutMs);
  MainVMTurnState turn{};
  g_sleptNs = 0;
  Main_VMCycleTurn(&turn);  // fails to lock: no cycle, no pacing sleep
  EXPECT_EQ(t.status()->lastCycle, 0u);
  holder.Release();
  EXPECT_TRUE(Main_LockCycle());
  Main_UnlockCycle();
}

TEST(ClockSnapshotTest, RefreshAtMost490MsApartAndReadWhole) {
  HostFakeClock_Install(1767225599999);  // 2025-12-31 23:59:59.999 UTC
  HostTime_SetOffsetMs(0);
  g_mainState.lastClockRefresh = 0;
  uint32_t now = Main_TickCount();
  Main_ReadClock();
  EXPECT_EQ(Main_RefreshClock(now + 490), 1);
  EXPECT_EQ(Main_RefreshClock(now + 700), 0);
  EXPECT_EQ(Main_RefreshClock(now + 980), 1);
  // A reader never sees half of one time and half of another while the
  // snapshot is refilled across a roll-over of every field.
  // The two times the writer alternates between, a roll-over of every field
  // (in UTC) apart.
  ClockSnapshot first = Main_GetClockSnapshot();
  HostFakeClock_SetWallUtcMs(1767225600000);
  Main_RefreshClock(now + 1470);
  ClockSnapshot second = Main_GetClockSnapshot();
  ASSERT_NE(first.millisecond, second.millisecond);
  HostFakeClock_SetWallUtcMs(1767225599999);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint32_t tick = now + 1470;
    for (int i = 0; i < 20000; ++i) {
      HostFakeClock_SetWallUtcMs(i % 2 ? 1767225599999 : 1767225600000);
      tick += 490;
      Main_RefreshClock(tick);
    }
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    ClockSnapshot c = Main_GetClockSnapshot();
    if (std::memcmp(&c, &first, sizeof c) != 0 && std::memcmp(&c, &second, sizeof c) != 0) ++torn;
  }
  EXPECT_EQ(torn, 0);
  writer.join();
  HostFakeClock_Remove();
}

uint16_t NoCycle(Z9Database*, uint32_t, Z9EventServer*) { return 0; }

std::atomic<int> g_cyclesOnVMThread{0};
uint16_t CycleNotingItsThread(Z9Database*, uint32_t, Z9EventServer*) {
  if (Main_OnVMThread()) g_cyclesOnVMThread.fetch_add(1);
  return 0;
}

// The cycles know they run on the VM cycle thread; no other thread is it.
TEST(VMThreadTest, CyclesRunOnTheVMThreadAndOnlyThere) {
  shelltest::TestDb t(2000);
  Main_SetCycleRunner(&CycleNotingItsThread);
  Main_CreateCycleLock();
  g_cyclesOnVMThread = 0;
  g_mainState.database.store(t.db());
  ASSERT_TRUE(Main_RunVM());
  while (FirstCycleFlag.load() == 1) std::this_thread::yield();
  Main_StopVMThread();
  EXPECT_GT(g_cyclesOnVMThread.load(), 0);
  EXPECT_FALSE(Main_OnVMThread());
  g_mainState.database.store(nullptr);
  Main_CloseCycleLock();
  Main_SetCycleRunner(nullptr);
}

TEST(VMThreadTest, StartsAndStopsWithTheHandshake) {
  shelltest::TestDb t(2000);
  Main_SetCycleRunner(&NoCycle);
  Main_CreateCycleLock();
  Stopwatch_ClearAll();
  Stopwatch_Start(kCycleStopwatch);
  g_mainState.database.store(t.db());
  ASSERT_TRUE(Main_RunVM());
  EXPECT_TRUE(Main_GetVMThread());
  while (FirstCycleFlag.load() == 1) std::this_thread::yield();  // a cycle has run
  Main_StopVMThread();
  EXPECT_FALSE(Main_GetVMThread());
  EXPECT_EQ(Main_GetVMThreadState(), kVMThreadStopped);
  Main_StopVMThread();  // nothing left to stop
  g_mainState.database.store(nullptr);
  Main_CloseCycleLock();
  Main_SetCycleRunner(nullptr);
}

}  // namespace

namespace {

TEST(SystemTurnTest, TheThreadSleepsUntilItsNextDutyFallsDue) {
  g_mainState.adapterListAvailable = 0;
  uint32_t t = Main_TickCount() + 200000;
  Main_SystemTurn(t);  // every duty due has run at t
  struct Case {
    uint32_t after, most, least;
  } cases[] = {{0, kClockRefreshMs, kSystemTurnMs},   // the clock refresh comes first
               {400, kClockRefreshMs - 400, kSystemTurnMs},
               {kClockRefreshMs - 5, kSystemTurnMs, kSystemTurnMs},  // never below a turn
               {kClockRefreshMs, kSystemTurnMs, kSystemTurnMs}};
  for (const Case& c : cases) {
    uint32_t w = Main_SystemWaitMs(t + c.after);
    EXPECT_LE(w, c.most) << c.after;
    EXPECT_GE(w, c.least) << c.after;
  }
}

TEST(SystemTurnTest, DutiesFallingDueTogetherShareAWakeUp) {
  g_mainState.adapterListAvailable = 0;
  uint32_t t = Main_TickCount();  // the beacon keeps the real tick
  Main_SystemTurn(t);  // every duty due has run at t
  Main_SystemTurn(t + kClockRefreshMs);  // the clock snapshot again
  // The snapshot falls due next at t + 980, the time schedule at t + 1000
  // and the load measure at t + 1001: one wake-up serves all three.
  EXPECT_EQ(Main_SystemWaitMs(t + kClockRefreshMs), 1001 - kClockRefreshMs);
}

TEST(SystemTurnTest, LanLinkStateFromTheHostsInterfaces) {
  z9test::TempDataRoot root;
  ASSERT_TRUE(HostReg_Load());  // a fresh root: LAN1 on 127.0.0.1
  Net_ReadLan1Config();
  EXPECT_EQ(Net_GetLan1Address(), "127.0.0.1");
  g_mainState.adapterListAvailable = 1;
  Main_SystemTurn(Main_TickCount() + 3000);
  EXPECT_EQ(LanLinkState.lan1.load(), 1);  // lo carries 127.0.0.1 and is up
  EXPECT_EQ(LanLinkState.lan2.load(), 0);  // no adapter named LAN2
}

}  // namespace
