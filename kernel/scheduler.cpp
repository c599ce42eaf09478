// Program scheduler, start and stop lists, one-shot code, breakpoints and the
// call-stack segments of held and waiting programs.
#include "kernel/scheduler.h"

#include <cstring>

#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/heap.h"
#include "kernel/interp.h"
#include "kernel/sfc.h"

namespace {

constexpr uint32_t kCompactSteps = 32;

Z9VMProgram* Programs(Z9Database* db) { return Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS); }
uint16_t ProgramsUsed(Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_PROGRAMS];
  // Programs are entries 1 to used; never beyond the table.
  return t.used < t.capacity ? t.used : (t.capacity ? t.capacity - 1 : 0);
}
Z9CallFrame* CallStack(Z9Database* db) { return Z9Db_Table<Z9CallFrame>(db, Z9DB_CALLSTACK); }
uint16_t& CallDepth(Z9Database* db) { return db->table[Z9DB_CALLSTACK].used; }

bool Qualifies(const Z9VMProgram& p) {
  return (p.status & (Z9PROG_ACTIVE | Z9PROG_START_PENDING)) && !(p.status & Z9PROG_FROZEN);
}

bool Runs(const Z9Status* st) { return st->state & (Z9ST_RUNNING | Z9ST_ONE_CYCLE); }

uint16_t Run(Z9Database* db, uint16_t program) {
  Z9VMProgram& p = Programs(db)[program];
  return Z9VM_RunCode(db, Z9Db_Status(db), p.code, p.codeSize, program);
}

// The held program's root: the program the scheduler resumes to continue it.
uint16_t HeldRoot(Z9Database* db) {
  if (CallDepth(db) > 0) return CallStack(db)[0].program;
  return Z9Db_Status(db)->heldProgram;
}

// Drops a hold: the held program starts afresh next time.
void DropHold(Z9Database* db) {
  Z9Status* st = Z9Db_Status(db);
  uint16_t held = st->heldProgram;
  if (held != 0 && held <= ProgramsUsed(db)) Programs(db)[held].resume = 0;
  CallDepth(db) = 0;
  st->heldProgram = st->heldOffset = st->heldSpare = 0;
}

// Where a held run continues: `index` of the root program in a sequence of
// `n` program numbers given by `at`; the hold is dropped (and the sequence
// starts at 0) when option 0x02 asks for it, or when the held program is not
// part of the sequence or can no longer run (the sequence would otherwise
// continue with a stale call stack).
template <typename At>
uint16_t ResumeIndex(Z9Database* db, uint16_t n, At at) {
  Z9Status* st = Z9Db_Status(db);
  if (st->heldProgram == 0) return 0;
  if (!(st->options & Z9OPT_RESUME_DROPS_HOLD)) {
    uint16_t root = HeldRoot(db);
    for (uint16_t i = 0; i < n; ++i) {
      if (at(i) != root) continue;
      if (root <= ProgramsUsed(db) && Qualifies(Programs(db)[root])) return i;
      break;
    }
  }
  DropHold(db);
  return 0;
}

uint16_t ListLength(const uint8_t* list, uint16_t limit) {
  uint16_t n = 0;
  while (n < limit && z9::LoadLE16(list + 2 * n) != 0) ++n;
  return n;
}

void EndOfCycle(Z9Status* st) {
  st->options &= ~Z9OPT_CHANGED;
  st->state &= ~Z9ST_ONE_CYCLE;
}

void UpdateRunTime(Z9Status* st, uint32_t now) {
  if (st->cycleClock == 0) return;
  uint32_t ms = Z9VM_DayElapsed(now, st->cycleClock) + st->runMillis;
  if (ms >= 1000) {
    st->runMillis = ms % 1000;
    st->runSeconds += ms / 1000;
  } else {
    st->runMillis = ms;
  }
}

bool SameName(const Z9NamedEntry& e, const char* name) {
  return e.name != 0 && std::strcmp(VmMem_As<const char>(e.name), name) == 0;
}

// State bit 0x2000: set exactly while an entry is in use.
void RecomputeBreakBit(Z9Status* st) {
  bool any = false;
  for (const auto& e : st->breakpoints) any = any || e.kind != Z9_BP_FREE;
  st->state = any ? (st->state | Z9ST_BREAKPOINTS) : (st->state & ~Z9ST_BREAKPOINTS);
}

}  // namespace

