// The decoded form of the code: rebuilt when the code or the tables it points
// into change, lock-testing forms run together with what follows them, and
// the positions the database keeps stay byte offsets in the code.
#include "kernel/interp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <type_traits>

#include "interp_fixture.h"
#include "kernel/errlog.h"
#include "kernel/onlinechange.h"
#include "kernel/opcodes.h"
#include "kernel/scheduler.h"
#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "tests/kernel/life_fixture.h"

namespace {

using z9test::InterpDb;

constexpr uint16_t RET = 68, SET = 261, MARKER = 508;
constexpr uint16_t DIV_LK = 115, MUL_LK = 113, SUB_LK = 120, ADD_LK = 117, GT_LK = 126, JMPT = 65;
constexpr uint16_t ADD = 8, GT = 19, GE = 27, JMPF = 66;

// Runs program 1 without the verifier's pass (which would rebuild every
// decoded form), as a cycle after the first one does.
uint16_t RunAgain(InterpDb& t) {
  t.db->table[Z9DB_CALLSTACK].used = 0;
  const Z9VMProgram& p = t.Programs()[1];
  return Z9VM_RunCode(t.db, t.st, p.code, p.codeSize, 1);
}

TEST(Decoded, CodeReplacedInPlaceRunsOnceVerified) {
  InterpDb t;
  t.AddProgram(1, {SET, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(1), 1);
  uint8_t* code = VmMem_As<uint8_t>(t.Programs()[1].code);
  z9::StoreLE16(code + 2, 2);  // SET 2, at the same address and size
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(2), 1);
}

TEST(Decoded, MovedVariableTableIsSeenAtTheNextRun) {
  InterpDb t;
  t.AddProgram(1, {SET, 3, RET});
  EXPECT_EQ(t.Run(), 1);
  Z9DbTable& v8 = t.db->table[Z9DB_VAR8];
  VmAddr old = v8.data;
  VmAddr moved = VmMem_Alloc(InterpDb::kCap);
  v8.data = moved;
  VmMem_As<uint8_t>(old)[3] = 0;
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(VmMem_As<uint8_t>(moved)[3], 1);
  EXPECT_EQ(VmMem_As<uint8_t>(old)[3], 0) << "the old table's address was dropped";
  v8.data = old;
  VmMem_Free(moved);
}

// A STRING literal of the text form.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// STRING 1 := STRING 1 + STRING 2 reads the STRING pointer table at each run:
// a moved table, or an entry that now names another buffer, is seen at the
// next run.
TEST(Decoded, MovedOrRewrittenStringPointerIsSeenAtTheNextRun) {
  constexpr uint16_t CONCAT = 11;
  InterpDb t;
  t.SetStr(1, "a");
  t.SetStr(2, "b");
  t.SetStr(3, "x");
  t.AddProgram(1, {CONCAT, 1, 1, 2, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Str(1), "ab");
  uint8_t* ptrs = t.Table(Z9DB_STRPTRS);
  uint32_t one = z9::LoadLE32(ptrs + 4);
  z9::StoreLE32(ptrs + 4, z9::LoadLE32(ptrs + 12));  // entry 1 names STRING 3's buffer
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.Str(1), "xb");
  z9::StoreLE32(ptrs + 4, one);
  Z9DbTable& table = t.db->table[Z9DB_STRPTRS];
  VmAddr old = table.data;
  uint32_t bytes = 4u * table.capacity;
  VmAddr moved = VmMem_Alloc(bytes);
  std::memcpy(VmMem_Ptr(moved), VmMem_Ptr(old), bytes);
  z9::StoreLE32(VmMem_As<uint8_t>(old) + 4, 0);  // the old table names no STRING 1
  table.data = moved;
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.Str(1), "abb");
  table.data = old;
  VmMem_Free(moved);
}

