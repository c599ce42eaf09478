// Kernel clock: the date and time readers of the kernel. They read the
// clock snapshot (refreshed at most every 490 ms by the system
// thread), never the host, so every reader within one refresh sees the same
// instant.
#pragma once

#include <cstdint>

// Local date and time taken by the system thread at most every 490 ms.
struct ClockSnapshot {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t dayOfWeek;  // 0 Sunday
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};

// A consistent copy of the snapshot (never half of an old and half of a new
// time, also when it is refilled during the read).
ClockSnapshot Z9Clock_Snapshot();
// Replaces the snapshot (the system thread's refill).
void Z9Clock_StoreSnapshot(const ClockSnapshot& c);

// Year x 65536 + month x 256 + day.
uint32_t Z9Clock_Date();
// Milliseconds since midnight.
uint32_t Z9Clock_TimeOfDay();
// Both from one reading of the snapshot; *third := 0. Null outputs are skipped.
void Z9Clock_DateTime(uint32_t unused, uint32_t* date, uint32_t* timeOfDay, uint32_t* third);
// Kind 1 "hh:mm:ss", kind 2 the weekday name, other kinds "yyyy/mm/dd", into
// text (at least 16 bytes) with its NUL; answers the length's low 8 bits.
uint8_t Z9Clock_FormatNow(int kind, char* text);
