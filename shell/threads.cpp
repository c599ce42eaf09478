#include "shell/threads.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "addons/scheduleserver.h"
#include "addons/timeschedule.h"
#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "kernel/pubvars.h"
#include "platform/host/hostlog.h"
#include "platform/host/hosttime.h"
#include "platform/hwaccess.h"
#include "platform/waitset.h"
#include "shell/network.h"
#include "shell/redshell.h"
#include "shell/retain.h"
#include "shell/runtimemain.h"
#include "shell/stopwatch.h"
#include "shell/sysusage.h"


namespace {

// ---- sleeping -----------------------------------------------------------

void RealSleepNs(uint64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

const MainSleepOps kRealSleep = {RealSleepNs, Z9Wait_Run, [] { sched_yield(); }};
std::atomic<const MainSleepOps*> g_sleepOps{&kRealSleep};

// ---- clock snapshot -----------------------------------------------------

void FillClock() {
  HostLocalTime t = HostTime_LocalNow();
  ClockSnapshot c;
  c.year = static_cast<uint16_t>(t.year);
  c.month = static_cast<uint16_t>(t.month);
  c.day = static_cast<uint16_t>(t.day);
  c.dayOfWeek = static_cast<uint16_t>(t.weekday);
  c.hour = static_cast<uint16_t>(t.hour);
  c.minute = static_cast<uint16_t>(t.minute);
  c.second = static_cast<uint16_t>(t.second);
  c.millisecond = static_cast<uint16_t>(t.ms);
  Z9Clock_StoreSnapshot(c);
}

// ---- cycle mutex --------------------------------------------------------

// The cycle mutex as a flag under a plain mutex, waited on with a condition
// variable on the monotonic clock.
struct CycleLock {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
};
CycleLock g_cycleLock;
std::atomic<bool> g_cycleLockCreated{false};

bool TryTakeCycleLock() {
  std::lock_guard<std::mutex> lock(g_cycleLock.m);
  if (g_cycleLock.held) return false;
  g_cycleLock.held = true;
  return true;
}

// ---- threads ------------------------------------------------------------

pthread_t g_vmThread{};
bool g_vmThreadExists = false;  // kernel thread only
pthread_t g_systemThread{};
bool g_systemThreadExists = false;
std::atomic<bool> g_systemThreadEnd{false};

std::atomic<bool> g_refuseThreadStart{false};

bool StartThread(pthread_t* thread, void* (*proc)(void*)) {
  if (g_refuseThreadStart.load()) return false;
  return pthread_create(thread, nullptr, proc, nullptr) == 0;
}

// ---- VM cycle thread ----------------------------------------------------

using CycleRunner = uint16_t (*)(Z9Database*, uint32_t, Z9EventServer*);
std::atomic<CycleRunner> g_cycleRunner{&Z9VM_RunCycle};

void VMCycleLoop() {
  FirstCycleFlag.store(1);
  Main_RedPrepareExchange(g_mainState.database.load());
  MainVMTurnState turn{};
  while (g_mainState.vmThreadState.load() == kVMThreadRunning) Main_VMCycleTurn(&turn);
  Main_RedFreeExchange();
  g_mainState.vmThreadState.store(kVMThreadStopped);
}

// Set in the VM cycle thread only (what SETLOGICPRIOR asks).
thread_local bool t_onVMThread = false;

void* VMThreadProc(void*) {
  t_onVMThread = true;
  Thread_ApplyPriority(kVMThreadPriority);
  VMCycleLoop();
  return nullptr;
}

// ---- system thread ------------------------------------------------------

// LAN link state from the host's interfaces: an interface named LAN1 or LAN2
// (any case) when one exists; LAN1 is otherwise the interface that carries
// the LAN1 address of the registry. Up means the interface is up with an IPv4
// address other than 0.0.0.0.
bool QueryLanLinks(uint8_t* lan1, uint8_t* lan2) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::string lan1Address = Net_GetLan1Address();
  uint8_t named1 = 0, named2 = 0, byAddress1 = 0;
  bool seen1 = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    bool up = (a->ifa_flags & IFF_UP) && sin->sin_addr.s_addr != 0;
    char text[INET_ADDRSTRLEN] = {};
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (strcasecmp(a->ifa_name, "LAN1") == 0) {
      named1 = up;
      seen1 = true;
    } else if (strcasecmp(a->ifa_name, "LAN2") == 0) {
      named2 = up;
    } else if (!lan1Address.empty() && lan1Address == text) {
      byAddress1 = up;
    }
  }
  freeifaddrs(list);
  *lan1 = seen1 ? named1 : byAddress1;
  *lan2 = named2;
  return true;
}

