#include "kernel/interp.h"

#include <array>
#include <cstring>
#include <utility>

#include "kernel/convert.h"
#include "kernel/errlog.h"
#include "kernel/fbreg.h"
#include "kernel/interp_data.h"
#include "kernel/scheduler.h"
#include "kernel/sfc.h"
#include "kernel/trace.h"
#include "kernel/verifier.h"
#include "kernel/vmstring.h"
#include "kernel/stdfunc.h"

using namespace z9interp;

// --- Frame helpers ------------------------------------------------------------

const uint8_t* Z9VM_ErrorStop(Z9VMFrame& f) {
  Z9VM_SetState(f, uint16_t((Z9VM_State(f) & 0xFFF0) | Z9ST_ERROR_STOP));
  return Z9VM_End(f, 0);
}

void Z9VM_Raise(Z9VMFrame& f, const uint8_t* pc, int16_t code, int16_t argument) {
  uint32_t offset = uint32_t(pc + 2 - f.code);
  Z9Log_PushError(f.db, code, argument, int32_t((offset << 16) + f.program));
}

const uint8_t* Z9VM_RangeFault(Z9VMFrame& f, const uint8_t* pc, uint16_t argument) {
  Z9VM_Raise(f, pc, kZ9Err_IndexRange, int16_t(argument));
  return Z9VM_ErrorStop(f);
}

namespace {

void InitFrame(Z9VMFrame& f, Z9Database* db, Z9Status* status) {
  std::memset(&f, 0, sizeof f);
  f.db = db;
  f.status = status ? status : Z9Db_Status(db);
  f.locks = Z9Db_Table(db, Z9DB_LOCKS);
  f.v8 = Z9Db_Table(db, Z9DB_VAR8);
  f.v16 = Z9Db_Table(db, Z9DB_VAR16);
  f.v32 = Z9Db_Table(db, Z9DB_VAR32);
  f.v64 = Z9Db_Table(db, Z9DB_VAR64);
  f.vtime = Z9Db_Table(db, Z9DB_TIME);
  f.strs = Z9Db_Table(db, Z9DB_STRPTRS);
  f.programs = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS);
  f.instances = Z9Db_Table(db, Z9DB_INSTANCES);
  f.functions = Z9Db_Table(db, Z9DB_FUNCTIONS);
  f.steps = Z9Db_Table(db, Z9DB_STEPS);
  f.transitions = Z9Db_Table(db, Z9DB_TRANSITIONS);
  f.callStack = Z9Db_Table<Z9CallFrame>(db, Z9DB_CALLSTACK);
  f.callDepth = &db->table[Z9DB_CALLSTACK].used;
  const Z9DbTable& im = db->table[Z9DB_INSTMEM];
  f.imemSize = im.rawSize ? im.rawSize : uint32_t(im.itemSize) * im.capacity;
  f.imem = f.imemSize ? VmMem_As<uint8_t>(im.data) : nullptr;
  for (Z9Class c : {Z9Class::B8, Z9Class::B16, Z9Class::B32, Z9Class::B64, Z9Class::Time,
                    Z9Class::Str})
    f.cap[int(c)] = db->table[Z9Class_Table(c)].capacity;
  f.capLocks = db->table[Z9DB_LOCKS].capacity;
  f.capPrograms = db->table[Z9DB_PROGRAMS].capacity;
  f.capInstances = db->table[Z9DB_INSTANCES].capacity;
  f.capFunctions = db->table[Z9DB_FUNCTIONS].capacity;
  f.capCallStack = db->table[Z9DB_CALLSTACK].capacity;
}

// Makes program p (checked by the caller) the running one.
inline void Enter(Z9VMFrame& f, uint16_t p) {
  f.program = p;
  f.prog = &f.programs[p];
  f.code = VmMem_As<const uint8_t>(f.prog->code);
}

// True when p names a program with code and `offset` lies inside that code.
inline bool ProgramAt(const Z9VMFrame& f, uint16_t p, uint32_t offset) {
  return p != 0 && p < f.capPrograms && f.programs[p].code != 0 &&
         offset < f.programs[p].codeSize && (offset & 1) == 0;
}

// A stored position (resume position, call-stack entry) that names no code:
// event 32 and the error stop, instead of running from an unchecked place.
void StoredStateFault(Z9VMFrame& f, uint16_t argument) {
  Z9Log_PushError(f.db, kZ9Err_IndexRange, int16_t(argument), f.program);
  Z9VM_ErrorStop(f);
}

// --- Invalid instruction ---------------------------------------------------------

const uint8_t* OpInvalid(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_Raise(f, pc, kZ9Err_InvalidInstruction, int16_t(z9::LoadLE16(pc)));
  if (f.program != 0) return Z9VM_ErrorStop(f);
  return Z9VM_End(f, 0);
}

// --- Control flow ------------------------------------------------------------------

