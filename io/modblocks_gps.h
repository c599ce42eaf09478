// Date and time rules of the GPS module block.
#pragma once

#include <cstdint>

struct GpsDateTime {
  int year, month, day, hour, minute, second;
};

// 0 time invalid, 1 date invalid, 3 valid at UTC 23:59 or 00:00 (the date
// may change between the two reads), 2 valid otherwise. The year is not
// tested.
int Gps_CheckDateTime(const GpsDateTime& t);
// Adds a zone offset (hours held to -23..23, minutes to -59..59) with one
// carry step each through day, month and year.
void Gps_AddZoneOffset(GpsDateTime* t, int32_t zoneHours, int32_t zoneMinutes);
// Days of the month; -1 for a month outside 1..12.
int Gps_DaysInMonth(int year, int month);
// Sets the controller's clock to t unless it reads the same minute within
// 5 s; true when it was set.
bool Gps_SetClockIfOff(const GpsDateTime& t);
