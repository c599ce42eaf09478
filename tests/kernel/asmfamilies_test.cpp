// Instruction families written in the assembler's text form, built into a
// code image and run on the database the kernel builds from it: division by
// zero for every type, the arithmetic fault rules, compares by type, edges,
// STRING truncation with a destination that is also a source, the
// lock-testing forms per storage class, and indexed access per class in and
// out of range.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "support/asmapp.h"

namespace {

using z9test::AsmApp;

// One program "main" with the given body after the declarations.
std::string App(const std::string& decls, const std::string& body) {
  // The body comes without a final newline, which is added here in front of RET. Its instruction
  // lines start with a blank, as RET does, and declarations must end with their own newline.
  return decls + "program main\n" + body + "\n RET\nEND_PROGRAM\n";
}

// The raw bits of a variable of `width` bytes.
uint64_t Bits(const AsmApp& app, const std::string& name, int width) {
  // The value is zero-extended, so -3 in an INT gives 65533 and not a negative number. The copy
  // fills the low bytes of v, which holds on a little-endian host, and width must not exceed 8. An
  // unknown name gives 0.
  uint64_t v = 0;
  if (const void* p = app.Var(name)) std::memcpy(&v, p, width);
  return v;
}

std::vector<Z9ErrorEvent> Events(const AsmApp& app) {
  const auto* q = Z9Db_Table<Z9ErrorEvent>(app.Db(), Z9DB_ERRORS);
  // The first errorCount entries are copied, so the list stays valid whatever happens to the
  // database afterwards.
  return std::vector<Z9ErrorEvent>(q, q + app.St()->errorCount);
}

bool ErrorStopped(const AsmApp& app) { return app.St()->state & Z9ST_ERROR_STOP; }

// The result is a large positive substitute, not zero. Unsigned types get the maximum of the
// signed type of their width, for example 32767 and not 65535 for UINT. The event code depends on
// the type too: 12, 18, 22 or 21.
TEST(AsmFamilies, DivisionByZeroOfEveryTypeSetsTheResultAndGoesOn) {
  struct Case {
    const char* type;
    int width;
    uint64_t result;  // raw bits of the result
    int16_t event;
    // The default serves the rows that leave it out; only the negative zero row gives its own
    // text.
    const char* zero = "0";
  } cases[] = {
      {"DINT", 4, 2147483647u, 12},
      {"UDINT", 4, 2147483647u, 12},
      {"REAL", 4, 0x7CF0BDC2u, 12},             // 1.0e37
      {"REAL", 4, 0x7CF0BDC2u, 12, "-0.0"},     // -0.0 compares equal to 0.0
      {"LINT", 8, 0x7FFFFFFFFFFFFFFFu, 18},
      {"LREAL", 8, 0x7FAC7B1F3CAC7433u, 18},    // 1.0e307
      {"INT", 2, 32767u, 22},
      {"UINT", 2, 32767u, 22},
      {"SINT", 1, 127u, 21},
      {"USINT", 1, 127u, 21},
  };
  for (const Case& c : cases) {
    const std::string t = c.type;
    const std::string what = t + " 7 / " + c.zero;
    // The divisor is a variable and not a constant, so the division is carried out at run time and
    // the event can name its index.
    AsmApp app(App("var r:" + t + "\nvar a:" + t + "=7\nvar z:" + t + "=" + c.zero +
                       "\nvar after:BOOL\n",
                   " DIV_" + t + " r, a, z\n SET after"));
    // A failed ASSERT leaves the whole test, so later rows do not run, while a failed EXPECT goes
    // on with the next check. The row's text in each message tells which case failed.
    ASSERT_TRUE(app.Ok()) << what << ": " << app.Error();
    // Run gives 1 when the program reaches its end; a fault that stops the program gives 0, as the
    // indexed access test shows.
    EXPECT_EQ(app.Run("main"), 1) << what;
    EXPECT_EQ(Bits(app, "r", c.width), c.result) << what;
    const std::vector<Z9ErrorEvent> ev = Events(app);
    ASSERT_EQ(ev.size(), 1u) << what;
    EXPECT_EQ(ev[0].code, c.event) << what;
    EXPECT_EQ(ev[0].argument, app.Index("z")) << what << ": the divisor's index";
    // The position is packed as byte offset times 65536 plus program number, here 2 * 65536 + 1 =
    // 131073.
    EXPECT_EQ(ev[0].value, 2 * 65536 + 1) << what << ": w1 at byte 2 of program 1";
    // SET follows the division, so the flag shows that the instruction was completed and the next
    // one was found.
    EXPECT_EQ(app.Get<uint8_t>("after"), 1) << what << ": execution goes on";
    EXPECT_FALSE(ErrorStopped(app)) << what;
  }
}

// MIN / -1 has no result in its type and is undefined for signed integers in C++, so the kernel
// must handle it apart from the ordinary division. Integer overflow keeps the low bits: 65536 *
// 65537 = 4294967296 + 65536 leaves 0x00010000. Conversions from floating point saturate instead,
// and NaN becomes 0.
TEST(AsmFamilies, ArithmeticFaultsWrapOrSaturateWithoutEvents) {
  struct Case {
    const char* what;
    const char* decls;
    const char* body;
    int width;
    // Unsigned raw bits let one column hold the results of all signed widths, such as 0x80 for
    // SINT -128. The NaN rows start r at 5, so the expected 0 must really have been written.
    uint64_t want;  // raw bits of r
  } cases[] = {
      {"DINT MIN / -1", "var r:DINT\nvar a:DINT=-2147483648\nvar b:DINT=-1\n", " DIV_DINT r, a, b", 4,
       0x80000000u},
      {"LINT MIN / -1", "var r:LINT\nvar a:LINT=-9223372036854775808\nvar b:LINT=-1\n",
       " DIV_LINT r, a, b", 8, 0x8000000000000000u},
      {"INT MIN / -1", "var r:INT\nvar a:INT=-32768\nvar b:INT=-1\n", " DIV_INT r, a, b", 2, 0x8000u},
      {"SINT MIN / -1", "var r:SINT\nvar a:SINT=-128\nvar b:SINT=-1\n", " DIV_SINT r, a, b", 1, 0x80u},
      {"DINT MAX + 1 wraps", "var r:DINT\nvar a:DINT=2147483647\nvar b:DINT=1\n", " ADD_DINT r, a, b", 4,
       0x80000000u},
      {"DINT MIN - 1 wraps", "var r:DINT\nvar a:DINT=-2147483648\nvar b:DINT=1\n", " SUB_DINT r, a, b",
       4, 0x7FFFFFFFu},
      {"DINT product wraps", "var r:DINT\nvar a:DINT=65536\nvar b:DINT=65537\n", " MUL_DINT r, a, b", 4,
       0x00010000u},
      {"LINT MAX + 1 wraps", "var r:LINT\nvar a:LINT=9223372036854775807\nvar b:LINT=1\n",
       " ADD_LINT r, a, b", 8, 0x8000000000000000u},
      {"NEG DINT MIN stays MIN", "var r:DINT\nvar a:DINT=-2147483648\n", " NEG_DINT r, a", 4, 0x80000000u},
      {"NEG LINT MIN stays MIN", "var r:LINT\nvar a:LINT=-9223372036854775808\n", " NEG_LINT r, a", 8,
       0x8000000000000000u},
      {"NEG INT MIN stays MIN", "var r:INT\nvar a:INT=-32768\n", " NEG_INT r, a", 2, 0x8000u},
      {"REAL 1e20 to DINT saturates", "var r:DINT\nvar a:REAL=1e20\n", " CONVERT r, a, DINT, REAL", 4,
       0x7FFFFFFFu},
      {"REAL -1e20 to DINT saturates", "var r:DINT\nvar a:REAL=-1e20\n", " CONVERT r, a, DINT, REAL", 4,
       0x80000000u},
      {"REAL NaN to DINT is 0", "var r:DINT=5\nvar a:REAL=nan\n", " CONVERT r, a, DINT, REAL", 4, 0},
      {"LREAL inf to LINT saturates", "var r:LINT\nvar a:LREAL=inf\n", " CONVERT r, a, LINT, LREAL", 8,
       0x7FFFFFFFFFFFFFFFu},
      {"LREAL NaN to INT is 0", "var r:INT=5\nvar a:LREAL=nan\n", " CONVERT r, a, INT, LREAL", 2, 0},
  };
  for (const Case& c : cases) {
    AsmApp app(App(c.decls, c.body));
    ASSERT_TRUE(app.Ok()) << c.what << ": " << app.Error();
    EXPECT_EQ(app.Run("main"), 1) << c.what;
    EXPECT_EQ(Bits(app, "r", c.width), c.want) << c.what;
    // None of these cases may report an event; that is what sets them apart from a division by
    // zero.
    EXPECT_TRUE(Events(app).empty()) << c.what;
  }
}

// The values are picked so that a wrong signedness changes the answer: USINT 255 is greater than
// 1, but read as signed it would be -1 and less. Strings compare by character code, so "A" (65) is
// below "a" (97), and a string is above its own shorter prefix.
TEST(AsmFamilies, ComparesByType) {
  struct Case {
    const char* type;
    const char* a;
    const char* b;
    // Results of GT, GE, EQ, NE (the set has no less-than forms).
    uint8_t gt, ge, eq, ne;
  } cases[] = {
      {"DINT", "-1", "-2", 1, 1, 0, 1},
      {"INT", "-1", "1", 0, 0, 0, 1},
      {"SINT", "-128", "127", 0, 0, 0, 1},
      {"USINT", "255", "1", 1, 1, 0, 1},     // unsigned
      {"UINT", "65535", "65535", 0, 1, 1, 0},
      {"UDINT", "1", "4294967295", 0, 0, 0, 1},
      {"LINT", "-5000000000", "-5000000001", 1, 1, 0, 1},
      {"REAL", "2.5", "2.5", 0, 1, 1, 0},
      {"LREAL", "nan", "nan", 0, 0, 0, 1},   // NaN is unordered and unequal
      {"TIME", "t#1s", "t#999ms", 1, 1, 0, 1},
      {"STRING(8)", "\"AB\"", "\"A\"", 1, 1, 0, 1},
      {"STRING(8)", "\"A\"", "\"a\"", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    std::string t = c.type;
    // The instruction name carries no length, so STRING(8) becomes STRING. For a type without a
    // parenthesis find gives npos and the whole name is kept.
    std::string op = t.substr(0, t.find('('));
    // USINT, UINT and UDINT share the signed forms' equality instructions.
    std::string eqop = op == "USINT" ? "SINT" : op == "UINT" ? "INT" : op == "UDINT" ? "DINT" : op;
    const std::string what = t + " " + c.a + " ? " + c.b;
    // One program runs all four compares on the same pair, each into its own variable. GT and GE
    // use the type's own form since order depends on the sign, while equality of integers depends
    // only on their bits.
    AsmApp app(App("var gt:BOOL\nvar ge:BOOL\nvar eq:BOOL\nvar ne:BOOL\nvar a:" + t + "=" + c.a +
                       "\nvar b:" + t + "=" + c.b + "\n",
                   " GT_" + op + " gt, a, b\n GE_" + op + " ge, a, b\n EQ_" + eqop + " eq, a, b\n NE_" +
                       eqop + " ne, a, b"));
    ASSERT_TRUE(app.Ok()) << what << ": " << app.Error();
    EXPECT_EQ(app.Run("main"), 1) << what;
    EXPECT_EQ(app.Get<uint8_t>("gt"), c.gt) << what;
    EXPECT_EQ(app.Get<uint8_t>("ge"), c.ge) << what;
    EXPECT_EQ(app.Get<uint8_t>("eq"), c.eq) << what;
    EXPECT_EQ(app.Get<uint8_t>("ne"), c.ne) << what;
  }
}

// A rising edge is x and not m, a falling edge is m and not x. The two rows after a change would
// give 1 by that rule but must give 0, so a changed program does not react to edges against an old
// memory.
TEST(AsmFamilies, EdgesFollowInputAndMemoryAndAreFalseAfterAChange) {
  struct Case {
    const char* op;
    bool x, m, changed;
    uint8_t q;
  } cases[] = {
      {"R_EDGE", true, false, false, 1},  {"R_EDGE", true, true, false, 0},
      {"R_EDGE", false, false, false, 0}, {"R_EDGE", false, true, false, 0},
      {"F_EDGE", false, true, false, 1},  {"F_EDGE", false, false, false, 0},
      {"F_EDGE", true, true, false, 0},   {"F_EDGE", true, false, false, 0},
      {"R_EDGE", true, false, true, 0},   {"F_EDGE", false, true, true, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.op) + (c.x ? " x=1" : " x=0") + (c.m ? " m=1" : " m=0") +
                             (c.changed ? " after a change" : "");
    // The output starts as true, so each expected 0 proves that the instruction writes false and
    // does not merely leave the variable alone.
    AsmApp app(App(std::string("var q:BOOL=true\nvar x:BOOL=") + (c.x ? "true" : "false") +
                       "\nvar m:BOOL=" + (c.m ? "true" : "false") + "\n",
                   std::string(" ") + c.op + " q, x, m"));
    ASSERT_TRUE(app.Ok()) << what << ": " << app.Error();
    // The flag has to be set between building the application and its only run, because the edge
    // instruction looks at it while it executes.
    if (c.changed) app.St()->options |= Z9OPT_CHANGED;
    EXPECT_EQ(app.Run("main"), 1) << what;
    EXPECT_EQ(app.Get<uint8_t>("q"), c.q) << what;
    // The memory is updated even when the edge is suppressed. Otherwise the same edge would still
    // be found in a later run, once the change flag is gone.
    EXPECT_EQ(app.Get<uint8_t>("m"), c.x ? 1 : 0) << what << ": the memory follows the input";
  }
}

// A destination that is also a source must be read before it is overwritten. For the prepend case,
// copying "ab" over "xy" first would give "abab" instead of "abxy". Doubling "abc" with capacity 5
// gives "abcab", cut after the fifth character.
TEST(AsmFamilies, StringWritesTruncateKeepTheNulAndMayReadTheirDestination) {
  struct Case {
    const char* what;
    const char* decls;  // r is the destination
    const char* body;
    const char* want;
  } cases[] = {
      {"move truncates", "var r:STRING(3)\nvar a:STRING(10)=\"hello\"\n", " MOV_STRING r, a", "hel"},
      {"move of itself", "var r:STRING(5)=\"abc\"\n", " MOV_STRING r, r", "abc"},
      {"append to itself", "var r:STRING(6)=\"abc\"\nvar a:STRING(8)=\"defg\"\n", " CONCAT r, r, a",
       "abcdef"},
      {"prepend to itself", "var r:STRING(5)=\"xy\"\nvar a:STRING(8)=\"ab\"\n", " CONCAT r, a, r", "abxy"},
      {"doubles itself", "var r:STRING(5)=\"abc\"\n", " CONCAT r, r, r", "abcab"},
      {"empty sources", "var r:STRING(5)=\"abc\"\nvar a:STRING(4)\n", " CONCAT r, a, a", ""},
      {"immediate truncates", "var r:STRING(4)=\"zz\"\n", " LDI_STRING r, \"abcdefgh\"", "abcd"},
      {"indexed read truncates", "var r:STRING(2)\nvar s:STRING(9)[2]={\"one\",\"three\"}\nvar i:DINT=1\n",
       " LDX_STRING r, s, i", "th"},
  };
  for (const Case& c : cases) {
    AsmApp app(App(c.decls, c.body));
    ASSERT_TRUE(app.Ok()) << c.what << ": " << app.Error();
    // A string is stored as a capacity byte, a length byte and then the characters from offset 2.
    // The pointer is taken before the run and used after it, so the variable must stay in place
    // meanwhile.
    const auto* s = static_cast<const uint8_t*>(app.Var("r"));
    ASSERT_NE(s, nullptr) << c.what;
    // The capacity is remembered before the run, since a write that damaged the byte could not be
    // noticed afterwards.
    const uint8_t capacity = s[0];
    EXPECT_EQ(app.Run("main"), 1) << c.what;
    EXPECT_EQ(app.Str("r"), c.want) << c.what;
    EXPECT_EQ(s[0], capacity) << c.what << ": the capacity byte stays";
    EXPECT_LE(s[1], capacity) << c.what;
    // For a full string the NUL lies behind the capacity: with three characters in a STRING(3) it
    // is at offset 2 + 3 = 5, so the storage needs capacity + 3 bytes.
    EXPECT_EQ(s[2 + s[1]], 0) << c.what << ": NUL after the last character";
    EXPECT_TRUE(Events(app).empty()) << c.what;
  }
}

// Each class has its own lock instruction, and types of one class share it: DINT and REAL both use
// LOCK_32. The table therefore pairs every type with the lock of its class and its own move.
TEST(AsmFamilies, LockTestingFormsSkipPerStorageClass) {
  struct Case {
    const char* type;
    const char* lock;  // lock instruction of the class
    const char* move;
    const char* init;
    const char* value;
    // The width also selects how a value is read: numbers as raw bits, strings through Str.
    int width;  // 0: STRING
  } cases[] = {
      {"BOOL", "LOCK_BOOL", "MOV_BOOL", "false", "true", 1},
      {"SINT", "LOCK_SINT", "MOV_SINT", "-3", "9", 1},
      {"INT", "LOCK_16", "MOV_INT", "-3", "9", 2},
      {"DINT", "LOCK_32", "MOV_DINT", "-3", "9", 4},
      {"REAL", "LOCK_32", "MOV_REAL", "1.5", "9.5", 4},
      {"LINT", "LOCK_64", "MOV_LINT", "-3", "9", 8},
      {"LREAL", "LOCK_64", "MOV_LREAL", "1.5", "9.5", 8},
      {"TIME", "LOCK_TIME", "MOV_TIME", "t#3ms", "t#9ms", 4},
      {"STRING(6)", "LOCK_STRING", "MOV_STRING", "\"old\"", "\"new\"", 0},
  };
  for (const Case& c : cases) {
    const std::string t = c.type;
    const std::string decls = "var r:" + t + "=" + c.init + "\nvar a:" + t + "=" + c.value + "\n";
    // Values are compared as text, so one comparison serves numbers and strings alike. The text of
    // a number is that of its raw bits, not its readable value.
    auto value = [&](const AsmApp& app) {
      return c.width ? std::to_string(Bits(app, "r", c.width)) : app.Str("r");
    };
    // Reference values: the plain move, and r untouched.
    AsmApp moved(App(decls, std::string(" ") + c.move + " r, a"));
    ASSERT_TRUE(moved.Ok()) << t << ": " << moved.Error();
    // An empty body leaves r at its initial value, which is the reference for a skipped move.
    AsmApp untouched(App(decls, ""));
    ASSERT_TRUE(untouched.Ok()) << t << ": " << untouched.Error();
    moved.Run("main");
    // If both references were equal, a skipped move could not be told from one that was done, and
    // the checks below would prove nothing.
    ASSERT_NE(value(moved), value(untouched)) << t;

    // Locked: the lock-testing form skips; the plain form writes anyway.
    AsmApp locked(App(decls + "var after:BOOL\n", std::string(" ") + c.lock + " r\n " + c.move +
                                                       "_LK r, a\n SET after"));
    ASSERT_TRUE(locked.Ok()) << t << ": " << locked.Error();
    EXPECT_EQ(locked.Run("main"), 1) << t;
    EXPECT_EQ(value(locked), value(untouched)) << t << ": skipped";
    // A skipped move must still step over its operands. Otherwise they would be taken for
    // instructions and SET would not be reached properly.
    EXPECT_EQ(locked.Get<uint8_t>("after"), 1) << t << ": continues after the whole instruction";
    AsmApp plain(App(decls, std::string(" ") + c.lock + " r\n " + c.move + " r, a"));
    ASSERT_TRUE(plain.Ok()) << t << ": " << plain.Error();
    plain.Run("main");
    EXPECT_EQ(value(plain), value(moved)) << t << ": the plain form tests no lock";

    // Unlocked: the lock-testing form does what the plain one does.
    AsmApp unlocked(App(decls, std::string(" ") + c.lock + " r\n UN" + c.lock + " r\n " + c.move + "_LK r, a"));
    ASSERT_TRUE(unlocked.Ok()) << t << ": " << unlocked.Error();
    // Prefixing the lock name with UN gives the matching unlock, for example UNLOCK_32, so the
    // program locks and releases r before the move.
    unlocked.Run("main");
    EXPECT_EQ(value(unlocked), value(moved)) << t;
    // The count must fall back to 0, which shows that the unlock released the lock and did not
    // just clear part of its state.
    EXPECT_EQ(unlocked.St()->lockCount, 0u) << t;
  }
}

TEST(AsmFamilies, LocksShareOneByteAndCountOnce) {
  // A DINT and an INT of the same index: the 16-bit lock does not stop the
  // 32-bit lock-testing move, and a second lock changes nothing.
  AsmApp app(App("var r:DINT @1\nvar n:INT @1\nvar a:DINT=9\n",
                 " LOCK_16 n\n LOCK_16 n\n MOV_DINT_LK r, a\n LDI_16_LK n, 7"));
  ASSERT_TRUE(app.Ok()) << app.Error();
  EXPECT_EQ(app.Run("main"), 1);
  // Both variables sit at index 1 and share a lock byte, but the move tests only the 32-bit flag
  // in it. A test for any nonzero byte would wrongly skip it and leave r at 0.
  EXPECT_EQ(app.Get<int32_t>("r"), 9);
  // The 16-bit form finds its own flag set, so the 7 is not stored.
  EXPECT_EQ(app.Get<int16_t>("n"), 0);
  // The second LOCK_16 finds the flag already set. Counting it again would leave the count at 1
  // after a single unlock, with nothing locked any more.
  EXPECT_EQ(app.St()->lockCount, 1u);
  EXPECT_TRUE(app.St()->state & Z9ST_LOCKS);
  // The byte equals the 16-bit flag exactly, so no flag of another class was set along with it.
  EXPECT_EQ(Z9Db_Table(app.Db(), Z9DB_LOCKS)[1], Z9LOCK_16BIT);
}

// Raw bits are expected as decimal text: -3 is 256 - 3 = 253 in a SINT and 65536 - 3 = 65533 in an
// INT. The third element differs from the first in every row, so an index that is ignored shows
// up.
TEST(AsmFamilies, IndexedAccessPerClassInAndOutOfRange) {
  struct Case {
    const char* type;
    const char* suffix;  // LDX_ / STX_ suffix
    const char* values;  // initial values of arr[0..2]
    int width;           // 0: STRING
    const char* want;    // arr[2] as read into r, or as written
  } cases[] = {
      {"BOOL", "BOOL", "{false,false,true}", 1, "1"},
      {"SINT", "SINT", "{1,2,-3}", 1, "253"},
      {"INT", "INT", "{1,2,-3}", 2, "65533"},
      {"DINT", "DINT", "{1,2,-3}", 4, "4294967293"},
      {"REAL", "REAL", "{1,2,0.5}", 4, "1056964608"},  // 0.5f
      {"LINT", "LINT", "{1,2,-3}", 8, "18446744073709551613"},
      {"LREAL", "LREAL", "{1,2,0.5}", 8, "4602678819172646912"},
      {"TIME", "TIME", "{t#1ms,t#2ms,t#3ms}", 4, "3"},
      {"STRING(4)", "STRING", "{\"a\",\"b\",\"cc\"}", 0, "cc"},
  };
  for (const Case& c : cases) {
    const std::string t = c.type, sfx = c.suffix;
    const std::string decls = "var r:" + t + "\nvar arr:" + t + "[3]=" + c.values + "\nvar i:DINT\n";
    // The element number is added to the variable, so the same function reads r with element 0 and
    // any element of arr.
    auto value = [&](const AsmApp& app, const std::string& name, uint16_t element) -> std::string {
      if (!c.width) return app.Str(name, element);
      uint64_t v = 0;
      std::memcpy(&v, app.Var(name, element), c.width);
      return std::to_string(v);
    };
    {  // read arr[0 + 2], then write it back to arr[0 + 0]
      // The load must fetch arr[2] before the store can put it into arr[0], so a correct arr[0]
      // confirms both directions. The index variable is changed in between, which shows that it is
      // read anew by each instruction.
      AsmApp app(App(decls, " LDI_32 i, 2\n LDX_" + sfx + " r, arr, i\n LDI_32 i, 0\n STX_" + sfx +
                                " arr, i, r"));
      ASSERT_TRUE(app.Ok()) << t << ": " << app.Error();
      EXPECT_EQ(app.Run("main"), 1) << t;
      EXPECT_EQ(value(app, "r", 0), c.want) << t;
      EXPECT_EQ(value(app, "arr", 0), c.want) << t;
      EXPECT_TRUE(Events(app).empty()) << t;
    }
    // Outside the class's table, below or above: event 32 with the index
    // variable as its argument, and the error stop.
    for (const char* i : {"-3", "1000", "65536"}) {
      // The limit is the table of the class, not the three elements of arr, so the indexes are far
      // enough off to leave the table. 65536 checks that the sum is not cut to 16 bits: it would
      // wrap to arr + 0, a valid element, and the fault would go unnoticed.
      for (bool write : {false, true}) {
        const std::string what = t + (write ? " write" : " read") + " at arr + " + i;
        const std::string op = write ? " STX_" + sfx + " arr, i, r" : " LDX_" + sfx + " r, arr, i";
        AsmApp app(App(decls + "var after:BOOL\n", " LDI_32 i, " + std::string(i) + "\n" + op + "\n SET after"));
        ASSERT_TRUE(app.Ok()) << what << ": " << app.Error();
        // This has to be read before the run, to show that a failing load leaves its destination
        // alone. For a store r is the source and stays the same anyway.
        const std::string before = value(app, "r", 0);
        // Unlike a division by zero, this fault ends the program, so Run gives 0 and the SET
        // behind it is not reached.
        EXPECT_EQ(app.Run("main"), 0) << what;
        const std::vector<Z9ErrorEvent> ev = Events(app);
        ASSERT_EQ(ev.size(), 1u) << what;
        EXPECT_EQ(ev[0].code, 32) << what;
        // The argument is the index of the variable i, not the offending value it holds.
        EXPECT_EQ(ev[0].argument, app.Index("i")) << what;
        EXPECT_TRUE(ErrorStopped(app)) << what;
        EXPECT_EQ(app.Get<uint8_t>("after"), 0) << what << ": nothing after the fault ran";
        EXPECT_EQ(value(app, "r", 0), before) << what;
      }
    }
  }
}

}  // namespace