uint16_t Z9VM_ExecCycle(Z9Database* db, uint32_t now) {
  Z9Status* st = Z9Db_Status(db);
  if (st->state & Z9ST_ERROR_STOP) return 1;
  if (st->state & Z9ST_UNRESOLVED) {
    st->state = (st->state | Z9ST_ERROR_STOP) & ~Z9ST_RUNNING;
    return 1;
  }
  // The stored clock is 0 only before the first cycle (the tick never reads 0).
  uint32_t stored = st->cycleClock;
  UpdateRunTime(st, now);
  st->cycleClock = now;
  Z9VM_UpdateTimers(db);
  uint16_t begin;
  if (stored == 0 && Z9VM_FindEntry(db, "@@B", &begin) == 0) Z9VM_RunEntry(db, begin, now, false);
  if (db->table[Z9DB_NAMED].used > 0) {
    Z9VM_RunProgramList(db, Z9Db_Table<Z9NamedEntry>(db, Z9DB_NAMED)[0].list, true);
    Z9VM_RunOneShot(db);
  } else {
    Z9VM_RunPrograms(db);
  }
  VmAddr heap = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->heapCtl;
  if (heap != 0) Z9Heap_Compact(heap, kCompactSteps);
  return 0;
}

uint16_t Z9VM_RunEntry(Z9Database* db, uint16_t index, uint32_t clock, bool updateTimers) {
  Z9Status* st = Z9Db_Status(db);
  const Z9DbTable& named = db->table[Z9DB_NAMED];
  uint16_t count = named.used < named.capacity ? named.used : named.capacity;
  if (index >= count || (st->state & (Z9ST_ERROR_STOP | Z9ST_UNRESOLVED))) return 1;
  if (clock != 0) st->cycleClock = clock;
  if (updateTimers) Z9VM_UpdateTimers(db);
  Z9VM_RunProgramList(db, Z9Db_Table<Z9NamedEntry>(db, Z9DB_NAMED)[index].list, false);
  return 0;
}

uint16_t Z9VM_FindEntry(Z9Database* db, const char* name, uint16_t* index) {
  const Z9DbTable& named = db->table[Z9DB_NAMED];
  uint16_t count = named.used < named.capacity ? named.used : named.capacity;
  const Z9NamedEntry* e = Z9Db_Table<Z9NamedEntry>(db, Z9DB_NAMED);
  for (uint16_t i = 1; i < count; ++i) {
    if (SameName(e[i], name)) {
      *index = i;
      return 0;
    }
  }
  *index = 0;
  return 1;
}

void Z9VM_ResetPrograms(Z9Database* db) {
  Z9VMProgram* p = Programs(db);
  for (uint16_t i = 1, n = ProgramsUsed(db); i <= n; ++i) {
    switch (p[i].kind) {
      case 1: case 2: break;
      case 3: p[i].status = 0; break;
      default: p[i].status = Z9PROG_ACTIVE; break;
    }
  }
}

// Without named lists: programs in table order. A held program continues
// where it was held, as on the list path (starting again at program 1 would
// run the programs before it twice and resume with a stale call stack).
void Z9VM_RunPrograms(Z9Database* db) {
  Z9Status* st = Z9Db_Status(db);
  if (Runs(st)) {
    uint16_t n = ProgramsUsed(db);
    uint16_t first = 1 + ResumeIndex(db, n, [](uint16_t i) { return uint16_t(i + 1); });
    for (uint16_t i = first; i <= n && Runs(st); ++i) {
      if (st->heldProgram == 0) CallDepth(db) = 0;
      if (!Qualifies(Programs(db)[i])) continue;
      if (Run(db, i) == 0) break;
    }
    if (st->heldProgram == 0) ++st->cycleCount;
  }
  EndOfCycle(st);
  Z9VM_RunOneShot(db);
}

void Z9VM_RunProgramList(Z9Database* db, uint32_t listAddr, bool asCycle) {
  Z9Status* st = Z9Db_Status(db);
  if (!asCycle || Runs(st)) {
    const uint8_t* list = VmMem_As<const uint8_t>(listAddr);
    uint16_t n = ListLength(list, 0xFFFF);
    auto at = [list](uint16_t i) { return z9::LoadLE16(list + 2 * i); };
    uint16_t used = ProgramsUsed(db);
    for (uint16_t i = ResumeIndex(db, n, at); i < n; ++i) {
      uint16_t p = at(i);
      if (st->heldProgram == 0) CallDepth(db) = 0;
      if (asCycle && !Runs(st)) break;
      if (p > used || !Qualifies(Programs(db)[p])) continue;
      if (Run(db, p) == 0) break;
    }
    if (!asCycle) return;
    if (st->heldProgram == 0) ++st->cycleCount;
  }
  EndOfCycle(st);
}

