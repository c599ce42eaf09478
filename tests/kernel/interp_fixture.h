// A small database laid out by hand for interpreter tests: chosen table
// capacities, programs given as raw code words, and readers for variables and
// the error events.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/verifier.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace z9test {

// Lays out a small database in one block of VM memory and runs raw code words on it. The
// constructor sizes and places the tables, gives the strings their buffers and fills in the
// status; AddProgram then puts code in, and Run or RunOneShot hands it to the interpreter. The
// accessors work directly on the same tables, so a test sets variables before a run and reads them
// back after it. State bits, events and resume positions carry over from one run to the next on
// the same object.
struct Event {
  int16_t code, argument;
  int32_t value;
};

class InterpDb {
 public:
  static constexpr uint16_t kCap = 64;       // variables per class
  static constexpr uint16_t kStrCap = 10;    // capacity of every STRING
  static constexpr uint16_t kStrings = 8;
  static constexpr uint16_t kPrograms = 8;
  static constexpr uint16_t kDepth = 16;
  static constexpr uint32_t kImem = 64;

  InterpDb() {
    Z9DbTable d[Z9DB_TABLE_COUNT]{};
    auto items = [&](int n, uint16_t size, uint16_t cap) {
      d[n].itemSize = size;
      d[n].capacity = cap;
    };
    auto raw = [&](int n, uint32_t size) {
      d[n].itemSize = 1;
      d[n].rawSize = size;
    };
    items(Z9DB_STATUS, 248, 1);
    raw(Z9DB_ERRORS, 128);
    raw(Z9DB_ONESHOT, Z9DB_ONESHOT_SIZE);
    items(Z9DB_PROGRAMS, Z9DB_PROGRAM_ITEM, kPrograms);
    items(Z9DB_LOCKS, 1, kCap);
    items(Z9DB_VAR8, 1, kCap);
    items(Z9DB_VAR16, 2, kCap);
    items(Z9DB_VAR32, 4, kCap);
    items(Z9DB_VAR64, 8, kCap);
    items(Z9DB_TIME, 4, kCap);
    items(Z9DB_TIMERS, Z9DB_TIMER_ITEM, 4);
    items(Z9DB_INSTANCES, Z9DB_INSTANCE_ITEM, 4);
    items(Z9DB_FUNCTIONS, Z9DB_FUNCTION_ITEM, 4);
    items(Z9DB_STRPTRS, 4, kStrings);
    raw(Z9DB_STRBUF, kStrings * (kStrCap + 3u));
    items(Z9DB_STEPS, Z9DB_STEP_ITEM, 8);
    items(Z9DB_TRANSITIONS, Z9DB_TRANSITION_ITEM, 8);
    items(Z9DB_UNRESOLVED, 16, 16);
    // Gives 34 frames, twice kDepth + 1, so the limit of 16 in the status is met long before the
    // table is full.
    items(Z9DB_CALLSTACK, Z9DB_CALLFRAME_ITEM, uint16_t((kDepth + 1) * 2));
    raw(Z9DB_INSTMEM, kImem);
    uint32_t total = Z9DB_HEADER_SIZE;
    // Rounds each table up to a multiple of 8 bytes, so 13 bytes would take 16. The loop that sets
    // the data addresses must use the same rounding, or the last tables would run past the block.
    for (auto& t : d) total += (Size(t) + 7) & ~7u;
    addr_ = VmMem_Alloc(total);
    db = VmMem_As<Z9Database>(addr_);
    std::memcpy(db, d, sizeof d);
    VmAddr at = addr_ + Z9DB_HEADER_SIZE;
    for (auto& t : db->table) {
      t.data = at;
      at += (Size(t) + 7) & ~7u;
    }
    st = Z9Db_Status(db);
    // Bit 0 is set here; ErrorStopped expects an error stop to have cleared it.
    st->state = 0x8401;
    st->callDepthLimit = kDepth;
    uint8_t* buf = Table(Z9DB_STRBUF);
    // String 0 gets no buffer, so tests use 1 to 7. Each takes 13 bytes (capacity, length, ten
    // characters, NUL), which puts string 2 at byte 13.
    for (uint16_t i = 1; i < kStrings; ++i) {
      uint8_t* s = buf + (i - 1) * (kStrCap + 3u);
      s[0] = kStrCap;
      z9::StoreLE32(Table(Z9DB_STRPTRS) + 4 * i, VmMem_Addr(s));
    }
  }
  ~InterpDb() {
    for (VmAddr c : code_) VmMem_Free(c);
    VmMem_Free(addr_);
  }

  static uint32_t Size(const Z9DbTable& t) {
    return t.rawSize ? t.rawSize : uint32_t(t.itemSize) * t.capacity;
  }
  uint8_t* Table(int n) const { return Z9Db_Table(db, n); }

