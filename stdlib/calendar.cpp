// DTAT instance: target date word u32 at 0, target time of day u32 at 4,
// QPULSE at 8, QDONE at 9, loaded at 10. DTEVERY instance: whole days u32 at
// 0, milliseconds u32 at 4, stamp u32 at 8, Q at 12.
#include "stdlib/calendar.h"

#include <cstring>

#include "kernel/kclock.h"

namespace {

// Whether today is on or after the target: with a year the whole date words,
// with a month month and day, with a day only the day of the month; a target
// of all zeros always passes.
bool OnOrAfter(uint32_t today, uint32_t target) {
  if (target > 0xFFFF) return today >= target;
  if (target & 0xFF00) return (today & 0xFFFF) >= target;
  if (target & 0xFF) return (today & 0xFF) >= target;
  return true;
}

// YEAR 0, MONTH 1, DAY 2, TM 3, RST 4 -> QPULSE 5, QDONE 6. QPULSE is TRUE
// for exactly one call; QDONE stays TRUE until RST.
void DtAtRun(const Z9BlkCall& c) {
  uint8_t &pulse = c.Byte(8), &done = c.Byte(9), &loaded = c.Byte(10);
  if (!loaded || c.Bool(4)) {
    uint32_t y = static_cast<uint32_t>(c.Dint(0)), m = static_cast<uint32_t>(c.Dint(1));
    uint32_t d = static_cast<uint32_t>(c.Dint(2));
    c.SetWord(0, y * 65536u + ((m * 256u) & 0xFFFF) + (d & 0xFF));
    c.SetWord(4, c.Time(3));
    loaded = 1;
    done = 0;
    pulse = 0;
  } else if (done) {
    pulse = 0;
  } else {
    uint32_t date = 0, tod = 0;
    Z9Clock_DateTime(0, &date, &tod, nullptr);
    if (OnOrAfter(date, c.Word(0)) && tod >= c.Word(4)) {
      pulse = 1;
      done = 1;
    }
  }
  c.SetBool(5, pulse);
  c.SetBool(6, done);
}

// RUN 0, DAYS 1, TM 2 -> Q 3. The first pulse comes in the first call, the
// next ones DAYS days plus TM milliseconds after the previous one.
void DtEveryRun(const Z9BlkCall& c) {
  uint8_t& q = c.Byte(12);
  uint32_t now = c.Now();
  if (!c.Bool(0)) {
    std::memset(c.inst, 0, 16);
  } else if (c.Word(8) == 0) {
    q = 1;
    c.SetWord(8, now);
  } else if (q) {
    q = 0;  // the stamp stays, so no time is lost
  } else {
    uint32_t days = c.Word(0);
    uint32_t ms = c.Word(4) + Z9Blk_Elapsed(now, c.Word(8));
    while (ms > kZ9Blk_DayMs) {
      ms -= kZ9Blk_DayMs;
      ++days;
    }
    if (days >= static_cast<uint32_t>(c.Dint(1)) && ms >= c.Time(2)) {
      days = ms = 0;
      q = 1;
    }
    c.SetWord(0, days);
    c.SetWord(4, ms);
    c.SetWord(8, now);
  }
  c.SetBool(3, q);
}

void DtEveryKeep(const Z9BlkCall& c) { c.SetWord(8, c.Now()); }

// IN 0 (not used) -> YEAR 1, MONTH 2, DAY 3, HOUR 4, MINUTE 5, SECOND 6,
// MSEC 7 (DINT), TOD 8 (TIME), FLAG 9 (always FALSE).
void DtCurRun(const Z9BlkCall& c) {
  uint32_t date = 0, tod = 0;
  Z9Clock_DateTime(0, &date, &tod, nullptr);
  const int32_t parts[] = {int32_t(date / 65536), int32_t((date / 256) % 256), int32_t(date % 256),
                           int32_t(tod / 3600000), int32_t(tod / 60000 % 60), int32_t(tod / 1000 % 60),
                           int32_t(tod % 1000)};
  for (int k = 0; k < 7; ++k) c.SetDint(1 + k, parts[k]);
  c.SetTime(8, tod);
  c.SetBool(9, false);
}

constexpr Z9BlkDef kDtAt{29, 12, false, 7, DtAtRun};
constexpr Z9BlkDef kDtEvery{30, 16, false, 4, DtEveryRun, nullptr, DtEveryKeep};
constexpr Z9BlkDef kDtCur{46, 0, true, 10, DtCurRun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_DTAT) { return Z9Blk_Dispatch(kDtAt, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_DTEvery) { return Z9Blk_Dispatch(kDtEvery, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_DTCurDateTime) { return Z9Blk_Dispatch(kDtCur, command, db, instance, operands); }
