// Time schedule: up to ten schedules drive BOOL, DINT and REAL output
// triples of the running application from the calendar file that the
// schedule file server stores. Each schedule has a default triple and five
// periods; a period's weekday masks and special dates select one of five day
// types, and the day type's fifteen time slots give the triple for the
// present time.
//
// Schedule file (text, lines ended by CR LF, 562 lines):
//   1            title (first 255 characters kept)
//   2            10 fields: enables of schedules 1..10
//   per schedule 56 lines:
//     A          8 fields: period 0..4 enables, default BOOL, DINT, REAL
//     B0..B4     6 fields: from y, m, d, to y, m, d (B0 has no dates)
//     per period 0..4, 10 lines:
//       C        4 fields: mask 1..3 enables, special dates enable
//       D1..D3   8 fields: Sunday..Saturday flags, day type 1..5
//       E        250 fields: 50 x (flag, day type, year, month, day)
//       F1..F5   120 fields: 15 x (enable, start h, m, end h, m, BOOL, DINT, REAL)
// Any error rejects the whole file and leaves every schedule off.
//
// Evaluation runs in the system thread; its writes into the application's
// variables are made under the cycle mutex and under the schedule's own lock,
// which Schedule_ServiceStop also takes, so no write outlives the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "kernel/pubvars.h"  // ScheduleOutputs, kScheduleCount
#include "platform/host/vmmem.h"

inline constexpr int kSchedulePeriods = 5;
inline constexpr int kScheduleDayTypes = 5;
inline constexpr int kScheduleSlots = 15;
inline constexpr int kScheduleSpecialDates = 50;
inline constexpr int kScheduleMasks = 3;
inline constexpr uint16_t kScheduleSlotOff = 9999;
inline constexpr int kScheduleReloadRegister = 8215;

// The stored schedule file and the working copy a load parses.
inline constexpr const char* kScheduleStoredFile = "\\system_disk\\Orvane\\schedule_in_neb.txt";
inline constexpr const char* kScheduleWorkingFile = "\\EMAIL_ETH\\schedule_in_neb.txt";

struct ScheduleTriple {
  uint8_t b;
  int32_t d;
  float r;
};

struct TimeSchedule {
  uint8_t periodEnable[kSchedulePeriods];
  ScheduleTriple def;
  uint32_t fromDate[kSchedulePeriods];
  uint32_t toDate[kSchedulePeriods];
  uint8_t everyYear[kSchedulePeriods];
  uint8_t maskEnable[kScheduleMasks][kSchedulePeriods];
  uint8_t specialEnable[kSchedulePeriods];
  uint8_t maskDayType[kScheduleMasks][kSchedulePeriods];
  uint8_t specialDayType[kSchedulePeriods][kScheduleSpecialDates];
  uint8_t maskDays[kScheduleMasks][kSchedulePeriods][7];
  uint32_t specialDate[kSchedulePeriods][kScheduleSpecialDates];
  uint16_t slotStart[kSchedulePeriods][kScheduleDayTypes][kScheduleSlots];
  uint16_t slotEnd[kSchedulePeriods][kScheduleDayTypes][kScheduleSlots];
  ScheduleTriple slot[kSchedulePeriods][kScheduleDayTypes][kScheduleSlots];
};

struct ScheduleSet {
  TimeSchedule sched[kScheduleCount];
  char title[256];
  uint8_t enable[kScheduleCount];
  uint8_t count;  // number of the highest enabled schedule, 0 when none
};

// Shared with the redundancy server: a load asked for through register 8215,
// and a working file kept for the backup controller.
extern std::atomic<uint8_t> ScheduleReloadMarker;
extern std::atomic<uint8_t> SchedulePending;

// The present local time as the schedule reads it.
struct ScheduleClock {
  int year, month, day, weekday;  // weekday 0 Sunday .. 6 (7 counts as 0)
  int hour, minute, second;
};

// What the schedule needs of the layers above it; the shell fills it at
// start. Empty entries: no cycle mutex (writes under the schedule's own lock
// only), no clock (no evaluation), redundancy off.
struct ScheduleHostOps {
  bool (*lockCycle)();
  void (*unlockCycle)();
  bool (*readClock)(ScheduleClock* out);
  bool (*redundancyEnabled)();
};
void Schedule_SetHostOps(const ScheduleHostOps& ops);
// The present local time through the host's clock reader; false without one.
bool Schedule_ReadClock(ScheduleClock* out);

// Clears the ten enables and, in every record, the default triple, the
// period, every-year, mask and special-date enables; schedule count := 0.
void Schedule_Clear();
// Loads the stored file through the working copy. True when a file was
// parsed and taken; false when it was missing, could not be copied or was
// rejected (then every schedule is off).
bool Schedule_Load();
// Parses a schedule file from an open stream into `set`, which starts as a
// copy of the present records (parts that are not read keep their values).
// True when the whole file is valid.
bool Schedule_Parse(std::FILE* file, ScheduleSet* set);

// Service flag: set when the board configuration starts the schedule server,
// cleared by the board driver's close. Stop also unbinds every output and
// waits for an evaluation in progress.
void Schedule_ServiceStart();
void Schedule_ServiceStop();
bool Schedule_ServiceRunning();

// Called by the system thread at least 1000 ms apart.
void Schedule_Evaluate();

// Slot search: selector 0..2 the day type of mask 1..3, 3 that of special
// date `special`. 1 with *out the slot's triple, or -1.
int Schedule_FindSlot(int schedule, int period, int selector, int special, int hhmm,
                      ScheduleTriple* out);
// Writes a triple through the bound outputs of schedule 0..9.
void Schedule_SetOutputs(int schedule, const ScheduleTriple& t);

// The schedule enables as the board configuration reads them.
bool Schedule_Enabled(int k);
// A copy of the present records (tests, redundancy).
void Schedule_Snapshot(ScheduleSet* out);