template <bool WhenTrue>
Z9VM_HOT const uint8_t* JumpRelIf(Z9VMFrame& f, const uint8_t* pc) {
  return (f.v8[W(pc, 1)] != 0) == WhenTrue ? Z9VM_Rel(pc, 2) : pc + 6;
}
Z9VM_HOT const uint8_t* JumpRel(Z9VMFrame&, const uint8_t* pc) { return Z9VM_Rel(pc, 1); }
Z9VM_HOT const uint8_t* JumpAbs(Z9VMFrame& f, const uint8_t* pc) { return Z9VM_Abs(f, W(pc, 1)); }
template <bool WhenTrue>
Z9VM_HOT const uint8_t* JumpAbsIf(Z9VMFrame& f, const uint8_t* pc) {
  return (f.v8[W(pc, 1)] != 0) == WhenTrue ? Z9VM_Abs(f, W(pc, 2)) : pc + 6;
}
const uint8_t* JumpAbsIfEqual(Z9VMFrame& f, const uint8_t* pc) {
  return Z9VM_Dint(f, W(pc, 2)) == Z9VM_Dint(f, W(pc, 3)) ? Z9VM_Abs(f, W(pc, 1)) : pc + 8;
}

// CASE: the selector's low 16 bits, unsigned, pick one of n absolute offsets.
const uint8_t* Case(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t sel = uint16_t(Z9VM_Dint(f, W(pc, 1)));
  uint16_t n = W(pc, 2);
  if (sel < n) return Z9VM_Abs(f, W(pc, 3 + sel));
  return pc + 2 * (3 + n);
}

const uint8_t* Return(Z9VMFrame& f, const uint8_t* pc) {
  if (f.program == 0 || *f.callDepth == 0) return Z9VM_End(f, 1);
  uint16_t depth = --*f.callDepth;
  Z9CallFrame fr = f.callStack[depth];
  if (fr.program == 0 && f.oneShot) {  // back into the one-shot code that called
    f.program = 0;
    f.prog = nullptr;
    f.code = f.oneShot;
    return f.code + fr.returnOffset;
  }
  if (!ProgramAt(f, fr.program, fr.returnOffset)) {
    StoredStateFault(f, fr.program);
    return nullptr;
  }
  Enter(f, fr.program);
  return f.code + fr.returnOffset;
}

// Range check: low <= w1 <= high (bounds unsigned 16-bit, w1 signed).
const uint8_t* RangeCheck(Z9VMFrame& f, const uint8_t* pc) {
  int32_t v = Z9VM_Dint(f, W(pc, 1));
  if (v >= int32_t(W(pc, 2)) && v <= int32_t(W(pc, 3))) return pc + 8;
  return Z9VM_RangeFault(f, pc, W(pc, 1));
}

// The loop guard: one countdown per run. A loop-back without a running
// guard leaves the loop as an expired one does.
const uint8_t* LoopStart(Z9VMFrame& f, const uint8_t* pc) {
  f.loopCount = 1000000;
  f.loopStart = pc + 2;
  return pc + 2;
}
const uint8_t* LoopBack(Z9VMFrame& f, const uint8_t* pc) {
  if (f.loopCount > 1) {
    --f.loopCount;
    return f.loopStart;
  }
  f.loopCount = 0;
  St<int32_t>(Z9VM_Var32(f, W(pc, 1)), 0);
  return pc + 4;
}

template <int Words>
const uint8_t* Nop(Z9VMFrame&, const uint8_t* pc) {
  return pc + 2 * Words;
}

// --- Calls -----------------------------------------------------------------------------

const uint8_t* CallProgram(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t target = W(pc, 1);
  uint16_t depth = *f.callDepth;
  // The frame of the called program goes to entry depth + 1, which must lie
  // inside the call stack as well as below the limit.
  if (depth >= f.status->callDepthLimit || depth + 1 >= f.capCallStack) {
    Z9VM_Raise(f, pc, kZ9Err_CallDepth, int16_t(target));
    return Z9VM_ErrorStop(f);
  }
  f.callStack[depth].program = f.program;
  f.callStack[depth].returnOffset = uint16_t(pc + 4 - f.code);
  ++depth;
  *f.callDepth = depth;
  f.callStack[depth].program = target;
  f.callStack[depth].returnOffset = 0;
  Enter(f, target);
  return f.code;
}

const uint8_t* CallStdFunction(Z9VMFrame& f, const uint8_t* pc) {
  if (!Z9VMSf_Call(f.db, pc + 2)) return Z9VM_ErrorStop(f);
  return pc + 2 * (3 + W(pc, 2));
}

inline BlockHandler FunctionHandler(const Z9VMFrame& f, uint16_t index) {
  return Z9FB_Handler(z9::LoadLE32(f.functions + 24u * index + 16));
}

// Instance entry fields: handler word at 4, class data at 8, instance data at 12.
inline const uint8_t* InstanceEntry(const Z9VMFrame& f, uint16_t index) {
  return f.instances + 20u * index;
}

const uint8_t* InvalidInstance(Z9VMFrame& f, uint16_t index) {
  Z9Log_Report("Invalid FB index encoutered: %u", unsigned(index));
  return Z9VM_ErrorStop(f);
}

// Handler of instance `index` (the index is checked here: it may come from
// instance memory), or null.
inline BlockHandler InstanceHandler(const Z9VMFrame& f, uint16_t index) {
  if (index == 0 || index >= f.capInstances) return nullptr;
  return Z9FB_Handler(z9::LoadLE32(InstanceEntry(f, index) + 4));
}

inline const uint8_t* RunInstance(Z9VMFrame& f, const uint8_t* pc, uint16_t index) {
  BlockHandler h = InstanceHandler(f, index);
  if (!h) return InvalidInstance(f, index);
  const uint8_t* e = InstanceEntry(f, index);
  h(Z9FB_CMD_RUN, f.db, z9::LoadLE32(e + 8), z9::LoadLE32(e + 12), pc + 6);
  return pc + 2 * (3 + W(pc, 2));
}

