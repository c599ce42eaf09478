// The interpreter: runs the code of one program, or the one-shot code, against
// the database.
//
// Code runs in a decoded form, built once per program when it first runs
// after the verifier passed it (and for the one-shot code at each run): one
// pair of slots per code word, so that the slot of byte offset b is slot b.
// An instruction's first slot holds its handler; its other slots hold its
// operands resolved to variable addresses, lock-byte addresses, STRING
// pointer-table entries, immediates (a STRING literal's characters too) and
// jump target slots. Instructions that
// run together (a comparison and the jump on its result, a sum and the
// comparison or division that reads it, the division, multiply and subtract
// of a MOD, a text appended to a STRING and the equality test that reads it)
// are chosen here once. Instructions without a handler of their own in the
// decoded form run through a generic slot that calls the opcode's table
// handler (kernel/opcodes.h describes every opcode) with the address of its
// opcode word, and maps the address it answers back to a slot. Every position the
// database keeps (resume positions, call-stack entries, breakpoint and event
// positions) stays a byte offset in the program's code, which is never
// changed. A handler answers the next slot to run, or null to end the run;
// the run's answer is then the frame's `result`. Operand indexes and jump
// targets were checked by the verifier, so the handlers use them directly;
// operands computed at run time (indexed access, instance-memory offsets) are
// checked where they are used.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/database.h"
#include "kernel/opcodes.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

// Runs program `program` (1 to used) or, for program 0, the one-shot code at
// `code`. Answers 1 when the program ended for this cycle (return at depth
// 0, a yield, a divider skip, an SFC end, a transition break) and 0 when the
// program run of this cycle ends here (error stop, breakpoint hold, failed
// standard function, invalid block). `codeSize` bounds the one-shot code
// (which is checked before it runs); a program's size comes from its entry.
uint16_t Z9VM_RunCode(Z9Database* db, Z9Status* status, VmAddr code, uint32_t codeSize,
                      uint16_t program);

// The decoded forms of a database's programs are rebuilt at their next run.
// The verifier's pass over the programs (start, hot start, on-line change)
// and the release of a database call this (through the database's forget
// hook, which the interpreter sets when it first keeps a form); whoever
// replaces code or tables in place by other ways calls it too. A change of
// a program's code address or size, or of the variable, STRING pointer or
// lock tables' addresses or capacities, is also seen at the next run
// without it. The runs of one database, and this call for it, come from one
// thread at a time (as the database's other changes do); different
// databases run from any threads.
void Z9VM_ForgetDecoded(const Z9Database* db);

// Bytes the decoded forms of db's programs take (0 when none is built).
uint32_t Z9VM_DecodedBytes(const Z9Database* db);

struct Z9VMFrame;
union Z9VMSlot;
// A decoded instruction's handler: `s` is its first slot.
using Z9VMSlotFn = const Z9VMSlot* (*)(Z9VMFrame& f, const Z9VMSlot* s);
// A table handler: `pc` is the address of the instruction's opcode word.
using Z9VMOpHandler = const uint8_t* (*)(Z9VMFrame& f, const uint8_t* pc);

union Z9VMSlot {
  Z9VMSlotFn run;        // first slot of an instruction
  Z9VMOpHandler op;      // of a generic slot: the table handler it calls
  uint8_t* p;            // a variable's or a lock byte's address
  const Z9VMSlot* to;    // a jump target
  uint64_t u;            // an immediate or an operand word
};
static_assert(sizeof(Z9VMSlot) == 8);

struct Z9VMForms;

// Run frame: local to one Z9VM_RunCode call. The table addresses are taken
// once per call.
struct Z9VMFrame {
  Z9Database* db;
  Z9Status* status;      // table 0
  uint8_t* locks;        // table 5, one lock byte per index
  uint8_t* v8;           // table 6
  uint8_t* v16;          // table 7
  uint8_t* v32;          // table 8
  uint8_t* v64;          // table 9
  uint8_t* vtime;        // table 10
  uint8_t* strs;         // table 17: VM address of each STRING's capacity byte
  Z9VMProgram* programs; // table 4
  uint8_t* instances;    // table 13, Z9FbInstance entries of 20 bytes
  uint8_t* functions;    // table 16, Z9CustomFunction entries of 24 bytes
  uint8_t* steps;        // table 20, Z9SfcStep entries of 12 bytes
  uint8_t* transitions;  // table 21, Z9SfcTransition entries of 4 bytes
  Z9CallFrame* callStack;  // table 29
  uint16_t* callDepth;   // table 29's used count: the current call depth
  uint8_t* imem;         // table 35, instance memory (null when none)
  uint32_t imemSize;     // its size in bytes
  // Capacities for the checks of run-time computed indexes, by Z9Class.
  uint16_t cap[7];
  uint16_t capLocks, capPrograms, capInstances, capFunctions, capCallStack;

  const uint8_t* code;   // first word of the running code
  const Z9VMSlot* slots; // its decoded form: the slot of byte offset b is slots[b]
  uint32_t codeBytes;    // the code's size as decoded
  const uint8_t* starts; // a bit per word: 1 where an instruction starts
  Z9VMForms* forms;      // the database's decoded forms, held for the run
  Z9VMProgram* prog;     // the running program's entry, null for the one-shot code
  uint16_t program;      // running program number, 0 for the one-shot code
  const uint8_t* oneShot;  // the one-shot code, when it runs (a called program returns to it)

