/*
 * Loads weekly time schedules from a comma-separated file and turns the current clock into output
 * values for the application. A load copies the stored file, parses the copy into a scratch set
 * and swaps that in under g_lock, so evaluations never see half-read records. Schedule_Evaluate is
 * meant to be called repeatedly: it honours a reload request, chooses a value triple per enabled
 * schedule and hands the writes over as one batch. Those are made under the host's cycle mutex,
 * which must be taken before g_lock. Evaluation does nothing until the service is started.
 */
#include "addons/timeschedule.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "addons/addonfiles.h"
#include "platform/files.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"

// Raised when a reload was asked for through the register. A successful load under redundancy
// consumes it, raises SchedulePending and keeps the working file.
std::atomic<uint8_t> ScheduleReloadMarker{0};
std::atomic<uint8_t> SchedulePending{0};

namespace {

// Records and the service flag; held by loads, evaluations and the stop.
std::mutex g_lock;
ScheduleSet g_set{};
ScheduleSet g_scratch{};  // a load parses here, under g_loadLock
std::mutex g_loadLock;
bool g_service = false;
// Enable flags as the last evaluation saw them, so that a schedule just switched off can have its
// outputs zeroed once.
uint8_t g_prevEnable[kScheduleCount] = {};
// Tick of the last evaluation; 0 means there was none yet, which lets the first one run at once.
uint32_t g_lastEvaluation = 0;
ScheduleHostOps g_ops{};

// ---- line reader ------------------------------------------------------------

constexpr int kMaxFields = 280;
constexpr int kFieldChars = 15;
constexpr int kLineChars = 2398;

// All negative, so they cannot be mistaken for a title length or a field count.
enum LineResult : int { kEnd = -1, kReadError = -2, kFormatError = -3 };

struct Fields {
  char text[kMaxFields][kFieldChars + 1];
  int count;
};

// Blanks are not accepted, so a file with a space after a comma is refused as a format error.
bool FieldChar(int c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// Reads the rest of a line up to CR LF. The title keeps its first 255
// characters; a field line is split at the commas.
int ReadLine(std::FILE* f, char* title, Fields* fields) {
  int length = 0;
  int field = 0, fieldLen = 0;
  if (fields != nullptr) fields->text[0][0] = '\0';
  for (;;) {
    int c = std::fgetc(f);
    // End of file before CR LF counts as the end even when characters were read, so the last line
    // needs its CR LF too.
    if (c == EOF) return std::ferror(f) ? kReadError : kEnd;
    if (c == '\r') {
      int n = std::fgetc(f);
      if (n == '\n') break;
      if (n == EOF && std::ferror(f)) return kReadError;
      return kFormatError;
    }
    if (title != nullptr) {
      // The length goes on counting past 255 while the extra characters are dropped. The title
      // buffer must hold 256 bytes.
      if (length < 255) title[length] = static_cast<char>(c);
      ++length;
      continue;
    }
    if (++length > kLineChars) return kFormatError;
    if (c == ',') {
      if (++field >= kMaxFields) return kFormatError;
      fieldLen = 0;
      fields->text[field][0] = '\0';
      continue;
    }
    if (!FieldChar(c) || fieldLen >= kFieldChars) return kFormatError;
    fields->text[field][fieldLen++] = static_cast<char>(c);
    fields->text[field][fieldLen] = '\0';
  }
  if (title != nullptr) {
    title[length < 255 ? length : 255] = '\0';
    return length;
  }
  // There is one field more than there are commas: "1,,0" gives three, the middle one empty. Empty
  // fields pass here and fail when a number is read from them.
  fields->count = field + 1;
  return fields->count;
}

// The field's leading integer (as "%d" reads it), held to the int range.
bool Int(const char* s, int32_t* out) {
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  // strtol answers 0 when it finds no digits, so an empty field or a lone sign has to be refused
  // first. Text after the digits is ignored: "12.5" reads as 12.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  return true;
}

// The field's leading real number (as "%f" reads it).
bool Real(const char* s, float* out) {
  char* end = nullptr;
  float v = std::strtof(s, &end);
  if (end == s) return false;
  *out = v;
  return true;
}

bool Flag(const char* s, uint8_t* out) {
  int32_t v;
  if (!Int(s, &v) || (v != 0 && v != 1)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool Range(const char* s, int32_t lo, int32_t hi, int32_t* out) {
  return Int(s, out) && *out >= lo && *out <= hi;
}

bool Year(const char* s, int32_t* out) {
  // The year 1999 is a marker for a period that returns every year, not a real year.
  return Int(s, out) && (*out == 1999 || (*out >= 2013 && *out <= 9999));
}

// Packs a date so that integer order is calendar order: 15 March 2024 is 20240315. The remainder
// by 10000 gives month and day, here 315.
uint32_t Date(int32_t y, int32_t m, int32_t d) { return static_cast<uint32_t>(y * 10000 + m * 100 + d); }

// Reads the file strictly by position: title, enable flags, then a fixed run of lines for each
// schedule. Lines of disabled parts are consumed as well, since nothing but the order tells what a
// line means. The first error ends the parse and leaves the set partly overwritten, so the target
// should be a scratch set. The file is neither opened nor closed here.
class Parser {
 public:
  Parser(std::FILE* f, ScheduleSet* s) : f_(f), s_(s) {}

  bool Run() {
    if (ReadLine(f_, s_->title, nullptr) < 0) return false;
    s_->count = 0;
    if (!Line(kScheduleCount)) return false;
    for (int k = 0; k < kScheduleCount; ++k) {
      if (!Flag(fl_.text[k], &s_->enable[k])) return false;
      // Ends as the highest enabled index plus one, not the number of enabled schedules: with 0
      // and 4 enabled it is 5. Evaluation uses it as its loop limit.
      if (s_->enable[k]) s_->count = static_cast<uint8_t>(k + 1);
    }
    for (int k = 0; k < kScheduleCount; ++k)
      if (!ScheduleLines(k)) return false;
    return true;
  }

 private:
  // The field count must match exactly; the negative error results fail the same comparison.
  bool Line(int expected) { return ReadLine(f_, nullptr, &fl_) == expected; }

  bool ScheduleLines(int k) {
    TimeSchedule& t = s_->sched[k];
    if (!Line(8)) return false;
    for (int p = 0; p < kSchedulePeriods; ++p)
      if (!Flag(fl_.text[p], &t.periodEnable[p])) return false;
    int32_t d;
    if (!Flag(fl_.text[5], &t.def.b) || !Int(fl_.text[6], &d) || !Real(fl_.text[7], &t.def.r)) return false;
    t.def.d = d;
    for (int p = 0; p < kSchedulePeriods; ++p) {
      if (!Line(6)) return false;
      // Period 0 has a date line, but it is not used, because that period is the fallback without
      // dates. For disabled entries the line must still have six fields, while its dates are not
      // checked and the earlier ones stay.
      if (p == 0 || !s_->enable[k] || !t.periodEnable[p]) continue;
      if (!PeriodDates(t, p)) return false;
    }
    for (int p = 0; p < kSchedulePeriods; ++p)
      if (!PeriodLines(k, t, p)) return false;
    return true;
  }

  bool PeriodDates(TimeSchedule& t, int p) {
    int32_t fy, fm, fd, ty, tm, td;
    if (!Year(fl_.text[0], &fy) || !Range(fl_.text[1], 1, 12, &fm) || !Range(fl_.text[2], 1, 31, &fd) ||
        !Year(fl_.text[3], &ty) || !Range(fl_.text[4], 1, 12, &tm) || !Range(fl_.text[5], 1, 31, &td))
      return false;
    if (ty == 1999 && fy != 1999) return false;
    uint32_t from = Date(fy, fm, fd), to = Date(ty, tm, td);
    // A dated period must end after it begins, so equal dates are refused. An every-year period is
    // not tested, because its end may come earlier in the calendar than its start.
    if (fy != 1999 && from >= to) return false;
    t.everyYear[p] = fy == 1999 ? 1 : 0;
    t.fromDate[p] = from;
    t.toDate[p] = to;
    return true;
  }

  bool PeriodLines(int k, TimeSchedule& t, int p) {
    if (!Line(4)) return false;
    for (int m = 0; m < kScheduleMasks; ++m)
      if (!Flag(fl_.text[m], &t.maskEnable[m][p])) return false;
    if (!Flag(fl_.text[3], &t.specialEnable[p])) return false;
    for (int m = 0; m < kScheduleMasks; ++m) {
      if (!Line(8)) return false;
      for (int w = 0; w < 7; ++w)
        if (!Flag(fl_.text[w], &t.maskDays[m][p][w])) return false;
      int32_t type;
      if (!Range(fl_.text[7], 1, 5, &type)) return false;
      // The file numbers day types 1 to 5; they are stored from 0 so that they can index the slot
      // tables.
      t.maskDayType[m][p] = static_cast<uint8_t>(type - 1);
    }
    if (!Line(5 * kScheduleSpecialDates)) return false;
    for (int e = 0; e < kScheduleSpecialDates; ++e) {
      const int base = 5 * e;
      uint8_t on;
      if (!Flag(fl_.text[base], &on)) return false;
      // Zero marks an unused entry, and evaluation skips it.
      t.specialDate[p][e] = 0;
      if (!on) continue;
      int32_t type, y, m, d;
      if (!Int(fl_.text[base + 1], &type) || !Int(fl_.text[base + 2], &y) || !Int(fl_.text[base + 3], &m) ||
          !Int(fl_.text[base + 4], &d))
        return false;
      bool yearOk = t.everyYear[p] ? (y >= 0 && y <= 9999) : (y >= 2013 && y <= 9999);
      // An enabled special date with values out of range is dropped and the load goes on, unlike
      // most other fields, where a bad value refuses the file. A field that is no number at all
      // still does.
      if (type < 1 || type > 5 || !yearOk || m < 1 || m > 12 || d < 1 || d > 31) continue;
      t.specialDayType[p][e] = static_cast<uint8_t>(type - 1);
      t.specialDate[p][e] = Date(y, m, d);
    }
    const bool read = s_->enable[k] && t.periodEnable[p];
    for (int dt = 0; dt < kScheduleDayTypes; ++dt) {
      if (!Line(8 * kScheduleSlots)) return false;
      // The slot lines of an inactive period are consumed without being interpreted, so the slots
      // already in the set remain.
      if (!read) continue;
      for (int sl = 0; sl < kScheduleSlots; ++sl)
        if (!Slot(t, p, dt, sl, fl_.text + 8 * sl)) return false;
    }
    return true;
  }

  static bool Slot(TimeSchedule& t, int p, int dt, int sl, const char (*f)[kFieldChars + 1]) {
    uint8_t on;
    if (!Flag(f[0], &on)) return false;
    if (!on) {
      t.slotStart[p][dt][sl] = kScheduleSlotOff;
      t.slotEnd[p][dt][sl] = kScheduleSlotOff;
      return true;
    }
    int32_t sh, sm, eh, em, d;
    ScheduleTriple v{};
    // Hour 24 is allowed for the end alone, so a slot can run up to midnight as 2400.
    if (!Range(f[1], 0, 23, &sh) || !Range(f[2], 0, 59, &sm) || !Range(f[3], 0, 24, &eh) ||
        !Range(f[4], 0, 59, &em) || !Flag(f[5], &v.b) || !Int(f[6], &d) || !Real(f[7], &v.r))
      return false;
    int32_t start = sh * 100 + sm, end = eh * 100 + em;
    // A slot cannot cross midnight, as its start must lie before its end: 22:00 to 06:00 has to be
    // given as two slots.
    if (start >= end) return false;
    v.d = d;
    t.slotStart[p][dt][sl] = static_cast<uint16_t>(start);
    t.slotEnd[p][dt][sl] = static_cast<uint16_t>(end);
    t.slot[p][dt][sl] = v;
    return true;
  }

  std::FILE* f_;
  ScheduleSet* s_;
  Fields fl_{};
};

// The caller holds g_lock. Title, dates and slots stay, but with count 0 no evaluation reaches
// them. g_prevEnable is left alone, so the next evaluation still sees which schedules went off and
// zeroes their outputs.
void ClearLocked() {
  std::memset(g_set.enable, 0, sizeof g_set.enable);
  g_set.count = 0;
  for (TimeSchedule& t : g_set.sched) {
    t.def = ScheduleTriple{};
    std::memset(t.periodEnable, 0, sizeof t.periodEnable);
    std::memset(t.everyYear, 0, sizeof t.everyYear);
    std::memset(t.maskEnable, 0, sizeof t.maskEnable);
    std::memset(t.specialEnable, 0, sizeof t.specialEnable);
  }
}

// Answers 1 and fills *out when a slot covers the time, otherwise -1 with *out untouched.
// Selectors 0 to 2 name a weekday mask, and 3 takes the day type from the special date numbered by
// special.
int FindSlotLocked(const ScheduleSet& s, int k, int p, int selector, int special, int hhmm, ScheduleTriple* out) {
  if (k < 0 || k >= kScheduleCount || p < 0 || p >= kSchedulePeriods || selector < 0 || selector > 3 ||
      hhmm < 0 || hhmm >= 2400)
    return -1;
  const TimeSchedule& t = s.sched[k];
  int dt;
  if (selector == 3) {
    if (special < 0 || special >= kScheduleSpecialDates) return -1;
    dt = t.specialDayType[p][special];
  } else {
    dt = t.maskDayType[selector][p];
  }
  if (dt >= kScheduleDayTypes) return -1;
  // Searched from the last slot down, so where slots overlap the higher-numbered one wins.
  for (int sl = kScheduleSlots - 1; sl >= 0; --sl) {
    uint16_t start = t.slotStart[p][dt][sl];
    if (start == kScheduleSlotOff) continue;
    // The start belongs to the slot and the end does not: a slot from 08:00 to 12:00 covers 800 up
    // to 1159, and one starting at 12:00 follows without overlap.
    if (start <= hhmm && hhmm < t.slotEnd[p][dt][sl]) {
      *out = t.slot[p][dt][sl];
      return 1;
    }
  }
  return -1;
}

bool PeriodMatches(const TimeSchedule& t, int p, uint32_t date, uint32_t monthDay) {
  if (!t.periodEnable[p]) return false;
  if (t.everyYear[p]) {
    uint32_t from = t.fromDate[p] % 10000, to = t.toDate[p] % 10000;
    // A start after the end means the period runs over New Year. From 19991101 to 19990228, 15
    // December matches through 1215 >= 1101 and 15 January through 115 <= 228.
    if (t.fromDate[p] > t.toDate[p]) return monthDay >= from || monthDay <= to;
    return from <= monthDay && monthDay <= to;
  }
  return t.fromDate[p] <= date && date <= t.toDate[p];
}

// Picks one period first, the highest-numbered match from 4 to 1, then period 0. Within it a
// special date goes before the weekday masks, and mask 2 before 1 and 0. If none has a slot for
// this time the default applies; a lower period is not tried.
ScheduleTriple Choose(const ScheduleSet& s, int k, const ScheduleClock& c) {
  const TimeSchedule& t = s.sched[k];
  const uint32_t date = Date(c.year, c.month, c.day);
  const uint32_t monthDay = static_cast<uint32_t>(c.month * 100 + c.day);
  const int hhmm = c.hour * 100 + c.minute;
  // Weekday 7 is taken as 0, so a clock may number that day either way.
  const int weekday = c.weekday == 7 ? 0 : c.weekday;
  int p = -1;
  for (int q = 4; q >= 1 && p < 0; --q)
    if (PeriodMatches(t, q, date, monthDay)) p = q;
  if (p < 0 && t.periodEnable[0]) p = 0;
  if (p < 0) return t.def;
  ScheduleTriple v;
  if (t.specialEnable[p]) {
    for (int e = 0; e < kScheduleSpecialDates; ++e) {
      uint32_t sd = t.specialDate[p][e];
      if (sd == 0) continue;
      if (t.everyYear[p] ? sd % 10000 == monthDay : sd == date) {
        if (FindSlotLocked(s, k, p, 3, e, hhmm, &v) == 1) return v;
        // Only the first entry matching today counts. When its day type has no slot now, the
        // weekday masks below get their turn.
        break;
      }
    }
  }
  if (weekday >= 0 && weekday < 7) {
    for (int m = 2; m >= 0; --m)
      if (t.maskEnable[m][p] && t.maskDays[m][p][weekday] && FindSlotLocked(s, k, p, m, 0, hhmm, &v) == 1)
        return v;
  }
  return t.def;
}

// Writes of the evaluation, made together under the cycle mutex.
struct PendingWrites {
  // True for schedules whose outputs are to be written in this batch; the others keep what they
  // have.
  bool any[kScheduleCount];
  ScheduleTriple v[kScheduleCount];
};

// The cycle mutex is taken before the records' lock (the order of the VM
// cycle thread, which loads and clears the schedule in a first cycle), and
// the service flag is looked at again once both are held.
void WriteOutputs(const PendingWrites& w, bool (*lockCycle)(), void (*unlockCycle)()) {
  bool locked = false;
  if (lockCycle != nullptr) {
    locked = lockCycle();
    if (!locked) return;  // the next evaluation writes them
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_service)
      for (int k = 0; k < kScheduleCount; ++k)
        if (w.any[k]) Schedule_SetOutputs(k, w.v[k]);
  }
  // Released after g_lock, the reverse of the order in which the two were taken.
  if (locked && unlockCycle != nullptr) unlockCycle();
}

}  // namespace

void Schedule_SetHostOps(const ScheduleHostOps& ops) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ops = ops;
}

bool Schedule_ReadClock(ScheduleClock* out) {
  bool (*read)(ScheduleClock*) = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The pointer is copied under the lock and called after it is released, so here the host's
    // clock function does not run with g_lock held.
    read = g_ops.readClock;
  }
  return read != nullptr && read(out);
}

