// The decoded form of the code: rebuilt when the code or the tables it points
// into change, lock-testing forms run together with what follows them, and
// the positions the database keeps stay byte offsets in the code.
#include "kernel/interp.h"

#include <gtest/gtest.h>

#include "interp_fixture.h"
#include "kernel/errlog.h"
#include "kernel/onlinechange.h"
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
// full keeps its value and the jump goes on it.
TEST(Decoded, AppendThenComparisonInHand) {
  struct Case {
    const char* name;
    const char* op;    // EQ_STRING or NE_STRING
    std::string d, b, want;
    bool second;       // want is the comparison's first operand, d its second
  } cases[] = {
      {"equal", "EQ_STRING", "ab", "cd", "abcd", false},
      {"equal, d second", "EQ_STRING", "ab", "cd", "abcd", true},
      {"differ", "EQ_STRING", "ab", "cd", "abce", false},
      {"not equal", "NE_STRING", "ab", "cd", "abcd", true},
      {"long text compared", "EQ_STRING", "abcdefghijklmno", "pqr", "abcdefghijklmnopqr", false},
      {"long text appended", "NE_STRING", "a", "bcdefghijklmnopqr", "abcdefghijklmnopqr", false},
  };
  for (const Case& c : cases) {
    for (const char* locked : {"", "d", "full"}) {
      bool lk = *locked != 0;
      std::string x = lk ? "_LK" : "";
      std::string operands = c.second ? "want, d" : "d, want";
      z9test::AsmApp app("var d : STRING(40)\nvar b : STRING(40) = " + Quoted(c.b) +
                         "\nvar want : STRING(40) = " + Quoted(c.want) +
                         "\nvar full : BOOL\nvar set : BOOL\nprogram p\n"
                         "        CONCAT" + x + " d, d, b\n"
                         "        " + c.op + x + " full, " + operands + "\n"
                         "        JMPT full, done\n"
                         "        SET set\n"
                         "done:   RET\nEND_PROGRAM\n");
      ASSERT_TRUE(app.Ok()) << app.Error();
      std::string what = std::string(c.name) + " " + c.op + x + " locked '" + locked + "'";
      ASSERT_EQ(app.Run("p"), 1) << what;  // decodes
      auto* d = static_cast<uint8_t*>(app.Var("d"));
      Z9VMStr_SetRaw(d, c.d.data(), c.d.size());
      std::string appended = c.d + c.b;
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

}  // namespace
