/*
 * Walks bytecode one instruction at a time, using the operand layout from Z9Op_Info to find each
 * length and to range-check the table indexes. The walk marks where instructions start and
 * collects jump targets, which are resolved once it is done, since a forward jump names a place
 * not yet visited. The first fault ends the check and is what the caller gets back.
 * Z9Verify_Programs applies this to the program table and turns a fault into a refusal text that
 * names the program.
 */
#include "kernel/verifier.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/opcodes.h"
#include "kernel/refusal.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

constexpr uint16_t kOpCall = 423;
constexpr uint16_t kOpReturn = 68;
constexpr uint16_t kOpEnd = 234;

struct Checker {
  const Z9Database* db;
  const uint8_t* code;
  uint32_t words;                 // code size in 16-bit words
  std::vector<uint8_t> starts;    // 1 at every instruction's first word
  // Kept in bytes, while starts is indexed by word; hence the halving when the two meet in Run.
  std::vector<std::pair<uint32_t, uint32_t>> targets;  // {target, instruction} byte offsets
  Z9VerifyResult fault{Z9VerifyFault::None, 0, 0};
  bool oneShot = false;

  uint16_t Word(uint32_t w) const { return z9::LoadLE16(code + 2 * w); }
  uint16_t Cap(int table) const { return db->table[table].capacity; }

  bool IndexOk(Z9Opnd k, uint16_t v, uint16_t op, const uint8_t* insn, const Z9OpInfo& info,
               int opnd) const {
    switch (k) {
      case Z9Opnd::V8: case Z9Opnd::V16: case Z9Opnd::V32: case Z9Opnd::V64:
      case Z9Opnd::VTime: case Z9Opnd::VStr:
        return v < Cap(Z9Class_Table(Z9Opnd_Class(k)));
      // The operand's class depends on a type word elsewhere in the same instruction, so that word
      // is read first. Reading it is in bounds because Run has already checked the whole
      // instruction's length. A type without a class has no table to compare with and passes.
      case Z9Opnd::VTyped: {
        uint16_t type = z9::LoadLE16(insn + 2 * info.wordOf(info.typeOf[opnd]));
        Z9Class c = Z9Class_OfType(type);
        return c == Z9Class::None || v < Cap(Z9Class_Table(c));
      }
      case Z9Opnd::Program: {
        if (v >= Cap(Z9DB_PROGRAMS)) return false;
        // For other opcodes the capacity bound is enough; an empty program entry is accepted
        // there.
        if (op != kOpCall) return true;
        if (oneShot) return false;
        // A called program must exist: its code is where execution goes.
        const Z9VMProgram& p = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS)[v];
        return v != 0 && p.code != 0 && p.codeSize >= 2;
      }
      case Z9Opnd::Step: return v < Cap(Z9DB_STEPS);
      case Z9Opnd::Transition: return v < Cap(Z9DB_TRANSITIONS);
      case Z9Opnd::Instance: return v < Cap(Z9DB_INSTANCES);
      case Z9Opnd::Function: return v < Cap(Z9DB_FUNCTIONS);
      default: return true;
    }
  }

  // Returns false so that callers can leave with the fault in one statement. The word position is
  // reported as a byte offset (word 5 as byte 10). The opcode reads 0 when w lies at the end, as
  // for empty code.
  bool Fail(Z9VerifyFault why, uint32_t w) {
    fault = {why, 2 * w, w < words ? Word(w) : uint16_t(0)};
    return false;
  }

  // Checks one operand word at word position w of the instruction at `at`.
  bool Operand(Z9Opnd k, uint32_t at, uint32_t w, const Z9OpInfo& info, int opnd) {
    uint16_t v = Word(w);
    if (k == Z9Opnd::Rel) {
      // Displacements count from the word after the operand: at word 10 with -4 the target is 22 -
      // 4 = byte 18. A target before the code wraps to a huge unsigned value, which the bounds
      // test in Run refuses.
      targets.push_back({uint32_t(int64_t(2 * (w + 1)) + int16_t(v)), 2 * at});
    } else if (k == Z9Opnd::Abs) {
      targets.push_back({v, 2 * at});
    } else if (!IndexOk(k, v, Word(at), code + 2 * at, info, opnd)) {
      return Fail(Z9VerifyFault::BadIndex, at);
    }
    return true;
  }

  bool Run() {
    if (words == 0) return Fail(Z9VerifyFault::Empty, 0);
    // Lock bytes are read and written at every variable index the code can
    // reach, so the lock table must be as large as every class's table.
    for (Z9Class c : {Z9Class::B8, Z9Class::B16, Z9Class::B32, Z9Class::B64, Z9Class::Time,
                      Z9Class::Str})
      if (Cap(Z9Class_Table(c)) > Cap(Z9DB_LOCKS)) return Fail(Z9VerifyFault::BadIndex, 0);
    starts.assign(words, 0);
    uint32_t at = 0;
    const Z9OpInfo* last = nullptr;
    while (at < words) {
      uint16_t op = Word(at);
      const Z9OpInfo* info = Z9Op_Info(op);
      if (!info) return Fail(Z9VerifyFault::BadOpcode, at);
      starts[at] = 1;
      // The list count is itself one of the fixed words, so these must lie inside the code before
      // the count is read. Only then can the full length be computed and checked.
      uint32_t fixedEnd = at + 1 + uint32_t(info->fixedWords());
      if (fixedEnd > words) return Fail(Z9VerifyFault::Truncated, at);
      uint32_t n = info->countAt ? Word(at + uint32_t(info->wordOf(info->countAt))) : 0;
      uint32_t end = at + uint32_t(info->length(int(n)));
      if (end > words) return Fail(Z9VerifyFault::Truncated, at);
      uint32_t w = at + 1;
      for (int i = 0; i < info->nfixed; ++i) {
        if (!Operand(info->fixed[i], at, w, *info, i)) return false;
        // An operand may span several words; Operand looks at its first one.
        w += uint32_t(Z9Opnd_Words(info->fixed[i]));
      }
      for (uint32_t j = 0; j < n; ++j, ++w)
        if (!Operand(info->listKind, at, w, *info, 0)) return false;
      if (info->tailKind != Z9Opnd::None && !Operand(info->tailKind, at, w, *info, 0)) return false;
      // The return offset is the byte after the call: end word 32767 gives 65534 and fits, 32768
      // gives 65536 and does not.
      if (op == kOpCall && 2 * end > 0xFFFF) return Fail(Z9VerifyFault::TooLong, at);
      last = info;
      at = end;
    }
    // last is set here, because code without words was refused above. The backward search ends at
    // word 0 at the latest, which is marked as a start.
    if (!(last->flags & kZ9OpF_Ends)) {
      // Find the last instruction's start for the report.
      uint32_t s = words - 1;
      while (!starts[s]) --s;
      return Fail(Z9VerifyFault::RunsOff, s);
    }
    // The bound is tested before starts is indexed. A jump to the byte just past the code is
    // refused too.
    for (auto [t, from] : targets)
      if ((t & 1) || t / 2 >= words || !starts[t / 2]) return Fail(Z9VerifyFault::BadJump, from / 2);
    return true;
  }
};

}  // namespace