void Schedule_Clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  ClearLocked();
}

// The caller keeps ownership of the file and closes it. On false the set may hold a mixture of old
// and new values.
bool Schedule_Parse(std::FILE* file, ScheduleSet* set) {
  if (file == nullptr) return false;
  return Parser(file, set).Run();
}

bool Schedule_Load() {
  std::lock_guard<std::mutex> loading(g_loadLock);
  Addon_MakeFolderOf(kScheduleWorkingFile);
  // When the copy fails the register is still set, so the next evaluation tries again, and the
  // records in use stay as they are.
  if (!File_Copy(kScheduleStoredFile, kScheduleWorkingFile)) return false;
  // Reset before the parse, so a request arriving during the load is not lost but causes another
  // one.
  UserShare_Set_Short(kScheduleReloadRegister, 0);
  FileHandle f = File_Open(kScheduleWorkingFile, false);
  if (f == nullptr) return false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The scratch set starts from the current records because the parser skips the contents of
    // inactive parts; these then keep their earlier values.
    g_scratch = g_set;
  }
  // Parsed without g_lock, so evaluations can go on with the old records during the file reads;
  // g_loadLock keeps a second load out of the scratch set.
  bool ok = Schedule_Parse(f, &g_scratch);
  File_Close(f);
  bool redundancy = g_ops.redundancyEnabled != nullptr && g_ops.redundancyEnabled();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (ok) {
      g_set = g_scratch;
    } else {
      // A file that cannot be parsed clears the schedules instead of leaving the old ones running.
      ClearLocked();
    }
  }
  if (ok && redundancy && ScheduleReloadMarker.load() != 0) {
    ScheduleReloadMarker.store(0);
    SchedulePending.store(1);
  } else {
    File_Delete(kScheduleWorkingFile);
  }
  return ok;
}