// The one-shot code the workbench appended, run once. The interpreter checks
// it with the verifier first (which refuses program calls in it: the code
// has no caller frame) and raises event 8 instead of running refused code.
void Z9VM_RunOneShot(Z9Database* db) {
  Z9Status* st = Z9Db_Status(db);
  uint16_t len = st->oneShotLength;
  if (len == 0) return;
  st->oneShotLength = 0;
  const Z9DbTable& t = db->table[Z9DB_ONESHOT];
  uint32_t size = Z9Db_TableSize(t);
  Z9VM_RunCode(db, st, t.data, len < size ? len : size, 0);
}

void Z9VM_SetBreakpoint(Z9Database* db, int16_t program, int16_t position, int16_t kind) {
  Z9Status* st = Z9Db_Status(db);
  Z9Breakpoint* bp = st->breakpoints;
  if (program == 0 && kind == Z9_BP_FREE) {
    std::memset(bp, 0, sizeof(st->breakpoints));
    st->state &= ~Z9ST_BREAKPOINTS;
    return;
  }
  Z9Breakpoint* hit = nullptr;
  for (auto& e : st->breakpoints)
    if (e.kind != Z9_BP_FREE && e.program == program && e.position == position) hit = &e;
  if (hit == nullptr) {
    for (auto& e : st->breakpoints)
      if (e.kind == Z9_BP_FREE && hit == nullptr) hit = &e;
  } else if (kind == Z9_BP_ONCE) {
    hit = nullptr;  // a one-shot breakpoint never replaces a set one
  }
  if (hit != nullptr) *hit = kind == Z9_BP_FREE ? Z9Breakpoint{} : Z9Breakpoint{program, position, kind, 0};
  RecomputeBreakBit(st);
}

bool Z9VM_HitBreakpoint(Z9Database* db, uint16_t program, uint16_t position, uint16_t marker) {
  Z9Status* st = Z9Db_Status(db);
  for (auto& e : st->breakpoints) {
    bool here = e.program == static_cast<int16_t>(program) && e.position == static_cast<int16_t>(position);
    bool byMarker = e.program == -1 && e.position == static_cast<int16_t>(marker);
    switch (e.kind) {
      case Z9_BP_ONCE:
        if (here || byMarker || (e.program == static_cast<int16_t>(program) && e.position == 0)) {
          e = Z9Breakpoint{};
          RecomputeBreakBit(st);
          return true;
        }
        break;
      case Z9_BP_EVENT:
        if (here || byMarker || (e.program == static_cast<int16_t>(program) && e.position == 0)) {
          int32_t value = static_cast<int32_t>((uint32_t(uint16_t(e.position)) << 16) | uint16_t(e.program));
          Z9Log_PushError(db, kZ9Err_EventPoint, 0, value);
        }
        break;
      case Z9_BP_BREAK:
        if (here || byMarker) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void Z9VM_SaveCallStack(Z9Database* db) {
  uint16_t depth = CallDepth(db);
  uint16_t root = CallStack(db)[0].program;
  if (root == 0 || root > ProgramsUsed(db)) return;
  Z9VMProgram& p = Programs(db)[root];
  const Z9DbTable& t = db->table[Z9DB_CALLSTACK];
  // depth + 1 frames must fit the program's own segment (limit + 1 frames).
  uint32_t segment = Z9Db_Status(db)->callDepthLimit + 1u;
  if (p.stackBase != 0 && depth + 1u <= segment && p.stackBase + depth + 1u <= t.capacity) {
    std::memcpy(CallStack(db) + p.stackBase, CallStack(db), sizeof(Z9CallFrame) * (depth + 1u));
    p.savedDepth = depth + 1;
  } else {
    p.savedDepth = 0;
  }
}

void Z9VM_RestoreCallStack(Z9Database* db, uint16_t program) {
  if (program == 0 || program > ProgramsUsed(db)) return;
  Z9VMProgram& p = Programs(db)[program];
  uint16_t c = p.savedDepth;
  const Z9DbTable& t = db->table[Z9DB_CALLSTACK];
  if (p.stackBase == 0 || c == 0) return;
  p.savedDepth = 0;
  if (c > Z9Db_Status(db)->callDepthLimit + 1u || p.stackBase + uint32_t(c) > t.capacity) return;
  std::memmove(CallStack(db), CallStack(db) + p.stackBase, sizeof(Z9CallFrame) * c);
  CallDepth(db) = c - 1;
}

bool Z9VM_IsDebugging(Z9Database* db) {
  if (Z9Db_Status(db)->state & (Z9ST_BREAKPOINTS | Z9ST_HELD)) return true;
  Z9VMProgram* p = Programs(db);
  for (uint16_t i = 1, n = ProgramsUsed(db); i <= n; ++i)
    if (p[i].resume != 0) return true;
  return false;
}