uint32_t Z9Verify_CodeSize(const uint8_t* code, uint32_t size) {
  // A return word right after the code (the one-shot code's end mark) is part
  // of it: the code may fall through or jump to it.
  size &= ~1u;
  // Empty code stays empty instead of taking in a word that follows it. The range test covers the
  // two extra bytes, so the next word can be read: 6 bytes followed by a return word become 8.
  if (size != 0 && VmMem_Contains(VmMem_Addr(code), size + 2)) {
    uint16_t next = z9::LoadLE16(code + size);
    if (next == kOpReturn || next == kOpEnd) size += 2;
  }
  return size;
}

Z9VerifyResult Z9Verify_Code(const Z9Database* db, const uint8_t* code, uint32_t size,
                             bool oneShot) {
  Checker c{db, code, Z9Verify_CodeSize(code, size) / 2, {}, {}, {}};
  c.oneShot = oneShot;
  // The result can be ignored, because fault stays None unless a check failed.
  c.Run();
  return c.fault;
}

const char* Z9Verify_FaultText(Z9VerifyFault fault) {
  switch (fault) {
    case Z9VerifyFault::None: return "no fault";
    case Z9VerifyFault::Empty: return "no code";
    case Z9VerifyFault::BadOpcode: return "an opcode that names no instruction";
    case Z9VerifyFault::Truncated: return "an instruction that does not end inside the code";
    case Z9VerifyFault::BadJump: return "a jump outside the code or into an instruction";
    case Z9VerifyFault::BadIndex: return "an operand index beyond its table";
    case Z9VerifyFault::RunsOff: return "code that may run past its end";
    case Z9VerifyFault::TooLong: return "a call whose return offset does not fit 16 bits";
  }
  return "a fault";
}

uint16_t Z9Verify_Programs(const Z9Database* db) {
  Z9Db_ForgetDerived(db);
  const Z9DbTable& t = db->table[Z9DB_PROGRAMS];
  const Z9VMProgram* programs = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS);
  // Entry 0 is skipped; IndexOk likewise refuses it as a call target.
  for (uint16_t i = 1; i < t.capacity; ++i) {
    const Z9VMProgram& p = programs[i];
    if (p.code == 0) continue;
    // The range must be known to lie in VM memory before the address is turned into a host pointer
    // and read.
    if (!VmMem_Contains(p.code, p.codeSize)) return Z9_ERR_IMAGE_INVALID;
    Z9VerifyResult r = Z9Verify_Code(db, VmMem_As<const uint8_t>(p.code), p.codeSize);
    if (r.fault != Z9VerifyFault::None) {
      char text[120];
      std::snprintf(text, sizeof text, "program %u: %s at byte %u (opcode 0x%04x)",
                    static_cast<unsigned>(i), Z9Verify_FaultText(r.fault),
                    static_cast<unsigned>(r.offset), static_cast<unsigned>(r.opcode));
      return Z9Refusal_Say(Z9_ERR_IMAGE_INVALID, text);
    }
  }
  return 0;
}
