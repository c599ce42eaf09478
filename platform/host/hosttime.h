// Tick, high-resolution counter and local clock of the host.
//
// Every module takes its time from here. The sources sit behind a small table
// (HostClockSource) that tests replace with the fake clock below, which they
// advance by hand, so timing rules are tested without sleeping.
#pragma once

#include <cstdint>

// Time sources: a monotonic nanosecond count and the wall clock (UTC
// milliseconds since 1970). The system source reads CLOCK_MONOTONIC and
// CLOCK_REALTIME.
struct HostClockSource {
  uint64_t (*monotonicNs)();
  int64_t (*wallUtcMs)();
};

// Millisecond tick: wraps at 2^32 and never reads 0 (0 marks "never" in
// several records; the value after 0xFFFFFFFF is 1).
uint32_t HostTime_TickMs();

// Elapsed milliseconds from tick `then` to tick `now`, across the wrap.
inline uint32_t HostTime_TickDiff(uint32_t now, uint32_t then) { return now - then; }

// Makes the tick read `firstTick` now and count on from there (for example
// 0xFFFFFFFF - 60000 to pass the wrap a minute after the start).
void HostTime_SetTickStart(uint32_t firstTick);

// High-resolution counter (64 bits, wraps) and its frequency (counts/s).
uint64_t HostTime_Counter();
uint64_t HostTime_CounterFrequency();

// Sleeps until the counter reaches `deadline` (absolute) and answers true
// while the system source is in use; answers false at once with a replaced
// source, whose time does not pass by sleeping.
bool HostTime_SleepUntilCounter(uint64_t deadline);

// Broken-down local time of the controller.
struct HostLocalTime {
  int year;     // e.g. 2026
  int month;    // 1..12
  int day;      // 1..31
  int hour;     // 0..23
  int minute;   // 0..59
  int second;   // 0..59
  int ms;       // 0..999
  int weekday;  // 0 = Sunday .. 6 = Saturday
};

// The controller's local time: the host's local time plus the offset.
HostLocalTime HostTime_LocalNow();

// Sets the controller's local time (weekday ignored): changes the offset,
// never the host's clock, and keeps it in ROOT/host/clock_offset.txt.
// False when the fields are not a valid date and time.
bool HostTime_SetLocal(const HostLocalTime& t);

// Offset of the controller's clock from the host's, in milliseconds.
int64_t HostTime_OffsetMs();
void HostTime_SetOffsetMs(int64_t offsetMs);  // not persisted

// Reads the offset kept in ROOT/host/ (missing file: 0). Host_Start calls it.
void HostTime_LoadOffset();

// Replaces the time sources; nullptr restores the system source.
void HostTime_SetSource(const HostClockSource* src);

// Counts the replacements of the time source, so that a holder of counter
// readings (the watchdog) can start over instead of comparing readings of
// two different sources.
uint32_t HostTime_SourceGeneration();
// True while the system source is in use (no fake clock installed).
bool HostTime_SourceIsSystem();

// --- Fake clock for tests -------------------------------------------------
// Installs the fake source: monotonic time 0 (so with the tick start untouched
// the tick reads 1), wall clock at wallUtcMs. Tick start and offset are reset.
void HostFakeClock_Install(int64_t wallUtcMs = 1767225600000 /* 2026-01-01 */);
// Advances the monotonic and the wall clock by ms milliseconds.
void HostFakeClock_AdvanceMs(uint64_t ms);
void HostFakeClock_AdvanceNs(uint64_t ns);
// Sets the wall clock alone (a host clock jump; the tick is unaffected).
void HostFakeClock_SetWallUtcMs(int64_t wallUtcMs);
// Restores the system source and resets the tick start and the offset.
void HostFakeClock_Remove();
