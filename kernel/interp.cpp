#include "kernel/interp.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The decoded form of program p, decoded when it has none for its code; null
// (with the event raised) when the verifier refuses that code.
const Z9VMSlot* ProgramSlots(Z9VMFrame& f, uint16_t p);

// Makes program p (checked by the caller) the running one; false (with the
// event raised) when its code cannot be decoded.
inline bool Enter(Z9VMFrame& f, uint16_t p) {
  f.program = p;
  f.prog = &f.programs[p];
  f.code = VmMem_As<const uint8_t>(f.prog->code);
  return ProgramSlots(f, p) != nullptr;
}

// The one-shot code's decoded form becomes the running one.
void UseOneShot(Z9VMFrame& f);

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
const uint8_t* JumpRelIf(Z9VMFrame& f, const uint8_t* pc) {
  return (f.v8[W(pc, 1)] != 0) == WhenTrue ? Z9VM_Rel(pc, 2) : pc + 6;
}
const uint8_t* JumpRel(Z9VMFrame&, const uint8_t* pc) { return Z9VM_Rel(pc, 1); }
const uint8_t* JumpAbs(Z9VMFrame& f, const uint8_t* pc) { return Z9VM_Abs(f, W(pc, 1)); }
template <bool WhenTrue>
const uint8_t* JumpAbsIf(Z9VMFrame& f, const uint8_t* pc) {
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
    UseOneShot(f);
    return f.code + fr.returnOffset;
  }
  if (!ProgramAt(f, fr.program, fr.returnOffset)) {
    StoredStateFault(f, fr.program);
    return nullptr;
  }
  if (!Enter(f, fr.program)) return Z9VM_ErrorStop(f);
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
  if (!Enter(f, target)) return Z9VM_ErrorStop(f);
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

// The instructions that have a handler of their own in the decoded form, by
// family and value type: the one list from which both the table handlers
// and the decoders are made (M says what each family makes).
template <class M>
constexpr void HotInstructions(std::array<typename M::Entry, kZ9Op_TableSize>& t) {
  // Arithmetic (integer ones with the division of their type, 0 for none)
  t[1] = M::template Neg<TDint>(); t[2] = M::template Neg<TReal>();
  t[289] = M::template Neg<TLint>(); t[321] = M::template Neg<TLreal>();
  t[349] = M::template Neg<TInt>(); t[377] = M::template Neg<TSint>();
  t[4] = M::template Bin<TDint, OpMul, 6>(); t[5] = M::template Bin<TReal, OpMul>();
  t[291] = M::template Bin<TLint, OpMul, 293>(); t[323] = M::template Bin<TLreal, OpMul>();
  t[351] = M::template Bin<TInt, OpMul, 353>(); t[379] = M::template Bin<TSint, OpMul, 381>();
  t[484] = M::template Bin<TUsint, OpMul, 485>(); t[492] = M::template Bin<TUint, OpMul, 493>();
  t[500] = M::template Bin<TUdint, OpMul, 501>();
  t[6] = M::template Div<TDint>(); t[7] = M::template Div<TReal>(); t[293] = M::template Div<TLint>();
  t[325] = M::template Div<TLreal>(); t[353] = M::template Div<TInt>(); t[381] = M::template Div<TSint>();
  t[485] = M::template Div<TUsint>(); t[493] = M::template Div<TUint>(); t[501] = M::template Div<TUdint>();
  t[8] = M::template Bin<TDint, OpAdd, 6>(); t[9] = M::template Bin<TReal, OpAdd>();
  t[10] = M::template Bin<TTime, OpAdd>(); t[295] = M::template Bin<TLint, OpAdd, 293>();
  t[327] = M::template Bin<TLreal, OpAdd>(); t[355] = M::template Bin<TInt, OpAdd, 353>();
  t[383] = M::template Bin<TSint, OpAdd, 381>();
  t[12] = M::template Bin<TDint, OpSub, 6>(); t[13] = M::template Bin<TReal, OpSub>();
  t[14] = M::template Bin<TTime, OpSubTime>(); t[297] = M::template Bin<TLint, OpSub, 293>();
  t[329] = M::template Bin<TLreal, OpSub>(); t[357] = M::template Bin<TInt, OpSub, 353>();
  t[385] = M::template Bin<TSint, OpSub, 381>();
  // Comparisons
  t[19] = M::template Cmp<TDint, RelGt>(); t[27] = M::template Cmp<TDint, RelGe>();
  t[31] = M::template Cmp<TDint, RelEq>(); t[36] = M::template Cmp<TDint, RelNe>();
  t[20] = M::template Cmp<TReal, RelGt>(); t[28] = M::template Cmp<TReal, RelGe>();
  t[32] = M::template Cmp<TReal, RelEq>(); t[37] = M::template Cmp<TReal, RelNe>();
  t[21] = M::template Cmp<TTime, RelGt>(); t[29] = M::template Cmp<TTime, RelGe>();
  t[33] = M::template Cmp<TTime, RelEq>(); t[38] = M::template Cmp<TTime, RelNe>();
  t[22] = M::template CmpString<RelGt>(); t[30] = M::template CmpString<RelGe>();
  t[34] = M::template CmpString<RelEq>(); t[39] = M::template CmpString<RelNe>();
  t[35] = M::template Cmp<TBool, RelEq>(); t[40] = M::template Cmp<TBool, RelNe>();
  t[301] = M::template Cmp<TLint, RelGt>(); t[305] = M::template Cmp<TLint, RelGe>();
  t[307] = M::template Cmp<TLint, RelEq>(); t[309] = M::template Cmp<TLint, RelNe>();
  t[333] = M::template Cmp<TLreal, RelGt>(); t[337] = M::template Cmp<TLreal, RelGe>();
  t[339] = M::template Cmp<TLreal, RelEq>(); t[341] = M::template Cmp<TLreal, RelNe>();
  t[361] = M::template Cmp<TInt, RelGt>(); t[365] = M::template Cmp<TInt, RelGe>();
  t[367] = M::template Cmp<TInt, RelEq>(); t[369] = M::template Cmp<TInt, RelNe>();
  t[389] = M::template Cmp<TSint, RelGt>(); t[393] = M::template Cmp<TSint, RelGe>();
  t[395] = M::template Cmp<TSint, RelEq>(); t[397] = M::template Cmp<TSint, RelNe>();
  t[482] = M::template Cmp<TUsint, RelGt>(); t[483] = M::template Cmp<TUsint, RelGe>();
  t[490] = M::template Cmp<TUint, RelGt>(); t[491] = M::template Cmp<TUint, RelGe>();
  t[498] = M::template Cmp<TUdint, RelGt>(); t[499] = M::template Cmp<TUdint, RelGe>();
  // Logic
  t[3] = M::Not(); t[41] = M::template Bin<TBool, OpOr>(); t[42] = M::template Bin<TBool, OpAnd>();
  t[43] = M::template Bin<TBool, OpXor>();
  // STRING concatenation
  t[11] = M::Concat();
  // Moves
  t[44] = M::template Mov<C::B8>(); t[399] = M::template Mov<C::B8>(); t[371] = M::template Mov<C::B16>();
  t[45] = M::template Mov<C::B32>(); t[46] = M::template Mov<C::B32>(); t[311] = M::template Mov<C::B64>();
  t[343] = M::template Mov<C::B64>(); t[47] = M::template Mov<C::Time>();
  // Immediates (with their length in words)
  t[404] = M::template Ldi<C::B8, 3>(); t[267] = M::template Ldi<C::B16, 3>();
  t[271] = M::template Ldi<C::B32, 4>(); t[279] = M::template Ldi<C::Time, 4>();
  t[316] = M::template Ldi<C::B64, 6>(); t[408] = M::LdiString();
  t[261] = M::template Set<1>(); t[262] = M::template Set<0>();
  // Jumps (relative or absolute)
  t[65] = M::template JumpIf<true, false>(); t[66] = M::template JumpIf<false, false>();
  t[67] = M::template Jump<false>(); t[528] = M::template Jump<true>();
  t[529] = M::template JumpIf<true, true>(); t[530] = M::template JumpIf<false, true>();
}

