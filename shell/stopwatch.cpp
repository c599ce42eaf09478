#include "shell/stopwatch.h"

#include "platform/host/hosttime.h"

namespace {

// The counter ticks are accumulated whole and converted to microseconds only
// when the total is answered, so repeated reads lose nothing to truncation and
// the full 64-bit difference is kept (no wrap of the elapsed count).
struct Stopwatch {
  uint64_t startCount;  // counter value at the start or at the last read
  uint64_t totalTicks;  // accumulated counter ticks
  uint32_t running;
  uint32_t spare;
};

Stopwatch g_watches[kStopwatchCount];

bool ValidNumber(int n) { return n >= 0 && n < kStopwatchCount; }

uint64_t TicksToMicros(uint64_t ticks) {
  uint64_t freq = HostTime_CounterFrequency();
  if (freq == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000u / freq);
}

bool AppNumber(int32_t n) { return n >= 0 && n < kCycleStopwatch; }

}  // namespace

void Stopwatch_ClearAll() {
  for (Stopwatch& w : g_watches) w = Stopwatch{};
}

int Stopwatch_Start(int n) {
  if (!ValidNumber(n)) return 0;
  Stopwatch& w = g_watches[n];
  if (!w.running) {
    w.startCount = HostTime_Counter();
    w.running = 1;
  }
  return 1;
}

uint32_t Stopwatch_Read(int n) {
  if (!ValidNumber(n)) return 0;
  Stopwatch& w = g_watches[n];
  if (!w.running) return 0;
  uint64_t now = HostTime_Counter();
  if (now > w.startCount) {
    w.totalTicks += now - w.startCount;
    w.startCount = now;
  }
  return static_cast<uint32_t>(TicksToMicros(w.totalTicks));
}

int Stopwatch_Reset(int n) {
  if (ValidNumber(n)) g_watches[n].totalTicks = 0;
  return 0;
}

int Stopwatch_Stop(int n) {
  if (!ValidNumber(n) || !g_watches[n].running) return 0;
  g_watches[n].running = 0;
  return 1;
}

void Stopwatch_TmrStart(int32_t number, int32_t* result) {
  *result = AppNumber(number) ? Stopwatch_Start(number) : 0;
}

void Stopwatch_TmrGet(int32_t number, int32_t* result) {
  if (AppNumber(number)) *result = static_cast<int32_t>(Stopwatch_Read(number));
}

void Stopwatch_TmrReset(int32_t number, int32_t* result) {
  if (AppNumber(number)) *result = Stopwatch_Reset(number);
}

void Stopwatch_TmrStop(int32_t number, int32_t* result) {
  if (AppNumber(number)) *result = Stopwatch_Stop(number);
}
