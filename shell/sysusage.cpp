/*
 * Samples /proc/stat and /proc/meminfo about once a second and publishes processor and memory
 * load. SysUsage_Poll decides whether a measurement is due, SysUsage_Measure reads and parses both
 * files, and pure functions turn the numbers into per mille. The results go into two atomics that
 * the getters read without a lock. The previous sample and the measurement tick are plain
 * variables, so polling and measuring belong to one thread.
 */
#include "shell/sysusage.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>

namespace {

// Relaxed order is enough for both loads: each is a number on its own, and no other data is
// published through it.
std::atomic<uint32_t> g_cpuLoad{0};
std::atomic<uint32_t> g_memoryLoad{0};
// Measurement state: the system thread alone touches it.
SysUsageSample g_lastSample{};
// 0 means no measurement yet: SysUsage_Poll then measures at once and SysUsage_MsToNext answers 0.
uint32_t g_lastMeasure = 0;
bool g_measuredOnce = false;

bool ReadFile(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// Reads the unsigned decimal numbers that follow the text position.
size_t ReadNumbers(std::string_view text, uint64_t* values, size_t max) {
  size_t count = 0;
  size_t pos = 0;
  while (count < max) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') break;
    uint64_t v = 0;
    // A number too large for 64 bits leaves v at 0, yet r.ptr stands behind its digits, so the
    // later columns keep their places.
    auto r = std::from_chars(text.data() + pos, text.data() + text.size(), v);
    values[count++] = v;
    pos = static_cast<size_t>(r.ptr - text.data());
  }
  return count;
}

std::string_view LineStartingWith(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    pos = end + 1;
  }
  return {};
}

}  // namespace

bool SysUsage_ParseStat(std::string_view text, SysUsageSample* out) {
  // The space in the key keeps per-processor lines such as cpu0 from matching.
  std::string_view rest = LineStartingWith(text, "cpu ");
  if (rest.empty()) return false;
  // user nice system idle iowait irq softirq steal
  uint64_t v[8] = {};
  size_t n = ReadNumbers(rest, v, 8);
  if (n < 4) return false;
  out->user = v[0] + v[1] + v[7];
  out->kernel = v[2] + v[5] + v[6];
  out->idle = v[3] + v[4];
  return true;
}

bool SysUsage_ParseMemInfo(std::string_view text, uint64_t* totalKiB, uint64_t* availableKiB) {
  uint64_t total = 0;
  uint64_t avail = 0;
  std::string_view t = LineStartingWith(text, "MemTotal:");
  std::string_view a = LineStartingWith(text, "MemAvailable:");
  if (t.empty() || a.empty() || ReadNumbers(t, &total, 1) != 1 || ReadNumbers(a, &avail, 1) != 1)
    return false;
  *totalKiB = total;
  *availableKiB = avail;
  return true;
}

uint32_t SysUsage_MemoryLoad(uint64_t totalKiB, uint64_t availableKiB) {
  if (totalKiB == 0) return 0;
  // Without this clamp the unsigned subtraction would wrap. With 8000 KiB total and 2000 available
  // the result is 6000 * 1000 / 8000 = 750.
  if (availableKiB > totalKiB) availableKiB = totalKiB;
  return static_cast<uint32_t>((totalKiB - availableKiB) * 1000 / totalKiB);
}

uint32_t SysUsage_CpuLoad(const SysUsageSample& before, const SysUsageSample& after) {
  // Counters only grow; a smaller value (counter reset) counts as no time.
  auto delta = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
  uint64_t dK = delta(before.kernel, after.kernel);
  uint64_t dU = delta(before.user, after.user);
  uint64_t dI = delta(before.idle, after.idle);
  // 10 kernel, 30 user and 60 idle units give 100 elapsed and a total of 40 * 1000 / 100 = 400.
  uint64_t elapsed = dK + dU + dI;
  if (elapsed == 0) return 0;
  uint64_t kernelLoad = dK * 1000 / elapsed;
  uint64_t total = (dK + dU) * 1000 / elapsed;
  if (total > 1000) total = 1000;
  if (kernelLoad > total) total = kernelLoad;
  return static_cast<uint32_t>(total);
}

void SysUsage_Measure() {
  std::string text;
  SysUsageSample now{};
  if (ReadFile("/proc/stat", &text) && SysUsage_ParseStat(text, &now)) {
    // The first measurement works against zero sums: the average load since
    // the system started.
    SysUsageSample before = g_measuredOnce ? g_lastSample : SysUsageSample{};
    g_cpuLoad.store(SysUsage_CpuLoad(before, now), std::memory_order_relaxed);
    // Moves on only after a successful parse: a failed read keeps the old load, and the next
    // success covers the longer interval.
    g_lastSample = now;
    g_measuredOnce = true;
  }
  uint64_t total = 0;
  uint64_t avail = 0;
  if (ReadFile("/proc/meminfo", &text) && SysUsage_ParseMemInfo(text, &total, &avail))
    g_memoryLoad.store(SysUsage_MemoryLoad(total, avail), std::memory_order_relaxed);
}

int SysUsage_Poll(uint32_t now) {
  if (now - g_lastMeasure <= 1000 && g_lastMeasure != 0) return 0;
  g_lastMeasure = now;
  SysUsage_Measure();
  return 1;
}

uint32_t SysUsage_MsToNext(uint32_t now) {
  if (g_lastMeasure == 0) return 0;
  // Unsigned subtraction stays right when the tick wraps. 400 ms after a measurement the answer is
  // 601, because SysUsage_Poll needs more than 1000.
  uint32_t elapsed = now - g_lastMeasure;
  return elapsed > 1000 ? 0 : 1001 - elapsed;
}

uint32_t SysUsage_GetCpu() { return g_cpuLoad.load(std::memory_order_relaxed); }
uint32_t SysUsage_GetMemory() { return g_memoryLoad.load(std::memory_order_relaxed); }
