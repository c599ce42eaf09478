/*
 * Checks the host's clocks: a millisecond tick of 32 bits, a nanosecond counter, and the local
 * time with a stored offset. The fixture replaces the system clock by one that moves only when a
 * test advances it, which makes exact comparisons possible.
 */
#include "platform/host/hosttime.h"

#include <stdlib.h>
#include <time.h>

#include "hosttest.h"

class HostTimeTest : public HostTest {
 protected:
  HostTimeTest() {
    // Local time is compared field by field, so the zone of the machine must not matter; tzset
    // makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    HostFakeClock_Install();
  }
  // The fake clock serves the whole process and would otherwise stay in place for later tests.
  ~HostTimeTest() override { HostFakeClock_Remove(); }
};

TEST_F(HostTimeTest, FakeTickAdvancesByHandAndNeverReadsZero) {
  EXPECT_EQ(HostTime_TickMs(), 1u);  // monotonic 0 would read 0
  HostFakeClock_AdvanceMs(1);
  EXPECT_EQ(HostTime_TickMs(), 1u);
  HostFakeClock_AdvanceMs(41);
  EXPECT_EQ(HostTime_TickMs(), 42u);
  // 999999 ns is one short of a millisecond, so the tick stays at 42 until the next nanosecond
  // completes it.
  HostFakeClock_AdvanceNs(999999);
  EXPECT_EQ(HostTime_TickMs(), 42u);
  HostFakeClock_AdvanceNs(1);
  EXPECT_EQ(HostTime_TickMs(), 43u);
}

TEST_F(HostTimeTest, TickWrapsAndDifferencesSurviveTheWrap) {
  HostTime_SetTickStart(0xFFFFFFFFu - 9);  // ten ticks before the wrap
  uint32_t then = HostTime_TickMs();
  EXPECT_EQ(then, 0xFFFFFFF6u);
  HostFakeClock_AdvanceMs(9);
  EXPECT_EQ(HostTime_TickMs(), 0xFFFFFFFFu);
  HostFakeClock_AdvanceMs(1);
  EXPECT_EQ(HostTime_TickMs(), 1u);  // 0 is skipped
  HostFakeClock_AdvanceMs(1);
  EXPECT_EQ(HostTime_TickMs(), 1u);
  HostFakeClock_AdvanceMs(20);
  uint32_t now = HostTime_TickMs();
  EXPECT_EQ(now, 21u);
  // The advances add up to 9 + 1 + 1 + 20 = 31. In 32-bit arithmetic 21 minus 0xFFFFFFF6 is also
  // 31, so the skipped 0 does not shift later ticks.
  EXPECT_EQ(HostTime_TickDiff(now, then), 31u);
  // The cycle clock's day-modulo difference stays right across the wrap too.
  EXPECT_EQ((now - then + 86400000u) % 86400000u, 31u);
}

TEST_F(HostTimeTest, CounterRunsInNanoseconds) {
  EXPECT_EQ(HostTime_CounterFrequency(), 1000000000u);
  uint64_t c0 = HostTime_Counter();
  HostFakeClock_AdvanceNs(1500);
  EXPECT_EQ(HostTime_Counter() - c0, 1500u);
}

TEST_F(HostTimeTest, SystemSourceIsMonotonic) {
  // Takes out the clock the fixture installed. The destructor removes it a second time, so removal
  // has to bear repetition.
  HostFakeClock_Remove();
  uint32_t t0 = HostTime_TickMs();
  uint64_t c0 = HostTime_Counter();
  EXPECT_NE(t0, 0u);
  EXPECT_GE(HostTime_Counter(), c0);
  EXPECT_LT(HostTime_TickDiff(HostTime_TickMs(), t0), 1000u);
}

TEST_F(HostTimeTest, SettingTheLocalTimeChangesAndKeepsTheOffset) {
  HostLocalTime t = HostTime_LocalNow();  // 2026-01-01 00:00:00.000, a Thursday
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.weekday, 4);
  // The last field, the weekday, is given as 0 although the date is a Monday; it is worked out
  // from the date when read back.
  HostLocalTime want{2027, 3, 15, 12, 30, 45, 250, 0};
  ASSERT_TRUE(HostTime_SetLocal(want));
  HostFakeClock_AdvanceMs(1000);
  t = HostTime_LocalNow();
  EXPECT_EQ(t.year, 2027);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 46);
  EXPECT_EQ(t.ms, 250);
  EXPECT_EQ(t.weekday, 1);  // Monday
  int64_t offset = HostTime_OffsetMs();
  EXPECT_NE(offset, 0);
  // Zeroing the offset in memory means that the value seen after loading must come from the file.
  HostTime_SetOffsetMs(0);
  HostTime_LoadOffset();  // kept in ROOT/host
  EXPECT_EQ(HostTime_OffsetMs(), offset);
  EXPECT_TRUE(root.Exists("host/clock_offset.txt"));
}

TEST_F(HostTimeTest, InvalidLocalTimesAreRefused) {
  // Each entry breaks one limit: 29 February outside a leap year, months 13 and 0, 31 April, hour
  // 24, minute 60, second 60 and millisecond 1000.
  const HostLocalTime bad[] = {
      {2026, 2, 29, 0, 0, 0, 0, 0},  {2026, 13, 1, 0, 0, 0, 0, 0}, {2026, 0, 1, 0, 0, 0, 0, 0},
      {2026, 4, 31, 0, 0, 0, 0, 0},  {2026, 1, 1, 24, 0, 0, 0, 0}, {2026, 1, 1, 0, 60, 0, 0, 0},
      {2026, 1, 1, 0, 0, 60, 0, 0},  {2026, 1, 1, 0, 0, 0, 1000, 0},
  };
  for (const HostLocalTime& t : bad) EXPECT_FALSE(HostTime_SetLocal(t)) << t.month << "/" << t.day;
  EXPECT_TRUE(HostTime_SetLocal({2028, 2, 29, 23, 59, 59, 999, 0}));  // leap day
  EXPECT_EQ(HostTime_LocalNow().day, 29);
}