// STRING index 0, and one whose pointer is null, name no STRING: read as
// empty, written not at all, by every STRING handler of the decoded form.
TEST(Decoded, StringIndexThatNamesNoneReadsEmpty) {
  constexpr uint16_t CONCAT = 11, EQ = 34, NE = 39, none = InterpDb::kStrings - 1;
  InterpDb t;
  t.SetStr(1, "ab");
  t.SetStr(2, "cd");
  z9::StoreLE32(t.Table(Z9DB_STRPTRS) + 4 * none, 0);
  t.AddProgram(1, {CONCAT, 0, 0, 2,      // into none
                   CONCAT, none, none, 1,
                   CONCAT, 1, 1, 0,      // none appended
                   CONCAT, 1, 1, none,
                   EQ, 1, 1, 0,          // "ab" = ""
                   CONCAT, 3, 0, 2,      // "" + "cd"
                   CONCAT, 4, 2, none,   // "cd" + ""
                   CONCAT, 4, 4, none,   // appended, then compared with none
                   NE, 2, none, 4,
                   EQ, 3, 0, none,
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Str(1), "ab");
  EXPECT_EQ(t.Str(3), "cd");
  EXPECT_EQ(t.Str(4), "cd");
  EXPECT_EQ(t.B(1), 0);
  EXPECT_EQ(t.B(2), 1);
  EXPECT_EQ(t.B(3), 1);
  EXPECT_TRUE(t.Events().empty());
}

// The STRING comparisons and the appending of a text to a STRING, on texts
// short enough to run inline and longer ones, give what the STRING
// primitives give: equality, truncation to the capacity, a STRING appended
// to itself. With the destinations locked (the lock-testing forms, locked
// after the first run; all but n) nothing is stored and the jump goes on the
// BOOL as it was.
TEST(Decoded, StringsOfEveryLengthCompareAndAppend) {
  struct Case {
    std::string a, b;  // a and b: STRING(40)
    int cap;           // of d
    std::string d;
  } cases[] = {
      {"", "", 20, ""},
      {"a", "a", 20, "0"},
      {"a", "b", 20, "01"},
      {"ab", "ab", 20, "012"},
      {"abc", "abd", 20, "0123456789"},
      {"abcdefg", "abcdefh", 20, "01234"},
      {"abcdefgh", "abcdefgh", 30, "0123456789abcd"},
      {"abcdefghijklmnop", "abcdefghijklmnop", 40, "0"},
      {"abcdefghijklmnop", "abcdefghijklmnoq", 40, ""},
      {"abcdefghijklmnopq", "abcdefghijklmnopq", 40, "01"},
      {"xbcdefghijklmnopq", "abcdefghijklmnopq", 40, "01234567890123456789"},
      {"abcdefghijklmnopq", "abcdefghijklmnopx", 20, "012"},
      {std::string(32, 'y'), std::string(32, 'y'), 40, "01234567"},
      {std::string(32, 'y'), std::string(16, 'y') + "x" + std::string(15, 'y'), 40, ""},
      {std::string(24, 'w') + "v", std::string(24, 'w') + "v", 30, "012"},
      {std::string(33, 'y'), std::string(33, 'y'), 40, "0"},
      {std::string(40, 'z'), std::string(40, 'z'), 40, "0123456789"},
      {"abc", "abcd", 5, "0123"},
  };
  for (const Case& c : cases) {
    for (bool lk : {false, true}) {
      std::string x = lk ? "_LK" : "";
      z9test::AsmApp app("var a : STRING(40) = " + Quoted(c.a) + "\nvar b : STRING(40) = " + Quoted(c.b) +
                         "\nvar d : STRING(" + std::to_string(c.cap) + ") = " + Quoted(c.d) +
                         "\nvar e : BOOL\nvar n : BOOL\nvar same : BOOL\nprogram p\n"
                         "        EQ_STRING" + x + " e, a, b\n"
                         "        NE_STRING" + x + " n, a, b\n"
                         "        EQ_STRING" + x + " same, a, b\n"
                         "        JMPF same, differ\n"
                         "        SET" + x + " n\n"
                         "differ: CONCAT" + x + " d, d, b\n"
                         "        CONCAT" + x + " a, a, a\n"
                         "        RET\nEND_PROGRAM\n");
      ASSERT_TRUE(app.Ok()) << app.Error();
      std::string what = "'" + c.a + "' '" + c.b + "' " + x;
      ASSERT_EQ(app.Run("p"), 1) << what;
      bool equal = c.a == c.b;
      EXPECT_EQ(app.Get<uint8_t>("e"), equal) << what;
      EXPECT_EQ(app.Get<uint8_t>("same"), equal) << what;
      EXPECT_EQ(app.Get<uint8_t>("n"), 1) << what << ": set when equal, else stored by NE";
      EXPECT_EQ(app.Str("d"), (c.d + c.b).substr(0, c.cap)) << what;
      EXPECT_EQ(app.Str("a"), (c.a + c.a).substr(0, 40)) << what;
      const auto* d = static_cast<const uint8_t*>(app.Var("d"));
      EXPECT_EQ(d[2 + d[1]], 0) << what << ": NUL after the text";
      if (!lk) continue;
      // Locked: every destination keeps what it holds; same says the
      // opposite of the comparison.
      uint8_t* locks = Z9Db_Table(app.Db(), Z9DB_LOCKS);
      for (const char* v : {"a", "d"}) locks[app.Index(v)] |= Z9Class_LockBit(Z9Class::Str);
      for (const char* v : {"e", "same"}) locks[app.Index(v)] |= Z9Class_LockBit(Z9Class::B8);
      std::string a = app.Str("a"), dd = app.Str("d");
      equal = a == c.b;
      app.Set<uint8_t>("e", 7);
      app.Set<uint8_t>("n", 7);
      app.Set<uint8_t>("same", uint8_t(!equal));
      ASSERT_EQ(app.Run("p"), 1) << what;
      EXPECT_EQ(app.Get<uint8_t>("e"), 7) << what;
      EXPECT_EQ(app.Get<uint8_t>("same"), !equal) << what;
      EXPECT_EQ(app.Get<uint8_t>("n"), !equal) << what << ": the jump went on the stored BOOL";
      EXPECT_EQ(app.Str("a"), a) << what;
      EXPECT_EQ(app.Str("d"), dd) << what;
    }
  }
}

// CONCAT d, d, b, then d compared with `want` (as the first or the second
// operand) into BOOL full and a jump on it over SET set: the comparison runs
// on the appended text in hand. A locked d is compared as it was, a locked
// full keeps its value and the jump goes on it: in a lock table of fewer
// than 8 bytes (each lock byte read on its own) and of more (one read).
TEST(Decoded, AppendThenComparisonInHand) {
  struct Case {
    const char* name;
    const char* op;    // EQ_STRING or NE_STRING
    std::string d, b, want;
    bool second;       // want is the comparison's first operand, d its second
    int cap = 40;      // d's declared length
  } cases[] = {
      {"equal", "EQ_STRING", "ab", "cd", "abcd", false},
      {"equal, d second", "EQ_STRING", "ab", "cd", "abcd", true},
      {"differ", "EQ_STRING", "ab", "cd", "abce", false},
      {"not equal", "NE_STRING", "ab", "cd", "abcd", true},
      {"long text compared", "EQ_STRING", "abcdefghijklmno", "pqr", "abcdefghijklmnopqr", false},
      {"long text appended", "NE_STRING", "a", "bcdefghijklmnopqr", "abcdefghijklmnopqr", false},
      {"empty to empty", "EQ_STRING", "", "", "", false},
      {"empty to empty, compared with a text", "EQ_STRING", "", "", "a", true},
      {"at the inline limit", "EQ_STRING", std::string(30, 'a'), "bc", std::string(30, 'a') + "bc", false},
      {"at the limit, last differs", "NE_STRING", std::string(30, 'a'), "bc", std::string(30, 'a') + "bd", true},
      {"past the limit", "EQ_STRING", std::string(32, 'a'), "b", std::string(32, 'a') + "b", true},
      {"past the limit, differs", "NE_STRING", std::string(32, 'a'), "b", std::string(32, 'a') + "c", false},
      {"truncated at d's length", "EQ_STRING", "abcd", "efgh", "abcdef", false, 6},
      {"truncated, compared with all", "EQ_STRING", "abcd", "efgh", "abcdefgh", false, 6},
      {"d full, nothing appended", "EQ_STRING", "abcdef", "gh", "abcdef", true, 6},
  };
  for (const Case& c : cases) {
    for (auto [locked, pad] : {std::pair{"", ""}, {"d", ""}, {"full", ""}, {"d", "var pad : DINT[8]\n"},
                               {"full", "var pad : DINT[8]\n"}}) {
      bool lk = *locked != 0;
      std::string x = lk ? "_LK" : "";
      std::string operands = c.second ? "want, d" : "d, want";
      z9test::AsmApp app("var d : STRING(" + std::to_string(c.cap) + ")\nvar b : STRING(40) = " + Quoted(c.b) +
                         "\nvar want : STRING(40) = " + Quoted(c.want) +
                         "\nvar full : BOOL\nvar set : BOOL\n" + pad + "program p\n"
                         "        CONCAT" + x + " d, d, b\n"
                         "        " + c.op + x + " full, " + operands + "\n"
                         "        JMPT full, done\n"
                         "        SET set\n"
                         "done:   RET\nEND_PROGRAM\n");
      ASSERT_TRUE(app.Ok()) << app.Error();
      std::string what = std::string(c.name) + " " + c.op + x + " locked '" + locked + "' " + pad;
      ASSERT_EQ(app.Run("p"), 1) << what;  // decodes
      auto* d = static_cast<uint8_t*>(app.Var("d"));
      Z9VMStr_SetRaw(d, c.d.data(), c.d.size());
      std::string appended = (c.d + c.b).substr(0, c.cap);
      bool differ = std::string_view(c.op) == "NE_STRING";
      uint8_t computed = uint8_t((appended == c.want) != differ);
      app.Set<uint8_t>("full", uint8_t(!computed));
      app.Set<uint8_t>("set", 0);
      uint8_t* locks = Z9Db_Table(app.Db(), Z9DB_LOCKS);
      if (std::string_view(locked) == "d") {
        locks[app.Index("d")] = Z9Class_LockBit(Z9Class::Str);
        appended = c.d;
        computed = uint8_t((appended == c.want) != differ);
      }
      if (std::string_view(locked) == "full") locks[app.Index("full")] = Z9Class_LockBit(Z9Class::B8);
      uint8_t full = std::string_view(locked) == "full" ? uint8_t(!computed) : computed;
      ASSERT_EQ(app.Run("p"), 1) << what;
      EXPECT_EQ(app.Str("d"), appended) << what;
      EXPECT_EQ(app.Get<uint8_t>("full"), full) << what;
      EXPECT_EQ(app.Get<uint8_t>("set"), full ? 0 : 1) << what;
    }
  }
}

// CONCAT d, d, b and d compared with w (as either operand), with w's
// pointer-table entry rewritten to name d's buffer: the comparison reads the
// appended text, the same STRING on both sides.
TEST(Decoded, AppendComparedWithItsOwnBuffer) {
  for (const char* operands : {"d, w", "w, d"}) {
    z9test::AsmApp app(std::string("var d : STRING(40) = \"ab\"\nvar b : STRING(40) = \"cd\"\n"
                                   "var w : STRING(40) = \"ab\"\nvar same : BOOL\nprogram p\n"
                                   "        CONCAT d, d, b\n"
                                   "        EQ_STRING same, ") + operands + "\n        RET\nEND_PROGRAM\n");
    ASSERT_TRUE(app.Ok()) << app.Error();
    ASSERT_EQ(app.Run("p"), 1);  // decodes
    EXPECT_EQ(app.Get<uint8_t>("same"), 0) << operands;
    uint8_t* ptrs = Z9Db_Table(app.Db(), Z9DB_STRPTRS);
    std::memcpy(ptrs + 4 * app.Index("w"), ptrs + 4 * app.Index("d"), 4);
    Z9VMStr_SetRaw(static_cast<uint8_t*>(app.Var("d")), "ab", 2);
    ASSERT_EQ(app.Run("p"), 1);
    EXPECT_EQ(app.Str("d"), "abcd") << operands;
    EXPECT_EQ(app.Get<uint8_t>("same"), 1) << operands;
  }
}

// LDI_STRING d, text: the decoded step leaves d's whole buffer (capacity,
// length, characters, NUL and the bytes after it) as the STRING primitive of
// the table handler leaves it, for texts moved inline (up to 32 characters)
// and longer ones, cut at d's declared length; the lock-testing form with d
// locked leaves it as it was.
TEST(Decoded, StringImmediateGivesWhatTheLiteralPrimitiveGives) {
  const int caps[] = {1, 5, 32, 33, 255};
  const size_t lengths[] = {0, 1, 2, 7, 16, 31, 32, 33, 40, 255};
  for (int cap : caps) {
    for (size_t len : lengths) {
      for (const char* form : {"", "_LK", "_LK locked"}) {
        std::string text, init;
        for (size_t i = 0; i < len; ++i) text += char('a' + i % 26);
        for (int i = 0; i < cap; ++i) init += char('0' + i % 10);
        bool lk = *form != 0, locked = std::string_view(form) == "_LK locked";
        z9test::AsmApp app("var d : STRING(" + std::to_string(cap) + ") = " + Quoted(init) +
                           "\nprogram p\n        LDI_STRING" + (lk ? "_LK" : "") + " d, " + Quoted(text) +
                           "\n        RET\nEND_PROGRAM\n");
        ASSERT_TRUE(app.Ok()) << app.Error();
        std::string what = "STRING(" + std::to_string(cap) + ") := " + std::to_string(len) + " characters" + form;
        auto* d = static_cast<uint8_t*>(app.Var("d"));
        std::vector<uint8_t> want(d, d + Z9VMStr_StorageSize(uint8_t(cap)));
        if (locked) {
          Z9Db_Table(app.Db(), Z9DB_LOCKS)[app.Index("d")] = Z9Class_LockBit(Z9Class::Str);
        } else {
          std::vector<uint8_t> literal{uint8_t(len), uint8_t(len >> 8)};
          for (char ch : text) literal.insert(literal.end(), {uint8_t(ch), 0});
          Z9VMStr_LiteralToBuffer(want.data(), literal.data());
        }
        ASSERT_EQ(app.Run("p"), 1) << what;
        EXPECT_EQ(std::vector<uint8_t>(d, d + want.size()), want) << what;
        EXPECT_EQ(app.Str("d"), locked ? init : text.substr(0, cap)) << what;
      }
    }
  }
}

// DIV, MUL and SUB of a MOD of the unsigned types: with a divisor of 0 or of
// all ones (run apart from the multiply and subtract) and others, every
// variable and event is what the instructions give one by one.
TEST(Decoded, UnsignedModGivesWhatTheInstructionsGiveOneByOne) {
  constexpr uint16_t NOP = 526;
  struct Type {
    const char *div, *mul, *sub;
    int table, width;
  } types[] = {{"DIV_USINT", "MUL_SINT", "SUB_SINT", Z9DB_VAR8, 1},
               {"DIV_UINT", "MUL_INT", "SUB_INT", Z9DB_VAR16, 2},
               {"DIV_UDINT", "MUL_DINT", "SUB_DINT", Z9DB_VAR32, 4}};
  const uint64_t divisors[] = {0, ~uint64_t{0}, 1, 7, 200};
  const uint64_t dividends[] = {0, 5, 199, 250, 65535, 4000000000u};
  for (const Type& ty : types) {
    uint16_t div = Z9Op_Find(ty.div), mul = Z9Op_Find(ty.mul), sub = Z9Op_Find(ty.sub);
    // a 1, b 2, q 3, r 4
    InterpDb t;
    t.AddProgram(1, {div, 3, 1, 2, mul, 3, 3, 2, sub, 4, 1, 3, RET});
    t.AddProgram(2, {div, 3, 1, 2, NOP, mul, 3, 3, 2, NOP, sub, 4, 1, 3, RET});
    for (uint64_t b : divisors) {
      for (uint64_t a : dividends) {
        std::vector<uint8_t> vars[2];
        std::vector<std::pair<int16_t, int16_t>> events[2];
        for (uint16_t program : {1, 2}) {
          uint8_t* v = t.Table(ty.table);
          std::memset(v, 0, 5 * ty.width);
          std::memcpy(v + ty.width, &a, ty.width);
          std::memcpy(v + 2 * ty.width, &b, ty.width);
          t.st->errorCount = 0;
          EXPECT_EQ(t.Run(program), 1);
          vars[program - 1].assign(v, v + 5 * ty.width);
          for (const z9test::Event& e : t.Events()) events[program - 1].push_back({e.code, e.argument});
        }
        EXPECT_EQ(vars[0], vars[1]) << ty.div << " " << a << " by " << b;
        EXPECT_EQ(events[0], events[1]) << ty.div << " " << a << " by " << b;
      }
    }
  }
}

TEST(Decoded, OtherProgramAtTheSameCodeAddressIsDecodedAfresh) {
  InterpDb t;
  t.AddProgram(1, {SET, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  Z9VMProgram& p = t.Programs()[1];
  p.codeSize = 2;  // only the RET of a longer code that now starts there
  z9::StoreLE16(VmMem_As<uint8_t>(p.code), RET);
  t.B(1) = 0;
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.B(1), 0);
}

// DINT 1 a, 2 b, 3 q, 4 r; q := a / b; q := q * b; r := a - q (lock-testing
// forms), with the lock of q or r set after the code was decoded.
TEST(Decoded, LockedQuotientOrRemainderStopsTheFusedMod) {
  struct Case {
    uint16_t locked;  // DINT index whose 32-bit lock bit is set, 0 none
    int32_t q, r;
  } cases[] = {{0, 15, 2}, {3, -5, 22}, {4, 15, -7}};
  for (const Case& c : cases) {
    InterpDb t;
    t.AddProgram(1, {DIV_LK, 3, 1, 2, MUL_LK, 3, 3, 2, SUB_LK, 4, 1, 3, RET});
    t.SetDint(1, 17);
    t.SetDint(2, 5);
    EXPECT_EQ(t.Run(), 1);
    t.SetDint(3, -5);
    t.SetDint(4, -7);
    if (c.locked) t.Lock(c.locked) = Z9Class_LockBit(Z9Class::B32);
    EXPECT_EQ(RunAgain(t), 1);
    EXPECT_EQ(t.Dint(3), c.q) << "locked " << c.locked;
    EXPECT_EQ(t.Dint(4), c.r) << "locked " << c.locked;
  }
}

// DINT 1 := DINT 1 + DINT 2, then divided in hand: a locked sum divides what
// the variable holds.
TEST(Decoded, LockedSumGoesOnToTheDivisionAsStored) {
  InterpDb t;
  t.AddProgram(1, {ADD_LK, 1, 1, 2, DIV_LK, 3, 1, 4, RET});
  t.SetDint(1, 10);
  t.SetDint(2, 20);
  t.SetDint(4, 3);
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(3), 10);
  t.Lock(1) = Z9Class_LockBit(Z9Class::B32);
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.Dint(1), 30);
  EXPECT_EQ(t.Dint(3), 10);
}