// What the list makes for the table.
struct TableHandlers {
  using Entry = H;
  template <class V> static constexpr H Neg() { return &z9interp::Neg<V>; }
  template <class V, class Op, uint16_t = 0> static constexpr H Bin() { return &z9interp::Bin<V, Op>; }
  template <class V> static constexpr H Div() { return &z9interp::Div<V>; }
  template <class V, class Rel> static constexpr H Cmp() { return &z9interp::Cmp<V, Rel>; }
  template <class Rel> static constexpr H CmpString() { return &z9interp::CmpString<Rel>; }
  static constexpr H Not() { return &z9interp::Not; }
  static constexpr H Concat() { return &z9interp::Concat; }
  template <Z9Class Cl> static constexpr H Mov() { return &z9interp::Mov<Cl>; }
  template <Z9Class Cl, int> static constexpr H Ldi() {
    switch (Cl) {
      case C::B8: return &Ldi8;
      case C::B16: return &Ldi16;
      case C::B32: return &Ldi32;
      case C::Time: return &LdiTime;
      default: return &Ldi64;
    }
  }
  static constexpr H LdiString() { return &z9interp::LdiString; }
  template <uint8_t V> static constexpr H Set() { return &SetBool<V>; }
  template <bool WhenTrue, bool Abs> static constexpr H JumpIf() {
    return Abs ? &JumpAbsIf<WhenTrue> : &JumpRelIf<WhenTrue>;
  }
  template <bool Abs> static constexpr H Jump() { return Abs ? &JumpAbs : &JumpRel; }
};

// Handlers of the plain forms (and of the instructions that have one form).
constexpr std::array<H, kZ9Op_TableSize> MakePlain() {
  std::array<H, kZ9Op_TableSize> t{};
  HotInstructions<TableHandlers>(t);
  t[48] = &Mov<C::Str>;
  // Indexed access
  t[55] = &Ldx<C::B8>; t[401] = &Ldx<C::B8>; t[373] = &Ldx<C::B16>; t[56] = &Ldx<C::B32>;
  t[57] = &Ldx<C::B32>; t[313] = &Ldx<C::B64>; t[345] = &Ldx<C::B64>; t[58] = &Ldx<C::Time>;
  t[59] = &Ldx<C::Str>;
  t[60] = &Stx<C::B8>; t[403] = &Stx<C::B8>; t[375] = &Stx<C::B16>; t[61] = &Stx<C::B32>;
  t[62] = &Stx<C::B32>; t[315] = &Stx<C::B64>; t[347] = &Stx<C::B64>; t[63] = &Stx<C::Time>;
  t[64] = &Stx<C::Str>;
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
  t[544] = &JumpAbsIfEqual;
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

// --- The decoded form ----------------------------------------------------------------------

// Runs the instruction at s through its table handler, with the address of
// its opcode word, and answers the slot of the address the handler answers.
const Z9VMSlot* Generic(Z9VMFrame& f, const Z9VMSlot* s);

// Slot of the instruction at pc in the running code. An address that is no
// instruction start there (a stored position in the middle of an
// instruction) is treated as a stored position that names no code.
const Z9VMSlot* SlotAt(Z9VMFrame& f, const uint8_t* pc) {
  uintptr_t off = uintptr_t(pc) - uintptr_t(f.code);
  if (off < f.codeBytes && (off & 1) == 0 && ((f.starts[off >> 4] >> ((off >> 1) & 7)) & 1))
    return f.slots + off;
  StoredStateFault(f, f.program);
  return nullptr;
}

const Z9VMSlot* Generic(Z9VMFrame& f, const Z9VMSlot* s) {
  const uint8_t* pc = s[1].op(f, PcOf(f, s));
  const Z9VMSlot* next = pc ? SlotAt(f, pc) : nullptr;
  if (next == nullptr) return nullptr;
  Z9VM_JUMP(f, s, next);
}

// What the decoder of one instruction works with.
struct Decoding {
  const Z9VMFrame& f;
  const uint8_t* code;
  uint32_t bytes;        // code size as decoded
  Z9VMSlot* slots;

  uint16_t Op(uint32_t at) const { return z9::LoadLE16(code + at); }
  // True when an instruction of `words` words starting at `at` lies in the code.
  bool Has(uint32_t at, uint32_t words) const { return at + 2 * words <= bytes; }
  uint8_t* Lock(uint16_t i) const { return f.locks + i; }
  // The pointer-table entry of STRING i; when i names none, a null entry.
  uint8_t* Str(uint16_t i) const {
    static uint8_t none[4];  // never written
    return i == 0 || i >= f.cap[int(Z9Class::Str)] ? none : f.strs + 4 * size_t{i};
  }
  const Z9VMSlot* Target(uint32_t offset) const { return slots + offset; }
  // Target of the relative jump offset in operand word n of the instruction at `at`.
  const Z9VMSlot* Rel(uint32_t at, int n) const {
    return Target(uint32_t(Z9VM_Rel(code + at, n) - code));
  }
};

// An instruction's decoder: fills the slots of the instruction at byte
// offset `at` (plain opcode `op`, in its lock-testing form when `lk`) and
// answers true, or answers false and leaves its generic slot as it is.
using Decoder = bool (*)(const Decoding& d, uint32_t at, uint16_t op, bool lk);

// The lock-testing twin of a plain opcode when lk, else the opcode.
constexpr uint16_t OpInForm(uint16_t plain, bool lk) { return lk ? kZ9Ops[plain].twin : plain; }

template <Z9Class C>
bool DecMov(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SMov<C, true> : &SMov<C, false>;
  s[1].p = VarP<C>(d.f, W(pc, 1));
  s[2].p = VarP<C>(d.f, W(pc, 2));
  s[3].p = d.Lock(W(pc, 1));
  return true;
}

template <class V>
bool DecNeg(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SNeg<V, true> : &SNeg<V, false>;
  s[1].p = VarP<V::C>(d.f, W(pc, 1));
  s[2].p = VarP<V::C>(d.f, W(pc, 2));
  s[3].p = d.Lock(W(pc, 1));
  return true;
}

bool DecNot(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SNot<true> : &SNot<false>;
  s[1].p = VarP<Z9Class::B8>(d.f, W(pc, 1));
  s[2].p = VarP<Z9Class::B8>(d.f, W(pc, 2));
  s[3].p = d.Lock(W(pc, 1));
  return true;
}

// Destination, two sources and the destination's lock byte: the operands of
// the arithmetic, logic and comparisons.
template <Z9Class D, Z9Class C>
void DecThree(const Decoding& d, uint32_t at) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[1].p = VarP<D>(d.f, W(pc, 1));
  s[2].p = VarP<C>(d.f, W(pc, 2));
  s[3].p = VarP<C>(d.f, W(pc, 3));
  s[4].p = d.Lock(W(pc, 1));
}

