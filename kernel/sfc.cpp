// SFC steps, transitions and chart instructions; TIME timers.
#include "kernel/sfc.h"

#include <cstring>

#include "kernel/database.h"
#include "kernel/interp.h"

namespace {

Z9SfcStep* StepOf(Z9VMFrame& f, uint16_t step) {
  return reinterpret_cast<Z9SfcStep*>(f.steps) + step;
}
Z9SfcTransition* TransOf(Z9VMFrame& f, uint16_t trans) {
  return reinterpret_cast<Z9SfcTransition*>(f.transitions) + trans;
}

// elapsed += now - last (modulo one day), last := now.
void DayUpdate(Z9SfcStep* s, uint32_t now) {
  s->elapsed = Z9VM_DayAdd(s->elapsed, now, s->last);
  s->last = now;
}

void Restart(Z9SfcStep* s, uint32_t now) {
  s->elapsed = 0;
  s->last = now;
}

// Pausing from a chart: running and held cleared, the program's run ends.
const uint8_t* Pause(Z9VMFrame& f) {
  Z9VM_SetState(f, Z9VM_State(f) & ~(Z9ST_RUNNING | Z9ST_HELD));
  return Z9VM_End(f, 1);
}

bool KillPending(const Z9VMFrame& f) { return (Z9VM_ProgStatus(f) & Z9PROG_KILL_PENDING) != 0; }

// Sets every step of the list of n words at `list` to `state`.
void SetSteps(Z9VMFrame& f, const uint8_t* list, uint16_t n, int16_t state) {
  for (uint16_t i = 0; i < n; ++i) StepOf(f, z9::LoadLE16(list + 2 * i))->state = state;
}

Z9TimerEntry* Timers(Z9Database* db, uint16_t* limit) {
  const Z9DbTable& t = db->table[Z9DB_TIMERS];
  *limit = t.capacity > 0 ? t.capacity - 1 : 0;
  return VmMem_As<Z9TimerEntry>(t.data);
}

// The active count, never beyond the table (a count read from a saved image
// is not trusted to fit).
uint16_t ActiveTimers(Z9Database* db, uint16_t limit) {
  Z9Status* st = Z9Db_Status(db);
  if (st->timerCount > limit) st->timerCount = limit;
  return st->timerCount;
}

}  // namespace

void Z9VM_StartTimer(Z9Database* db, uint32_t timeAddr) {
  uint16_t limit;
  Z9TimerEntry* e = Timers(db, &limit);
  uint16_t n = ActiveTimers(db, limit);
  for (uint16_t i = 0; i < n; ++i)
    if (e[i].value == timeAddr) return;
  if (n >= limit) return;
  e[n] = {timeAddr, Z9Db_Status(db)->cycleClock};
  Z9Db_Status(db)->timerCount = n + 1;
}

void Z9VM_StopTimer(Z9Database* db, uint32_t timeAddr) {
  uint16_t limit;
  Z9TimerEntry* e = Timers(db, &limit);
  uint16_t n = ActiveTimers(db, limit);
  for (uint16_t i = 0; i < n; ++i) {
    if (e[i].value != timeAddr) continue;
    std::memmove(e + i, e + i + 1, sizeof(Z9TimerEntry) * (n - i - 1));
    e[n - 1] = {};
    Z9Db_Status(db)->timerCount = n - 1;
    return;
  }
}

void Z9VM_UpdateTimers(Z9Database* db) {
  uint16_t limit;
  Z9TimerEntry* e = Timers(db, &limit);
  uint16_t n = ActiveTimers(db, limit);
  uint32_t now = Z9Db_Status(db)->cycleClock;
  for (uint16_t i = 0; i < n; ++i) {
    if (e[i].last == now) continue;
    uint32_t* v = VmMem_As<uint32_t>(e[i].value);
    *v = Z9VM_DayAdd(*v, now, e[i].last);
    e[i].last = now;
  }
}

void Z9VM_RestartStepTimers(Z9Database* db) {
  Z9Status* st = Z9Db_Status(db);
  st->timerCount = 0;
  const Z9DbTable& t = db->table[Z9DB_STEPS];
  Z9SfcStep* s = VmMem_As<Z9SfcStep>(t.data);
  for (uint16_t i = 1; i < t.capacity; ++i)
    if (s[i].state == Z9_STEP_ACTIVE) s[i].last = st->cycleClock;
}

