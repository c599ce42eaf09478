// Stopwatches: seven microsecond timers on the high-resolution counter.
//
// Stopwatch 6 times the VM cycles (started at every application start,
// stopped and reset at every stop); 0 to 5 belong to the application through
// the TMR functions. A stopwatch's total advances when it is read: a stop does
// not add the time since the last read, and a stopped stopwatch keeps its total
// until it is reset.
//
// Stopwatch 6 is started, stopped and reset by the kernel thread only while no
// VM cycle thread runs, and read by the VM cycle thread; 0 to 5 are used by the
// VM cycle thread alone. No lock is needed for either.
#pragma once

#include <cstdint>

inline constexpr int kStopwatchCount = 7;
inline constexpr int kCycleStopwatch = 6;

// All seven stopwatches zeroed (not running, total 0).
void Stopwatch_ClearAll();
// 1 for n in 0..6 (a running stopwatch is not restarted), 0 for any other n.
// Starting keeps the total.
int Stopwatch_Start(int n);
// Total in microseconds, low 32 bits; 0 for a bad n or a stopwatch that does
// not run.
uint32_t Stopwatch_Read(int n);
// Total := 0 (running or not); answers 0.
int Stopwatch_Reset(int n);
// 1 when n is in 0..6 and it was running (now stopped), else 0.
int Stopwatch_Stop(int n);

// Back ends of the custom functions TMR_START, TMR_GET, TMR_RESET and TMR_STOP:
// number is operand 1 (DINT), result operand 2 (DINT). Only numbers 0..5 reach
// a stopwatch; TMR_START with another number writes 0, the others leave the
// result as it was.
void Stopwatch_TmrStart(int32_t number, int32_t* result);
void Stopwatch_TmrGet(int32_t number, int32_t* result);
void Stopwatch_TmrReset(int32_t number, int32_t* result);
void Stopwatch_TmrStop(int32_t number, int32_t* result);