// BOOL 1 := DINT 1 > DINT 2, then a jump on it over SET 2: a locked result
// jumps on what the BOOL holds.
TEST(Decoded, LockedComparisonJumpsOnTheStoredResult) {
  InterpDb t;
  t.AddProgram(1, {GT_LK, 1, 1, 2, JMPT, 1, 4, SET, 2, RET});
  t.SetDint(1, 1);
  t.SetDint(2, 0);
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(2), 0);
  t.Lock(1) = Z9Class_LockBit(Z9Class::B8);
  t.B(1) = 0;
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.B(1), 0);
  EXPECT_EQ(t.B(2), 1);
}

// DINT 1 := DINT 1 + DINT 2, compared in hand with DINT 3 (as the first or
// the second operand) into BOOL 1: a locked sum is compared as stored, a
// locked BOOL keeps its value and the jump goes on it.
TEST(Decoded, LockedSumOrResultOfAComparisonInHand) {
  struct Case {
    uint16_t a, b;     // the comparison's operands
    int32_t limit;     // DINT 3
    Z9Class locked;    // the class whose lock bit index 1 gets
    int32_t sum;       // DINT 1 after the run that starts from 1
    uint8_t set;       // BOOL 2: set unless the jump is taken
  } cases[] = {{1, 3, 1, Z9Class::B32, 1, 1}, {3, 1, 2, Z9Class::B32, 1, 0},
               {1, 3, 0, Z9Class::B8, 2, 1}};
  for (const Case& c : cases) {
    InterpDb t;
    t.AddProgram(1, {ADD_LK, 1, 1, 2, GT_LK, 1, c.a, c.b, JMPT, 1, 4, SET, 2, RET});
    t.SetDint(2, 1);
    t.SetDint(3, c.limit);
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Dint(1), 1);
    t.SetDint(1, 1);
    t.B(1) = t.B(2) = 0;
    t.Lock(1) = Z9Class_LockBit(c.locked);
    EXPECT_EQ(RunAgain(t), 1);
    EXPECT_EQ(t.Dint(1), c.sum) << "operands " << c.a << ", " << c.b;
    EXPECT_EQ(t.B(2), c.set) << "operands " << c.a << ", " << c.b;
    if (c.locked == Z9Class::B8) {
      EXPECT_EQ(t.B(1), 0);
    }
  }
}

