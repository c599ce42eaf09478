// Runtime threads and the cycle mutex.
//
// The VM cycle thread runs the application's cycles and paces them; the system
// thread keeps the periodic duties (load, clock snapshot, beacon, LAN link
// state, battery, time schedule). The cycle mutex "Z9VMCycle" is the one lock
// of the system: the VM cycle thread holds it for one cycle and its post-cycle
// hooks, the kernel thread while it serves a debugger or Modbus request and
// while it checks and applies an on-line change. Every wait on it is limited
// to 3000 ms.
//
// Priorities and quanta are recorded on the controller's scale (0 runs first,
// 255 last) and applied only with --realtime (platform/threadprio.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/kclock.h"
#include "kernel/sysflags.h"
#include "platform/threadprio.h"

struct Z9Database;

inline constexpr uint32_t kCycleLockTimeoutMs = 3000;
inline constexpr int kKernelThreadPriority = 118;
inline constexpr int kSystemThreadPriority = 150;
inline constexpr int kVMThreadPriority = 113;
inline constexpr int kVMThreadQuantumMs = 50;
inline constexpr uint32_t kClockRefreshMs = 490;
inline constexpr uint32_t kSystemTurnMs = 20;
// A duty falling due this long after the system thread's next one waits for
// it (a turn, and the millisecond by which the load measure's "more than a
// second" follows the one-second duties).
inline constexpr uint32_t kSystemGatherMs = kSystemTurnMs + 5;
inline constexpr uint32_t kCycleSleepFloorUs = 50;  // shortest pacing sleep

// VMThreadState values.
enum : uint16_t { kVMThreadStopped = 0, kVMThreadRunning = 1, kVMThreadStopRequested = 2 };

// The clock snapshot (kernel/kclock.h): read, and filled from the host's
// local time.
ClockSnapshot Main_GetClockSnapshot();
void Main_ReadClock();
// Refills the snapshot when 490 ms or more have passed since the last refill
// (tick difference) and answers 1, else 0.
int Main_RefreshClock(uint32_t now);

// Cycle mutex.
bool Main_CreateCycleLock();
void Main_CloseCycleLock();
// True when the mutex was obtained within kCycleLockTimeoutMs.
bool Main_LockCycle();
// True when the mutex was free and is now held (no wait).
bool Main_TryLockCycle();
void Main_UnlockCycle();

// Sets VMThreadState to 1 and starts the VM cycle thread. False (state back
// to 0, nothing started) when the thread cannot be created.
bool Main_RunVM();
bool Main_StartVMThread();
// Sets VMThreadState to 2, waits in 10-ms steps until the thread has set it to
// 0, then joins it. Nothing when no VM cycle thread exists.
void Main_StopVMThread();
// Makes the shell's thread starts fail as the system would refuse them
// (tests of the failure paths).
void Main_RefuseThreadStart(bool refuse);
// True while a VM cycle thread exists (for SETLOGICPRIOR and tests).
bool Main_GetVMThread();
// True when the calling thread is the VM cycle thread.
bool Main_OnVMThread();
uint16_t Main_GetVMThreadState();

bool Main_HasCycleTarget(const Z9Database* db);
// The cycle time setting of the status record (µs, 0 = free-running).
uint32_t Main_GetCycleTarget(const Z9Database* db);

// One turn of the VM cycle thread: the cycle under the mutex, its timing and
// its pacing sleep.
struct MainVMTurnState {
  uint32_t largestWait;    // largest wait for the mutex so far (µs)
  bool onGrid;             // the last sleep ended on a multiple of the cycle time
  uint32_t gridCycleTime;  // the cycle time of that grid (µs)
  uint64_t deadline;       // the next multiple on the counter
};
void Main_VMCycleTurn(MainVMTurnState* turn);
// Replaces the kernel cycle (tests); nullptr restores Z9VM_RunCycle.
struct Z9EventServer;
void Main_SetCycleRunner(uint16_t (*runner)(Z9Database*, uint32_t, Z9EventServer*));

// Post-cycle hooks: retain save, HMI string registers.
void Main_AfterCycle(Z9Database* db);

// System thread: started once, runs until the process ends.
bool Main_StartSystemThread();
// Ends the system thread (process exit only: the controller never stops it).
void Main_EndSystemThread();
// One turn of the system thread's duties at tick `now` (without the sleep).
void Main_SystemTurn(uint32_t now);
// The system thread's sleep after a turn at `now`: until its next duty falls
// due (or, when others fall due within kSystemGatherMs after it, until the
// last of those), kSystemTurnMs at least and kClockRefreshMs +
// kSystemGatherMs at most; kSystemTurnMs while the time schedule server runs,
// which is stepped every turn.
uint32_t Main_SystemWaitMs(uint32_t now);
// Ends the system thread's sleep at once (a duty that must not wait for it).
void Main_WakeSystemThread();

// Pacing rules of the VM cycle thread (pure, for the loop and its tests).
// Cycle duration from two stopwatch readings: (t - t0 + 0x7FFFFFFF) mod 0x7FFFFFFF.
uint32_t Main_CycleDuration(uint32_t t, uint32_t t0);
// Free-running: counts the cycle in *counter and answers the sleep in ms:
// ((40 x cycleUs) / 1000 + 4 x live) / 100 + 1, or 1 ms every 100th cycle.
uint32_t Main_FreeRunSleepMs(uint16_t* counter, uint32_t cycleUs, uint32_t liveConnections);

// Sleeping and the tick go through here so that tests can replace them.
uint32_t Main_TickCount();
void Main_Sleep(uint32_t ms);
// Sleeps until the high-resolution counter reaches `deadline` (absolute).
void Main_SleepUntilCounter(uint64_t deadline);
struct Z9WaitSet;
struct MainSleepOps {
  void (*sleepNs)(uint64_t ns);
  // Waits on the set at most ms; answers the ready count (0: the time
  // passed). Null: sleeps the whole ms through sleepNs and answers 0.
  int (*waitMs)(Z9WaitSet* set, uint32_t ms);
  // Lets other threads run without sleeping; null: nothing.
  void (*yield)();
};
// Lets other threads run without sleeping, through the installed operations.
void Main_YieldProcessor();
// Waits on the set at most ms through the installed operations.
int Main_Wait(Z9WaitSet* set, uint32_t ms);
// nullptr restores the real sleep.
void Main_SetSleepOps(const MainSleepOps* ops);