  bool imSelected;       // an instance-memory offset is selected (opcode 533)
  uint32_t imSel;        // the selected byte offset
  uint32_t loopCount;    // loop guard countdown
  const uint8_t* loopStart;

  uint16_t result;       // the run's answer once a handler answers null
};

// The entry of Z9VM_RunCode without the run: prepares the frame (decoding
// the code when needed) and answers the slot of the first instruction to
// run, or null when the run ends before one (with its answer in *result).
// Z9VM_RunCode then runs `s = s->run(f, s)` until null; tools that need a
// bounded run (the fuzzer) run that loop themselves. Z9VM_Leave ends what
// Z9VM_Enter began, whatever it answered.
const Z9VMSlot* Z9VM_Enter(Z9VMFrame& f, Z9Database* db, Z9Status* status, VmAddr code,
                           uint32_t codeSize, uint16_t program, uint16_t* result);
void Z9VM_Leave(Z9VMFrame& f);

// --- Helpers for handlers (used by every instruction family) -----------------

// Operand word n (1-based) of the instruction at pc.
inline uint16_t Z9VM_W(const uint8_t* pc, int n) { return z9::LoadLE16(pc + 2 * n); }
// Two operand words n, n + 1 as high and low half.
inline uint32_t Z9VM_W32(const uint8_t* pc, int n) {
  return (uint32_t{Z9VM_W(pc, n)} << 16) | Z9VM_W(pc, n + 1);
}
// Target of the relative jump offset in operand word n.
inline const uint8_t* Z9VM_Rel(const uint8_t* pc, int n) {
  return pc + 2 * (n + 1) + static_cast<int16_t>(Z9VM_W(pc, n));
}
// Target of an absolute jump offset.
inline const uint8_t* Z9VM_Abs(const Z9VMFrame& f, uint16_t offset) { return f.code + offset; }
// The instruction that follows one of `words` words (opcode included).
inline const uint8_t* Z9VM_Next(const uint8_t* pc, int words) { return pc + 2 * words; }

// Ends the run with `result`.
inline const uint8_t* Z9VM_End(Z9VMFrame& f, uint16_t result) {
  f.result = result;
  return nullptr;
}

// Status record fields the instructions use.
inline uint16_t Z9VM_State(const Z9VMFrame& f) { return f.status->state; }
inline void Z9VM_SetState(Z9VMFrame& f, uint16_t s) { f.status->state = s; }
inline uint32_t Z9VM_Now(const Z9VMFrame& f) { return f.status->cycleClock; }

// Current program's status bits; 0 for the one-shot code.
inline uint16_t Z9VM_ProgStatus(const Z9VMFrame& f) { return f.prog ? f.prog->status : 0; }
inline void Z9VM_SetProgStatus(Z9VMFrame& f, uint16_t s) {
  if (f.prog) f.prog->status = s;
}

// Error stop: state flags := (flags AND 0xFFF0) OR 0x0002; the run answers 0.
const uint8_t* Z9VM_ErrorStop(Z9VMFrame& f);
// Raises error event `code` with `argument` and the value word of the
// instruction at pc: (byte offset of its w1 from the code base) x 65536 +
// program number.
void Z9VM_Raise(Z9VMFrame& f, const uint8_t* pc, int16_t code, int16_t argument);
// Event 32 with `argument` (the index of the DINT that held the bad value),
// then the error stop.
const uint8_t* Z9VM_RangeFault(Z9VMFrame& f, const uint8_t* pc, uint16_t argument);

// True when the class bit of lock byte `index` is set.
inline bool Z9VM_Locked(const Z9VMFrame& f, uint16_t index, uint8_t bit) {
  return (f.locks[index] & bit) != 0;
}

// Typed variable access by index (the verifier checked fixed indexes).
inline uint8_t* Z9VM_Var8(const Z9VMFrame& f, uint16_t i) { return f.v8 + size_t{i}; }
inline uint8_t* Z9VM_Var16(const Z9VMFrame& f, uint16_t i) { return f.v16 + 2 * size_t{i}; }
inline uint8_t* Z9VM_Var32(const Z9VMFrame& f, uint16_t i) { return f.v32 + 4 * size_t{i}; }
inline uint8_t* Z9VM_Var64(const Z9VMFrame& f, uint16_t i) { return f.v64 + 8 * size_t{i}; }
inline uint8_t* Z9VM_VarTime(const Z9VMFrame& f, uint16_t i) { return f.vtime + 4 * size_t{i}; }
inline int32_t Z9VM_Dint(const Z9VMFrame& f, uint16_t i) {
  return static_cast<int32_t>(z9::LoadLE32(Z9VM_Var32(f, i)));
}

// Host address of `size` bytes of instance memory at byte `offset`, or null
// when the application has no instance memory or the range leaves it.
inline uint8_t* Z9VM_Imem(const Z9VMFrame& f, uint32_t offset, uint32_t size) {
  if (f.imem == nullptr || size > f.imemSize || offset > f.imemSize - size) return nullptr;
  return f.imem + offset;
}