// DINT 63 := DINT 63 + DINT 62 compared in hand with DINT 60 into BOOL 61 and
// a jump on it over SET 59, the last lock bytes of the table: a locked sum
// is compared as stored, a locked BOOL keeps its value and the jump goes on
// it, the lock bits of the other classes and of other bytes change nothing.
TEST(Decoded, LockedStepAtTheEndOfTheLockTable) {
  struct Case {
    uint16_t locked;
    Z9Class cls;
    int32_t sum;  // DINT 63 after the run
    uint8_t c, set;
  } cases[] = {{0, Z9Class::B32, 3, 1, 0},  {63, Z9Class::B32, 1, 0, 1}, {61, Z9Class::B8, 3, 0, 1},
               {63, Z9Class::B8, 3, 1, 0}, {62, Z9Class::B32, 3, 1, 0}, {57, Z9Class::B32, 3, 1, 0}};
  for (const Case& c : cases) {
    InterpDb t;
    t.AddProgram(1, {ADD_LK, 63, 63, 62, GT_LK, 61, 63, 60, JMPT, 61, 4, SET, 59, RET});
    EXPECT_EQ(t.Run(), 1);  // decodes
    t.SetDint(63, 1);
    t.SetDint(62, 2);
    t.SetDint(60, 2);
    t.B(61) = t.B(59) = 0;
    if (c.locked) t.Lock(c.locked) = Z9Class_LockBit(c.cls);
    EXPECT_EQ(RunAgain(t), 1);
    EXPECT_EQ(t.Dint(63), c.sum) << "locked " << c.locked;
    EXPECT_EQ(t.B(61), c.c) << "locked " << c.locked;
    EXPECT_EQ(t.B(59), c.set) << "locked " << c.locked;
  }
}