// w1 function, w2 n, n operands (output last), output type code.
const uint8_t* CallFunction(Z9VMFrame& f, const uint8_t* pc) {
  BlockHandler h = FunctionHandler(f, W(pc, 1));
  if (!h) {  // an entry the linker left empty
    Z9VM_Raise(f, pc, kZ9Err_InvalidInstruction, 0);
    return Z9VM_ErrorStop(f);
  }
  h(Z9FB_CMD_RUN, f.db, 0, 0, pc + 6);
  return pc + 2 * (4 + W(pc, 2));
}

const uint8_t* CallBlock(Z9VMFrame& f, const uint8_t* pc) { return RunInstance(f, pc, W(pc, 1)); }

// The u16 instance index at the instance-memory offset held by DINT w1.
inline bool ImemInstance(const Z9VMFrame& f, const uint8_t* pc, uint16_t* index) {
  const uint8_t* p = Z9VM_Imem(f, uint32_t(Z9VM_Dint(f, W(pc, 1))), 2);
  if (!p) return false;
  *index = z9::LoadLE16(p);
  return true;
}

const uint8_t* CallBlockAt(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t index;
  if (!ImemInstance(f, pc, &index)) return Z9VM_RangeFault(f, pc, W(pc, 1));
  return RunInstance(f, pc, index);
}

const uint8_t* TypeCheckFailed(Z9VMFrame& f, const uint8_t* pc, const char* text) {
  Z9Log_Report("%s", text);
  Z9VM_Raise(f, pc, kZ9Err_InvalidInstruction, 0);
  return Z9VM_ErrorStop(f);
}

const uint8_t* CheckFunction(Z9VMFrame& f, const uint8_t* pc) {
  BlockHandler h = FunctionHandler(f, W(pc, 1));
  if (h && h(Z9FB_CMD_CHECK_TYPES, f.db, 0, 0, nullptr) != 0) return pc + 4;
  return TypeCheckFailed(f, pc, "Argument type not supported by function");
}

const uint8_t* CheckBlockAt(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t index;
  if (!ImemInstance(f, pc, &index)) return Z9VM_RangeFault(f, pc, W(pc, 1));
  BlockHandler h = InstanceHandler(f, index);
  if (!h) return InvalidInstance(f, index);
  if (h(Z9FB_CMD_CHECK_TYPES, f.db, 0, 0, nullptr) != 0) return pc + 4;
  return TypeCheckFailed(f, pc, "Argument type not supported by function block");
}

// --- Program control ------------------------------------------------------------------

const uint8_t* ProgramStart(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMProgram& p = f.programs[W(pc, 1)];
  if (p.status == 0) p.status = p.kind != 0 ? Z9PROG_START_PENDING : Z9PROG_ACTIVE;
  return pc + 4;
}
const uint8_t* ProgramFreeze(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMProgram& p = f.programs[W(pc, 1)];
  if (p.status == Z9PROG_ACTIVE) p.status = Z9PROG_ACTIVE | Z9PROG_FROZEN;
  return pc + 4;
}
const uint8_t* ProgramKill(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMProgram& p = f.programs[W(pc, 1)];
  if (p.status & Z9PROG_ACTIVE) {
    p.status &= uint16_t(~Z9PROG_FROZEN);
    p.status = p.kind != 0 ? uint16_t(p.status | Z9PROG_KILL_PENDING) : uint16_t(0);
  }
  return pc + 4;
}
const uint8_t* ProgramRestart(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMProgram& p = f.programs[W(pc, 1)];
  if ((p.status & (Z9PROG_ACTIVE | Z9PROG_FROZEN)) == (Z9PROG_ACTIVE | Z9PROG_FROZEN))
    p.status &= uint16_t(~Z9PROG_FROZEN);
  return pc + 4;
}
// w1 DINT := 1 when program w2 is exactly active, else its frozen bit.
const uint8_t* ProgramState(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t s = f.programs[W(pc, 2)].status;
  St<int32_t>(Z9VM_Var32(f, W(pc, 1)), s == Z9PROG_ACTIVE ? 1 : (s & Z9PROG_FROZEN));
  return pc + 6;
}
const uint8_t* ProgramTestJump(Z9VMFrame& f, const uint8_t* pc) {
  return (Z9VM_ProgStatus(f) & W(pc, 1)) ? pc + 6 : Z9VM_Abs(f, W(pc, 2));
}
const uint8_t* ProgramSetStatus(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_SetProgStatus(f, W(pc, 1));
  return pc + 4;
}
const uint8_t* ProgramKillJump(Z9VMFrame& f, const uint8_t* pc) {
  if (!(Z9VM_ProgStatus(f) & Z9PROG_KILL_PENDING)) return pc + 6;
  St<int32_t>(Z9VM_Var32(f, W(pc, 1)), 0);
  return Z9VM_Abs(f, W(pc, 2));
}
// End of a chart: a pending kill passes to the listed active programs.
const uint8_t* ChartEnd(Z9VMFrame& f, const uint8_t* pc) {
  if (Z9VM_ProgStatus(f) & Z9PROG_KILL_PENDING) {
    uint16_t n = W(pc, 1);
    for (int i = 0; i < n; ++i) {
      Z9VMProgram& p = f.programs[W(pc, 2 + i)];
      if (p.status & Z9PROG_ACTIVE) p.status |= Z9PROG_KILL_PENDING;
    }
    Z9VM_SetProgStatus(f, 0);
  }
  return Z9VM_End(f, 1);
}
// Cycle divider: runs the rest of the program once every N cycles.
const uint8_t* Divider(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t n = W(pc, 1);
  if (f.prog && *f.callDepth == 0 && n > 1) {
    uint16_t old = f.prog->divider;
    f.prog->divider = uint16_t((old + 1u) % n);
    if (old != W(pc, 2)) return Z9VM_End(f, 1);
  }
  return pc + 6;
}