uint32_t g_lastLanCheck = 0;  // system thread bookkeeping

// The system thread's sleep, which a wake-up ends early.
std::mutex g_systemWakeLock;
std::condition_variable g_systemWake;
bool g_systemWakeAsked = false;

void SystemSleep(uint32_t ms) {
  if (g_sleepOps.load() != &kRealSleep) return Main_Sleep(ms);
  std::unique_lock<std::mutex> hold(g_systemWakeLock);
  g_systemWake.wait_for(hold, std::chrono::milliseconds(ms), [] { return g_systemWakeAsked; });
  g_systemWakeAsked = false;
}

void* SystemThreadProc(void*) {
  Thread_ApplyPriority(kSystemThreadPriority);
  LanLinkState.lan1.store(0);
  LanLinkState.lan2.store(0);
  uint8_t l1, l2;
  g_mainState.adapterListAvailable = QueryLanLinks(&l1, &l2) ? 1 : 0;
  while (!g_systemThreadEnd.load()) {
    uint32_t now = Main_TickCount();
    Main_SystemTurn(now);
    SystemSleep(Main_SystemWaitMs(now));
  }
  return nullptr;
}

}  // namespace

// ---- time ---------------------------------------------------------------

uint32_t Main_TickCount() { return HostTime_TickMs(); }

void Main_Sleep(uint32_t ms) { g_sleepOps.load()->sleepNs(static_cast<uint64_t>(ms) * 1000000u); }

int Main_Wait(Z9WaitSet* set, uint32_t ms) {
  const MainSleepOps* ops = g_sleepOps.load();
  if (ops->waitMs != nullptr) return ops->waitMs(set, ms);
  ops->sleepNs(static_cast<uint64_t>(ms) * 1000000u);
  return 0;
}

void Main_SleepUntilCounter(uint64_t deadline) {
  uint64_t now = HostTime_Counter();
  if (static_cast<int64_t>(deadline - now) <= 0) return;
  uint64_t freq = HostTime_CounterFrequency();
  // Sleeping to the deadline itself: time lost before the sleep begins does
  // not move the wake-up.
  if (g_sleepOps.load() == &kRealSleep && HostTime_SleepUntilCounter(deadline)) return;
  uint64_t ns = static_cast<uint64_t>(static_cast<unsigned __int128>(deadline - now) * 1000000000u / freq);
  g_sleepOps.load()->sleepNs(ns);
}

void Main_YieldProcessor() {
  const MainSleepOps* ops = g_sleepOps.load();
  if (ops->yield != nullptr) ops->yield();
}

void Main_SetSleepOps(const MainSleepOps* ops) { g_sleepOps.store(ops ? ops : &kRealSleep); }

// ---- clock --------------------------------------------------------------

ClockSnapshot Main_GetClockSnapshot() { return Z9Clock_Snapshot(); }

void Main_ReadClock() { FillClock(); }

int Main_RefreshClock(uint32_t now) {
  MainState& m = g_mainState;
  if (now - m.lastClockRefresh < kClockRefreshMs) return 0;
  m.lastClockRefresh = now;
  FillClock();
  return 1;
}

// ---- cycle mutex --------------------------------------------------------

bool Main_CreateCycleLock() {
  g_cycleLockCreated.store(true);
  return true;
}

void Main_CloseCycleLock() { g_cycleLockCreated.store(false); }

bool Main_LockCycle() {
  if (!g_cycleLockCreated.load()) return false;
  if (g_sleepOps.load() == &kRealSleep) {
    std::unique_lock<std::mutex> lock(g_cycleLock.m);
    if (!g_cycleLock.cv.wait_for(lock, std::chrono::milliseconds(kCycleLockTimeoutMs),
                                 [] { return !g_cycleLock.held; }))
      return false;
    g_cycleLock.held = true;
    return true;
  }
  // A replaced sleep (tests with the fake clock): wait in 1-ms steps of the
  // replaced time, so the limit passes without sleeping for real.
  uint32_t start = Main_TickCount();
  for (;;) {
    if (TryTakeCycleLock()) return true;
    if (Main_TickCount() - start >= kCycleLockTimeoutMs) return false;
    Main_Sleep(1);
  }
}

bool Main_TryLockCycle() { return g_cycleLockCreated.load() && TryTakeCycleLock(); }

void Main_UnlockCycle() {
  {
    std::lock_guard<std::mutex> lock(g_cycleLock.m);
    g_cycleLock.held = false;
  }
  g_cycleLock.cv.notify_one();
}

// ---- VM cycle thread ----------------------------------------------------