void Z9VM_SetStepState(Z9Database* db, uint16_t step, int16_t value) {
  const Z9DbTable& t = db->table[Z9DB_STEPS];
  Z9SfcStep* s = VmMem_As<Z9SfcStep>(t.data);
  if (step != 0) {
    if (step < t.capacity) s[step].mark = value;
    return;
  }
  for (uint16_t i = 1; i < t.capacity; ++i) s[i].mark = value;
}

void Z9VM_SetTransitionState(Z9Database* db, uint16_t transition, int16_t value) {
  const Z9DbTable& t = db->table[Z9DB_TRANSITIONS];
  Z9SfcTransition* tr = VmMem_As<Z9SfcTransition>(t.data);
  if (transition != 0) {
    if (transition < t.capacity) tr[transition].breakFlag = value;
    return;
  }
  for (uint16_t i = 1; i < t.capacity; ++i) tr[i].breakFlag = value;
}

// --- Instructions ----------------------------------------------------------

// 412 step, A, B, C: prologue of a step's code by its state.
const uint8_t* Z9VMSfc_Step(Z9VMFrame& f, const uint8_t* pc) {
  Z9SfcStep* s = StepOf(f, Z9VM_W(pc, 1));
  uint32_t now = Z9VM_Now(f);
  switch (s->state) {
    case Z9_STEP_ACTIVE:
      if (KillPending(f)) break;
      if (s->last != now) DayUpdate(s, now);
      return Z9VM_Next(pc, 5);
    case Z9_STEP_DEACTIVATE:
      break;
    case Z9_STEP_ACTIVATE:
      Restart(s, now);
      s->state = Z9_STEP_ACTIVE;
      return Z9VM_Rel(pc, 2);
    default:  // inactive (and any state the chart never writes)
      return Z9VM_Rel(pc, 4);
  }
  s->state = Z9_STEP_INACTIVE;
  return Z9VM_Rel(pc, 3);
}

// 413 relative, transition, n, n steps: fired when every step is active.
const uint8_t* Z9VMSfc_Transition(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t n = Z9VM_W(pc, 3);
  int16_t fired = KillPending(f) ? 0 : 1;
  for (uint16_t i = 0; fired && i < n; ++i)
    if (StepOf(f, Z9VM_W(pc, 4 + i))->state != Z9_STEP_ACTIVE) fired = 0;
  TransOf(f, Z9VM_W(pc, 2))->fired = fired;
  return fired ? Z9VM_Next(pc, 4 + n) : Z9VM_Rel(pc, 1);
}

// 417 relative, transition, step: the one-step form of 413.
const uint8_t* Z9VMSfc_Transition1(Z9VMFrame& f, const uint8_t* pc) {
  bool fired = !KillPending(f) && StepOf(f, Z9VM_W(pc, 3))->state == Z9_STEP_ACTIVE;
  TransOf(f, Z9VM_W(pc, 2))->fired = fired ? 1 : 0;
  return fired ? Z9VM_Next(pc, 4) : Z9VM_Rel(pc, 1);
}

// 107 transition, BOOL: the condition's result.
const uint8_t* Z9VMSfc_Condition(Z9VMFrame& f, const uint8_t* pc) {
  TransOf(f, Z9VM_W(pc, 1))->fired = *Z9VM_Var8(f, Z9VM_W(pc, 2));
  return Z9VM_Next(pc, 3);
}

// 414 transition, n, n steps: a fired transition deactivates its predecessors.
const uint8_t* Z9VMSfc_Deactivate(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t n = Z9VM_W(pc, 2);
  if (TransOf(f, Z9VM_W(pc, 1))->fired) SetSteps(f, pc + 6, n, Z9_STEP_DEACTIVATE);
  return Z9VM_Next(pc, 3 + n);
}

// 415 transition, n, n steps: a fired transition activates its successors
// and pauses the application when its break flag is set.
const uint8_t* Z9VMSfc_Activate(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t n = Z9VM_W(pc, 2);
  Z9SfcTransition* t = TransOf(f, Z9VM_W(pc, 1));
  if (t->fired) {
    SetSteps(f, pc + 6, n, Z9_STEP_ACTIVATE);
    if (t->breakFlag) return Pause(f);
  }
  return Z9VM_Next(pc, 3 + n);
}