// The integer divisions with the multiplies (either one: they give the same
// bits) and the subtract of their width, of which MOD is compiled.
struct ModCode {
  uint16_t div, mul, mul2, sub;
};
constexpr ModCode kModCodes[] = {
    {Z9Op_Find("DIV_SINT"), Z9Op_Find("MUL_SINT"), Z9Op_Find("MUL_USINT"), Z9Op_Find("SUB_SINT")},
    {Z9Op_Find("DIV_USINT"), Z9Op_Find("MUL_SINT"), Z9Op_Find("MUL_USINT"), Z9Op_Find("SUB_SINT")},
    {Z9Op_Find("DIV_INT"), Z9Op_Find("MUL_INT"), Z9Op_Find("MUL_UINT"), Z9Op_Find("SUB_INT")},
    {Z9Op_Find("DIV_UINT"), Z9Op_Find("MUL_INT"), Z9Op_Find("MUL_UINT"), Z9Op_Find("SUB_INT")},
    {Z9Op_Find("DIV_DINT"), Z9Op_Find("MUL_DINT"), Z9Op_Find("MUL_UDINT"), Z9Op_Find("SUB_DINT")},
    {Z9Op_Find("DIV_UDINT"), Z9Op_Find("MUL_DINT"), Z9Op_Find("MUL_UDINT"), Z9Op_Find("SUB_DINT")},
    {Z9Op_Find("DIV_LINT"), Z9Op_Find("MUL_LINT"), Z9Op_Find("MUL_LINT"), Z9Op_Find("SUB_LINT")},
};

// True when the division at `at` (plain opcode div) is followed by the
// multiply and subtract of a MOD, in the same form: q := a / b; q := q * b;
// r := a - q, with q neither a nor b, so that both still read what the
// division read.
bool ModFollows(const Decoding& d, uint32_t at, uint16_t div, bool lk) {
  const ModCode* m = nullptr;
  for (const ModCode& c : kModCodes)
    if (c.div == div) m = &c;
  if (m == nullptr || !d.Has(at, 12)) return false;
  const uint8_t* pc = d.code + at;
  const uint8_t* mul = pc + 8;
  const uint8_t* sub = pc + 16;
  uint16_t dq = W(pc, 1), da = W(pc, 2), db = W(pc, 3);
  uint16_t op = d.Op(at + 8);
  return (op == OpInForm(m->mul, lk) || op == OpInForm(m->mul2, lk)) && W(mul, 1) == dq &&
         W(mul, 2) == dq && W(mul, 3) == db && dq != da && dq != db &&
         d.Op(at + 16) == OpInForm(m->sub, lk) && W(sub, 2) == da && W(sub, 3) == dq;
}

template <class V>
bool DecDiv(const Decoding& d, uint32_t at, uint16_t op, bool lk) {
  DecThree<V::C, V::C>(d, at);
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SDiv<V, true, false> : &SDiv<V, false, false>;
  if constexpr (std::is_integral_v<typename V::T>) {  // the MOD of integers
    if (ModFollows(d, at, op, lk)) {
      uint16_t r = W(d.code + at + 16, 1);
      s[5].p = VarP<V::C>(d.f, r);
      s[6].p = d.Lock(r);
      s[0].run = lk ? &SDiv<V, true, true> : &SDiv<V, false, true>;
    }
  }
  return true;
}

// The jump on d that follows a comparison at `at`, as the handlers' J
// says it (Z9VM_THEN_JUMP): 1 jumps when d is true, 2 when false, 3 and 4
// the same to a target after the comparison, 0 none; its target goes to
// slot 5.
int JumpOnResult(const Decoding& d, uint32_t at) {
  constexpr uint16_t kJmpT = Z9Op_Find("JMPT"), kJmpF = Z9Op_Find("JMPF");
  constexpr uint16_t kJmpTA = Z9Op_Find("JMPTA"), kJmpFA = Z9Op_Find("JMPFA");
  uint32_t next = at + 8;
  if (!d.Has(next, 3) || W(d.code + next, 1) != W(d.code + at, 1)) return 0;
  uint16_t op = d.Op(next);
  Z9VMSlot* s = d.slots + at;
  int j;
  if (op == kJmpT || op == kJmpF) {
    s[5].to = d.Rel(next, 2);
    j = op == kJmpT ? 1 : 2;
  } else if (op == kJmpTA || op == kJmpFA) {
    s[5].to = d.Target(W(d.code + next, 2));
    j = op == kJmpTA ? 1 : 2;
  } else {
    return 0;
  }
  return s[5].to > s ? j + 2 : j;
}