// (DINT 1 + DINT 2) MOD DINT 4 into DINT 5, with the remainder locked: the
// sum and the quotient are stored, the remainder kept.
TEST(Decoded, LockedRemainderAfterASumKeepsItsValue) {
  InterpDb t;
  t.AddProgram(1, {ADD_LK, 1, 1, 2, DIV_LK, 3, 1, 4, MUL_LK, 3, 3, 4, SUB_LK, 5, 1, 3, RET});
  t.SetDint(1, 10);
  t.SetDint(2, 20);
  t.SetDint(4, 7);
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(5), 2);
  t.SetDint(1, 10);
  t.SetDint(5, -1);
  t.Lock(5) = Z9Class_LockBit(Z9Class::B32);
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.Dint(1), 30);
  EXPECT_EQ(t.Dint(3), 28);
  EXPECT_EQ(t.Dint(5), -1);
}

// while DINT 3 >= DINT 1 + 1 and while NOT (DINT 1 + 1 > DINT 3): the sum
// and the comparison and jump back run in hand.
TEST(Decoded, CountingLoopsEndAtTheirLimit) {
  const std::vector<uint16_t> loops[] = {
      {ADD, 1, 1, 2, GE, 1, 3, 1, JMPT, 1, uint16_t(-22), RET},
      {ADD, 1, 1, 2, GT, 1, 1, 3, JMPF, 1, uint16_t(-22), RET},
  };
  for (const auto& code : loops) {
    InterpDb t;
    t.AddProgram(1, code);
    t.SetDint(2, 1);
    t.SetDint(3, 5);
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Dint(1), 6);
    EXPECT_EQ(t.B(1), code[4] == GE ? 0 : 1);
  }
}

// --- A product and the sum that reads it ----------------------------------

// A value type of the product-and-sum cases: its name in the opcodes, its
// variable table and width.
struct ValueType {
  const char* name;
  int table;
  int width;
  bool real;
};
constexpr ValueType kDintT{"DINT", Z9DB_VAR32, 4, false}, kIntT{"INT", Z9DB_VAR16, 2, false},
    kSintT{"SINT", Z9DB_VAR8, 1, false}, kLintT{"LINT", Z9DB_VAR64, 8, false},
    kRealT{"REAL", Z9DB_VAR32, 4, true}, kLrealT{"LREAL", Z9DB_VAR64, 8, true};

// Variables of the type (the same index in its table): i, k the factors, t
// the product, a the sum, q and m the quotient and divisor, l the limit;
// BOOLs c (the comparison) and done (set unless the jump is taken). The
// comparison's BOOL is vC, whose lock byte lies far from the others', or
// vNearC, within 8 bytes of them (a joined step of the lock-testing forms
// then tests its lock bytes in one read).
constexpr uint16_t vI = 1, vK = 2, vT = 3, vA = 4, vQ = 5, vM = 6, vL = 7, vC = 40, vNearC = 8,
                   vDone = 41;

// Code of one shape, instruction by instruction, with the opcodes of type
// `t` (lock-testing forms when lk).
using Shape = std::vector<std::vector<uint16_t>>;
Shape ShapeCode(const std::string& shape, const ValueType& t, bool lk, uint16_t c) {
  auto op = [&](const char* family) {
    uint16_t code = Z9Op_Find(std::string(family) + "_" + t.name + (lk ? "_LK" : ""));
    EXPECT_NE(code, 0) << family << "_" << t.name;
    return code;
  };
  std::vector<uint16_t> mul{op("MUL"), vT, vI, vK}, sum{op("ADD"), vA, vA, vT};
  if (shape == "mod")
    return {mul, sum, {op("DIV"), vQ, vA, vM}, {op("MUL"), vQ, vQ, vM}, {op("SUB"), vA, vA, vQ}};
  if (shape == "div") return {mul, sum, {op("DIV"), vQ, vA, vM}};
  if (shape == "sum") return {mul, sum};
  if (shape == "product first") return {mul, {op("ADD"), vA, vT, vA}};
  if (shape == "product twice") return {mul, {op("ADD"), vA, vT, vT}};
  if (shape == "into a factor") return {mul, {op("ADD"), vI, vT, vI}, {op("ADD"), vA, vA, vI}};
  if (shape == "gt, jump") return {mul, sum, {op("GT"), c, vA, vL}, {JMPF, c, 4}, {SET, vDone}};
  if (shape == "gt second, jump")
    return {mul, {op("ADD"), vA, vT, vA}, {op("GT"), c, vL, vA}, {JMPT, c, 4}, {SET, vDone}};
  if (shape == "ge") return {mul, sum, {op("GE"), c, vA, vL}};
  if (shape == "eq, jump") return {mul, sum, {op("EQ"), c, vA, vL}, {JMPT, c, 4}, {SET, vDone}};
  if (shape == "ne, jump") return {mul, sum, {op("NE"), c, vL, vA}, {JMPF, c, 4}, {SET, vDone}};
  // A divisor or compared operand that the step stores before reading it.
  if (shape == "divided by the sum") return {mul, sum, {op("DIV"), vQ, vA, vA}};
  if (shape == "divided by the product") return {mul, sum, {op("DIV"), vQ, vA, vT}};
  if (shape == "compared with itself") return {mul, sum, {op("GT"), c, vA, vA}, {JMPF, c, 4}, {SET, vDone}};
  if (shape == "compared with the product") return {mul, sum, {op("GE"), c, vT, vA}};
  // A sum without a product before it.
  std::vector<uint16_t> sumAlone{op("ADD"), vA, vA, vK};
  if (shape == "sum, mod")
    return {sumAlone, {op("DIV"), vQ, vA, vM}, {op("MUL"), vQ, vQ, vM}, {op("SUB"), vA, vA, vQ}};
  if (shape == "sum divided by itself") return {sumAlone, {op("DIV"), vQ, vA, vA}};
  if (shape == "sum, gt, jump") return {sumAlone, {op("GT"), c, vA, vL}, {JMPF, c, 4}, {SET, vDone}};
  if (shape == "sum compared with itself") return {sumAlone, {op("EQ"), c, vA, vA}};
  ADD_FAILURE() << "no shape " << shape;
  return {};
}

