// SFC steps and transitions (tables 20 and 21), the chart instructions that
// evaluate them, and TIME timers: TIME values in the active timer list
// (table 11) that the cycle advances. Elapsed times are taken modulo one day.
#pragma once

#include <cstdint>

struct Z9Database;

inline constexpr uint32_t Z9_DAY_MS = 86400000u;

// Step states.
inline constexpr int16_t Z9_STEP_INACTIVE = 0;
inline constexpr int16_t Z9_STEP_ACTIVE = 1;
inline constexpr int16_t Z9_STEP_ACTIVATE = 2;
inline constexpr int16_t Z9_STEP_DEACTIVATE = 3;

// (value + now - last + one day) modulo one day, in unsigned 32-bit
// arithmetic (so a tick wrap between last and now still adds now - last).
inline uint32_t Z9VM_DayAdd(uint32_t value, uint32_t now, uint32_t last) {
  return static_cast<uint32_t>(value + now - last + Z9_DAY_MS) % Z9_DAY_MS;
}
// (now - then) modulo one day: elapsed time on the cycle clock.
inline uint32_t Z9VM_DayElapsed(uint32_t now, uint32_t then) { return Z9VM_DayAdd(0, now, then); }

// Advances every active timer whose last update differs from the cycle clock.
void Z9VM_UpdateTimers(Z9Database* db);
// After a change or hot start: every timer stops, every active step restarts
// its elapsed-time clock at the cycle clock.
void Z9VM_RestartStepTimers(Z9Database* db);
// Instructions 540 and 541 (0 = all).
void Z9VM_SetStepState(Z9Database* db, uint16_t step, int16_t value);
void Z9VM_SetTransitionState(Z9Database* db, uint16_t transition, int16_t value);

// Timer list operations on the VM address of a TIME value.
void Z9VM_StartTimer(Z9Database* db, uint32_t timeAddr);
void Z9VM_StopTimer(Z9Database* db, uint32_t timeAddr);