// The comparisons of the value types whose sums and differences go on to
// the comparison that follows them in hand (0: none).
template <class V>
struct CompareCodes {
  static constexpr uint16_t kGt = 0, kGe = 0, kEq = 0, kNe = 0;
};
template <>
struct CompareCodes<TDint> {
  static constexpr uint16_t kGt = 19, kGe = 27, kEq = 31, kNe = 36;
};
template <>
struct CompareCodes<TReal> {
  static constexpr uint16_t kGt = 20, kGe = 28, kEq = 32, kNe = 37;
};
template <>
struct CompareCodes<TInt> {
  static constexpr uint16_t kGt = 361, kGe = 365, kEq = 367, kNe = 369;
};

// True when the sums or differences (Op) of V go on to the comparison that
// reads them.
template <class V, class Op>
constexpr bool kCompares = CompareCodes<V>::kGt != 0 && (std::is_same_v<Op, OpAdd> || std::is_same_v<Op, OpSub>);

// What the result of the arithmetic at `at` goes on to in hand (the
// instruction after it, in the same form): a division of it (Div, the plain
// opcode of V's division, 0 for none), the comparison that reads it, or
// nothing. The step reads the divisor or the comparison's other operand
// before it stores: neither may be the arithmetic's destination, nor
// `stored` (a variable of V's class that the step stores before, -1 none).
// The slots of what follows are filled here too.
struct Follow {
  enum Kind : uint8_t { kNext, kDiv, kCmp } kind = kNext;
  bool mod = false;  // kDiv: the multiply and subtract of a MOD follow
  uint8_t rel = 0;   // kCmp: 0 greater, 1 greater or equal, 2 equal, 3 not equal
  int jump = 0;      // kCmp: as JumpOnResult answers
  int side = 0;      // kCmp: the result is the comparison's first (0) or second (1) operand
};

template <class V, class Op, uint16_t Div>
Follow WhatFollows(const Decoding& d, uint32_t at, bool lk, int32_t stored = -1) {
  Follow fo;
  uint32_t next = at + 8;
  if (!d.Has(next, 4)) return fo;
  const uint8_t* pc = d.code + next;
  uint16_t dest = W(d.code + at, 1), op = d.Op(next);
  auto readable = [&](uint16_t v) { return v != dest && int32_t(v) != stored; };
  if constexpr (Div != 0) {
    if (op == OpInForm(Div, lk) && W(pc, 2) == dest && readable(W(pc, 3))) {
      DecDiv<V>(d, next, Div, lk);
      fo.kind = Follow::kDiv;
      fo.mod = ModFollows(d, next, Div, lk);
      return fo;
    }
  }
  if constexpr (kCompares<V, Op>) {
    using K = CompareCodes<V>;
    int side = W(pc, 2) == dest ? 0 : W(pc, 3) == dest ? 1 : -1;
    int rel = op == OpInForm(K::kGt, lk)   ? 0
              : op == OpInForm(K::kGe, lk) ? 1
              : op == OpInForm(K::kEq, lk) ? 2
              : op == OpInForm(K::kNe, lk) ? 3
                                           : -1;
    if (side < 0 || rel < 0 || !readable(W(pc, side == 0 ? 3 : 2))) return fo;
    DecThree<Z9Class::B8, V::C>(d, next);
    fo.kind = Follow::kCmp;
    fo.rel = uint8_t(rel);
    fo.side = side;
    fo.jump = JumpOnResult(d, next);
  }
  return fo;
}

// H<Then>::kRun for the Then that fo names: Divides and Compares say which
// ones H has.
template <template <class> class H, class Rel, int J>
Z9VMSlotFn PickSide(int side) {
  return side ? H<ThenCmp<Rel, J, 1>>::kRun : H<ThenCmp<Rel, J, 0>>::kRun;
}
template <template <class> class H, class Rel>
Z9VMSlotFn PickJump(const Follow& fo) {
  switch (fo.jump) {
    case 1: return PickSide<H, Rel, 1>(fo.side);
    case 2: return PickSide<H, Rel, 2>(fo.side);
    case 3: return PickSide<H, Rel, 3>(fo.side);
    case 4: return PickSide<H, Rel, 4>(fo.side);
    default: return PickSide<H, Rel, 0>(fo.side);
  }
}
template <bool Divides, bool Compares, template <class> class H>
Z9VMSlotFn PickThen(const Follow& fo) {
  if constexpr (Divides) {
    if (fo.kind == Follow::kDiv) return fo.mod ? H<ThenDiv<true>>::kRun : H<ThenDiv<false>>::kRun;
  }
  if constexpr (Compares) {
    if (fo.kind == Follow::kCmp) {
      switch (fo.rel) {
        case 0: return PickJump<H, RelGt>(fo);
        case 1: return PickJump<H, RelGe>(fo);
        case 2: return PickJump<H, RelEq>(fo);
        default: return PickJump<H, RelNe>(fo);
      }
    }
  }
  return H<ThenNext>::kRun;
}

// The arithmetic alone, or with what follows it in hand.
template <class V, class Op, bool Lk, bool Win>
struct BinOf {
  template <class Then>
  struct H {
    static constexpr Z9VMSlotFn Pick() {
      if constexpr (std::is_same_v<Then, ThenNext>) return &SBin<V, Op, Lk>;
      else return &SBinThen<V, Op, Then, Lk, Win>;
    }
    static constexpr Z9VMSlotFn kRun = Pick();
  };
};
template <class V, int Side, bool Lk, bool Win>
struct MulAddOf {
  template <class Then>
  struct H {
    static constexpr Z9VMSlotFn kRun = &SMulAdd<V, Side, Then, Lk, Win>;
  };
};

// The lock bytes a joined step writes: the index and class bit of each.
struct StepLocks {
  uint16_t index[4] = {};
  uint8_t bit[4] = {};
  int n = 0;
  void Add(uint16_t i, Z9Class c) {
    index[n] = i;
    bit[n] = Z9Class_LockBit(c);
    ++n;
  }
};