// The program of a shape, with a NOP after every instruction but the jumps
// when apart (so that each runs on its own; a jump's offset, from its end
// over the SET after it, stays), and its instructions' offsets.
std::vector<uint16_t> ShapeProgram(const Shape& code, bool apart, std::vector<uint32_t>* offsets) {
  constexpr uint16_t NOP = 526;
  std::vector<uint16_t> words;
  for (const std::vector<uint16_t>& instruction : code) {
    offsets->push_back(uint32_t(2 * words.size()));
    words.insert(words.end(), instruction.begin(), instruction.end());
    if (apart && instruction[0] != JMPF && instruction[0] != JMPT) words.push_back(NOP);
  }
  words.push_back(RET);
  return words;
}

// What a run leaves: the type's variables 1 to 7 as bytes, the BOOLs, and
// each event's code, argument and the instruction its position names.
struct Outcome {
  std::vector<uint8_t> vars;
  uint8_t c = 0, done = 0;
  std::vector<std::vector<int32_t>> events;
  bool operator==(const Outcome&) const = default;
};

std::string Hex(const std::vector<uint8_t>& bytes, int width) {
  std::string s;
  char b[4];
  for (size_t n = 0; n < bytes.size(); ++n) {
    if (n % width == 0) s += n ? " " : "";
    std::snprintf(b, sizeof b, "%02x", bytes[n / width * width + width - 1 - n % width]);
    s += b;
  }
  return s;
}

Outcome RunShape(InterpDb& t, uint16_t program, const ValueType& ty, const std::vector<uint64_t>& in,
                 const std::vector<uint32_t>& offsets, uint16_t c) {
  for (uint16_t v = 1; v <= 7; ++v)
    std::memcpy(t.Table(ty.table) + ty.width * v, &in[v - 1], ty.width);
  t.B(c) = 7;
  t.B(vDone) = 0;
  t.st->errorCount = 0;
  EXPECT_EQ(t.Run(program), 1);
  Outcome o;
  o.vars.assign(t.Table(ty.table) + ty.width, t.Table(ty.table) + ty.width * 8);
  o.c = t.B(c);
  o.done = t.B(vDone);
  for (const z9test::Event& e : t.Events()) {
    uint32_t at = uint32_t(e.value) >> 16;
    int32_t instruction = -1;
    for (size_t n = 0; n < offsets.size(); ++n)
      if (offsets[n] + 2 == at) instruction = int32_t(n);
    EXPECT_EQ(e.value & 0xFFFF, program);
    o.events.push_back({e.code, e.argument, instruction});
  }
  return o;
}

bool IsNaN(const uint8_t* bytes, int width) {
  if (width == 4) return std::isnan(std::bit_cast<float>(z9::LoadLE32(bytes)));
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  return std::isnan(std::bit_cast<double>(v));
}

// Every NaN among the variables made one: which of two NaN operands a sum
// passes on is not fixed (the compiler orders the operands of an addition
// as it likes, in the instructions' own handlers as well), only that it is a
// NaN.
void AnyNaN(Outcome& o, int width) {
  for (size_t at = 0; at < o.vars.size(); at += width)
    if (IsNaN(&o.vars[at], width)) std::memset(&o.vars[at], 0xFF, width);
}

uint64_t I(int64_t v) { return uint64_t(v); }

// i, k, t, a, q, m, l of the REAL (float) or LREAL (double) cases.
template <class T>
std::vector<std::vector<uint64_t>> RealValues() {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  auto v = [](T x) { return uint64_t(std::bit_cast<Bits>(x)); };
  Bits quiet = std::bit_cast<Bits>(std::numeric_limits<T>::quiet_NaN()), sign = Bits(1) << (8 * sizeof(T) - 1);
  T nanA = std::bit_cast<T>(Bits(quiet | 1)), nanB = std::bit_cast<T>(Bits(quiet | sign | 2));
  // x * x rounds (1 + 2e + e * e to 1 + 2e): the sum with -(1 + 2e) is 0, in
  // one rounding with the product it would be e * e.
  int half = (std::numeric_limits<T>::digits + 1) / 2;
  T e = std::ldexp(T(1), -half), x = 1 + e;
  T inf = std::numeric_limits<T>::infinity(), max = std::numeric_limits<T>::max();
  return {
      {v(1.5), v(0.5), 0, v(2.0), 0, 0, v(2.75)},
      {v(x), v(x), 0, v(-(1 + 2 * e)), 0, 0, v(0)},
      {v(nanA), v(1), 0, v(1), 0, 0, v(0)},
      {v(1), v(1), 0, v(nanB), 0, 0, v(nanA)},
      {v(nanA), v(1), 0, v(nanB), 0, 0, v(0)},
      {v(inf), v(0), 0, v(1), 0, 0, v(1)},
      {v(max), v(2), 0, v(-inf), 0, 0, v(-inf)},
      {v(T(-0.0)), v(5), 0, v(T(-0.0)), 0, 0, v(0)},
  };
}