void Schedule_ServiceStart() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_service = true;
}

void Schedule_ServiceStop() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_service = false;
  // The output addresses are dropped under the lock that WriteOutputs holds while writing. A batch
  // under way finishes first, and a later one finds the service stopped.
  ScheduleOutputs = ScheduleOutputsRec{};
}

bool Schedule_ServiceRunning() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_service;
}

void Schedule_Evaluate() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_service) return;
  }
  int16_t reload = 0;
  if (UserShare_Get_Short(kScheduleReloadRegister, &reload) && reload == 1) {
    ScheduleReloadMarker.store(1);
    Schedule_Load();
  }
  PendingWrites w{};
  bool (*lockCycle)() = nullptr;
  void (*unlockCycle)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Looked at again because the lock was free during a reload and the service may have stopped
    // meanwhile.
    if (!g_service) return;
    lockCycle = g_ops.lockCycle;
    unlockCycle = g_ops.unlockCycle;
    for (int k = 0; k < kScheduleCount; ++k) {
      if (g_prevEnable[k] && !g_set.enable[k]) {
        w.any[k] = true;
        // A schedule switched off since the last evaluation gets zeros, not its default value.
        // This happens even without a readable clock.
        w.v[k] = ScheduleTriple{};
      }
      g_prevEnable[k] = g_set.enable[k];
    }
    ScheduleClock c{};
    // The clock function runs with g_lock held here, so it must not call anything in this file
    // that takes the lock; std::mutex is not recursive.
    bool haveClock = g_ops.readClock != nullptr && g_ops.readClock(&c);
    uint32_t now = HostTime_TickMs();
    // Values are chosen at most every 5000 ms, except in the first five seconds of a minute, when
    // every call does so. Slots begin and end on whole minutes, so a change is not held up by the
    // interval.
    bool evaluate = haveClock && g_set.count != 0 &&
                    (g_lastEvaluation == 0 || HostTime_TickDiff(now, g_lastEvaluation) >= 5000 || c.second < 5);
    if (evaluate) {
      g_lastEvaluation = now;
      for (int k = 0; k < g_set.count; ++k) {
        if (!g_set.enable[k]) continue;
        w.any[k] = true;
        w.v[k] = Choose(g_set, k, c);
      }
    }
  }
  // Called after g_lock is released, because the cycle mutex has to be taken first. Holding g_lock
  // here could deadlock with the cycle thread.
  WriteOutputs(w, lockCycle, unlockCycle);
}