// Adds what fo joins to the instruction at `at` (of class c) writes.
void AddFollowLocks(const Decoding& d, uint32_t at, const Follow& fo, Z9Class c, StepLocks& locks) {
  if (fo.kind == Follow::kDiv) {
    locks.Add(W(d.code + at + 8, 1), c);
    if (fo.mod) locks.Add(W(d.code + at + 24, 1), c);
  } else if (fo.kind == Follow::kCmp) {
    locks.Add(W(d.code + at + 8, 1), Z9Class::B8);
  }
}

// Fills s[6] and s[7] of a joined step's first instruction for WindowLocked
// and answers true when its lock bytes lie within 8 bytes of the lock
// table; else leaves them and answers false.
bool LockWindow(const Decoding& d, Z9VMSlot* s, const StepLocks& locks) {
  uint32_t cap = d.f.capLocks, lo = UINT32_MAX, hi = 0;
  for (int i = 0; i < locks.n; ++i) {
    lo = std::min<uint32_t>(lo, locks.index[i]);
    hi = std::max<uint32_t>(hi, locks.index[i]);
  }
  if (locks.n == 0 || cap < 8 || hi >= cap || hi - lo >= 8) return false;
  lo = std::min(lo, cap - 8);
  uint8_t bits[8] = {};
  for (int i = 0; i < locks.n; ++i) bits[locks.index[i] - lo] |= locks.bit[i];
  s[6].p = d.Lock(uint16_t(lo));
  std::memcpy(&s[7].u, bits, sizeof bits);
  return true;
}

// The sums of the value types that a product goes on to in hand (0: none).
template <class V> constexpr uint16_t kAddOf = 0;
template <> constexpr uint16_t kAddOf<TDint> = Z9Op_Find("ADD_DINT");
template <> constexpr uint16_t kAddOf<TReal> = Z9Op_Find("ADD_REAL");
template <> constexpr uint16_t kAddOf<TLint> = Z9Op_Find("ADD_LINT");
template <> constexpr uint16_t kAddOf<TLreal> = Z9Op_Find("ADD_LREAL");
template <> constexpr uint16_t kAddOf<TInt> = Z9Op_Find("ADD_INT");
template <> constexpr uint16_t kAddOf<TSint> = Z9Op_Find("ADD_SINT");

template <class V, uint16_t Div, int Side>
Z9VMSlotFn MulAdd(const Follow& fo, bool lk, bool win) {
  constexpr bool kC = kCompares<V, OpAdd>;
  if (win) return PickThen<Div != 0, kC, MulAddOf<V, Side, true, true>::template H>(fo);
  return lk ? PickThen<Div != 0, kC, MulAddOf<V, Side, true, false>::template H>(fo)
            : PickThen<Div != 0, kC, MulAddOf<V, Side, false, false>::template H>(fo);
}

// The handler of the product at `at` when the sum after it (in the same
// form) reads it and its other operand is another variable, null otherwise.
// The sum's other operand goes to slot 5. Integer sums are the same
// whichever side the product is on; a REAL sum keeps its operands' order.
template <class V, uint16_t Div>
Z9VMSlotFn ProductThenSum(const Decoding& d, uint32_t at, bool lk) {
  if constexpr (kAddOf<V> == 0) {
    return nullptr;
  } else {
    uint32_t next = at + 8;
    if (!d.Has(next, 4) || d.Op(next) != OpInForm(kAddOf<V>, lk)) return nullptr;
    const uint8_t* sum = d.code + next;
    uint16_t product = W(d.code + at, 1);
    int side = W(sum, 2) == product ? 0 : W(sum, 3) == product ? 1 : -1;
    if (side < 0) return nullptr;
    uint16_t other = W(sum, side == 0 ? 3 : 2);
    if (other == product) return nullptr;
    DecThree<V::C, V::C>(d, next);
    d.slots[at + 5].p = VarP<V::C>(d.f, other);
    Follow fo = WhatFollows<V, OpAdd, Div>(d, next, lk, product);
    StepLocks locks;
    locks.Add(product, V::C);
    locks.Add(W(sum, 1), V::C);
    AddFollowLocks(d, next, fo, V::C, locks);
    bool win = lk && LockWindow(d, d.slots + at, locks);
    if (std::is_floating_point_v<typename V::T> && side == 1) return MulAdd<V, Div, 1>(fo, lk, win);
    return MulAdd<V, Div, 0>(fo, lk, win);
  }
}

// Div: the plain opcode of the division of V, 0 for none. An integer result
// that the next instruction (in the same form) divides, and a sum or
// difference that the next compares, go on to it in hand; so does a product
// that the next adds.
template <class V, class Op, uint16_t Div = 0>
bool DecBin(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  DecThree<V::C, V::C>(d, at);
  Z9VMSlot* s = d.slots + at;
  Follow fo = WhatFollows<V, Op, Div>(d, at, lk);
  StepLocks locks;
  locks.Add(W(d.code + at, 1), V::C);
  AddFollowLocks(d, at, fo, V::C, locks);
  bool win = lk && fo.kind != Follow::kNext && LockWindow(d, s, locks);
  constexpr bool kC = kCompares<V, Op>;
  s[0].run = win  ? PickThen<Div != 0, kC, BinOf<V, Op, true, true>::template H>(fo)
             : lk ? PickThen<Div != 0, kC, BinOf<V, Op, true, false>::template H>(fo)
                  : PickThen<Div != 0, kC, BinOf<V, Op, false, false>::template H>(fo);
  if constexpr (std::is_same_v<Op, OpMul>) {
    if (Z9VMSlotFn run = ProductThenSum<V, Div>(d, at, lk)) s[0].run = run;
  }
  return true;
}

template <template <bool, int> class H>
Z9VMSlotFn PickCompare(bool lk, int j) {
  switch (j) {
    case 1: return lk ? H<true, 1>::kRun : H<false, 1>::kRun;
    case 2: return lk ? H<true, 2>::kRun : H<false, 2>::kRun;
    case 3: return lk ? H<true, 3>::kRun : H<false, 3>::kRun;
    case 4: return lk ? H<true, 4>::kRun : H<false, 4>::kRun;
    default: return lk ? H<true, 0>::kRun : H<false, 0>::kRun;
  }
}