// --- Run control and debugging ------------------------------------------------------

template <uint16_t Clear, uint16_t Set>
const uint8_t* StateBits(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_SetState(f, uint16_t((Z9VM_State(f) & ~Clear) | Set));
  return pc + 2;
}
const uint8_t* CycleTime(Z9VMFrame& f, const uint8_t* pc) {
  f.status->cycleTime = Z9VM_W32(pc, 1);
  return pc + 6;
}
const uint8_t* SingleStep(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t s = Z9VM_State(f);
  if (!(s & Z9ST_RUNNING)) Z9VM_SetState(f, s | Z9ST_HELD | Z9ST_ONE_CYCLE);
  return pc + 2;
}
const uint8_t* SetBreak(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_SetBreakpoint(f.db, int16_t(W(pc, 1)), int16_t(W(pc, 2)), int16_t(W(pc, 3)));
  return pc + 8;
}
const uint8_t* ResumePoint(Z9VMFrame& f, const uint8_t* pc) {
  if (f.prog) f.prog->resume = uint32_t(pc - f.code) / 2;
  return pc + 2;
}
const uint8_t* Wait(Z9VMFrame& f, const uint8_t* pc) {
  if (f.v8[W(pc, 1)]) {
    if (f.prog) f.prog->resume = 0;
    return pc + 4;
  }
  if (f.program != 0) Z9VM_SaveCallStack(f.db);
  return Z9VM_End(f, 1);
}
const uint8_t* BreakMarker(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t s = Z9VM_State(f);
  uint16_t here = uint16_t(pc - f.code);
  if (!(s & Z9ST_HELD) &&
      !((s & Z9ST_BREAKPOINTS) && Z9VM_HitBreakpoint(f.db, f.program, here, W(pc, 1))))
    return pc + 4;
  s = Z9VM_State(f);  // the breakpoint test may have changed it
  Z9VM_SetState(f, uint16_t((s & ~0x0109) | 0x0108));
  if (f.prog) f.prog->resume = uint32_t(pc + 4 - f.code) / 2;
  f.status->heldProgram = f.program;
  f.status->heldOffset = here;
  return Z9VM_End(f, 0);
}
const uint8_t* TraceSetup(Z9VMFrame& f, const uint8_t* pc) {
  Z9Trace_Setup(f.db, pc + 4);
  return pc + 2 * (10 + W(pc, 9));
}
const uint8_t* TraceControl(Z9VMFrame& f, const uint8_t* pc) {
  Z9Trace_Control(f.db, W(pc, 1) != 0);
  return pc + 6;
}

// --- Instance memory -------------------------------------------------------------------

const uint8_t* Select(Z9VMFrame& f, const uint8_t* pc) {
  f.imSel = Z9VM_W32(pc, 1);
  f.imSelected = true;
  return pc + 6;
}

// w1 class code, w2 variable, w3 DINT offset. Load: variable := instance
// memory (unless locked); store: instance memory := variable.
template <bool Load>
const uint8_t* ImemMove(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t var = W(pc, 2);
  uint32_t off = uint32_t(Z9VM_Dint(f, W(pc, 3)));
  uint16_t type = W(pc, 1);
  Z9Class c;
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_INT: case Z9TYPE_DINT: case Z9TYPE_LINT: case Z9TYPE_TIME:
    case Z9TYPE_STRING:
      c = Z9Class_OfType(type);
      break;
    default: return pc + 8;  // other codes copy nothing
  }
  if (Load && Z9VM_Locked(f, var, Z9Class_LockBit(c))) return pc + 8;
  if (c == Z9Class::Str) {
    uint8_t* buf = ImemString(f, off);
    if (!buf) return Z9VM_RangeFault(f, pc, W(pc, 3));
    uint8_t* s = Z9VMStr_Ptr(f.db, var);
    if (s) Load ? Z9VMStr_CopyBuffer(s, buf) : Z9VMStr_CopyBuffer(buf, s);
    return pc + 8;
  }
  uint8_t* v;
  uint32_t n;
  switch (c) {
    case Z9Class::B8: v = VarP<Z9Class::B8>(f, var); n = 1; break;
    case Z9Class::B16: v = VarP<Z9Class::B16>(f, var); n = 2; break;
    case Z9Class::B32: v = VarP<Z9Class::B32>(f, var); n = 4; break;
    case Z9Class::B64: v = VarP<Z9Class::B64>(f, var); n = 8; break;
    default: v = VarP<Z9Class::Time>(f, var); n = 4; break;
  }
  uint8_t* p = Z9VM_Imem(f, off, n);
  if (!p) return Z9VM_RangeFault(f, pc, W(pc, 3));
  Load ? std::memcpy(v, p, n) : std::memcpy(p, v, n);
  return pc + 8;
}