// 418 transition, step, step: one predecessor, one successor.
const uint8_t* Z9VMSfc_Fire1(Z9VMFrame& f, const uint8_t* pc) {
  Z9SfcTransition* t = TransOf(f, Z9VM_W(pc, 1));
  if (t->fired) {
    StepOf(f, Z9VM_W(pc, 2))->state = Z9_STEP_DEACTIVATE;
    StepOf(f, Z9VM_W(pc, 3))->state = Z9_STEP_ACTIVATE;
    if (t->breakFlag) return Pause(f);
  }
  return Z9VM_Next(pc, 4);
}

// 549 transition: pause when its break flag is set.
const uint8_t* Z9VMSfc_Break(Z9VMFrame& f, const uint8_t* pc) {
  if (TransOf(f, Z9VM_W(pc, 1))->breakFlag) return Pause(f);
  return Z9VM_Next(pc, 2);
}

// 550 transition, absolute: continue when fired, else jump.
const uint8_t* Z9VMSfc_JumpUnlessFired(Z9VMFrame& f, const uint8_t* pc) {
  if (TransOf(f, Z9VM_W(pc, 1))->fired) return Z9VM_Next(pc, 3);
  return Z9VM_Abs(f, Z9VM_W(pc, 2));
}

// 416 -, n, n steps: a chart whose start is pending activates its initial steps.
const uint8_t* Z9VMSfc_Init(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t n = Z9VM_W(pc, 2);
  if (f.prog && Z9VM_ProgStatus(f) == Z9PROG_START_PENDING) {
    Z9VM_SetProgStatus(f, Z9PROG_ACTIVE);
    SetSteps(f, pc + 6, n, Z9_STEP_ACTIVATE);
  }
  return Z9VM_Next(pc, 3 + n);
}

// 419 -, step: the one-step form of 416.
const uint8_t* Z9VMSfc_Init1(Z9VMFrame& f, const uint8_t* pc) {
  if (f.prog && Z9VM_ProgStatus(f) == Z9PROG_START_PENDING) {
    Z9VM_SetProgStatus(f, Z9PROG_ACTIVE);
    Z9SfcStep* s = StepOf(f, Z9VM_W(pc, 2));
    s->state = Z9_STEP_ACTIVATE;
    s->elapsed = 0;
  }
  return Z9VM_Next(pc, 3);
}

// 547 step, state.
const uint8_t* Z9VMSfc_SetState(Z9VMFrame& f, const uint8_t* pc) {
  Z9SfcStep* s = StepOf(f, Z9VM_W(pc, 1));
  s->state = static_cast<int16_t>(Z9VM_W(pc, 2));
  if (s->state == Z9_STEP_ACTIVE) Restart(s, Z9VM_Now(f));
  return Z9VM_Next(pc, 3);
}

// 548 step, BOOL: TRUE keeps the step's time running, FALSE restarts it.
const uint8_t* Z9VMSfc_StepTime(Z9VMFrame& f, const uint8_t* pc) {
  Z9SfcStep* s = StepOf(f, Z9VM_W(pc, 1));
  if (*Z9VM_Var8(f, Z9VM_W(pc, 2)))
    DayUpdate(s, Z9VM_Now(f));
  else
    Restart(s, Z9VM_Now(f));
  return Z9VM_Next(pc, 3);
}

// 208 BOOL, step: the step's active flag (X).
const uint8_t* Z9VMSfc_StepActive(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t d = Z9VM_W(pc, 1);
  if (!Z9VM_Locked(f, d, Z9LOCK_8BIT))
    *Z9VM_Var8(f, d) = StepOf(f, Z9VM_W(pc, 2))->state != Z9_STEP_INACTIVE ? 1 : 0;
  return Z9VM_Next(pc, 3);
}

// 209 TIME, step: the step's elapsed time (T).
const uint8_t* Z9VMSfc_ReadStepTime(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t d = Z9VM_W(pc, 1);
  if (!Z9VM_Locked(f, d, Z9LOCK_TIME)) {
    Z9SfcStep* s = StepOf(f, Z9VM_W(pc, 2));
    if (s->state == Z9_STEP_ACTIVE) DayUpdate(s, Z9VM_Now(f));
    z9::StoreLE32(Z9VM_VarTime(f, d), s->elapsed);
  }
  return Z9VM_Next(pc, 3);
}