template <class V, class Rel>
struct CmpOf {
  template <bool Lk, int J>
  struct H {
    static constexpr Z9VMSlotFn kRun = &SCmp<V, Rel, Lk, J>;
  };
};
template <class Rel>
struct CmpStringOf {
  template <bool Lk, int J>
  struct H {
    static constexpr Z9VMSlotFn kRun = &SCmpString<Rel, Lk, J>;
  };
};

template <class V, class Rel>
bool DecCmp(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  DecThree<Z9Class::B8, V::C>(d, at);
  d.slots[at].run = PickCompare<CmpOf<V, Rel>::template H>(lk, JumpOnResult(d, at));
  return true;
}

template <class Rel>
bool DecCmpString(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[1].p = VarP<Z9Class::B8>(d.f, W(pc, 1));
  s[2].p = d.Str(W(pc, 2));
  s[3].p = d.Str(W(pc, 3));
  s[4].p = d.Lock(W(pc, 1));
  s[0].run = PickCompare<CmpStringOf<Rel>::template H>(lk, JumpOnResult(d, at));
  return true;
}

template <class Rel, bool Lk, bool Win, int J>
Z9VMSlotFn AppendCmpSide(int side) {
  return side ? &SAppendCmp<Rel, Lk, Win, J, 1> : &SAppendCmp<Rel, Lk, Win, J, 0>;
}
template <class Rel, bool Lk, bool Win>
Z9VMSlotFn AppendCmpJump(int j, int side) {
  switch (j) {
    case 1: return AppendCmpSide<Rel, Lk, Win, 1>(side);
    case 2: return AppendCmpSide<Rel, Lk, Win, 2>(side);
    case 3: return AppendCmpSide<Rel, Lk, Win, 3>(side);
    case 4: return AppendCmpSide<Rel, Lk, Win, 4>(side);
    default: return AppendCmpSide<Rel, Lk, Win, 0>(side);
  }
}
template <class Rel>
Z9VMSlotFn AppendCmpForm(bool lk, bool win, int j, int side) {
  if (win) return AppendCmpJump<Rel, true, true>(j, side);
  return lk ? AppendCmpJump<Rel, true, false>(j, side) : AppendCmpJump<Rel, false, false>(j, side);
}

// The handler of CONCAT d, d, b at `at`: with the STRING equality or
// inequality that reads d after it (in the same form), the two in one.
Z9VMSlotFn AppendThenCompare(const Decoding& d, uint32_t at, bool lk) {
  constexpr uint16_t kEq = Z9Op_Find("EQ_STRING"), kNe = Z9Op_Find("NE_STRING");
  uint32_t next = at + 8;
  uint16_t dest = W(d.code + at, 1);
  Z9VMSlotFn alone = lk ? &SAppend<true> : &SAppend<false>;
  if (!d.Has(next, 4)) return alone;
  int side = W(d.code + next, 2) == dest ? 0 : W(d.code + next, 3) == dest ? 1 : -1;
  uint16_t op = d.Op(next);
  if (side < 0 || (op != OpInForm(kEq, lk) && op != OpInForm(kNe, lk))) return alone;
  int j = JumpOnResult(d, next);
  StepLocks locks;
  locks.Add(dest, Z9Class::Str);
  locks.Add(W(d.code + next, 1), Z9Class::B8);
  bool win = lk && LockWindow(d, d.slots + at, locks);
  if (op == OpInForm(kEq, lk)) return AppendCmpForm<RelEq>(lk, win, j, side);
  return AppendCmpForm<RelNe>(lk, win, j, side);
}

bool DecConcat(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  if (W(pc, 1) == W(pc, 2)) s[0].run = AppendThenCompare(d, at, lk);
  else s[0].run = lk ? &SConcat<true> : &SConcat<false>;
  s[1].p = d.Str(W(pc, 1));
  s[2].p = d.Str(W(pc, 2));
  s[3].p = d.Str(W(pc, 3));
  s[4].p = d.Lock(W(pc, 1));
  return true;
}

template <bool WhenTrue, bool Abs>
bool DecJumpIf(const Decoding& d, uint32_t at, uint16_t, bool) {
  const uint8_t* pc = d.code + at;
  Z9VMSlot* s = d.slots + at;
  s[0].run = &SJumpIf<WhenTrue>;
  s[1].p = VarP<Z9Class::B8>(d.f, W(pc, 1));
  s[2].to = Abs ? d.Target(W(pc, 2)) : d.Rel(at, 2);
  return true;
}

template <bool Abs>
bool DecJump(const Decoding& d, uint32_t at, uint16_t, bool) {
  Z9VMSlot* s = d.slots + at;
  s[0].run = &SJump;
  s[1].to = Abs ? d.Target(W(d.code + at, 1)) : d.Rel(at, 1);
  return true;
}

// Immediates of `words` words (opcode included) into a variable of class C.
template <Z9Class C, int Words>
bool DecLdi(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  uint16_t dest = W(pc, 1);
  if (dest == 0) return false;  // the selected instance memory
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SLdi<C, true, Words> : &SLdi<C, false, Words>;
  s[1].p = VarP<C>(d.f, dest);
  s[2].u = 0;
  if constexpr (Words == 3) {
    uint16_t v = W(pc, 2);
    if constexpr (C == Z9Class::B8) {
      uint8_t b = uint8_t(v);
      std::memcpy(&s[2].u, &b, 1);
    } else {
      std::memcpy(&s[2].u, &v, 2);
    }
  } else if constexpr (Words == 4) {
    uint32_t v = Z9VM_W32(pc, 2);
    std::memcpy(&s[2].u, &v, 4);
  } else {
    uint64_t v = (uint64_t{Z9VM_W32(pc, 2)} << 32) | Z9VM_W32(pc, 4);
    std::memcpy(&s[2].u, &v, 8);
  }
  s[3].p = d.Lock(dest);
  return true;
}

// LDI_STRING d, n, n characters: the characters go to the slots (see
// SLdiString).
bool DecLdiString(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  const uint8_t* pc = d.code + at;
  uint16_t dest = W(pc, 1), count = W(pc, 2);
  if (dest == 0) return false;  // the selected instance memory
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SLdiString<true> : &SLdiString<false>;
  s[1].p = d.Str(dest);
  s[2].p = d.Lock(dest);
  s[3].to = s + 2 * (3 + uint32_t(count));
  // The characters (255 at most: 32 slots) fit in the 2 * count + 1 slots
  // the instruction has from s[5] on.
  size_t n = std::min<size_t>(count, 255);
  s[4].u = n;
  auto* text = reinterpret_cast<uint8_t*>(s + 5);
  for (size_t i = 0; i < n; ++i) text[i] = pc[6 + 2 * i];
  return true;
}