// w1 DINT := address of the variable of type w2 at index w3 + DINT w4.
const uint8_t* VarAddress(Z9VMFrame& f, const uint8_t* pc) {
  Z9Class c = Z9Class_OfType(W(pc, 2));
  VmAddr addr = 0;
  if (c != Z9Class::None) {
    int64_t e = int64_t(W(pc, 3)) + Z9VM_Dint(f, W(pc, 4));
    if (e < 0 || e >= f.cap[int(c)]) return Z9VM_RangeFault(f, pc, W(pc, 4));
    uint32_t i = uint32_t(e);
    switch (c) {
      case Z9Class::B8: addr = VmMem_Addr(VarP<Z9Class::B8>(f, i)); break;
      case Z9Class::B16: addr = VmMem_Addr(VarP<Z9Class::B16>(f, i)); break;
      case Z9Class::B32: addr = VmMem_Addr(VarP<Z9Class::B32>(f, i)); break;
      case Z9Class::B64: addr = VmMem_Addr(VarP<Z9Class::B64>(f, i)); break;
      case Z9Class::Time: addr = VmMem_Addr(VarP<Z9Class::Time>(f, i)); break;
      default: addr = z9::LoadLE32(f.strs + 4 * i); break;
    }
  }
  z9::StoreLE32(Z9VM_Var32(f, W(pc, 1)), addr);
  return pc + 10;
}

// w1 DINT := DINT w2 + the address of instance memory.
const uint8_t* ImemAddress(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t base = f.db->table[Z9DB_INSTMEM].data;
  z9::StoreLE32(Z9VM_Var32(f, W(pc, 1)), base + uint32_t(Z9VM_Dint(f, W(pc, 2))));
  return pc + 6;
}

// Copies DINT w3 bytes within instance memory from offset DINT w2 to DINT w1.
const uint8_t* ImemCopy(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t n = uint32_t(Z9VM_Dint(f, W(pc, 3)));
  if (n == 0) return pc + 8;
  uint8_t* src = Z9VM_Imem(f, uint32_t(Z9VM_Dint(f, W(pc, 2))), n);
  if (!src) return Z9VM_RangeFault(f, pc, W(pc, 2));
  uint8_t* dst = Z9VM_Imem(f, uint32_t(Z9VM_Dint(f, W(pc, 1))), n);
  if (!dst) return Z9VM_RangeFault(f, pc, W(pc, 1));
  std::memmove(dst, src, n);
  return pc + 8;
}

// --- Data instructions outside interp_data.h -------------------------------------------

const uint8_t* Convert(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_ConvertOp(f.db, pc + 2);
  return pc + 10;
}

// --- SFC marks and timers ----------------------------------------------------------------

const uint8_t* StepMark(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_SetStepState(f.db, W(pc, 1), int16_t(W(pc, 2)));
  return pc + 6;
}
const uint8_t* TransitionBreak(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_SetTransitionState(f.db, W(pc, 1), int16_t(W(pc, 2)));
  return pc + 6;
}
template <bool Start>
const uint8_t* Timer(Z9VMFrame& f, const uint8_t* pc) {
  VmAddr a = VmMem_Addr(Z9VM_VarTime(f, W(pc, 1)));
  Start ? Z9VM_StartTimer(f.db, a) : Z9VM_StopTimer(f.db, a);
  return pc + 4;
}
template <bool Start>
const uint8_t* TimerAt(Z9VMFrame& f, const uint8_t* pc) {
  uint8_t* p = Z9VM_Imem(f, uint32_t(Z9VM_Dint(f, W(pc, 1))), 4);
  if (!p) return Z9VM_RangeFault(f, pc, W(pc, 1));
  Start ? Z9VM_StartTimer(f.db, VmMem_Addr(p)) : Z9VM_StopTimer(f.db, VmMem_Addr(p));
  return pc + 4;
}

// --- The dispatch table --------------------------------------------------------------------

using H = Z9VMOpHandler;
using C = Z9Class;