  // Adds program `number` with the given code; answers its number.
  uint16_t AddProgram(uint16_t number, const std::vector<uint16_t>& words, uint16_t kind = 0) {
    uint32_t size = uint32_t(words.size() * 2);
    // Empty code still gets a block of 2 bytes, while codeSize stays 0.
    VmAddr c = VmMem_Alloc(size ? size : 2);
    code_.push_back(c);
    for (size_t i = 0; i < words.size(); ++i)
      z9::StoreLE16(VmMem_As<uint8_t>(c) + 2 * i, words[i]);
    Z9VMProgram& p = Programs()[number];
    p = Z9VMProgram{};
    p.code = c;
    p.codeSize = size;
    p.kind = kind;
    p.status = Z9PROG_ACTIVE;
    // The used count only grows, so programs may be added in any order; number must be below
    // kPrograms.
    if (db->table[Z9DB_PROGRAMS].used <= number) db->table[Z9DB_PROGRAMS].used = number + 1;
    return number;
  }
  Z9VMProgram* Programs() const { return Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS); }

  // Verifies and runs program `number` at call depth 0.
  uint16_t Run(uint16_t number = 1) {
    // An EXPECT does not end the test, so the program runs even when the verifier refuses it.
    EXPECT_EQ(Z9Verify_Programs(db), 0);
    db->table[Z9DB_CALLSTACK].used = 0;
    const Z9VMProgram& p = Programs()[number];
    return Z9VM_RunCode(db, st, p.code, p.codeSize, number);
  }
  // Runs one-shot code (the end mark 68 is appended).
  uint16_t RunOneShot(const std::vector<uint16_t>& words) {
    uint8_t* b = Table(Z9DB_ONESHOT);
    for (size_t i = 0; i < words.size(); ++i) z9::StoreLE16(b + 2 * i, words[i]);
    z9::StoreLE16(b + 2 * words.size(), 68);
    // The length passed leaves out the appended end mark, and program number 0 stands for one-shot
    // code.
    return Z9VM_RunCode(db, st, db->table[Z9DB_ONESHOT].data, uint32_t(words.size() * 2), 0);
  }

  uint8_t& B(uint16_t i) { return Table(Z9DB_VAR8)[i]; }
  uint8_t& Lock(uint16_t i) { return Table(Z9DB_LOCKS)[i]; }
  template <class T>
  T Get(int table, uint16_t i) const {
    T v;
    std::memcpy(&v, Table(table) + sizeof(T) * i, sizeof v);
    return v;
  }
  template <class T>
  void Set(int table, uint16_t i, T v) {
    std::memcpy(Table(table) + sizeof(T) * i, &v, sizeof v);
  }
  int32_t Dint(uint16_t i) const { return Get<int32_t>(Z9DB_VAR32, i); }
  void SetDint(uint16_t i, int32_t v) { Set(Z9DB_VAR32, i, v); }
  uint8_t* Imem() const { return Table(Z9DB_INSTMEM); }

  std::string Str(uint16_t i) const {
    const uint8_t* s = VmMem_As<uint8_t>(z9::LoadLE32(Table(Z9DB_STRPTRS) + 4 * i));
    EXPECT_EQ(s[2 + s[1]], 0) << "NUL after the text";
    return std::string(reinterpret_cast<const char*>(s + 2), s[1]);
  }
  // Leaves the capacity byte alone and does not cut the text, so it must have at most kStrCap
  // characters.
  void SetStr(uint16_t i, const std::string& text) {
    uint8_t* s = VmMem_As<uint8_t>(z9::LoadLE32(Table(Z9DB_STRPTRS) + 4 * i));
    s[1] = uint8_t(text.size());
    std::memcpy(s + 2, text.data(), text.size());
    s[2 + text.size()] = 0;
  }

  std::vector<Event> Events() const {
    std::vector<Event> e;
    const uint8_t* q = Table(Z9DB_ERRORS);
    // Entries are 8 bytes each: code at 0, argument at 2, value at 4.
    for (int i = 0; i < st->errorCount; ++i)
      e.push_back({int16_t(z9::LoadLE16(q + 8 * i)), int16_t(z9::LoadLE16(q + 8 * i + 2)),
                   int32_t(z9::LoadLE32(q + 8 * i + 4))});
    return e;
  }
  bool ErrorStopped() const { return (st->state & Z9ST_ERROR_STOP) && !(st->state & 1); }

  Z9Database* db = nullptr;
  Z9Status* st = nullptr;

 private:
  VmAddr addr_ = 0;
  std::vector<VmAddr> code_;
};

// Words of a 32-bit immediate, high word first.
inline uint16_t Hi(uint32_t v) { return uint16_t(v >> 16); }
// 100000 is 0x186A0, so Hi gives 1 and Lo gives 0x86A0.
inline uint16_t Lo(uint32_t v) { return uint16_t(v); }

}  // namespace z9test