template <uint8_t V>
bool DecSet(const Decoding& d, uint32_t at, uint16_t, bool lk) {
  Z9VMSlot* s = d.slots + at;
  s[0].run = lk ? &SSet<V, true> : &SSet<V, false>;
  s[1].p = VarP<Z9Class::B8>(d.f, W(d.code + at, 1));
  s[2].p = d.Lock(W(d.code + at, 1));
  return true;
}

// What the list makes for the decoder.
struct Decoders {
  using Entry = Decoder;
  template <class V> static constexpr Decoder Neg() { return &DecNeg<V>; }
  template <class V, class Op, uint16_t Div = 0> static constexpr Decoder Bin() { return &DecBin<V, Op, Div>; }
  template <class V> static constexpr Decoder Div() { return &DecDiv<V>; }
  template <class V, class Rel> static constexpr Decoder Cmp() { return &DecCmp<V, Rel>; }
  template <class Rel> static constexpr Decoder CmpString() { return &DecCmpString<Rel>; }
  static constexpr Decoder Not() { return &DecNot; }
  static constexpr Decoder Concat() { return &DecConcat; }
  template <Z9Class Cl> static constexpr Decoder Mov() { return &DecMov<Cl>; }
  template <Z9Class Cl, int Words> static constexpr Decoder Ldi() { return &DecLdi<Cl, Words>; }
  static constexpr Decoder LdiString() { return &DecLdiString; }
  template <uint8_t V> static constexpr Decoder Set() { return &DecSet<V>; }
  template <bool WhenTrue, bool Abs> static constexpr Decoder JumpIf() { return &DecJumpIf<WhenTrue, Abs>; }
  template <bool Abs> static constexpr Decoder Jump() { return &DecJump<Abs>; }
};

// Decoders of the plain forms that have a handler of their own in the
// decoded form; the others (null) run through the generic slot.
constexpr std::array<Decoder, kZ9Op_TableSize> MakeDecoders() {
  std::array<Decoder, kZ9Op_TableSize> t{};
  HotInstructions<Decoders>(t);
  return t;
}

constexpr std::array<Decoder, kZ9Op_TableSize> kDecoders = MakeDecoders();


}  // namespace

// The decoded form of one piece of code.
struct Z9VMCodeForm {
  VmAddr code = 0;     // the code it was decoded from, as its entry gives it
  uint32_t size = 0;
  uint32_t bytes = 0;  // the size decoded (with a following end mark)
  std::vector<Z9VMSlot> slots;
  std::vector<uint8_t> starts;  // a bit per word
  uint32_t Bytes() const { return uint32_t(sizeof *this + slots.size() * sizeof(Z9VMSlot) + starts.size()); }
};

// Tables whose addresses the decoded forms hold.
constexpr int kFormTables[] = {Z9DB_LOCKS, Z9DB_VAR8,  Z9DB_VAR16, Z9DB_VAR32,
                               Z9DB_VAR64, Z9DB_TIME, Z9DB_STRPTRS};
constexpr int kFormTableCount = int(sizeof kFormTables / sizeof kFormTables[0]);

// The decoded forms of one database: its programs' by number, and the
// one-shot code's of the last run.
struct Z9VMForms {
  const Z9Database* db = nullptr;
  VmAddr tableData[kFormTableCount] = {};
  uint16_t tableCap[kFormTableCount] = {};
  std::vector<std::unique_ptr<Z9VMCodeForm>> programs;
  Z9VMCodeForm oneShot;
  int holds = 0;           // runs that use the forms now
  bool forgotten = false;  // drop them once no run uses them

  bool SameTables(const Z9Database* d) const {
    for (int i = 0; i < kFormTableCount; ++i)
      if (d->table[kFormTables[i]].data != tableData[i] || d->table[kFormTables[i]].capacity != tableCap[i])
        return false;
    return true;
  }
  void TakeTables(const Z9Database* d) {
    for (int i = 0; i < kFormTableCount; ++i) {
      tableData[i] = d->table[kFormTables[i]].data;
      tableCap[i] = d->table[kFormTables[i]].capacity;
    }
  }
};