// Looks at the slots alone: whether the schedule or period is enabled, or its dates match, is not
// considered.
int Schedule_FindSlot(int schedule, int period, int selector, int special, int hhmm, ScheduleTriple* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  return FindSlotLocked(g_set, schedule, period, selector, special, hhmm, out);
}

// Takes no lock, as WriteOutputs calls it with g_lock already held. An address of 0 means that the
// output is not connected and is skipped.
void Schedule_SetOutputs(int schedule, const ScheduleTriple& t) {
  if (schedule < 0 || schedule >= kScheduleCount) return;
  if (VmAddr a = ScheduleOutputs.boolOut[schedule]) *VmMem_As<uint8_t>(a) = t.b ? 1 : 0;
  // Copied as bytes, so the address need not be aligned to four.
  if (VmAddr a = ScheduleOutputs.dintOut[schedule]) std::memcpy(VmMem_As<uint8_t>(a), &t.d, 4);
  if (VmAddr a = ScheduleOutputs.realOut[schedule]) std::memcpy(VmMem_As<uint8_t>(a), &t.r, 4);
}

bool Schedule_Enabled(int k) {
  std::lock_guard<std::mutex> hold(g_lock);
  return k >= 0 && k < kScheduleCount && g_set.enable[k] != 0;
}

// Copies the whole set under the lock, so the caller gets records from one load and can read them
// without locking.
void Schedule_Snapshot(ScheduleSet* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  *out = g_set;
}
