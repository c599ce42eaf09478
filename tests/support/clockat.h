// The fake clock set to a date and time (UTC, with TZ set to UTC so that the
// local time is the same) and the kernel clock's snapshot taken of it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/host/hosttime.h"
#include "shell/threads.h"

namespace z9test {

inline void SetClockAt(int year, int month, int day, int hour, int minute, int second, int ms) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  HostFakeClock_Install(static_cast<int64_t>(timegm(&tm)) * 1000 + ms);
  Main_ReadClock();
}

}  // namespace z9test