// A product and the sum that reads it, and what follows the sum (the
// division and MOD, a comparison with or without the jump on it), run as one
// step: every variable, BOOL and event is what the instructions give one by
// one (the same code with a NOP between them), on wrapping integers, MIN /
// -1, a zero divisor (whose event names the division), and REAL rounding
// (no multiply-add in one rounding), NaNs, infinities and -0. The
// lock-testing forms give the same with the lock of each destination set.
TEST(Decoded, ProductAndSumGiveWhatTheInstructionsGiveOneByOne) {
  const std::vector<const char*> realShapes = {
      "sum", "product first", "product twice", "into a factor", "gt, jump", "gt second, jump", "ge",
      "eq, jump", "ne, jump", "compared with itself", "compared with the product", "sum, gt, jump",
      "sum compared with itself"};
  std::vector<const char*> integerShapes = realShapes;
  for (const char* shape : {"mod", "div", "divided by the sum", "divided by the product", "sum, mod",
                            "sum divided by itself"})
    integerShapes.push_back(shape);
  auto integers = [](int width) {
    int64_t max = width == 8 ? INT64_MAX : (int64_t{1} << (8 * width - 1)) - 1, min = -max - 1;
    //        i       k      t  a       q  m        l
    return std::vector<std::vector<uint64_t>>{
        {I(3), I(7), 0, I(10), 0, I(1000003), I(31)},  // a = l
        {I(max), I(3), 0, I(max), 0, I(7), I(0)},      // wraps
        {I(min), I(1), 0, I(0), 0, I(-1), I(min)},     // MIN / -1
        {I(-9), I(5), 0, I(4), 0, I(0), I(-5)},        // by zero
        {I(-9), I(5), 0, I(4), 0, I(-4), I(-41)},
        {I(max), I(max), 0, I(min), 0, I(max), I(max)},
    };
  };
  struct TypeCases {
    ValueType type;
    const std::vector<const char*>& shapes;
    std::vector<std::vector<uint64_t>> values;
  } types[] = {
      {kDintT, integerShapes, integers(4)}, {kIntT, integerShapes, integers(2)},
      {kSintT, integerShapes, integers(1)}, {kLintT, integerShapes, integers(8)},
      {kRealT, realShapes, RealValues<float>()}, {kLrealT, realShapes, RealValues<double>()},
  };
  for (const TypeCases& tc : types) {
    const ValueType& ty = tc.type;
    for (const char* shape : tc.shapes) {
      for (auto [lk, vc] : {std::pair{false, vC}, {true, vC}, {true, vNearC}}) {
        // The lock bit set before the run (lock-testing forms only): none, or
        // that of a destination.
        const uint16_t lockedOnes[] = {0, vT, vA, vQ, vc, vI};
        Shape code = ShapeCode(shape, ty, lk, vc);
        std::vector<uint32_t> together, apart;
        InterpDb t;
        t.AddProgram(1, ShapeProgram(code, false, &together));
        t.AddProgram(2, ShapeProgram(code, true, &apart));
        for (uint16_t locked : lockedOnes) {
          if (locked != 0 && !lk) continue;
          for (size_t n = 0; n < tc.values.size(); ++n) {
            const std::vector<uint64_t>& in = tc.values[n];
            std::memset(t.Table(Z9DB_LOCKS), 0, InterpDb::kCap);
            if (locked != 0) {
              Z9Class c = locked == vc ? Z9Class::B8
                          : ty.table == Z9DB_VAR8  ? Z9Class::B8
                          : ty.table == Z9DB_VAR16 ? Z9Class::B16
                          : ty.table == Z9DB_VAR32 ? Z9Class::B32
                                                   : Z9Class::B64;
              t.Lock(locked) = Z9Class_LockBit(c);
            }
            Outcome one = RunShape(t, 1, ty, in, together, vc);
            Outcome each = RunShape(t, 2, ty, in, apart, vc);
            if (ty.real && IsNaN(reinterpret_cast<const uint8_t*>(&in[0]), ty.width) &&
                IsNaN(reinterpret_cast<const uint8_t*>(&in[3]), ty.width)) {
              AnyNaN(one, ty.width);
              AnyNaN(each, ty.width);
            }
            EXPECT_EQ(one, each) << ty.name << " " << shape << (lk ? " _LK" : "") << " c " << vc << " locked " << locked
                                 << " values " << n
                                 << "\n together " << Hex(one.vars, ty.width) << " c " << int(one.c)
                                 << " done " << int(one.done) << " events " << one.events.size()
                                 << "\n apart    " << Hex(each.vars, ty.width) << " c " << int(each.c)
                                 << " done " << int(each.done) << " events " << each.events.size();
            bool divides = std::string_view(shape) == "mod" || std::string_view(shape) == "div";
            // The event names the division, the third instruction.
            if (divides && in[5] == 0 && locked != vQ) {
              int16_t event = ty.width == 8   ? kZ9Err_DivZero64
                              : ty.width == 4 ? kZ9Err_DivZero32
                              : ty.width == 2 ? kZ9Err_DivZero16
                                              : kZ9Err_DivZero8;
              std::vector<std::vector<int32_t>> want = {{event, int32_t(vM), 2}};
              EXPECT_EQ(one.events, want) << ty.name << " " << shape << ": the division's position";
            }
          }
        }
      }
    }
  }
}

// MUL DINT 3 := 1 * 2, then ADD DINT 4 := 4 + 3: a breakpoint marker between
// them holds after the product, before the sum; a run that resumes at the
// sum or jumps to it runs the sum alone.
TEST(Decoded, ProductAndSumApartAtABreakpointOrAnEntryAtTheSum) {
  constexpr uint16_t MUL = 4, JMP = 67;
  {
    InterpDb t;
    t.AddProgram(1, {MUL, 3, 1, 2, MARKER, 9, ADD, 4, 4, 3, RET});
    t.SetDint(1, 6);
    t.SetDint(2, 7);
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Dint(4), 42);
    Z9VM_SetBreakpoint(t.db, 1, 8, Z9_BP_BREAK);
    t.SetDint(1, 2);
    EXPECT_EQ(RunAgain(t), 0);
    EXPECT_EQ(t.Dint(3), 14);
    EXPECT_EQ(t.Dint(4), 42) << "held before the sum";
    EXPECT_EQ(t.st->heldOffset, 8);
    t.st->state = uint16_t((t.st->state & ~Z9ST_HELD) | Z9ST_RUNNING);
    EXPECT_EQ(RunAgain(t), 1);
    EXPECT_EQ(t.Dint(4), 56);
  }
  {
    InterpDb t;
    t.AddProgram(1, {MUL, 3, 1, 2, ADD, 4, 4, 3, RET});
    t.SetDint(1, 6);
    t.SetDint(2, 7);
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Dint(4), 42);
    t.SetDint(1, 1);
    t.Programs()[1].resume = 4;  // the word of the ADD
    EXPECT_EQ(RunAgain(t), 1);
    EXPECT_EQ(t.Dint(3), 42) << "the product did not run";
    EXPECT_EQ(t.Dint(4), 84);
  }
  {
    InterpDb t;
    t.AddProgram(1, {JMP, 8, MUL, 3, 1, 2, ADD, 4, 4, 3, RET});
    t.SetDint(1, 6);
    t.SetDint(2, 7);
    t.SetDint(3, 5);
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.Dint(3), 5) << "jumped over the product";
    EXPECT_EQ(t.Dint(4), 5);
  }
}

