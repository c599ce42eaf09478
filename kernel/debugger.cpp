// Debugger service (see debugger.h).
#include "kernel/debugger.h"

#include <array>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/fbreg.h"
#include "kernel/heap.h"
#include "kernel/plugins.h"
#include "kernel/pubvars.h"
#include "kernel/sfc.h"
#include "kernel/trace.h"
#include "kernel/verifier.h"
#include "platform/bytes.h"

namespace {

// Each answer starts with 4 bytes: the request's first byte, the status and a 16-bit data length.
// The room for data is what remains.
constexpr uint16_t kAnswerRoom = kZ9DbgMaxAnswer - 4;  // answer data bytes
constexpr uint32_t kRawMaxLength = 1000;
constexpr uint16_t kEndMark = 68;                     // return: ends the one-shot code
// Identification data is sent behind a one-byte length (query item 0), so it may never exceed 255
// bytes.
constexpr uint16_t kIdentRoom = 255;
constexpr int kClientSlots = 64;
constexpr const char kDescription[] =
    "Orvane Runtime for QT-8100 - Multithreaded - Single application storing";
constexpr const char kMaker[] = "Norvik";

// A bounded reader over request bytes: every take is checked against the end.
class Reader {
 public:
  // The reader only borrows the request bytes. They must stay in place while it is used.
  Reader(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool BE16(uint16_t* v) {
    if (left() < 2) return false;
    *v = z9::LoadBE16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool BE32(uint32_t* v) {
    if (left() < 4) return false;
    *v = z9::LoadBE32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool Skip(uint32_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  // Does not wrap below zero, because each take tests the remaining bytes before it moves pos_.
  // Keep that order in new takes.
  uint32_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  uint32_t n_;
  uint32_t pos_ = 0;
};

// A bounded writer into answer bytes.
class Writer {
 public:
  // The room is fixed here and the target bytes are borrowed. The writer never grows them.
  Writer(uint8_t* p, uint32_t room) : p_(p), room_(room) {}
  void U8(uint8_t v) { Put(&v, 1); }
  void BE16(uint16_t v) {
    uint8_t b[2];
    z9::StoreBE16(b, v);
    Put(b, 2);
  }
  void BE32(uint32_t v) {
    uint8_t b[4];
    z9::StoreBE32(b, v);
    Put(b, 4);
  }
  void BE64(uint64_t v) {
    uint8_t b[8];
    z9::StoreBE64(b, v);
    Put(b, 8);
  }
  // Writes everything or nothing: data that does not fit is dropped whole and ok() turns false for
  // good. A later, shorter write can still succeed after that, so the result counts only when ok()
  // is tested at the end.
  void Put(const void* src, uint32_t n) {
    if (n > room_ - len_) {
      ok_ = false;
      return;
    }
    std::memcpy(p_ + len_, src, n);
    len_ += n;
  }
  void Fill(uint8_t v, uint32_t n) {
    if (n > room_ - len_) {
      ok_ = false;
      return;
    }
    std::memset(p_ + len_, v, n);
    len_ += n;
  }
  // Direct access for patching bytes already written, with no range check. QueryItems uses it to
  // fill in the item count.
  uint8_t* at(uint32_t off) { return p_ + off; }
  uint32_t length() const { return len_; }
  uint32_t room() const { return room_ - len_; }
  bool ok() const { return ok_; }

 private:
  uint8_t* p_;
  uint32_t room_;
  uint32_t len_ = 0;
  bool ok_ = true;
};

const Z9DbTable& Tab(const Z9Database* db, int n) { return db->table[n]; }
uint32_t TableSize(const Z9Database* db, int n) { return Z9Db_TableSize(Tab(db, n)); }

// Host bytes of [offset, offset + len) of table n, or null when that range is
// not inside the table (or the table is not inside VM memory).
const uint8_t* TableRange(const Z9Database* db, int n, uint64_t offset, uint64_t len) {
  // The arithmetic is 64-bit, so callers may pass index times record size without overflow.
  uint64_t size = TableSize(db, n);
  // Testing the offset first keeps size - offset from wrapping. In a 1024-byte table, offset 1020
  // with length 4 passes and with length 8 fails, since only 4 bytes remain.
  if (offset > size || len > size - offset) return nullptr;
  if (Tab(db, n).data == 0) return nullptr;
  VmAddr a = Tab(db, n).data + static_cast<uint32_t>(offset);
  // An empty range touches no bytes, so it skips the memory test and may even start exactly at the
  // table's end.
  if (len != 0 && !VmMem_Contains(a, static_cast<uint32_t>(len))) return nullptr;
  return static_cast<const uint8_t*>(VmMem_Ptr(a));
}

// The code image the application runs (null when the context is not valid).
const Z9CodeImage* RunningCode(const Z9Database* db) {
  const uint8_t* ctx = TableRange(db, Z9DB_EXEC, 0, sizeof(Z9ExecContext));
  if (ctx == nullptr) return nullptr;
  // The tag must match before the code address beside it is used, because the build stores the tag
  // only when it fills the context.
  if (z9::LoadLE32(ctx + offsetof(Z9ExecContext, tag)) != Z9EXEC_TAG) return nullptr;
  VmAddr code = z9::LoadLE32(ctx + offsetof(Z9ExecContext, code));
  if (code == 0 || Z9Code_ImageExtent(VmMem_As<const Z9CodeImage>(code)) == 0) return nullptr;
  return VmMem_As<const Z9CodeImage>(code);
}

uint32_t Extension1(const Z9Database* db) {
  // Answers 0 when the context cannot be read, which the check sub-request treats the same as an
  // application that has no such word.
  const uint8_t* ctx = TableRange(db, Z9DB_EXEC, 0, sizeof(Z9ExecContext));
  return ctx != nullptr ? z9::LoadLE32(ctx + offsetof(Z9ExecContext, extension1)) : 0;
}

// Bytes readable from p inside the code image, 0 when p is outside it.
uint32_t CodeBytesFrom(const Z9CodeImage* code, const uint8_t* p) {
  // With an image of 1000 bytes and p at byte 900 the answer is 100. Callers use it as the limit
  // for lengths and searches that come from the image itself.
  if (code == nullptr || p == nullptr) return 0;
  const uint8_t* base = Z9Code_Bytes(code);
  uint32_t extent = Z9Code_ImageExtent(code);
  if (p < base || p >= base + extent) return 0;
  return static_cast<uint32_t>(base + extent - p);
}

// --- Variables ------------------------------------------------------------

struct ClassInfo {
  int table;        // storage table (17 for STRING)
  uint8_t lockBit;
  uint8_t size;     // value bytes; 0 for STRING
};

// Query items 9 to 14 by storage class.
bool ItemClass(uint8_t item, ClassInfo* c) {
  // The case numbers are the query item codes themselves. Any other code answers false and leaves
  // *c untouched.
  switch (item) {
    case 9: *c = {Z9DB_VAR8, Z9LOCK_8BIT, 1}; return true;
    case 10: *c = {Z9DB_VAR16, Z9LOCK_16BIT, 2}; return true;
    case 11: *c = {Z9DB_VAR32, Z9LOCK_32BIT, 4}; return true;
    case 12: *c = {Z9DB_VAR64, Z9LOCK_64BIT, 8}; return true;
    case 13: *c = {Z9DB_TIME, Z9LOCK_TIME, 4}; return true;
    case 14: *c = {Z9DB_STRPTRS, Z9LOCK_STRING, 0}; return true;
    default: return false;
  }
}

// A STRING at p with `room` bytes readable: length clamped to its capacity.
bool StringAt(const uint8_t* p, uint32_t room, const uint8_t** chars, uint8_t* len) {
  // At least the capacity byte, the length byte and the NUL must be readable before p[0] is looked
  // at.
  if (p == nullptr || room < Z9STR_OVERHEAD) return false;
  uint8_t cap = p[0];
  // The whole declared capacity must fit, not just the current text. Capacity 10 needs 13 bytes of
  // room, and a stored length of 12 is then cut to 10.
  if (static_cast<uint32_t>(cap) + Z9STR_OVERHEAD > room) return false;
  *len = p[1] > cap ? cap : p[1];
  *chars = p + 2;
  return true;
}

// Writes lock bit and value of variable `index` (or, with an instance
// offset, of the value at that offset of table 35). False when the variable
// is not inside its table.
bool WriteVariable(const Z9Database* db, uint8_t item, uint16_t index, bool atOffset,
                   uint32_t offset, Writer* w) {
  ClassInfo c;
  if (!ItemClass(item, &c)) return false;
  const uint8_t* p = nullptr;
  uint32_t room = 0;
  uint8_t lock = 0;
  // An instance offset bypasses the index tables, so no lock flag is looked up and the lock byte
  // answers 0.
  if (atOffset) {
    uint32_t size = TableSize(db, Z9DB_INSTMEM);
    if (offset >= size) return false;
    room = size - offset;
    // For a STRING only the 3 overhead bytes are tested here. StringAt later checks the full
    // capacity against room, which runs to the end of table 35.
    p = TableRange(db, Z9DB_INSTMEM, offset, c.size != 0 ? c.size : Z9STR_OVERHEAD);
  } else {
    if (index >= Tab(db, c.table).capacity) return false;
    if (c.size != 0) {
      p = TableRange(db, c.table, static_cast<uint64_t>(index) * c.size, c.size);
      room = c.size;
    } else {
      // Table 17 holds 4-byte VM addresses, so a STRING takes two steps: read the pointer, then
      // find the text in table 18.
      const uint8_t* slot = TableRange(db, Z9DB_STRPTRS, static_cast<uint64_t>(index) * 4, 4);
      if (slot == nullptr) return false;
      VmAddr s = z9::LoadLE32(slot);
      // The STRING must lie inside the STRING buffer.
      VmAddr buf = Tab(db, Z9DB_STRBUF).data;
      uint32_t bufSize = TableSize(db, Z9DB_STRBUF);
      // The first test keeps s - buf from wrapping. A pointer of 0, as in an entry never laid out,
      // fails here too when the buffer lies above address 0.
      if (s < buf || s - buf >= bufSize) return false;
      room = bufSize - (s - buf);
      p = TableRange(db, Z9DB_STRBUF, s - buf, Z9STR_OVERHEAD);
    }
    const uint8_t* lk = TableRange(db, Z9DB_LOCKS, index, 1);
    // One lock byte serves the same index in all classes, so only this class's bit counts. A
    // locked 32-bit variable 7 does not make BOOL 7 look locked.
    if (lk != nullptr) lock = (*lk & c.lockBit) ? 1 : 0;
  }
  if (p == nullptr) return false;
  // The lock byte goes out before the STRING is checked, so a false answer may leave a partial
  // item behind. Callers must then discard what was written.
  w->U8(lock);
  switch (c.size) {
    case 1: w->U8(p[0]); break;
    // Values are stored little-endian and sent big-endian, here and in the wider cases.
    case 2: w->BE16(z9::LoadLE16(p)); break;
    case 4: w->BE32(z9::LoadLE32(p)); break;
    case 8: w->BE64(z9::LoadLE64(p)); break;
    default: {
      const uint8_t* chars;
      uint8_t len;
      if (!StringAt(p, room, &chars, &len)) return false;
      // A STRING goes out as length, characters and a closing 0. With the lock byte, "AB" takes 5
      // bytes.
      w->U8(len);
      w->Put(chars, len);
      w->U8(0);
    }
  }
  return true;
}

// Answer size of a variable item (after its 3 echo bytes); 0 when unknown.
uint32_t VariableItemSize(const Z9Database* db, uint8_t item, uint16_t index, bool atOffset,
                          uint32_t offset) {
  ClassInfo c;
  if (!ItemClass(item, &c)) return 0;
  // One lock byte plus the value: a 32-bit item takes 5 bytes. The variable's existence is not
  // tested on this path.
  if (c.size != 0) return 1u + c.size;
  // A STRING is measured by writing it to a throwaway buffer. The longest takes 1 + 1 + 255 + 1 =
  // 258 bytes, so 300 are enough.
  uint8_t scratch[300];
  Writer w(scratch, sizeof scratch);
  return WriteVariable(db, item, index, atOffset, offset, &w) ? w.length() : 0;
}

// --- Block name enumeration --------------------------------------------

// A cursor per client slot (0: requests of no known client): the position
// of the next name in the custom table followed by the plug-in blocks.
std::array<uint32_t, kClientSlots + 1> g_blockCursor{};

// The k-th block name (custom table rows first, then plug-in blocks), or
// null past the end. Walks from the start each time, so cursors of several
// clients never disturb one another.
const char* BlockNameAt(uint32_t k) {
  // i counts on from the custom rows into the plug-in blocks. With 3 custom rows, k = 3 names the
  // first plug-in block.
  uint32_t i = 0;
  for (int row = CustomBlockTable_First(); row >= 0; row = CustomBlockTable_Next(row), ++i) {
    if (i == k) return CustomBlockTable_Name(row);
  }
  if (!Plugin_FirstBlock()) return nullptr;
  int index = 0;
  bool have = Plugin_FirstBlockName(&index);
  for (; have; have = Plugin_NextBlock(&index), ++i) {
    if (i == k) return Plugin_BlockName(index);
  }
  return nullptr;
}

// --- Identification items ------------------------------------------------

uint16_t IdentItem(Z9Database* db, uint16_t item, uint8_t* out, uint16_t client) {
  // out must offer 255 bytes. An unknown item writes nothing and answers length 0.
  Writer w(out, kIdentRoom);
  const Z9Status* st = db != nullptr ? Z9Db_Status(db) : nullptr;
  switch (item) {
    // The top bit is set even without an application, so this word is never 0.
    case 1: w.BE32((st != nullptr ? st->options : 0) | 0x80000000u); break;
    case 2: w.BE32(kZ9DbgIdent2); break;
    case 3: w.BE32(kZ9DbgIdent3); break;
    case 4: w.U8(0), w.U8(8), w.U8(6), w.U8(6); break;
    case 5:
    // The enumeration writes straight to out and returns its own length, so the writer is not used
    // for these two items.
    case 6: return Z9Dbg_EnumBlockNames(item, out, client);
    // sizeof counts the closing NUL, so the text is sent with its terminator.
    case 7: w.Put(kDescription, sizeof kDescription); break;
    case 8: w.Put(kMaker, sizeof kMaker); break;
    case 9: w.BE32(kZ9DbgIdent9); break;
    case 10: {
      if (st == nullptr) {
        w.BE32(0);
        break;
      }
      w.BE32(st->lockCount);
      uint32_t n = TableSize(db, Z9DB_LOCKS);
      const uint8_t* locks = TableRange(db, Z9DB_LOCKS, 0, n);
      // Triples from byte 4, none starting beyond byte 248.
      for (uint32_t i = 0; locks != nullptr && i < n && i <= 0xFFFF; ++i) {
        if (locks[i] == 0) continue;
        // The list holds 4 + 3k bytes after k triples. At k = 81 that is 247, so one more is
        // written, giving 250, and then the loop stops. The two end bytes bring it to 252, within
        // the 255 allowed.
        if (w.length() > 248) break;
        w.BE16(static_cast<uint16_t>(i));
        w.U8(locks[i]);
      }
      w.U8(0xFF), w.U8(0xFF);
      break;
    }
    case 11: w.BE32(db != nullptr ? Z9Db_TotalSize(db->table) : 0); break;
    case 12: {
      int32_t free = 0;
      if (db != nullptr) {
        const uint8_t* ctx = TableRange(db, Z9DB_EXEC, 0, sizeof(Z9ExecContext));
        // The answer stays 0 when there is no context or no heap, so the heap is only asked when
        // its control address is set.
        VmAddr heap = ctx != nullptr ? z9::LoadLE32(ctx + offsetof(Z9ExecContext, heapCtl)) : 0;
        if (heap != 0) free = Z9Heap_FreeSpace(heap);
      }
      w.BE32(static_cast<uint32_t>(free));
      break;
    }
    case 13: w.BE32(st != nullptr ? st->runSeconds : 0); break;
    case 14: w.BE32(st != nullptr ? st->runMillis : 0); break;
    case 15: w.BE32(0); break;
    default: break;
  }
  return static_cast<uint16_t>(w.length());
}

// --- Query items -----------------------------------------------------------

// Writes one item's data (not its echo) and answers false when it cannot be
// answered. `budget` is what is left for this item's data.
bool QueryItem(Z9Database* db, uint8_t code, uint16_t p, bool prefixed, uint32_t offset,
               Writer* w, uint16_t client) {
  const Z9Status* st = db != nullptr ? Z9Db_Status(db) : nullptr;
  // An instance offset makes sense for variable items alone. This also refuses a prefix that
  // follows another prefix.
  if (prefixed && !(code >= 9 && code <= 14)) return false;
  switch (code) {
    case 0: {
      uint8_t buf[kIdentRoom];
      uint16_t n = IdentItem(db, p, buf, client);
      w->U8(static_cast<uint8_t>(n));
      w->Put(buf, n);
      return true;
    }
    case 1: {
      if (st == nullptr) {
        w->U8(0), w->U8(0);
        return true;
      }
      // A name may fill all 16 bytes without a NUL, so the search is limited to the field.
      uint8_t n = static_cast<uint8_t>(strnlen(st->appName, sizeof st->appName));
      w->U8(n);
      w->Put(st->appName, n);
      w->U8(0);
      return true;
    }
    // The answer is 2 bytes long normally and 6 while held, when program and offset follow. A
    // reader has to look at the held flag to know where the next item starts.
    case 2: {
      uint16_t state = st != nullptr ? st->state : 0;
      w->BE16(state);
      // The flag can only be set when st is not null, because state is 0 without an application.
      // The accesses below rely on that.
      if (state & Z9ST_HELD) {
        uint16_t prog = st->heldProgram;
        uint16_t depth = Tab(db, Z9DB_CALLSTACK).used;
        if (depth != 0) {
          const uint8_t* f = TableRange(db, Z9DB_CALLSTACK,
                                        static_cast<uint64_t>(depth) * sizeof(Z9CallFrame),
                                        sizeof(Z9CallFrame));
          if (f != nullptr) prog = z9::LoadLE16(f);
        }
        w->BE16(prog);
        w->BE16(st->heldOffset);
      }
      return true;
    }
    case 3: w->Put(".XTI", 4); return true;
    default: break;
  }
  // Handled before the application test, so that it also answers without one: the three fields
  // then go out as zeros, 8 bytes in all.
  if (code == 16) {
    int16_t c = 0, a = 0;
    int32_t v = 0;
    if (db != nullptr) Z9Log_PopError(db, &c, &a, &v);
    w->BE16(static_cast<uint16_t>(c));
    w->BE16(static_cast<uint16_t>(a));
    w->BE32(static_cast<uint32_t>(v));
    return true;
  }
  if (db == nullptr) return false;  // every other item needs an application
  switch (code) {
    case 4: w->BE32(st->appWord22); return true;
    case 5: w->BE32(st->appWord10); return true;
    // The parameter picks the word: 0 the header word, 1 the checksum. Other numbers answer 0
    // rather than fail the query.
    case 6: w->BE32(p == 0 ? st->appWord14 : p == 1 ? st->checksum : 0); return true;
    case 7: {
      uint32_t v = p == 0 ? st->lastCycle : p == 1 ? st->cycleTime : p == 2 ? st->longestCycle
                 : p == 3 ? st->overruns : 0;
      w->BE32(v);
      return true;
    }
    case 9: case 10: case 11: case 12: case 13: case 14:
      return WriteVariable(db, code, p, prefixed, offset, w);
    case 15: {
      // Programs count from 1, so 0 is refused here. A number past the table fails in TableRange.
      const uint8_t* prog = p != 0 ? TableRange(db, Z9DB_PROGRAMS,
                                                static_cast<uint64_t>(p) * sizeof(Z9VMProgram),
                                                sizeof(Z9VMProgram))
                                   : nullptr;
      if (prog == nullptr) return false;
      w->BE16(z9::LoadLE16(prog + offsetof(Z9VMProgram, status)));
      return true;
    }
    case 17: {
      uint8_t buf[256];
      // The list is limited to 255 bytes, so its length fits the single byte sent before it.
      uint16_t n = Z9Dbg_GetNameList(db, buf);
      w->U8(static_cast<uint8_t>(n));
      w->Put(buf, n);
      w->U8(0);
      return true;
    }
    // Both items send the active flag and the mark, and item 33 adds the elapsed time. A step that
    // is about to deactivate still counts as active.
    case 18:
    case 33: {
      const uint8_t* s = p != 0 ? TableRange(db, Z9DB_STEPS,
                                             static_cast<uint64_t>(p) * sizeof(Z9SfcStep),
                                             sizeof(Z9SfcStep))
                                : nullptr;
      if (s == nullptr) return false;
      int16_t state = static_cast<int16_t>(z9::LoadLE16(s + offsetof(Z9SfcStep, state)));
      w->U8(state == Z9_STEP_ACTIVE || state == Z9_STEP_DEACTIVATE ? 1 : 0);
      w->U8(static_cast<uint8_t>(z9::LoadLE16(s + offsetof(Z9SfcStep, mark))));
      if (code == 33) w->BE32(z9::LoadLE32(s + offsetof(Z9SfcStep, elapsed)));
      return true;
    }
    case 19: {
      const uint8_t* t = p != 0 ? TableRange(db, Z9DB_TRANSITIONS,
                                             static_cast<uint64_t>(p) * sizeof(Z9SfcTransition),
                                             sizeof(Z9SfcTransition))
                                : nullptr;
      if (t == nullptr) return false;
      w->U8(z9::LoadLE16(t) != 0 ? 1 : 0);
      w->U8(static_cast<uint8_t>(z9::LoadLE16(t + 2)));
      return true;
    }
    case 26: {
      uint8_t buf[32];
      Z9Trace_GetSettings(db, buf);
      w->Put(buf, sizeof buf);
      return true;
    }
    case 27: {
      uint8_t buf[922];
      Z9Trace_GetData(db, buf);
      w->Put(buf, sizeof buf);
      return true;
    }
    case 28: w->U8(0), w->U8(0); return true;
    case 29: {
      // The parameter selects one of two sources: 1 to the current depth gives call frames, 128 to
      // 143 gives the breakpoint slots. Anything else answers four zero bytes, so this item never
      // fails the query.
      uint16_t depth = Tab(db, Z9DB_CALLSTACK).used;
      if (p >= 1 && p <= depth) {
        const uint8_t* f = TableRange(db, Z9DB_CALLSTACK,
                                      static_cast<uint64_t>(p - 1) * sizeof(Z9CallFrame),
                                      sizeof(Z9CallFrame));
        if (f != nullptr) {
          w->BE16(z9::LoadLE16(f));
          // The position sent lies one 16-bit code word before the stored return offset: 40 is
          // answered as 38.
          w->BE16(static_cast<uint16_t>(z9::LoadLE16(f + 2) - 2));
          return true;
        }
      } else if (p >= 128 && p < 128 + Z9DB_BREAKPOINTS) {
        // Every kind answers as a breakpoint (a one-shot breakpoint is no
        // call-stack entry); event points carry bit 0x8000.
        const Z9Breakpoint& b = st->breakpoints[p - 128];
        uint16_t prog = static_cast<uint16_t>(b.program);
        // An event point in program 5 goes out as 0x8005. A breakpoint for any program, stored as
        // -1, goes out as 0xFFFF.
        if (b.kind == 3) prog |= 0x8000;
        w->BE16(prog);
        w->BE16(static_cast<uint16_t>(b.position));
        return true;
      }
      w->BE32(0);
      return true;
    }
    case 30: w->Fill(0xFF, 256); return true;
    case 32: {
      // 8 header bytes and at most 512 bytes of one piece, which is also the 520 that ItemMinimum
      // demands.
      uint8_t buf[8 + 512];
      uint16_t n = Z9Dbg_GetCodeBlock(db, p, buf);
      w->Put(buf, n);
      return true;
    }
    default: return false;
  }
}

// Least budget an item needs besides its 3 echo bytes.
uint32_t ItemMinimum(uint8_t code) {
  // These are early tests only. Items answering 0 here, such as the 922-byte trace data, are
  // caught by the writer's ok() after the attempt.
  switch (code) {
    case 0: return 277;   // more than 279 bytes of budget
    case 1: return 14;    // more than 16
    case 17: return 257;
    case 30: return 256;
    case 32: return 520;
    default: return 0;
  }
}

// --- Sub-requests ----------------------------------------------------------

// Appends one-shot code words (big-endian on the wire) after the code
// already pending, with the end mark after them, once the verifier has
// passed the whole buffer. Answers the failure data byte, 0 on success.
uint8_t AppendCode(Z9Database* db, const uint8_t* data, uint16_t n) {
  if (db == nullptr) return kZ9DbgErrNoApp;
  // Code consists of 16-bit words, so an odd byte count cannot be whole code.
  if (n % 2 != 0) return kZ9DbgErrBadCode;
  Z9Status* st = Z9Db_Status(db);
  uint32_t size = TableSize(db, Z9DB_ONESHOT);
  uint32_t have = st->oneShotLength;
  // The 2 extra bytes are for the end mark. With 1000 of 1024 bytes pending, at most 22 more bytes
  // of code fit.
  if (have > size || static_cast<uint32_t>(n) + 2 > size - have) return kZ9DbgErrNoRoom;
  uint8_t* buf = const_cast<uint8_t*>(TableRange(db, Z9DB_ONESHOT, 0, size));
  if (buf == nullptr) return kZ9DbgErrNoRoom;
  // The combined code is put together in a copy, so that a refusal by the verifier leaves the
  // pending code as it was.
  std::array<uint8_t, Z9DB_ONESHOT_SIZE> scratch{};
  if (size > scratch.size()) return kZ9DbgErrNoRoom;
  std::memcpy(scratch.data(), buf, have);
  for (uint16_t i = 0; i < n; i += 2) z9::StoreLE16(&scratch[have + i], z9::LoadBE16(data + i));
  z9::StoreLE16(&scratch[have + n], kEndMark);
  uint32_t total = have + n + 2;
  if (Z9Verify_Code(db, scratch.data(), total, /*oneShot=*/true).fault != Z9VerifyFault::None) {
    return kZ9DbgErrBadCode;
  }
  // Only the new part is copied back. It starts at `have`, so it overwrites the end mark of the
  // previous append.
  std::memcpy(buf + have, scratch.data() + have, n + 2u);
  // The stored length leaves out the end mark. After a first append of 4 bytes the buffer holds 6
  // but the length says 4, so the next append continues in the right place.
  st->oneShotLength = static_cast<uint16_t>(have + n);
  return 0;
}

// Value size of a type code for a subscription check; 0 for none.
uint32_t TypeValueSize(uint16_t type) {
  switch (Z9Db_TypeTable(type)) {
    case Z9DB_VAR8: return 1;
    case Z9DB_VAR16: return 2;
    case Z9DB_VAR32: case Z9DB_TIME: return 4;
    case Z9DB_VAR64: return 8;
    // The least a STRING can occupy. Its real capacity is not known from the type alone.
    case Z9DB_STRPTRS: return Z9STR_OVERHEAD;
    default: return 0;
  }
}

// True when the named variable exists: by index inside its table, or at an
// instance offset inside table 35.
bool VariableExists(const Z9Database* db, uint16_t type, uint16_t index, bool atOffset,
                    uint32_t offset) {
  // With an instance offset, index 0 means that no index is given and only the offset is tested. A
  // nonzero index must pass both tests.
  if (!atOffset || index != 0) {
    if (Z9Db_GetVarPtr(db, type, index, nullptr, nullptr) == nullptr) return false;
  }
  if (atOffset) {
    uint32_t size = TypeValueSize(type);
    if (size == 0 || TableRange(db, Z9DB_INSTMEM, offset, size) == nullptr) return false;
  }
  return true;
}

bool IsEventClient(uint16_t client) { return client >= 1 && client <= 32; }

// Subscriptions (sub-requests 4 to 7). The list is checked whole against the
// data before anything is changed.
bool Subscriptions(Z9Database* db, uint8_t sub, const uint8_t* data, uint16_t n, Writer* w,
                   bool* failed) {
  bool at = sub == kZ9DbgSubscribeAt || sub == kZ9DbgUnsubscribeAt;
  bool subscribe = sub == kZ9DbgSubscribe || sub == kZ9DbgSubscribeAt;
  // First pass: it only walks the list to prove that each entry is complete. The second pass can
  // therefore ignore the results of its takes.
  Reader check(data, n);
  uint8_t count = 0;
  if (!check.U8(&count)) return false;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t type, k;
    uint16_t index, client;
    uint32_t offset;
    if (!check.U8(&type) || !check.BE16(&index) || (at && !check.BE32(&offset)) ||
        !check.BE16(&client)) {
      return false;
    }
    // Subscribe entries end with a count k and k 16-bit values. They are stepped over here and in
    // the second pass without being used.
    if (subscribe && (!check.U8(&k) || !check.Skip(2u * k))) return false;
  }
  // Each answered entry is type, index and result, 4 bytes, or 8 with the offset. Ten entries need
  // 41 or 81 bytes with the count. The room is tested before the first subscription, so an answer
  // that is too long changes nothing.
  uint32_t per = at ? 8 : 4;
  if (subscribe && 1 + per * count > w->room()) return false;
  // Subscribing without an application fails as a whole, while unsubscribing without one succeeds
  // and does nothing.
  if (subscribe && db == nullptr) {
    *failed = true;
    return true;
  }
  if (subscribe) w->U8(count);
  Reader r(data, n);
  r.U8(&count);
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t type = 0, k = 0;
    uint16_t index = 0, client = 0;
    uint32_t offset = 0;
    r.U8(&type), r.BE16(&index);
    if (at) r.BE32(&offset);
    r.BE16(&client);
    if (subscribe) {
      r.U8(&k), r.Skip(2u * k);
      // Each entry is judged by itself: a refused one answers 1 and the others still take effect.
      // VariableExists runs first, so nothing is subscribed for a variable that is not there.
      bool ok = db != nullptr && IsEventClient(client) &&
                VariableExists(db, type, index, at, offset) &&
                Z9Pub_Subscribe(db, client, type, index, 0, offset) != 0;
      w->U8(type);
      w->BE16(index);
      if (at) w->BE32(offset);
      w->U8(ok ? 0 : 1);
    } else if (db != nullptr && IsEventClient(client)) {
      Z9Pub_Unsubscribe(db, client, type, index, offset);
    }
  }
  return true;
}

// Raw read (sub-request 8): writes the answer data.
void ReadMemory(Z9Database* db, const uint8_t* data, uint16_t n, Writer* w) {
  Reader r(data, n);
  uint8_t source = 0;
  uint32_t offset = 0, check = 0;
  uint16_t length = 0;
  // Errors here are reported as a single data byte while the status stays OK. A successful read
  // starts with 0 instead, followed by the echoed source, offset and length.
  if (db == nullptr) {
    w->U8(kZ9DbgErrNoApp);
    return;
  }
  // Sources 0 to 39 are tables, 254 is the capacity list and 255 the whole block. The numbers
  // between name nothing.
  if (!r.U8(&source) || !r.BE32(&offset) || !r.BE16(&length) || !r.BE32(&check) ||
      length > kRawMaxLength || (source >= 40 && source <= 253)) {
    w->U8(kZ9DbgErrRange);
    return;
  }
  const uint8_t* bytes = nullptr;
  uint64_t end = static_cast<uint64_t>(offset) + length;  // no 32-bit wrap
  if (source < Z9DB_TABLE_COUNT) {
    bytes = TableRange(db, source, offset, length);
  } else if (source == 255) {
    uint32_t size = Z9Db_TotalSize(db->table);
    // The total comes from descriptors inside the block itself, so it is cut to the size of the
    // memory really allocated.
    uint32_t block = VmMem_BlockSize(Z9Db_Addr(db));
    if (block < size) size = block;
    if (end <= size) bytes = reinterpret_cast<const uint8_t*>(db) + offset;
  } else {  // 254: the STRING capacity list with its terminating 0
    const Z9CodeImage* code = RunningCode(db);
    const uint8_t* list = code != nullptr ? Z9Code_InitValues(code, 6) : nullptr;
    uint32_t room = CodeBytesFrom(code, list);
    // The search for the closing 0 stops at the image's end. Without one the size stays 0 and no
    // byte of the list can be read.
    const void* z = room != 0 ? std::memchr(list, 0, room) : nullptr;
    uint32_t size = z != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - list) + 1 : 0;
    if (end <= size) bytes = list + offset;
  }
  if (bytes == nullptr) {
    w->U8(kZ9DbgErrRange);
    return;
  }
  // The caller must send the running application's header word, so a read meant for another
  // application is refused. Range errors are answered before this one.
  if (check != Z9Db_Status(db)->appWord14) {
    w->U8(kZ9DbgErrCheck);
    return;
  }
  w->U8(0);
  w->U8(source);
  w->BE32(offset);
  w->BE16(length);
  if (length != 0) w->Put(bytes, length);
}

}  // namespace

uint16_t Z9Dbg_EnumBlockNames(uint16_t item, uint8_t* out, uint16_t client) {
  // Client numbers above 64 share slot 0, so their enumerations move the same cursor.
  uint32_t& cursor = g_blockCursor[client <= kClientSlots ? client : 0];
  // Item 5 starts from the first name and item 6 continues. Past the last name the answer is 0 and
  // the cursor returns to the start, so a further item 6 begins again.
  if (item == 5) cursor = 0;
  const char* name = BlockNameAt(cursor);
  if (name == nullptr) {
    cursor = 0;
    return 0;
  }
  ++cursor;
  // The name is cut to 254 characters, which with the NUL fills the 255 bytes out must offer.
  size_t n = strnlen(name, kIdentRoom - 1);
  std::memcpy(out, name, n);
  out[n] = 0;
  return static_cast<uint16_t>(n + 1);
}

uint16_t Z9Dbg_GetIdentItem(Z9Database* db, uint16_t item, uint8_t* out, uint16_t client) {
  return IdentItem(db, item, out, client);
}

uint16_t Z9Dbg_GetNameList(Z9Database* db, uint8_t* out) {
  // Names "AB" and "C" give " AB,C", 5 bytes: a space before the first and a comma before each
  // later one. There is no closing NUL, so callers rely on the length.
  uint16_t len = 0;
  for (int i = 0;; ++i) {
    const char* name = Z9Log_GetName(db, i);
    if (name == nullptr) break;
    size_t n = strnlen(name, 16);
    // Stops at the first name that does not fit whole, even if a later, shorter one would.
    if (len + 1 + n > 255) break;
    out[len++] = i == 0 ? ' ' : ',';
    std::memcpy(out + len, name, n);
    len = static_cast<uint16_t>(len + n);
  }
  return len;
}

uint16_t Z9Dbg_GetCodeBlock(Z9Database* db, uint16_t piece, uint8_t* out) {
  // db must not be null, as RunningCode reads its descriptors. Without a readable image, room is 0
  // and the answer is a header with zero sizes.
  const Z9CodeImage* code = RunningCode(db);
  const uint8_t* sec = code != nullptr ? Z9Code_CodeBlocks(code) : nullptr;
  uint32_t room = CodeBytesFrom(code, sec);
  uint32_t s = 0;
  if (room >= 4 && (Z9Db_Status(db)->state & Z9ST_INSTMEM)) {
    s = z9::LoadLE32(sec);
    if (s > room) s = room;  // never beyond the image
  }
  // A section of 1300 bytes comes as 512, 512 and 276 bytes for pieces 0 to 2, and piece 3 is
  // empty. The total goes out with every piece, so a client can tell when it has them all.
  uint32_t from = static_cast<uint32_t>(piece) * 512;
  uint16_t len = from < s ? static_cast<uint16_t>(s - from < 512 ? s - from : 512) : 0;
  z9::StoreBE32(out, s);
  z9::StoreBE16(out + 4, len);
  out[6] = out[7] = 0;
  if (len != 0) std::memcpy(out + 8, sec + from, len);
  return static_cast<uint16_t>(8 + len);
}

uint16_t Z9Dbg_QueryItems(Z9Database* db, const uint8_t* query, uint16_t length, uint8_t* out,
                          uint16_t client) {
  Reader r(query, length);
  uint8_t count = 0;
  if (!r.U8(&count)) return 0;
  Writer w(out, 1u + kZ9DbgQueryBudget);
  // Holds the place of the count, which is filled in only after the last item succeeded. A query
  // for zero items thus answers 1 byte, distinct from the 0 that means failure.
  w.U8(0);
  bool instMem = db != nullptr && Tab(db, Z9DB_INSTMEM).rawSize != 0;
  for (uint8_t i = 0; i < count; ++i) {
    if (w.room() < 4) return 0;
    uint8_t code = 0;
    uint16_t p = 0;
    uint32_t offset = 0;
    bool prefixed = false;
    if (!r.U8(&code)) return 0;
    // Code 31 is a prefix: the real item code and a 32-bit offset follow instead of the 16-bit
    // parameter. It is accepted only when the application has instance memory.
    if (code == 31) {
      if (!instMem || !r.U8(&code) || !r.BE32(&offset)) return 0;
      prefixed = true;
    } else if (!r.BE16(&p)) {
      return 0;
    }
    uint32_t need = 3 + ItemMinimum(code);
    // A STRING's size depends on its current text, so it is measured first. A STRING that cannot
    // be read fails the whole query.
    if (code == 14 && db != nullptr) {
      uint32_t sz = VariableItemSize(db, code, p, prefixed, offset);
      if (sz == 0) return 0;
      need = 3 + sz;
    }
    if (need > w.room()) return 0;
    w.U8(code);
    // A prefixed item echoes the inner code and 0. The offset is not repeated, so a client matches
    // such answers by their order.
    w.BE16(prefixed ? 0 : p);
    if (!QueryItem(db, code, p, prefixed, offset, &w, client) || !w.ok()) return 0;
  }
  *w.at(0) = count;
  return static_cast<uint16_t>(w.length());
}

uint16_t Z9Dbg_Serve(Z9Database* db, const uint8_t* request, uint16_t length, uint8_t* answer,
                     uint16_t client) {
  // The header is set to failed with no data at once. Each early return of 4 is therefore already
  // a complete failure answer.
  answer[0] = length > 0 ? request[0] : 0;
  answer[1] = kZ9DbgFailed;
  z9::StoreBE16(answer + 2, 0);
  if (length < 4) return 4;
  uint8_t sub = request[1];
  uint16_t n = z9::LoadBE16(request + 2);
  // length is at least 4 here, so the subtraction cannot wrap. Bytes after the stated data are
  // ignored.
  if (n > length - 4) return 4;  // the data length runs past the request
  const uint8_t* data = request + 4;
  Writer w(answer + 4, kAnswerRoom);
  uint8_t status = kZ9DbgOk;
  switch (sub) {
    case kZ9DbgCheck: {
      uint32_t value = n >= 4 ? z9::LoadBE32(data) : 0;
      uint32_t ext = db != nullptr ? Extension1(db) : 0;
      // A value of 0 in the image means there is nothing to compare, and so does a missing
      // application. On a mismatch the same 6 data bytes are still sent, and only the status
      // differs.
      if (db != nullptr && ext != 0 && ext != value) status = kZ9DbgFailed;
      const uint8_t d[6] = {0x23, 0x28, 0, 0, 0, 0};
      w.Put(d, sizeof d);
      break;
    }
    case kZ9DbgQuery: {
      // The query writes directly behind the header with its own limit, not through w, and so it
      // completes the header itself. On failure, partly written bytes may remain there, but the
      // returned length of 4 excludes them.
      uint16_t len = Z9Dbg_QueryItems(db, data, n, answer + 4, client);
      if (len == 0) return 4;
      z9::StoreBE16(answer + 2, len);
      answer[1] = kZ9DbgOk;
      return static_cast<uint16_t>(len + 4);
    }
    case kZ9DbgAppendCode: {
      uint8_t err = AppendCode(db, data, n);
      if (err != 0) {
        status = kZ9DbgFailed;
        w.U8(err);
      }
      break;
    }
    case kZ9DbgSubscribe:
    case kZ9DbgUnsubscribe:
    case kZ9DbgSubscribeAt:
    case kZ9DbgUnsubscribeAt: {
      bool failed = false;
      if (!Subscriptions(db, sub, data, n, &w, &failed)) return 4;
      if (failed) return 4;
      break;
    }
    case kZ9DbgReadMemory: ReadMemory(db, data, n, &w); break;
    default: return 4;
  }
  // Nothing has touched the header yet, so an answer that did not fit goes out as failed and
  // without data.
  if (!w.ok()) return 4;
  answer[1] = status;
  z9::StoreBE16(answer + 2, static_cast<uint16_t>(w.length()));
  return static_cast<uint16_t>(w.length() + 4);
}
