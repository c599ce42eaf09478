// Load meter: processor and physical memory load, in per mille.
//
// The system thread calls SysUsage_Poll on every turn; it measures once more
// than 1000 ms have passed since the last measurement. The processor load is
// the share of busy time of all processors since the last measurement (from
// /proc/stat), the memory load the share of physical memory not available
// (from /proc/meminfo). GETSYSUSAGE hands both to the application.
#pragma once

#include <cstdint>
#include <string_view>

// Processor time counters summed over all processors (USER_HZ units).
struct SysUsageSample {
  uint64_t kernel;  // system, irq and softirq time
  uint64_t user;    // user and nice time (steal counts as busy too)
  uint64_t idle;    // idle and iowait time
};

// 1 when it measured (more than 1000 ms since the last measurement), else 0.
int SysUsage_Poll(uint32_t now);
// Milliseconds from `now` until SysUsage_Poll measures again (0: at once).
uint32_t SysUsage_MsToNext(uint32_t now);
// One measurement from /proc/stat and /proc/meminfo.
void SysUsage_Measure();
// Processor load in per mille (0..1000); memory load in per mille.
uint32_t SysUsage_GetCpu();
uint32_t SysUsage_GetMemory();

// The pieces of a measurement, for tests.
// Parses the aggregate "cpu" line of /proc/stat; false when absent.
bool SysUsage_ParseStat(std::string_view text, SysUsageSample* out);
// Parses MemTotal and MemAvailable (KiB) of /proc/meminfo; false when absent.
bool SysUsage_ParseMemInfo(std::string_view text, uint64_t* totalKiB, uint64_t* availableKiB);
// (total - available) x 1000 / total in 64-bit arithmetic; 0 for total 0.
uint32_t SysUsage_MemoryLoad(uint64_t totalKiB, uint64_t availableKiB);
// Processor load in per mille between two samples: the busy share of the
// elapsed processor time, kernel load taken when it is greater, capped at 1000.
uint32_t SysUsage_CpuLoad(const SysUsageSample& before, const SysUsageSample& after);
