// Trace recorder: samples up to eight BOOL variables of the running
// application into a 900-byte buffer, every cycle or every sampling period,
// for the workbench's timing view. The record is the single entry of
// database table 27, so it is kept in the hot-restart image.
#pragma once

#include <cstddef>
#include <cstdint>

struct Z9Database;

constexpr uint16_t Z9TRACE_SAMPLES = 900;
constexpr uint16_t Z9TRACE_VARS = 8;

// Flags (Z9TraceRec::flags).
constexpr uint16_t Z9TRACE_SETUP = 0x0001;       // set up (recorder active)
constexpr uint16_t Z9TRACE_AT_ONCE = 0x0002;     // start at once
constexpr uint16_t Z9TRACE_STOP_FULL = 0x0008;   // stop when full (clear: wrap)
constexpr uint16_t Z9TRACE_START_FALL = 0x0010;  // start on a falling edge
constexpr uint16_t Z9TRACE_STOP_FALL = 0x0020;   // stop on a falling edge
constexpr uint16_t Z9TRACE_RECORDING = 0x0100;
constexpr uint16_t Z9TRACE_FILLED = 0x0200;      // the buffer has been filled
constexpr uint16_t Z9TRACE_STARTED = 0x0400;

// Table 27's entry (960 bytes, little-endian).
struct Z9TraceRec {
  uint32_t period;      // 0  sampling period (ms), 0 = every cycle
  uint32_t last;        // 4  cycle clock of the last sample or delay step; samples without a period
  uint32_t remaining;   // 8  delay left: ms with a period, cycles or samples without
  uint32_t countHigh;   // 12 sample count
  uint32_t countLow;    // 16
  uint32_t date;        // 20 date of the last stop or read
  uint32_t timeOfDay;   // 24 time of day (ms) of the last stop or read
  uint16_t startDelay;  // 28
  uint16_t stopDelay;   // 30
  uint16_t vars[Z9TRACE_VARS];  // 32 BOOL indexes (8-bit table), ends at the first 0
  uint16_t flags;       // 48
  uint16_t startTrigger;  // 50 BOOL index, 0 = none
  uint16_t stopTrigger;   // 52
  uint16_t position;      // 54 samples in the buffer (next write position)
  uint8_t lastStart;      // 56 last value seen of the start trigger
  uint8_t lastStop;       // 57
  uint8_t samples[Z9TRACE_SAMPLES];  // 58 bit i = traced variable i
};
static_assert(sizeof(Z9TraceRec) == 960);
static_assert(offsetof(Z9TraceRec, startDelay) == 28 && offsetof(Z9TraceRec, vars) == 32 &&
              offsetof(Z9TraceRec, flags) == 48 && offsetof(Z9TraceRec, position) == 54 &&
              offsetof(Z9TraceRec, lastStart) == 56 && offsetof(Z9TraceRec, samples) == 58);

// The record of table 27, null when the database has none.
Z9TraceRec* Z9Trace_Record(const Z9Database* db);

// Once per cycle after the programs; answers the recorder's flags.
uint16_t Z9Trace_Sample(Z9Database* db, uint32_t unused);

// The recorder's settings (32 bytes) and data (922 bytes) for the debugger,
// big-endian; answer the byte count written to out. Reading the data while
// recording stamps the date and time first.
constexpr uint16_t Z9Trace_SettingsSize() { return 32; }
constexpr uint16_t Z9Trace_DataSize() { return 922; }
uint16_t Z9Trace_GetSettings(const Z9Database* db, uint8_t* out);
uint16_t Z9Trace_GetData(const Z9Database* db, uint8_t* out);
// Clears the recorder; with a set-up record (little-endian words: flags,
// period high and low half, start and stop trigger, start and stop delay,
// variable count, the variable indexes) sets it up from it. Indexes that
// name no BOOL variable are taken as 0 (none; in the list, its end).
void Z9Trace_Setup(Z9Database* db, const uint8_t* operand);
// Starts (on) or stops the recording of a recorder that is set up.
void Z9Trace_Control(Z9Database* db, bool on);
// Date and time of day now into the record.
void Z9Trace_Stamp(Z9TraceRec* rec);
