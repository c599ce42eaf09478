// GPS receiver module: UTC time, date, position and fix from the module,
// turned into local date and time by the application's zone offset; on
// request the controller's clock (its offset from the host's, never the
// host's own clock) is set from them. One digital output of the module.
#include "io/modblocks_gps.h"

#include "io/modblocks.h"
#include "kernel/sfc.h"
#include "platform/host/hosttime.h"

namespace {

// From 3 on: the request to set the clock, zone hours, zone minutes and the digital output; the
// results follow from 7.
constexpr int kFirst = 3;
// Instance fields.
constexpr int kLastOut = 2, kValid = 3, kYear = 4, kCount = 28, kFix = 32, kPosValid = 33, kLat = 36, kLon = 40,
              kCounter = 44, kDateTick = 48, kDatePeriod = 52;
// Date request periods.
constexpr uint32_t kInvalidPeriod = 3000, kValidPeriod = 30000;

bool Digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Two decimal digits; 99 (never valid) when they are not digits.
int Pair(const uint8_t* p) { return Digit(p[0]) && Digit(p[1]) ? (p[0] - '0') * 10 + (p[1] - '0') : 99; }

// Degrees of "ddmm.mmm" (dd digits of degrees, then the minutes); false when
// a digit is missing.
bool Degrees(const uint8_t* p, int degreeDigits, uint8_t hemisphere, uint8_t positive, float* out) {
  int deg = 0;
  for (int i = 0; i < degreeDigits; ++i) {
    // A bad digit returns before *out is written.
    if (!Digit(p[i])) return false;
    deg = deg * 10 + (p[i] - '0');
  }
  const uint8_t* m = p + degreeDigits;
  if (!Digit(m[0]) || !Digit(m[1]) || m[2] != '.' || !Digit(m[3]) || !Digit(m[4]) || !Digit(m[5])) return false;
  // Minutes are kept as whole thousandths: "30.500" becomes 30500.
  int minutes = (m[0] - '0') * 10000 + (m[1] - '0') * 1000 + (m[3] - '0') * 100 + (m[4] - '0') * 10 + (m[5] - '0');
  // A thousandth of a minute divided by 6 gives ten-thousandths of a degree: 30500 / 6 = 5083, so
  // 0.5083 is added to the degrees. The integer division drops the remainder.
  float v = static_cast<float>(minutes / 6) * 0.0001f + static_cast<float>(deg);
  *out = hemisphere == positive ? v : -v;
  return true;
}

void RecordGps(const ModDef&, ModRecord& r) {
  // Command 0 brings time, position and fix, 2 the date, and 3 carries the digital output.
  r.Count(4);
  r.Command("#", '!', 43);
  r.Command("$D", '!', 4);
  r.Command("#4", '!', 10);
  r.Command("@0", '>', 2);
}

void Registered(const ModCall& c) {
  c.SetInstWord(kDateTick, c.now);
  // Without a known date the short period applies, so the first request follows after 3000 ms.
  c.SetInstWord(kDatePeriod, kInvalidPeriod);
}

// The order year to second is shared with RunGps, which reads the six words back, and with
// OutputsGps.
void SetDate(const ModCall& c, const GpsDateTime& t) {
  const int v[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  for (int i = 0; i < 6; ++i) c.SetInstWord(kYear + 4 * i, static_cast<uint32_t>(v[i]));
}

void Parse(const ModCall& c) {
  int length = 0, dateLength = 0;
  const uint8_t* a = c.Area(0, &length);
  const uint8_t* d = c.Area(2, &dateLength);
  // The highest positions used below are 40 in the first reply and 7 in the date reply.
  if (a == nullptr || length < 41 || d == nullptr || dateLength < 8) return;
  if (Digit(a[40])) c.SetInstWord(kCount, static_cast<uint32_t>(a[40] - '0'));
  // A character that is no digit counts as no fix, which also discards the position.
  int fix = Digit(a[38]) ? a[38] - '0' : 0;
  c.inst[kFix] = static_cast<uint8_t>(fix);
  float lat = 0.0f, lon = 0.0f;
  // A '9' in place of either hemisphere letter rejects the position. Latitude has two digits of
  // degrees, longitude three.
  bool pos = fix != 0 && a[23] != '9' && a[36] != '9' && Degrees(a + 13, 2, a[23], 'N', &lat) &&
             Degrees(a + 25, 3, a[36], 'E', &lon);
  // Both coordinates become 0 if either one fails, so a half-valid position is not shown.
  c.SetInstReal(kLat, pos ? lat : 0.0f);
  c.SetInstReal(kLon, pos ? lon : 0.0f);
  c.inst[kPosValid] = pos ? 1 : 0;

  // The date arrives as day, month, year: "150324" is 15 March 2024. An unreadable pair becomes
  // 99, which the check below rejects for time, day and month.
  GpsDateTime t{2000 + Pair(d + 6), Pair(d + 4), Pair(d + 2), Pair(a + 2), Pair(a + 4), Pair(a + 6)};
  int zh = c.Dint(kFirst + 1), zm = c.Dint(kFirst + 2);
  // The check runs on UTC, before the zone offset can move the time across midnight.
  switch (Gps_CheckDateTime(t)) {
    case 0:
      c.inst[kValid] = 0;
      c.SetInstWord(kDatePeriod, kInvalidPeriod);
      SetDate(c, GpsDateTime{});
      break;
    case 1:
      c.inst[kValid] = 0;
      Gps_AddZoneOffset(&t, zh, zm);
      // The time is good but the date is not, so the date is cleared after the offset, which may
      // have altered it.
      t.year = t.month = t.day = 0;
      SetDate(c, t);
      break;
    case 2:
      Gps_AddZoneOffset(&t, zh, zm);
      // With a good date, asking every 30000 ms is enough.
      c.SetInstWord(kDatePeriod, kValidPeriod);
      c.inst[kValid] = 1;
      SetDate(c, t);
      break;
    default:
      Gps_AddZoneOffset(&t, zh, zm);
      // Around midnight UTC the date is about to change or has just changed, so period 0 requests
      // it on each online call. kValid keeps its earlier state.
      c.SetInstWord(kDatePeriod, 0);
      SetDate(c, t);
      break;
  }
}

void RunGps(const ModCall& c) {
  if (c.Online()) {
    // Parsing comes first because it sets the period, the validity and the fix tested below.
    Parse(c);
    if (Z9VM_DayElapsed(c.now, c.InstWord(kDateTick)) >= c.InstWord(kDatePeriod)) {
      c.Request(1);
      c.Request(2);
      c.SetInstWord(kDateTick, c.now);
      // The clock is looked at only when a date request falls due, and only with a valid date, the
      // set request on and fix 1.
      if (c.inst[kValid] && c.Bool(kFirst) && c.inst[kFix] == 1) {
        GpsDateTime t;
        int* f[6] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
        for (int i = 0; i < 6; ++i) *f[i] = static_cast<int32_t>(c.InstWord(kYear + 4 * i));
        Gps_SetClockIfOff(t);
      }
    }
    uint8_t out = c.Bool(kFirst + 3) ? 1 : 0;
    // A change or a due resend sends the output, but only while the module is online.
    if (out != c.inst[kLastOut] || ModBlock_ResendDue(c, kCounter)) {
      c.inst[kLastOut] = out;
      char digit = out ? '1' : '0';
      c.WriteText(3, 0, &digit, 1);
      c.Request(3);
    }
  } else {
    // Offline, both validity flags drop while the last date, time and coordinates stay in the
    // instance.
    c.inst[kPosValid] = 0;
    c.inst[kValid] = 0;
  }
  ModBlock_ResendAdvance(c, kCounter);
}

void OutputsGps(const ModCall& c, bool zero) {
  int o = kFirst + 4;
  c.SetBool(o, !zero && c.inst[1] != 0);
  c.SetBool(o + 1, !zero && c.inst[kValid] != 0);
  // Seven words, not six: kCount lies directly behind the second, so it comes out as the last of
  // them, at operand 15.
  for (int i = 0; i < 7; ++i) c.SetDint(o + 2 + i, zero ? 0 : static_cast<int32_t>(c.InstWord(kYear + 4 * i)));
  c.SetBool(o + 9, !zero && c.inst[kPosValid] != 0);
  c.SetReal(o + 10, zero ? 0.0f : c.InstReal(kLat));
  c.SetReal(o + 11, zero ? 0.0f : c.InstReal(kLon));
}

}  // namespace

const ModFamily kModGps = {&RecordGps, nullptr, &Registered, &RunGps, &ModBlock_NoFall, &OutputsGps};

int Gps_DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // -1 marks a month outside 1 to 12 and also keeps the table index in range.
  if (month < 1 || month > 12) return -1;
  // Division by 4 is enough for the years Parse builds, 2000 to 2099, as 2000 is a leap year.
  if (month == 2) return year % 4 == 0 ? 29 : 28;
  return kDays[month - 1];
}