namespace {

// Every database's decoded forms. The runs of one database, and the calls
// that forget its forms, come from one thread at a time; the lock keeps the
// databases apart (the map is shared). It is held only for the map's look-up
// and changes, never while code runs or while another lock is taken.
std::mutex gFormsLock;
std::unordered_map<const Z9Database*, std::unique_ptr<Z9VMForms>>& AllForms() {
  static auto* forms = new std::unordered_map<const Z9Database*, std::unique_ptr<Z9VMForms>>();
  return *forms;
}

// Entries erased from the map so far: a thread's last entry is still in the
// map while the count is what it was when the thread took it.
std::atomic<uint64_t> gFormsErased{0};
void EraseForms(const Z9Database* db) {  // with the lock held
  AllForms().erase(db);
  gFormsErased.fetch_add(1, std::memory_order_release);
}

// The entry this thread used last: a thread that runs one database cycle
// after cycle takes no lock and looks nothing up.
struct LastForms {
  const Z9Database* db = nullptr;
  Z9VMForms* forms = nullptr;
  uint64_t erased = 0;
};
thread_local LastForms tLastForms;

Z9VMForms* FindForms(const Z9Database* db) {
  LastForms& last = tLastForms;
  if (last.db == db && last.erased == gFormsErased.load(std::memory_order_acquire)) return last.forms;
  std::lock_guard<std::mutex> lock(gFormsLock);
  std::unique_ptr<Z9VMForms>& e = AllForms()[db];
  if (!e) {
    // The database's release and the verifier forget these forms through
    // the database's hook, set before the first form is kept.
    Z9Db_SetForgetHook(&Z9VM_ForgetDecoded);
    e = std::make_unique<Z9VMForms>();
    e->db = db;
  }
  last = {db, e.get(), gFormsErased.load(std::memory_order_relaxed)};
  return e.get();
}

Z9VMForms* HoldForms(const Z9Database* db) {
  Z9VMForms* e = FindForms(db);
  if (e->holds == 0 && !e->SameTables(db)) {  // the tables moved: every address is stale
    e->programs.clear();
    e->TakeTables(db);
  }
  ++e->holds;
  return e;
}

void ReleaseForms(Z9VMForms* forms) {
  if (--forms->holds != 0 || !forms->forgotten) return;
  std::lock_guard<std::mutex> lock(gFormsLock);
  EraseForms(forms->db);
}

// Verifies `size` bytes of code at `code` and decodes them into `form`; the
// verifier's result.
Z9VerifyResult Decode(const Z9VMFrame& f, Z9VMCodeForm& form, const uint8_t* code, uint32_t size,
                      bool oneShot) {
  form.code = 0;
  form.size = 0;
  form.bytes = 0;
  Z9VerifyResult v = Z9Verify_Code(f.db, code, size, oneShot);
  if (v.fault != Z9VerifyFault::None) return v;
  uint32_t bytes = Z9Verify_CodeSize(code, size);
  form.slots.assign(bytes, Z9VMSlot{});
  form.starts.assign((bytes / 2 + 7) / 8, 0);
  Decoding d{f, code, bytes, form.slots.data()};
  for (uint32_t at = 0; at < bytes;) {
    uint16_t op = d.Op(at);
    const Z9OpInfo& info = kZ9Ops[op];
    form.starts[at >> 4] |= uint8_t(1u << ((at >> 1) & 7));
    int n = info.countAt ? W(code + at, info.wordOf(info.countAt)) : 0;
    Z9VMSlot* s = d.slots + at;
    s[0].run = &Generic;
    s[1].op = kTable[op];
    bool lk = (info.flags & kZ9OpF_LockTest) != 0;
    uint16_t plain = lk ? info.twin : op;
    // The lock-testing forms decoded here test the lock byte of operand 1,
    // whose class is the destination's.
    bool fixedLock = !lk || (info.lockOpnd == 1 && !(info.flags & kZ9OpF_LockIndexed) &&
                             info.lockClass == Z9Opnd_Class(info.fixed[0]));
    if (fixedLock && kDecoders[plain] != nullptr) kDecoders[plain](d, at, plain, lk);
    at += 2 * uint32_t(info.length(n));
  }
  form.bytes = bytes;
  return v;
}

void Use(Z9VMFrame& f, const Z9VMCodeForm& form) {
  f.slots = form.slots.data();
  f.codeBytes = form.bytes;
  f.starts = form.starts.data();
}

void UseOneShot(Z9VMFrame& f) { Use(f, f.forms->oneShot); }

const Z9VMSlot* ProgramSlots(Z9VMFrame& f, uint16_t p) {
  std::vector<std::unique_ptr<Z9VMCodeForm>>& programs = f.forms->programs;
  if (programs.size() <= p) programs.resize(size_t{p} + 1);
  std::unique_ptr<Z9VMCodeForm>& form = programs[p];
  if (!form) form = std::make_unique<Z9VMCodeForm>();
  if (form->bytes == 0 || form->code != f.prog->code || form->size != f.prog->codeSize) {
    Z9VerifyResult v = Decode(f, *form, f.code, f.prog->codeSize, false);
    if (v.fault != Z9VerifyFault::None) {
      Z9VM_Raise(f, f.code + v.offset, kZ9Err_InvalidInstruction, int16_t(v.opcode));
      return nullptr;
    }
    form->code = f.prog->code;
    form->size = f.prog->codeSize;
  }
  Use(f, *form);
  return f.slots;
}

}  // namespace

void Z9VM_ForgetDecoded(const Z9Database* db) {
  std::lock_guard<std::mutex> lock(gFormsLock);
  auto it = AllForms().find(db);
  if (it == AllForms().end()) return;
  if (it->second->holds == 0) EraseForms(db);
  else it->second->forgotten = true;
}

uint32_t Z9VM_DecodedBytes(const Z9Database* db) {
  std::lock_guard<std::mutex> lock(gFormsLock);
  auto it = AllForms().find(db);
  if (it == AllForms().end()) return 0;
  const Z9VMForms& forms = *it->second;
  uint32_t n = uint32_t(sizeof forms) + forms.oneShot.Bytes();
  for (const auto& form : forms.programs)
    if (form) n += form->Bytes();
  return n;
}

// --- Entry -----------------------------------------------------------------------------------

const Z9VMSlot* Z9VM_Enter(Z9VMFrame& f, Z9Database* db, Z9Status* status, VmAddr code,
                           uint32_t codeSize, uint16_t program, uint16_t* result) {
  *result = 0;
  f.forms = nullptr;
  if (db == nullptr) return nullptr;
  InitFrame(f, db, status);
  f.forms = HoldForms(db);
  if (program == 0) {
    // The one-shot code comes from the workbench at run time: check it
    // before any of it runs (with the end mark that follows it).
    const uint8_t* p = VmMem_As<const uint8_t>(code);
    if (codeSize == 0) {
      *result = 1;
      return nullptr;
    }
    Z9VMCodeForm& form = f.forms->oneShot;
    Z9VerifyResult v = Decode(f, form, p, codeSize, /*oneShot=*/true);
    f.code = p;
    if (v.fault != Z9VerifyFault::None) {
      Z9VM_Raise(f, p + v.offset, kZ9Err_InvalidInstruction, int16_t(v.opcode));
      return nullptr;
    }
    f.oneShot = p;
    UseOneShot(f);
    return f.slots;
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
  if (!Enter(f, running)) {
    Z9VM_ErrorStop(f);
    return nullptr;
  }
  uint32_t resume = f.prog->resume;
  if (!ProgramAt(f, running, 2 * resume)) {
    StoredStateFault(f, running);
    return nullptr;
  }
  const Z9VMSlot* s = SlotAt(f, f.code + 2 * resume);
  if (s == nullptr) return nullptr;
  f.prog->resume = 0;
  f.status->heldProgram = 0;
  f.status->heldOffset = 0;
  return s;
}

void Z9VM_Leave(Z9VMFrame& f) {
  if (f.forms) ReleaseForms(f.forms);
  f.forms = nullptr;
}

uint16_t Z9VM_RunCode(Z9Database* db, Z9Status* status, VmAddr code, uint32_t codeSize,
                      uint16_t program) {
  Z9VMFrame f;
  uint16_t result;
  const Z9VMSlot* s = Z9VM_Enter(f, db, status, code, codeSize, program, &result);
  if (s) {
    do s = s->run(f, s);
    while (s);
    result = f.result;
  }
  Z9VM_Leave(f);
  return result;
}