// Handlers of the plain forms (and of the instructions that have one form).
constexpr std::array<H, kZ9Op_TableSize> MakePlain() {
  std::array<H, kZ9Op_TableSize> t{};
  // Arithmetic
  t[1] = &Neg<TDint>; t[2] = &Neg<TReal>; t[289] = &Neg<TLint>; t[321] = &Neg<TLreal>;
  t[349] = &Neg<TInt>; t[377] = &Neg<TSint>;
  t[4] = &Bin<TDint, OpMul>; t[5] = &Bin<TReal, OpMul>; t[291] = &Bin<TLint, OpMul>;
  t[323] = &Bin<TLreal, OpMul>; t[351] = &Bin<TInt, OpMul>; t[379] = &Bin<TSint, OpMul>;
  t[484] = &Bin<TUsint, OpMul>; t[492] = &Bin<TUint, OpMul>; t[500] = &Bin<TUdint, OpMul>;
  t[6] = &Div<TDint>; t[7] = &Div<TReal>; t[293] = &Div<TLint>; t[325] = &Div<TLreal>;
  t[353] = &Div<TInt>; t[381] = &Div<TSint>; t[485] = &Div<TUsint>; t[493] = &Div<TUint>;
  t[501] = &Div<TUdint>;
  t[8] = &Bin<TDint, OpAdd>; t[9] = &Bin<TReal, OpAdd>; t[10] = &Bin<TTime, OpAdd>;
  t[295] = &Bin<TLint, OpAdd>; t[327] = &Bin<TLreal, OpAdd>; t[355] = &Bin<TInt, OpAdd>;
  t[383] = &Bin<TSint, OpAdd>;
  t[12] = &Bin<TDint, OpSub>; t[13] = &Bin<TReal, OpSub>; t[14] = &Bin<TTime, OpSubTime>;
  t[297] = &Bin<TLint, OpSub>; t[329] = &Bin<TLreal, OpSub>; t[357] = &Bin<TInt, OpSub>;
  t[385] = &Bin<TSint, OpSub>;
  t[11] = &Concat;
  // Comparisons
  t[19] = &Cmp<TDint, RelGt>; t[27] = &Cmp<TDint, RelGe>; t[31] = &Cmp<TDint, RelEq>;
  t[36] = &Cmp<TDint, RelNe>;
  t[20] = &Cmp<TReal, RelGt>; t[28] = &Cmp<TReal, RelGe>; t[32] = &Cmp<TReal, RelEq>;
  t[37] = &Cmp<TReal, RelNe>;
  t[21] = &Cmp<TTime, RelGt>; t[29] = &Cmp<TTime, RelGe>; t[33] = &Cmp<TTime, RelEq>;
  t[38] = &Cmp<TTime, RelNe>;
  t[22] = &CmpString<RelGt>; t[30] = &CmpString<RelGe>; t[34] = &CmpString<RelEq>;
  t[39] = &CmpString<RelNe>;
  t[35] = &Cmp<TBool, RelEq>; t[40] = &Cmp<TBool, RelNe>;
  t[301] = &Cmp<TLint, RelGt>; t[305] = &Cmp<TLint, RelGe>; t[307] = &Cmp<TLint, RelEq>;
  t[309] = &Cmp<TLint, RelNe>;
  t[333] = &Cmp<TLreal, RelGt>; t[337] = &Cmp<TLreal, RelGe>; t[339] = &Cmp<TLreal, RelEq>;
  t[341] = &Cmp<TLreal, RelNe>;
  t[361] = &Cmp<TInt, RelGt>; t[365] = &Cmp<TInt, RelGe>; t[367] = &Cmp<TInt, RelEq>;
  t[369] = &Cmp<TInt, RelNe>;
  t[389] = &Cmp<TSint, RelGt>; t[393] = &Cmp<TSint, RelGe>; t[395] = &Cmp<TSint, RelEq>;
  t[397] = &Cmp<TSint, RelNe>;
  t[482] = &Cmp<TUsint, RelGt>; t[483] = &Cmp<TUsint, RelGe>;
  t[490] = &Cmp<TUint, RelGt>; t[491] = &Cmp<TUint, RelGe>;
  t[498] = &Cmp<TUdint, RelGt>; t[499] = &Cmp<TUdint, RelGe>;
  // Logic
  t[3] = &Not; t[41] = &Bin<TBool, OpOr>; t[42] = &Bin<TBool, OpAnd>; t[43] = &Bin<TBool, OpXor>;
  // Moves and indexed access
  t[44] = &Mov<C::B8>; t[399] = &Mov<C::B8>; t[371] = &Mov<C::B16>; t[45] = &Mov<C::B32>;
  t[46] = &Mov<C::B32>; t[311] = &Mov<C::B64>; t[343] = &Mov<C::B64>; t[47] = &Mov<C::Time>;
  t[48] = &Mov<C::Str>;
  t[55] = &Ldx<C::B8>; t[401] = &Ldx<C::B8>; t[373] = &Ldx<C::B16>; t[56] = &Ldx<C::B32>;
  t[57] = &Ldx<C::B32>; t[313] = &Ldx<C::B64>; t[345] = &Ldx<C::B64>; t[58] = &Ldx<C::Time>;
  t[59] = &Ldx<C::Str>;
  t[60] = &Stx<C::B8>; t[403] = &Stx<C::B8>; t[375] = &Stx<C::B16>; t[61] = &Stx<C::B32>;
  t[62] = &Stx<C::B32>; t[315] = &Stx<C::B64>; t[347] = &Stx<C::B64>; t[63] = &Stx<C::Time>;
  t[64] = &Stx<C::Str>;
  // Immediates
  t[404] = &Ldi8; t[267] = &Ldi16; t[271] = &Ldi32; t[279] = &LdiTime; t[316] = &Ldi64;
  t[408] = &LdiString; t[261] = &SetBool<1>; t[262] = &SetBool<0>;
  // Locks
  t[265] = &Lock<Z9LOCK_8BIT>; t[406] = &Lock<Z9LOCK_8BIT>; t[269] = &Lock<Z9LOCK_16BIT>;
  t[273] = &Lock<Z9LOCK_32BIT>; t[318] = &Lock<Z9LOCK_64BIT>; t[281] = &Lock<Z9LOCK_TIME>;
  t[410] = &Lock<Z9LOCK_STRING>;
  t[266] = &Unlock<Z9LOCK_8BIT>; t[407] = &Unlock<Z9LOCK_8BIT>; t[270] = &Unlock<Z9LOCK_16BIT>;
  t[274] = &Unlock<Z9LOCK_32BIT>; t[319] = &Unlock<Z9LOCK_64BIT>; t[282] = &Unlock<Z9LOCK_TIME>;
  t[411] = &Unlock<Z9LOCK_STRING>; t[554] = &UnlockAll;
  // Bits and edges
  t[509] = &BitTest<TUsint>; t[510] = &BitTest<TUint>; t[511] = &BitTest<TUdint>;
  t[513] = &BitSet<TUsint>; t[514] = &BitSet<TUint>; t[515] = &BitSet<TUdint>;
  t[197] = &Edge<true>; t[196] = &Edge<false>;
  t[205] = &Convert;
  // Control flow
  t[65] = &JumpRelIf<true>; t[66] = &JumpRelIf<false>; t[67] = &JumpRel; t[528] = &JumpAbs;
  t[529] = &JumpAbsIf<true>; t[530] = &JumpAbsIf<false>; t[544] = &JumpAbsIfEqual;
  t[543] = &Case; t[68] = &Return; t[234] = &Return; t[422] = &RangeCheck;
  t[564] = &LoopStart; t[565] = &LoopBack; t[526] = &Nop<1>; t[534] = &Nop<1>; t[542] = &Nop<2>;
  // Calls
  t[423] = &CallProgram; t[285] = &CallStdFunction; t[286] = &CallFunction;
  t[287] = &CallBlock; t[535] = &CallBlockAt; t[536] = &CheckFunction; t[537] = &CheckBlockAt;
  // Program control
  t[187] = &ProgramStart; t[188] = &ProgramFreeze; t[189] = &ProgramKill;
  t[190] = &ProgramRestart; t[193] = &ProgramState; t[545] = &ProgramTestJump;
  t[546] = &ProgramSetStatus; t[551] = &ProgramKillJump; t[420] = &ChartEnd;
  t[421] = &Divider;
  // Run control and debugging
  t[257] = &StateBits<Z9ST_RUNNING | Z9ST_HELD, 0>;
  t[258] = &StateBits<Z9ST_ERROR_STOP | Z9ST_HELD, Z9ST_RUNNING>;
  t[259] = &StateBits<Z9ST_HELD, Z9ST_ONE_CYCLE>;
  t[260] = &CycleTime; t[525] = &SingleStep; t[527] = &SetBreak; t[506] = &ResumePoint;
  t[507] = &Wait; t[508] = &BreakMarker; t[480] = &TraceSetup; t[481] = &TraceControl;
  // Instance memory
  t[533] = &Select; t[531] = &ImemMove<true>; t[566] = &ImemMove<true>;
  t[532] = &ImemMove<false>; t[567] = &ImemMove<false>; t[552] = &VarAddress;
  t[553] = &ImemAddress; t[555] = &ImemCopy;
  // SFC steps and transitions, timers
  t[412] = &Z9VMSfc_Step; t[413] = &Z9VMSfc_Transition; t[417] = &Z9VMSfc_Transition1;
  t[107] = &Z9VMSfc_Condition; t[414] = &Z9VMSfc_Deactivate; t[415] = &Z9VMSfc_Activate;
  t[418] = &Z9VMSfc_Fire1; t[549] = &Z9VMSfc_Break; t[550] = &Z9VMSfc_JumpUnlessFired;
  t[416] = &Z9VMSfc_Init; t[419] = &Z9VMSfc_Init1; t[547] = &Z9VMSfc_SetState;
  t[548] = &Z9VMSfc_StepTime; t[208] = &Z9VMSfc_StepActive; t[209] = &Z9VMSfc_ReadStepTime;
  t[540] = &StepMark; t[541] = &TransitionBreak;
  t[275] = &Timer<true>; t[276] = &Timer<false>; t[538] = &TimerAt<true>;
  t[539] = &TimerAt<false>;
  return t;
}

