/*
 * Supplies the tick, the high-resolution counter and the local date and time from one replaceable
 * clock source. The tick is the source's monotonic time plus a bias, and the local time is its
 * wall time plus an offset kept in a file. The fake clock is a second source whose times move only
 * when told to. The shared state is a set of separate atomics, without a lock over them together.
 */
#include "platform/host/hosttime.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/atomicfile.h"
#include "platform/host/hostpath.h"

namespace {

uint64_t SystemMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t SystemWallUtcMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr HostClockSource kSystemSource = {SystemMonotonicNs, SystemWallUtcMs};

std::atomic<const HostClockSource*> g_source{&kSystemSource};
std::atomic<uint32_t> g_generation{0};

// The source is stored before the generation rises, so whoever sees the new generation also gets
// the new source. The pointer is kept, so the structure must outlive its use.
void UseSource(const HostClockSource* src) {
  g_source.store(src);
  g_generation.fetch_add(1);
}
std::atomic<uint32_t> g_tickBias{0};   // added to the monotonic milliseconds
std::atomic<int64_t> g_offsetMs{0};    // controller clock - host clock

std::atomic<uint64_t> g_fakeNs{0};
std::atomic<int64_t> g_fakeWallMs{0};

uint64_t FakeMonotonicNs() { return g_fakeNs.load(); }
int64_t FakeWallUtcMs() { return g_fakeWallMs.load(); }
constexpr HostClockSource kFakeSource = {FakeMonotonicNs, FakeWallUtcMs};

// The cast drops the high bits, so the value wraps after 2^32 ms, about 49.7 days.
uint32_t MonotonicMs32() {
  return static_cast<uint32_t>(g_source.load()->monotonicNs() / 1000000u);
}

const char kOffsetFile[] = "clock_offset.txt";

// month must be 1 to 12, as it indexes the table. 1900 is no leap year, 2000 is one.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

uint32_t HostTime_TickMs() {
  uint32_t t = MonotonicMs32() + g_tickBias.load();
  // 0 is never returned; at the wrap the tick reads 1 for two milliseconds.
  return t == 0 ? 1 : t;
}

// The subtraction may wrap, and the addition in HostTime_TickMs wraps back: at 5000 ms a first
// tick of 1000 gives the bias 4294963296, and the sum is 1000 again.
void HostTime_SetTickStart(uint32_t firstTick) { g_tickBias.store(firstTick - MonotonicMs32()); }

uint64_t HostTime_Counter() { return g_source.load()->monotonicNs(); }

uint64_t HostTime_CounterFrequency() { return 1000000000u; }

bool HostTime_SleepUntilCounter(uint64_t deadline) {
  // Another source does not advance with real sleep, so the caller gets false at once, without
  // waiting.
  if (!HostTime_SourceIsSystem()) return false;
  // The system counter is CLOCK_MONOTONIC in nanoseconds.
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000u);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000u);
  // The deadline is absolute, so starting again after a signal does not lengthen the sleep, and a
  // past deadline returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return true;
}

HostLocalTime HostTime_LocalNow() {
  int64_t ms = g_source.load()->wallUtcMs() + g_offsetMs.load();
  // Rounds down before 1970 too, which keeps the milliseconds within 0 to 999: -1 ms gives second
  // -1 and 999 ms.
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm{};
  localtime_r(&tt, &tm);
  return HostLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, static_cast<int>(ms - sec * 1000), tm.tm_wday};
}

bool HostTime_SetLocal(const HostLocalTime& t) {
  // mktime would turn 31 February into a day in March, so such dates are refused first. The month
  // is tested before DaysInMonth uses it.
  if (t.year < 1900 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59 || t.ms < 0 || t.ms > 999)
    return false;
  struct tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime find out whether daylight saving time applies.
  tm.tm_isdst = -1;
  time_t sec = mktime(&tm);
  if (sec == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11)) return false;
  int64_t wanted = static_cast<int64_t>(sec) * 1000 + t.ms;
  int64_t offset = wanted - g_source.load()->wallUtcMs();
  g_offsetMs.store(offset);
  char text[32];
  int n = snprintf(text, sizeof text, "%" PRId64 "\n", offset);
  // The clock is set either way; a failed write of the offset reports itself.
  HostAtomic_Replace(HostPath_HostFile(kOffsetFile), text, static_cast<size_t>(n));
  return true;
}

int64_t HostTime_OffsetMs() { return g_offsetMs.load(); }

void HostTime_SetOffsetMs(int64_t offsetMs) { g_offsetMs.store(offsetMs); }

void HostTime_LoadOffset() {
  int64_t offset = 0;
  if (FILE* f = fopen(HostPath_HostFile(kOffsetFile).c_str(), "r")) {
    char line[64];
    if (fgets(line, sizeof line, f)) {
      char* end = nullptr;
      long long v = strtoll(line, &end, 10);
      // end equal to line means no number was found; the offset then stays 0, as it does without a
      // file.
      if (end != line) offset = v;
    }
    fclose(f);
  }
  g_offsetMs.store(offset);
}

void HostTime_SetSource(const HostClockSource* src) { UseSource(src ? src : &kSystemSource); }

uint32_t HostTime_SourceGeneration() { return g_generation.load(); }

// Compares addresses, so a source with the same functions in another structure does not count as
// the system's.
bool HostTime_SourceIsSystem() { return g_source.load() == &kSystemSource; }

// The fake times are set before the switch, so no reader gets old ones from the new source. A tick
// start or offset must be set after this call, which clears both.
void HostFakeClock_Install(int64_t wallUtcMs) {
  g_fakeNs.store(0);
  g_fakeWallMs.store(wallUtcMs);
  UseSource(&kFakeSource);
  g_tickBias.store(0);
  g_offsetMs.store(0);
}

void HostFakeClock_AdvanceMs(uint64_t ms) {
  g_fakeNs.fetch_add(ms * 1000000u);
  g_fakeWallMs.fetch_add(static_cast<int64_t>(ms));
}

void HostFakeClock_AdvanceNs(uint64_t ns) {
  // The wall clock follows in whole milliseconds of the monotonic time.
  uint64_t before = g_fakeNs.fetch_add(ns);
  uint64_t after = before + ns;
  // Counting boundaries crossed keeps the remainders: two steps of 600000 ns add 0 and then 1 ms,
  // where dividing each step alone would add nothing.
  g_fakeWallMs.fetch_add(static_cast<int64_t>(after / 1000000u - before / 1000000u));
}

void HostFakeClock_SetWallUtcMs(int64_t wallUtcMs) { g_fakeWallMs.store(wallUtcMs); }

// The offset becomes 0 and is not read from its file again; HostTime_LoadOffset does that.
void HostFakeClock_Remove() {
  UseSource(&kSystemSource);
  g_tickBias.store(0);
  g_offsetMs.store(0);
}