bool Main_RunVM() {
  g_mainState.vmThreadState.store(kVMThreadRunning);
  if (!Main_StartVMThread()) {
    g_mainState.vmThreadState.store(kVMThreadStopped);
    return false;
  }
  Main_RedSetRunning(true);
  return true;
}

bool Main_StartVMThread() {
  if (g_vmThreadExists) return false;
  if (!StartThread(&g_vmThread, VMThreadProc)) {
    HostLog(kHostLogError, "cannot start the VM cycle thread");
    return false;
  }
  g_vmThreadExists = true;
  return true;
}

void Main_StopVMThread() {
  if (!g_vmThreadExists) return;
  g_mainState.vmThreadState.store(kVMThreadStopRequested);
  while (g_mainState.vmThreadState.load() != kVMThreadStopped) RealSleepNs(10 * 1000000u);
  pthread_join(g_vmThread, nullptr);
  g_vmThreadExists = false;
}

void Main_RefuseThreadStart(bool refuse) { g_refuseThreadStart.store(refuse); }

bool Main_GetVMThread() { return g_vmThreadExists; }
bool Main_OnVMThread() { return t_onVMThread; }
uint16_t Main_GetVMThreadState() { return g_mainState.vmThreadState.load(); }

bool Main_HasCycleTarget(const Z9Database* db) { return Main_GetCycleTarget(db) != 0; }

uint32_t Main_GetCycleTarget(const Z9Database* db) { return db ? Z9Db_Status(db)->cycleTime : 0; }

void Main_AfterCycle(Z9Database* db) {
  Retain_SaveChanged(db);
  Z9Pub_SyncHmiStrings(db);
}

// ---- one turn of the VM cycle thread -------------------------------------

void Main_SetCycleRunner(uint16_t (*runner)(Z9Database*, uint32_t, Z9EventServer*)) {
  g_cycleRunner.store(runner ? runner : &Z9VM_RunCycle);
}

void Main_VMCycleTurn(MainVMTurnState* turn) {
  MainState& m = g_mainState;
  Z9Database* db = m.database.load();
  if (db == nullptr) {
    Main_Sleep(100);
    return;
  }
  uint32_t t0 = Stopwatch_Read(kCycleStopwatch);
  if (!Main_LockCycle()) return;
  uint32_t t1 = Stopwatch_Read(kCycleStopwatch);
  Main_RedCycle(db);
  g_cycleRunner.load()(db, Main_TickCount(), m.eventServer);
  Main_AfterCycle(db);
  Main_RedAfterCycle();
  AfterChangeFlag.store(0);
  // The timing record lives in the status record, which the debugger and an
  // on-line change use under the mutex: it is written while the mutex is
  // still held (the duration leaves out only the release).
  uint32_t cycleTime = Main_GetCycleTarget(db);
  uint32_t t2 = Stopwatch_Read(kCycleStopwatch);
  uint32_t duration = Main_CycleDuration(t2, t0);
  uint32_t left = cycleTime ? Z9VM_EndCycleTiming(db, duration) : 0;
  Main_UnlockCycle();
  if (cycleTime != 0) {
    uint64_t now = HostTime_Counter();
    uint64_t freq = HostTime_CounterFrequency();
    uint64_t period = uint64_t{cycleTime} * freq / 1000000u;
    // The deadline is the next multiple of the cycle time on the monotonic
    // counter: while the cycles keep to the grid it comes from the previous
    // deadline, so wake-up latency does not add up from period to period;
    // otherwise from the time left after this cycle.
    uint64_t deadline = now + uint64_t{left} * freq / 1000000u;
    bool late = false;
    if (turn->onGrid && turn->gridCycleTime == cycleTime && period != 0) {
      deadline = turn->deadline;
      uint64_t past = now - deadline;
      if (static_cast<int64_t>(past) >= 0) {
        // The next cycle's slot has come already. Less than a period late,
        // after a cycle shorter than the cycle time (this one started late),
        // it starts at once and keeps its slot, so no period is lost. Later
        // than that, or after a cycle that took its whole period or more,
        // the grid goes on from its next slot to come.
        late = past < period && duration < cycleTime;
        if (!late) deadline += (past / period + 1) * period;
      }
    }
    if (late) {
      Main_YieldProcessor();
    } else if ((deadline - now) * 1000000u / freq >= kCycleSleepFloorUs) {
      Main_SleepUntilCounter(deadline);
    } else {
      // Too little left to sleep to: the floor still yields the processor;
      // the grid stays.
      g_sleepOps.load()->sleepNs(uint64_t{kCycleSleepFloorUs} * 1000u);
    }
    turn->onGrid = true;
    turn->gridCycleTime = cycleTime;
    turn->deadline = deadline + period;
  } else {
    Main_Sleep(Main_FreeRunSleepMs(&m.noTargetCycles, t2 - t0, m.liveConnections.load()));
    // The free-running duration includes the sleep: recorded after it,
    // under the mutex again.
    uint32_t duration = 0;
    if (!FirstCycleFlag.load()) duration = Main_CycleDuration(Stopwatch_Read(kCycleStopwatch), t0);
    if (Main_LockCycle()) {
      Z9VM_EndCycleTiming(db, duration);
      Main_UnlockCycle();
    }
  }
  uint32_t wait = t1 - t0;
  if (wait > turn->largestWait) {
    std::printf("spend %d\n", static_cast<int>(wait));
    std::fflush(stdout);
    turn->largestWait = wait;
  }
  FirstCycleFlag.store(0);
}

