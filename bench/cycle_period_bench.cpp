// Period error of the VM cycle thread's pacing, beside the machine's floor.
//
// For 1, 2, 5 and 10 ms cycle times (Z9_BENCH_CYCLES cycles each, default
// 10,000) this measures the time between the starts of consecutive cycles of
// an application whose cycle does nothing, and reports the error against the
// cycle time (p50, p99 and max of |period - cycle time|, µs):
//   absolute  the VM cycle thread as built: it wakes at the next multiple of
//             the cycle time on the monotonic clock
//   relative  the same cycle paced by a relative sleep of whole milliseconds
//             (left / 1000 ms, at least 1), as the controller did
//   floor     a bare loop sleeping to absolute deadlines (clock_nanosleep
//             TIMER_ABSTIME): what this machine's scheduler allows
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "platform/host/hosttime.h"
#include "platform/host/vmmem.h"
#include "shell/runtimemain.h"
#include "shell/stopwatch.h"
#include "shell/threads.h"

namespace {

// The reference pacing: sleep the remaining milliseconds (left / 1000 when
// that is more than 2, else 1), which drifts by what each wake-up is late.
uint32_t RemainingSleepMs(uint32_t leftUs) {
  uint32_t ms = leftUs / 1000;
  return ms > 2 ? ms : 1;
}

enum class Mode { Absolute, Relative, Floor };

size_t Cycles() {
  const char* e = std::getenv("Z9_BENCH_CYCLES");
  return e ? static_cast<size_t>(std::atol(e)) : 10000;
}

std::vector<uint64_t> g_stamps;
std::atomic<size_t> g_count{0};

uint16_t StampCycle(Z9Database*, uint32_t, Z9EventServer*) {
  size_t n = g_count.load(std::memory_order_relaxed);
  if (n < g_stamps.size()) g_stamps[n] = HostTime_Counter();
  g_count.store(n + 1, std::memory_order_release);
  return 0;
}

// A database with the status record and the error queue only.
struct BenchDb {
  explicit BenchDb(uint32_t cycleUs) {
    addr = VmMem_Alloc(640 + 248 + 128);
    db = VmMem_As<Z9Database>(addr);
    db->table[0] = {addr + 640, 248, 0, 0, 1, 1};
    db->table[1] = {addr + 640 + 248, 0, 8, 0, 0, 16};
    Z9Db_Status(db)->cycleTime = cycleUs;
  }
  ~BenchDb() { VmMem_Free(addr); }
  VmAddr addr;
  Z9Database* db;
};

void SleepNs(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

void RunAbsolute(uint32_t cycleUs) {
  BenchDb d(cycleUs);
  Main_CreateCycleLock();
  Main_SetCycleRunner(&StampCycle);
  Stopwatch_ClearAll();
  Stopwatch_Start(kCycleStopwatch);
  g_mainState.database.store(d.db);
  Main_RunVM();
  while (g_count.load(std::memory_order_acquire) < g_stamps.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Main_StopVMThread();
  g_mainState.database.store(nullptr);
  Main_SetCycleRunner(nullptr);
  Main_CloseCycleLock();
}

// The controller's pacing: whole milliseconds of relative sleep.
void RunRelative(uint32_t cycleUs) {
  BenchDb d(cycleUs);
  Stopwatch_ClearAll();
  Stopwatch_Start(kCycleStopwatch);
  while (g_count.load() < g_stamps.size()) {
    uint32_t t0 = Stopwatch_Read(kCycleStopwatch);
    StampCycle(d.db, 0, nullptr);
    uint32_t t2 = Stopwatch_Read(kCycleStopwatch);
    uint32_t left = Z9VM_EndCycleTiming(d.db, Main_CycleDuration(t2, t0));
    SleepNs(uint64_t{RemainingSleepMs(left)} * 1000000u);
  }
}

void RunFloor(uint32_t cycleUs) {
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (g_count.load() < g_stamps.size()) {
    StampCycle(nullptr, 0, nullptr);
    next.tv_nsec += static_cast<long>(cycleUs) * 1000;
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

void BM_CyclePeriod(benchmark::State& state, Mode mode, uint32_t cycleUs) {
  for (auto _ : state) {
    g_stamps.assign(Cycles() + 1, 0);
    g_count.store(0);
    if (mode == Mode::Absolute) RunAbsolute(cycleUs);
    if (mode == Mode::Relative) RunRelative(cycleUs);
    if (mode == Mode::Floor) RunFloor(cycleUs);
  }
  double freq = static_cast<double>(HostTime_CounterFrequency());
  std::vector<double> err;
  double sum = 0;
  for (size_t i = 1; i < g_stamps.size(); ++i) {
    double periodUs = static_cast<double>(g_stamps[i] - g_stamps[i - 1]) * 1e6 / freq;
    sum += periodUs;
    err.push_back(periodUs > cycleUs ? periodUs - cycleUs : cycleUs - periodUs);
  }
  std::sort(err.begin(), err.end());
  state.counters["p50_us"] = err[err.size() / 2];
  state.counters["p99_us"] = err[err.size() * 99 / 100];
  state.counters["max_us"] = err.back();
  state.counters["mean_period_us"] = sum / static_cast<double>(err.size());
}

BENCHMARK_CAPTURE(BM_CyclePeriod, floor_1ms, Mode::Floor, 1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, absolute_1ms, Mode::Absolute, 1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, relative_1ms, Mode::Relative, 1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, floor_2ms, Mode::Floor, 2000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, absolute_2ms, Mode::Absolute, 2000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, relative_2ms, Mode::Relative, 2000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, floor_5ms, Mode::Floor, 5000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, absolute_5ms, Mode::Absolute, 5000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, relative_5ms, Mode::Relative, 5000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, floor_10ms, Mode::Floor, 10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, absolute_10ms, Mode::Absolute, 10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CyclePeriod, relative_10ms, Mode::Relative, 10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