constexpr std::array<H, kZ9Op_TableSize> kPlain = MakePlain();

// A lock-testing form: reads the lock byte at its destination index (for an
// indexed write at the element that would be written) and skips the whole
// instruction when the destination class's bit is set; else it is the plain
// form.
template <uint16_t Op>
const uint8_t* LockTesting(Z9VMFrame& f, const uint8_t* pc) {
  constexpr const Z9OpInfo& info = kZ9Ops[Op];
  constexpr H plain = kPlain[info.twin];
  uint32_t index = W(pc, info.wordOf(info.lockOpnd));
  uint8_t bit;
  if constexpr (info.flags & kZ9OpF_LockIndexed) {
    if (!Element<info.lockClass>(f, uint16_t(index), W(pc, 2), &index))
      return Z9VM_RangeFault(f, pc, W(pc, 2));
  }
  if constexpr (info.lockClass == Z9Class::None) {  // CONVERT: the class of w3's type
    bit = Z9Class_LockBit(Z9Class_OfType(W(pc, 3)));
  } else {
    bit = Z9Class_LockBit(info.lockClass);
  }
  if (Z9VM_Locked(f, uint16_t(index), bit)) {
    int n = info.countAt ? W(pc, info.wordOf(info.countAt)) : 0;
    return pc + 2 * info.length(n);
  }
  return plain(f, pc);
}

template <uint16_t Op>
constexpr H HandlerOf() {
  constexpr const Z9OpInfo& info = kZ9Ops[Op];
  if constexpr (!info.valid()) return &OpInvalid;
  else if constexpr ((info.flags & kZ9OpF_LockTest) != 0) return &LockTesting<Op>;
  else return kPlain[Op];
}

template <size_t... Ops>
constexpr std::array<H, kZ9Op_TableSize> MakeTable(std::index_sequence<Ops...>) {
  return {HandlerOf<uint16_t(Ops)>()...};
}

constexpr bool EveryValidOpHasHandler(const std::array<H, kZ9Op_TableSize>& t) {
  for (size_t op = 0; op < kZ9Op_TableSize; ++op)
    if (t[op] == nullptr) return false;
  return true;
}