TEST(Decoded, BreakpointSetAfterTheFirstRunHoldsAtItsByteOffset) {
  InterpDb t;
  t.AddProgram(1, {SET, 1, MARKER, 7, SET, 2, RET});
  EXPECT_EQ(t.Run(), 1);
  t.B(1) = t.B(2) = 0;
  Z9VM_SetBreakpoint(t.db, 1, 4, Z9_BP_BREAK);
  EXPECT_EQ(RunAgain(t), 0);
  EXPECT_EQ(t.B(1), 1);
  EXPECT_EQ(t.B(2), 0);
  EXPECT_EQ(t.st->heldProgram, 1);
  EXPECT_EQ(t.st->heldOffset, 4);
  EXPECT_EQ(t.Programs()[1].resume, 4u) << "the word after the marker";
  t.st->state = uint16_t((t.st->state & ~Z9ST_HELD) | Z9ST_RUNNING);
  EXPECT_EQ(RunAgain(t), 1);
  EXPECT_EQ(t.B(2), 1);
}

TEST(Decoded, ResumePositionInsideAnInstructionIsRefused) {
  InterpDb t;
  t.AddProgram(1, {SET, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  t.Programs()[1].resume = 1;  // the SET's operand word
  t.B(1) = 0;
  EXPECT_EQ(RunAgain(t), 0);
  EXPECT_TRUE(t.ErrorStopped());
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, kZ9Err_IndexRange);
  EXPECT_EQ(t.B(1), 0);
}

TEST(Decoded, SizeIsReportedUntilForgotten) {
  InterpDb t;
  t.AddProgram(1, {SET, 1, SET, 2, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_GE(Z9VM_DecodedBytes(t.db), 8u * 10) << "eight bytes a code byte at least";
  Z9VM_ForgetDecoded(t.db);
  EXPECT_EQ(Z9VM_DecodedBytes(t.db), 0u);
}

// One thread runs a database cycle after cycle while another makes,
// runs, forgets and drops databases of its own: each run finds its own
// database's decoded form, also after the other thread's forms were dropped.
TEST(Decoded, DatabasesOfTwoThreadsKeepTheirOwnForms) {
  constexpr int kRuns = 400;
  InterpDb t;
  t.AddProgram(1, {ADD, 1, 1, 2, RET});
  t.SetDint(2, 1);
  EXPECT_EQ(t.Run(), 1);
  std::thread other([] {
    for (int n = 0; n < kRuns / 4; ++n) {
      InterpDb u;
      u.AddProgram(1, {ADD, 1, 1, 2, ADD, 1, 1, 2, RET});
      u.SetDint(2, n);
      EXPECT_EQ(u.Run(), 1);
      EXPECT_EQ(RunAgain(u), 1);
      EXPECT_EQ(u.Dint(1), 4 * n);
      Z9VM_ForgetDecoded(u.db);
    }
  });
  for (int n = 1; n < kRuns; ++n) EXPECT_EQ(RunAgain(t), 1);
  other.join();
  EXPECT_EQ(t.Dint(1), kRuns);
}

// An application whose program adds `step` to DINT 1 each cycle.
std::vector<uint8_t> Counting(int32_t step) {
  z9img::ImageBuilder b;
  uint16_t count = b.AddDint(0), by = b.AddDint(step);
  b.AddProgram(lifetest::Cat({lifetest::Add(count, by), {lifetest::op::kRet}}));
  return b.Build();
}

TEST(DecodedLife, OnLineChangeRunsTheNewCode) {
  lifetest::App app;
  ASSERT_EQ(app.Cold(Counting(1)), 0);
  app.Cycles(2);
  EXPECT_EQ(app.Dint(1), 2);
  // The new code adds DINT 2 to DINT 1 twice, from another address.
  z9img::ImageBuilder b;
  uint16_t count = b.AddDint(0), by = b.AddDint(1);
  b.AddProgram(lifetest::Cat({lifetest::Add(count, by), lifetest::Add(count, by), {lifetest::op::kRet}}));
  std::vector<uint8_t> bytes = b.Build();
  VmAddr next = VmMem_Alloc(uint32_t(bytes.size()));
  std::memcpy(VmMem_Ptr(next), bytes.data(), bytes.size());
  const auto* code = VmMem_As<const Z9CodeImage>(next);
  ASSERT_EQ(Z9VM_CanChangeOnLine(code, app.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(code, app.Db(), nullptr, "APP", app.Now()), 0);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 4);
  app.Release();
  VmMem_Free(next);
}

TEST(DecodedLife, HotStartRunsTheLoadedImage) {
  lifetest::App app;
  ASSERT_EQ(app.Cold(Counting(1)), 0);
  app.Cycles(3);
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  // The block comes back where the freed one was or elsewhere; its step
  // variable now says 5.
  ASSERT_EQ(app.Hot(Counting(1), saved), 0);
  app.SetDint(2, 5);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 8);
}

// The verifier's pass and the release of the database reach the forms
// through the database's forget hook, which the first decoding set.
TEST(DecodedLife, VerifyingAndReleasingForgetTheForms) {
  lifetest::App app;
  ASSERT_EQ(app.Cold(Counting(1)), 0);
  app.Cycle();
  const Z9Database* db = app.Db();
  EXPECT_GT(Z9VM_DecodedBytes(db), 0u);
  EXPECT_EQ(Z9Verify_Programs(db), 0);
  EXPECT_EQ(Z9VM_DecodedBytes(db), 0u);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 2);
  EXPECT_GT(Z9VM_DecodedBytes(db), 0u);
  app.Release();
  EXPECT_EQ(Z9VM_DecodedBytes(db), 0u);
}

}  // namespace
