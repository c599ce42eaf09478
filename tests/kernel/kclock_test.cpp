// Kernel clock readers over the shell's clock snapshot.
#include "kernel/kclock.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/hosttime.h"
#include "shell/threads.h"
#include "support/clockat.h"

namespace {

// Checks the kernel's date, time of day and text readers against a fake clock set to known UTC
// moments. Each test sets the clock with At before reading; TearDown removes it, so that it does
// not reach later tests.
class KernelClock : public ::testing::Test {
 protected:
  void TearDown() override { HostFakeClock_Remove(); }
  // The snapshot taken at a UTC date and time.
  static void At(int y, int mo, int d, int h, int mi, int s, int ms) {
    z9test::SetClockAt(y, mo, d, h, mi, s, ms);
  }
};

TEST_F(KernelClock, DateWordAndTimeOfDay) {
  At(2024, 3, 15, 13, 5, 9, 250);  // a Friday
  // The year times 65536 plus the month times 256 plus the day: 132644864 + 768 + 15.
  EXPECT_EQ(Z9Clock_Date(), 132645647u);
  // Milliseconds since midnight: 46800000 + 300000 + 9000 + 250.
  EXPECT_EQ(Z9Clock_TimeOfDay(), 47109250u);
  uint32_t date = 1, tod = 1, third = 1;
  Z9Clock_DateTime(0, &date, &tod, &third);
  EXPECT_EQ(date, 132645647u);
  EXPECT_EQ(tod, 47109250u);
  EXPECT_EQ(third, 0u);
  Z9Clock_DateTime(0, nullptr, nullptr, nullptr);
}

TEST_F(KernelClock, Texts) {
  At(2024, 3, 13, 13, 5, 9, 250);  // a Wednesday
  char text[16];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(Z9Clock_FormatNow(1, text), 8);
  EXPECT_STREQ(text, "13:05:09");
  EXPECT_EQ(Z9Clock_FormatNow(2, text), 9);
  // Compares ten bytes to include the NUL after the nine letters.
  EXPECT_EQ(std::memcmp(text, "Wednesday", 10), 0);
  EXPECT_EQ(Z9Clock_FormatNow(0, text), 10);
  EXPECT_STREQ(text, "2024/03/13");
  At(2024, 3, 17, 0, 0, 0, 0);
  EXPECT_EQ(Z9Clock_FormatNow(2, text), 6);
  EXPECT_STREQ(text, "Sunday");
}

}  // namespace