int Gps_CheckDateTime(const GpsDateTime& t) {
  // The time is tested before the date, so 0 means that nothing is usable and 1 that at least the
  // time is.
  if (t.second < 0 || t.second > 59 || t.minute < 0 || t.minute > 59 || t.hour < 0 || t.hour > 23) return 0;
  if (t.day < 1 || t.day > 31 || t.month < 1 || t.month > 12) return 1;
  // The last and the first minute of the day get their own result, because time and date come in
  // separate replies and may belong to different days.
  if ((t.hour == 23 && t.minute == 59) || (t.hour == 0 && t.minute == 0)) return 3;
  return 2;
}

void Gps_AddZoneOffset(GpsDateTime* t, int32_t zoneHours, int32_t zoneMinutes) {
  // The limits ensure that minutes carry at most one hour and hours at most one day. 22:45 with 2
  // h 30 min gives 01:15 on the next day.
  int h = zoneHours < -23 ? -23 : zoneHours > 23 ? 23 : zoneHours;
  int m = zoneMinutes < -59 ? -59 : zoneMinutes > 59 ? 59 : zoneMinutes;
  int minutes = t->minute + m;
  if (minutes < 0) {
    t->hour -= 1;
    minutes += 60;
  } else if (minutes >= 60) {
    t->hour += 1;
    minutes %= 60;
  }
  // Uses the hour after the minute carry, so the minutes must be handled first.
  int hours = t->hour + h;
  if (hours < 0) {
    t->day -= 1;
    hours += 24;
  } else if (hours > 23) {
    t->day += 1;
    hours %= 24;
  }
  // Day 0, left by a step back from the first, is excluded here and handled below.
  if (t->day > 0 && t->day > Gps_DaysInMonth(t->year, t->month)) {
    t->month += 1;
    t->day = 1;
    if (t->month > 12) {
      t->year += 1;
      t->month = 1;
    }
  }
  if (t->day <= 0) {
    t->month -= 1;
    if (t->month < 1) {
      t->month = 12;
      t->year -= 1;
    }
    // The month must already be the previous one: 1 March 2024 00:30 less one hour gives day 0,
    // then 29 February 23:30.
    t->day += Gps_DaysInMonth(t->year, t->month);
  }
  t->hour = hours;
  t->minute = minutes;
}

bool Gps_SetClockIfOff(const GpsDateTime& t) {
  HostLocalTime now = HostTime_LocalNow();
  int ds = now.second - t.second;
  // Up to five seconds of difference within the same minute are tolerated, so small deviations do
  // not set the clock again. False means nothing was set.
  if (now.year == t.year && now.month == t.month && now.day == t.day && now.hour == t.hour &&
      now.minute == t.minute && ds * ds <= 25)
    return false;
  HostLocalTime set{t.year, t.month, t.day, t.hour, t.minute, t.second, 0, 0};
  return HostTime_SetLocal(set);  // the day of the week follows from the date
}
