// Kernel clock over the clock snapshot.
#include "kernel/kclock.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Holds one date and time record behind a mutex and derives packed numbers and short texts from
// it. Readers take a whole copy through Z9Clock_Snapshot and compute on it after the lock is
// released, so the lock covers just a struct copy. Until the first store the record is all zeros.
std::mutex g_clockMutex;
ClockSnapshot g_clock{};

// Month and day each stay below 256, so a later date gives a larger number: 2024/03/05 gives
// 132645637.
uint32_t DateOf(const ClockSnapshot& c) { return uint32_t{c.year} * 65536u + uint32_t{c.month} * 256u + c.day; }

uint32_t TimeOfDayOf(const ClockSnapshot& c) {
  return (uint32_t{c.hour} * 3600u + uint32_t{c.minute} * 60u + c.second) * 1000u + c.millisecond;
}

}  // namespace

ClockSnapshot Z9Clock_Snapshot() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock;
}

void Z9Clock_StoreSnapshot(const ClockSnapshot& c) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = c;
}

uint32_t Z9Clock_Date() { return DateOf(Z9Clock_Snapshot()); }

uint32_t Z9Clock_TimeOfDay() { return TimeOfDayOf(Z9Clock_Snapshot()); }

void Z9Clock_DateTime(uint32_t, uint32_t* date, uint32_t* timeOfDay, uint32_t* third) {
  ClockSnapshot c = Z9Clock_Snapshot();
  if (date) *date = DateOf(c);
  if (timeOfDay) *timeOfDay = TimeOfDayOf(c);
  if (third) *third = 0;
}

uint8_t Z9Clock_FormatNow(int kind, char* text) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  ClockSnapshot c = Z9Clock_Snapshot();
  int n;
  if (kind == 1) {
    // The remainders cap each field at two digits, so the text is 8 characters plus NUL whatever
    // was stored.
    n = std::snprintf(text, 16, "%02u:%02u:%02u", unsigned(c.hour) % 100, unsigned(c.minute) % 100,
                      unsigned(c.second) % 100);
  } else if (kind == 2) {
    // A weekday above 6 falls back to Sunday rather than indexing past the table.
    const char* day = c.dayOfWeek < 7 ? kDays[c.dayOfWeek] : kDays[0];
    n = static_cast<int>(std::strlen(day));
    std::memcpy(text, day, n + 1);
  } else {
    n = std::snprintf(text, 16, "%04u/%02u/%02u", unsigned(c.year) % 10000, unsigned(c.month) % 100,
                      unsigned(c.day) % 100);
  }
  return static_cast<uint8_t>(n);
}