// ---- pacing rules -------------------------------------------------------

uint32_t Main_CycleDuration(uint32_t t, uint32_t t0) {
  return static_cast<uint32_t>((t - t0 + 0x7FFFFFFFu) % 0x7FFFFFFFu);
}

uint32_t Main_FreeRunSleepMs(uint16_t* counter, uint32_t cycleUs, uint32_t liveConnections) {
  ++*counter;
  if (*counter >= 100) {
    *counter = 0;
    return 1;
  }
  return ((40u * cycleUs) / 1000u + 4u * liveConnections) / 100u + 1u;
}

// ---- system thread ------------------------------------------------------

void Main_SystemTurn(uint32_t now) {
  MainState& m = g_mainState;
  SysUsage_Poll(now);
  ClockRefreshed.store(static_cast<uint8_t>(Main_RefreshClock(now)));
  // The communication server's idle sweep and live count run in the main
  // loop, which owns the server's slots.
  if (now - Net_GetLastBeaconTick() > 20000) Net_SendBeacon();
  if (now - g_lastLanCheck >= 3000 && m.adapterListAvailable) {
    g_lastLanCheck = now;
    uint8_t l1 = 0, l2 = 0;
    if (!QueryLanLinks(&l1, &l2)) l1 = l2 = 0;
    LanLinkState.lan1.store(l1);
    LanLinkState.lan2.store(l2);
  }
  if (now - m.lastBatteryRead >= 120000) {
    m.lastBatteryRead = now;
    uint16_t level = 0;
    Hw_ReadBatteryLevel(&level);
  }
  if (now - m.lastScheduleRun >= 1000) {
    m.lastScheduleRun = now;
    Schedule_Evaluate();
  }
  ScheduleServer_Poll();
}

uint32_t Main_SystemWaitMs(uint32_t now) {
  if (ScheduleServer_Running()) return kSystemTurnMs;
  MainState& m = g_mainState;
  uint32_t left[6];
  int n = 0;
  auto due = [&](uint32_t last, uint32_t period) {
    uint32_t elapsed = now - last;
    left[n++] = elapsed >= period ? 0 : period - elapsed;
  };
  due(m.lastClockRefresh, kClockRefreshMs);
  due(Net_GetLastBeaconTick(), 20001);
  if (m.adapterListAvailable) due(g_lastLanCheck, 3000);
  due(m.lastBatteryRead, 120000);
  due(m.lastScheduleRun, 1000);
  left[n++] = SysUsage_MsToNext(now);
  uint32_t first = kClockRefreshMs;
  for (int i = 0; i < n; ++i) first = left[i] < first ? left[i] : first;
  // The duties falling due soon after the first one run with it, in one
  // wake-up: each is then late by about a turn at most, as it was when the
  // thread turned every kSystemTurnMs.
  uint32_t wait = first;
  for (int i = 0; i < n; ++i) {
    if (left[i] > wait && left[i] <= first + kSystemGatherMs) wait = left[i];
  }
  return wait < kSystemTurnMs ? kSystemTurnMs : wait;
}

bool Main_StartSystemThread() {
  if (g_systemThreadExists) return true;
  g_systemThreadEnd.store(false);
  if (!StartThread(&g_systemThread, SystemThreadProc)) return false;
  g_systemThreadExists = true;
  return true;
}

void Main_WakeSystemThread() {
  {
    std::lock_guard<std::mutex> hold(g_systemWakeLock);
    g_systemWakeAsked = true;
  }
  g_systemWake.notify_all();
}

void Main_EndSystemThread() {
  if (!g_systemThreadExists) return;
  g_systemThreadEnd.store(true);
  Main_WakeSystemThread();
  pthread_join(g_systemThread, nullptr);
  g_systemThreadExists = false;
}
