// Program scheduler and breakpoints: which programs run in a cycle and in
// which order, the run time, the start and stop lists "@@B" and "@@E", the
// one-shot code the workbench appends, holds at breakpoints and their resume,
// and the save and restore of a program's call stack across cycles.
#pragma once

#include <cstdint>

struct Z9Database;

// Program status bits (program record byte 12).
inline constexpr uint16_t Z9_PRG_ACTIVE = 0x01;
inline constexpr uint16_t Z9_PRG_FROZEN = 0x02;
inline constexpr uint16_t Z9_PRG_START_PENDING = 0x10;
inline constexpr uint16_t Z9_PRG_KILL_PENDING = 0x20;

// Breakpoint kinds.
inline constexpr int16_t Z9_BP_FREE = 0;
inline constexpr int16_t Z9_BP_BREAK = 1;
inline constexpr int16_t Z9_BP_ONCE = 2;
inline constexpr int16_t Z9_BP_EVENT = 3;

// One cycle's program run at cycle clock `now` (ms): 0 after a run, 1 when
// nothing ran (stopped by an error, or unresolved blocks, which turn into an
// error stop here).
uint16_t Z9VM_ExecCycle(Z9Database* db, uint32_t now);

// Runs named list `index` (not as a cycle): stores `clock` as the cycle clock
// when nonzero and updates the timers when asked. 1 when the index is beyond
// the named lists or the application is stopped by an error or unresolved.
uint16_t Z9VM_RunEntry(Z9Database* db, uint16_t index, uint32_t clock, bool updateTimers);

// Finds a named list among entries 1 to used - 1: 0 and its index, else 1 and 0.
uint16_t Z9VM_FindEntry(Z9Database* db, const char* name, uint16_t* index);

// Program status by kind after a change or hot start (at a cold start:
// lifecycle.h's Z9VM_InitPrograms).
void Z9VM_ResetPrograms(Z9Database* db);

void Z9VM_RunPrograms(Z9Database* db);
void Z9VM_RunProgramList(Z9Database* db, uint32_t listAddr, bool asCycle);
void Z9VM_RunOneShot(Z9Database* db);

void Z9VM_SetBreakpoint(Z9Database* db, int16_t program, int16_t position, int16_t kind);
// The breakpoint marker's table test: true when the program holds here.
bool Z9VM_HitBreakpoint(Z9Database* db, uint16_t program, uint16_t position, uint16_t marker);

// Wait instruction: saves the working call stack into the root program's own
// segment. Interpreter entry at depth 0: restores the program's saved stack.
void Z9VM_SaveCallStack(Z9Database* db);
void Z9VM_RestoreCallStack(Z9Database* db, uint16_t program);

bool Z9VM_IsDebugging(Z9Database* db);