constexpr std::array<H, kZ9Op_TableSize> kTable =
    MakeTable(std::make_index_sequence<kZ9Op_TableSize>());
static_assert(EveryValidOpHasHandler(kTable), "a valid opcode has no handler");

// The dispatch loop. Every opcode has its own label that calls the table's
// handler directly (so that the compiler can inline the small ones) and
// fetches the next opcode itself: one indirect jump per opcode, which the
// processor predicts from where it stands in the code. The labels are
// generated for 0 to 599; the numbers above the highest opcode never run.
constexpr H HandlerAt(int op) { return op < kZ9Op_TableSize ? kTable[size_t(op)] : &OpInvalid; }

#define Z9VM_OP_U(X, h, t) X(h, t, 0) X(h, t, 1) X(h, t, 2) X(h, t, 3) X(h, t, 4) \
  X(h, t, 5) X(h, t, 6) X(h, t, 7) X(h, t, 8) X(h, t, 9)
#define Z9VM_OP_T(X, h) Z9VM_OP_U(X, h, 0) Z9VM_OP_U(X, h, 1) Z9VM_OP_U(X, h, 2) \
  Z9VM_OP_U(X, h, 3) Z9VM_OP_U(X, h, 4) Z9VM_OP_U(X, h, 5) Z9VM_OP_U(X, h, 6)  \
  Z9VM_OP_U(X, h, 7) Z9VM_OP_U(X, h, 8) Z9VM_OP_U(X, h, 9)
#define Z9VM_OP_ALL(X) Z9VM_OP_T(X, 0) Z9VM_OP_T(X, 1) Z9VM_OP_T(X, 2) Z9VM_OP_T(X, 3) \
  Z9VM_OP_T(X, 4) Z9VM_OP_T(X, 5)

uint16_t Run(Z9VMFrame& f, const uint8_t* pc) {
#define Z9VM_LABEL_ADDR(h, t, u) &&op_##h##t##u,
  static const void* const kLabels[] = {Z9VM_OP_ALL(Z9VM_LABEL_ADDR)};
#undef Z9VM_LABEL_ADDR
  static_assert(sizeof kLabels / sizeof kLabels[0] > kZ9Op_Max);
#define Z9VM_NEXT()                             \
  do {                                          \
    uint16_t op = z9::LoadLE16(pc);             \
    goto* kLabels[op > kZ9Op_Max ? 0 : op];     \
  } while (0)
  Z9VM_NEXT();
#define Z9VM_LABEL(h, t, u)                     \
  op_##h##t##u:                                 \
  pc = HandlerAt(h * 100 + t * 10 + u)(f, pc);  \
  if (pc == nullptr) return f.result;           \
  Z9VM_NEXT();
  Z9VM_OP_ALL(Z9VM_LABEL)
#undef Z9VM_LABEL
#undef Z9VM_NEXT
}

}  // namespace

constinit const std::array<Z9VMOpHandler, kZ9Op_TableSize> kZ9VM_Handlers = kTable;

// --- Entry -----------------------------------------------------------------------------------

const uint8_t* Z9VM_Enter(Z9VMFrame& f, Z9Database* db, Z9Status* status, VmAddr code,
                          uint32_t codeSize, uint16_t program, uint16_t* result) {
  *result = 0;
  if (db == nullptr) return nullptr;
  InitFrame(f, db, status);
  if (program == 0) {
    // The one-shot code comes from the workbench at run time: check it
    // before any of it runs (with the end mark that follows it).
    const uint8_t* p = VmMem_As<const uint8_t>(code);
    if (codeSize == 0) {
      *result = 1;
      return nullptr;
    }
    Z9VerifyResult v = Z9Verify_Code(db, p, codeSize, /*oneShot=*/true);
    f.code = p;
    if (v.fault != Z9VerifyFault::None) {
      Z9VM_Raise(f, p + v.offset, kZ9Err_InvalidInstruction, int16_t(v.opcode));
      return nullptr;
    }
    f.oneShot = p;
    return p;
  }
  // A program: resume its saved call stack when none is running.
  if (f.capCallStack == 0) {
    StoredStateFault(f, 0);
    return nullptr;
  }
  if (*f.callDepth == 0) Z9VM_RestoreCallStack(db, program);
  uint16_t depth = *f.callDepth;
  uint16_t running = program;
  if (depth != 0) {
    if (depth >= f.capCallStack) {
      *f.callDepth = 0;
      StoredStateFault(f, depth);
      return nullptr;
    }
    running = f.callStack[depth].program;
  } else {
    f.callStack[0].program = program;
  }
  if (!ProgramAt(f, running, 0)) {
    StoredStateFault(f, running);
    return nullptr;
  }
  Enter(f, running);
  uint32_t resume = f.prog->resume;
  if (!ProgramAt(f, running, 2 * resume)) {
    StoredStateFault(f, running);
    return nullptr;
  }
  f.prog->resume = 0;
  f.status->heldProgram = 0;
  f.status->heldOffset = 0;
  return f.code + 2 * resume;
}

uint16_t Z9VM_RunCode(Z9Database* db, Z9Status* status, VmAddr code, uint32_t codeSize,
                      uint16_t program) {
  Z9VMFrame f;
  uint16_t result;
  const uint8_t* pc = Z9VM_Enter(f, db, status, code, codeSize, program, &result);
  return pc ? Run(f, pc) : result;
}
