// SFC steps and transitions (tables 20 and 21), the chart instructions that
// evaluate them, and TIME timers: TIME values in the active timer list
// (table 11) that the cycle advances. Elapsed times are taken modulo one day.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9VMFrame;

// Table 20, steps 1 to capacity - 1.
struct Z9SfcStep {
  uint32_t elapsed;  // ms since the step became active
  uint32_t last;     // cycle clock of the last elapsed-time update
  int16_t state;     // Z9_STEP_*
  int16_t mark;      // step mark (instruction 540)
};
static_assert(sizeof(Z9SfcStep) == 12 && offsetof(Z9SfcStep, state) == 8 &&
              offsetof(Z9SfcStep, mark) == 10);

// Table 21, transitions 1 to capacity - 1.
struct Z9SfcTransition {
  int16_t fired;      // preceding steps active and condition true
  int16_t breakFlag;  // nonzero: the application pauses when it fires
};
static_assert(sizeof(Z9SfcTransition) == 4 && offsetof(Z9SfcTransition, breakFlag) == 2);

// Table 11: entries 0 to count - 1 (status timerCount) are active.
struct Z9TimerEntry {
  VmAddr value;   // the TIME value (variable or instance memory)
  uint32_t last;  // cycle clock of its last update
};
static_assert(sizeof(Z9TimerEntry) == 8);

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

// Timer list operations on the VM address of a TIME value: a start appends
// {value, now} unless the value is listed or the list is full (capacity - 1
// entries); a stop removes the value's entry when it is listed.
void Z9VM_StartTimer(Z9Database* db, uint32_t timeAddr);
void Z9VM_StopTimer(Z9Database* db, uint32_t timeAddr);

// --- Chart instructions ------------------------------------------------------
// Handlers of the interpreter's dispatch table (kernel/interp.h): each gets the
// run frame and the address of its opcode word and answers the next
// instruction's address, or null to end the run with the frame's result.
// Instructions 540, 541 and the timer instructions are dispatched by the
// interpreter itself to Z9VM_SetStepState, Z9VM_SetTransitionState,
// Z9VM_StartTimer and Z9VM_StopTimer.
const uint8_t* Z9VMSfc_Step(Z9VMFrame& f, const uint8_t* pc);             // 412
const uint8_t* Z9VMSfc_Transition(Z9VMFrame& f, const uint8_t* pc);       // 413
const uint8_t* Z9VMSfc_Transition1(Z9VMFrame& f, const uint8_t* pc);      // 417
const uint8_t* Z9VMSfc_Condition(Z9VMFrame& f, const uint8_t* pc);        // 107
const uint8_t* Z9VMSfc_Deactivate(Z9VMFrame& f, const uint8_t* pc);       // 414
const uint8_t* Z9VMSfc_Activate(Z9VMFrame& f, const uint8_t* pc);         // 415
const uint8_t* Z9VMSfc_Fire1(Z9VMFrame& f, const uint8_t* pc);            // 418
const uint8_t* Z9VMSfc_Break(Z9VMFrame& f, const uint8_t* pc);            // 549
const uint8_t* Z9VMSfc_JumpUnlessFired(Z9VMFrame& f, const uint8_t* pc);  // 550
const uint8_t* Z9VMSfc_Init(Z9VMFrame& f, const uint8_t* pc);             // 416
const uint8_t* Z9VMSfc_Init1(Z9VMFrame& f, const uint8_t* pc);            // 419
const uint8_t* Z9VMSfc_SetState(Z9VMFrame& f, const uint8_t* pc);         // 547
const uint8_t* Z9VMSfc_StepTime(Z9VMFrame& f, const uint8_t* pc);         // 548
const uint8_t* Z9VMSfc_StepActive(Z9VMFrame& f, const uint8_t* pc);       // 208
const uint8_t* Z9VMSfc_ReadStepTime(Z9VMFrame& f, const uint8_t* pc);     // 209
