/*
 * Checks the per-mille memory and CPU loads on fixed numbers, on sample text in the Linux /proc
 * format and on the running machine.
 */
#include "shell/sysusage.h"

#include <gtest/gtest.h>

namespace {

TEST(SysUsageTest, MemoryLoad) {
  // 49152 of 65536 in use: 750 per mille.
  EXPECT_EQ(SysUsage_MemoryLoad(64 * 1024, 16 * 1024), 750u);
  // Above 4 GiB (here 64 GiB, in KiB): no 32-bit overflow.
  EXPECT_EQ(SysUsage_MemoryLoad(64ull * 1024 * 1024, 16ull * 1024 * 1024), 750u);
  EXPECT_EQ(SysUsage_MemoryLoad(0, 0), 0u);
  // More available than total answers 0, where an unsigned difference would wrap.
  EXPECT_EQ(SysUsage_MemoryLoad(100, 200), 0u);
}

TEST(SysUsageTest, ParsesMemInfo) {
  uint64_t total = 0, avail = 0;
  ASSERT_TRUE(SysUsage_ParseMemInfo(
      "MemTotal:       65536 kB\nMemFree:  1 kB\nMemAvailable:   16384 kB\n", &total, &avail));
  EXPECT_EQ(total, 65536u);
  EXPECT_EQ(avail, 16384u);
  // Fails without a MemAvailable line.
  EXPECT_FALSE(SysUsage_ParseMemInfo("MemTotal: 5 kB\n", &total, &avail));
}

TEST(SysUsageTest, CpuLoadFromStatSamples) {
  SysUsageSample a{}, b{};
  ASSERT_TRUE(SysUsage_ParseStat("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n", &a));
  EXPECT_EQ(a.user, 100u);
  EXPECT_EQ(a.kernel, 50u);
  // 800 idle plus 50 I/O wait; the cpu0 line adds nothing.
  EXPECT_EQ(a.idle, 850u);
  ASSERT_TRUE(SysUsage_ParseStat("cpu  400 0 150 1350 100 0 0 0 0 0\n", &b));
  // 300 user + 100 kernel of 1000 elapsed: 400 per mille.
  EXPECT_EQ(SysUsage_CpuLoad(a, b), 400u);
  EXPECT_EQ(SysUsage_CpuLoad(b, b), 0u);
  EXPECT_EQ(SysUsage_CpuLoad(b, a), 0u);  // counters that went back count nothing
  EXPECT_FALSE(SysUsage_ParseStat("intr 5\n", &a));
}

TEST(SysUsageTest, MeasuresThisMachine) {
  SysUsage_Measure();
  // Real loads vary, so only ranges are checked: an idle CPU may read 0, memory may not.
  EXPECT_LE(SysUsage_GetCpu(), 1000u);
  EXPECT_GT(SysUsage_GetMemory(), 0u);
  EXPECT_LE(SysUsage_GetMemory(), 1000u);
}

}  // namespace
