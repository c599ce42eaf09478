// Number, date and clock texts called by assembled applications: the clock
// texts and patterns at a fixed fake clock, NUM_TO_TEXT over a table of
// types, widths and decimals, and the LINT texts of the type conversion.
#include "stdlib/textfn.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "kernel/convert.h"
#include "kernel/vmstring.h"
#include "platform/host/hosttime.h"
#include "support/asmapp.h"
#include "support/clockat.h"

namespace {

// Declares one variable for each type the tests convert and a program with a single call. Only the
// capacity of o varies, since the cases test how a text is cut by it.
std::string Program(int cap, const std::string& call) {
  return "var o : STRING(" + std::to_string(cap) +
         ")\nvar pat : STRING(80)\nvar sel : DINT\nvar w : DINT\nvar dec : DINT\n"
         "var dv : DINT\nvar rv : REAL\nvar tv : TIME\nvar lv : LREAL\nvar iv : LINT\nvar bv : BOOL\n"
         "var sv : SINT\nvar uv : UINT\nvar nv : INT\nvar uw : UDINT\nvar s2 : STRING(10)\n"
         "program main\n  CALL_SF " + call + "\n  RET\nEND_PROGRAM\n";
}

void SetText(z9test::AsmApp& app, const char* name, const std::string& v) {
  Z9VMStr_AssignText(app.Db(), app.Index(name), v.data(), v.size());
}

class ClockTexts : public ::testing::Test {
 protected:
  // Wednesday 2026-12-16 13:05:09.250
  void SetUp() override { z9test::SetClockAt(2026, 12, 16, 13, 5, 9, 250); }
  // GoogleTest also calls this when an ASSERT ends the test early, so the fake clock does not stay
  // behind for other tests.
  void TearDown() override { HostFakeClock_Remove(); }
};

TEST_F(ClockTexts, ClockTextBySelector) {
  struct C { int cap; int32_t sel; const char* want; };
  // Selector 1 gives the time and 2 the weekday; the other numbers, negative ones included, give
  // the date. A text that is too long keeps its beginning, as in "Wed" for a capacity of 3.
  const C cases[] = {{80, 1, "13:05:09"}, {80, 2, "Wednesday"}, {3, 2, "Wed"}, {80, 0, "2026/12/16"},
                     {80, 3, "2026/12/16"}, {80, -1, "2026/12/16"}, {4, 1, "13:0"}};
  for (const C& c : cases) {
    z9test::AsmApp app(Program(c.cap, "63, [o, sel]"));
    ASSERT_TRUE(app.Ok()) << app.Error();
    app.Set<int32_t>("sel", c.sel);
    app.Run("main");
    EXPECT_EQ(app.Str("o"), c.want) << c.sel << " cap " << c.cap;
  }
}

TEST_F(ClockTexts, DateTimePatterns) {
  struct C { int cap; const char* pattern; const char* want; };
  // The room left is checked at each conversion. The first pattern fills its 16 characters
  // exactly. With a capacity of 3, %Y falls back to the two digits "26", the dash takes the last
  // place and the rest is dropped. With a capacity of 1, %H cannot fit, so its percent sign is
  // copied as text and the H finds no room.
  const C cases[] = {
      {16, "%Y-%m-%d %H:%M", "2026-12-16 13:05"},
      {3, "%Y-%m-%d %H:%M", "26-"},
      {5, "%Y", "2026"},
      {4, "%Y", "26"},       // four digits need five characters of room
      {80, "%y%S", "2609"},
      {80, "at %H h", "at 13 h"},
      {80, "%x%%", "%x%%"},  // other letters come out as they stand
      {80, "100%", "100%"},  // a last % alone
      {1, "%H", "%"},        // no room for a conversion: copied
      {2, "a%H", "a%"},
      {80, "", ""},
  };
  for (const C& c : cases) {
    z9test::AsmApp app(Program(c.cap, "171, [o, pat]"));
    ASSERT_TRUE(app.Ok()) << app.Error();
    SetText(app, "pat", c.pattern);
    app.Run("main");
    EXPECT_EQ(app.Str("o"), c.want) << c.pattern << " cap " << c.cap;
  }
}

TEST_F(ClockTexts, PatternThatIsItsOutput) {
  z9test::AsmApp app(Program(80, "171, [pat, pat]"));
  // The result is longer than the part of the pattern already read: "16" takes the place of "%d".
  // It comes out right only if writing does not disturb the characters still to be read.
  SetText(app, "pat", "%d.%m.");
  app.Run("main");
  EXPECT_EQ(app.Str("pat"), "16.12.");
}

TEST_F(ClockTexts, LockedOutputStays) {
  for (const char* call : {"63, [o, sel]", "171, [o, pat]", "196, [o, DINT, dv, w, dec]"}) {
    z9test::AsmApp app(Program(80, call));
    SetText(app, "o", "keep");
    SetText(app, "pat", "%H");
    Z9Db_Table(app.Db(), Z9DB_LOCKS)[app.Index("o")] |= Z9LOCK_STRING;
    app.Run("main");
    EXPECT_EQ(app.Str("o"), "keep") << call;
  }
}

// NUM_TO_TEXT: [o, TYPE, var, w, dec].
struct NumCase {
  const char* note;
  const char* type;
  const char* var;
  // One double serves every type and is converted when stored. It cannot hold each 64-bit integer:
  // -9007199254740993 becomes -9007199254740992, which is what the LINT case expects.
  double value;
  // A positive w justifies to the right, a negative one to the left, and 0 takes as many
  // characters as the number needs. A negative dec acts as 0.
  int32_t w, dec;
  int cap;
  const char* want;
};

// Lives at namespace scope because the table keeps only a pointer to its characters.
const std::string kStars80(80, '*');

class NumToText : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumToText, GivesTheText) {
  const NumCase& t = GetParam();
  z9test::AsmApp app(Program(t.cap, std::string("196, [o, ") + t.type + ", " + t.var + ", w, dec]"));
  ASSERT_TRUE(app.Ok()) << app.Error();
  std::string v = t.var;
  // The value must be stored in the width of the named variable. The last branch goes through a
  // 64-bit integer, because 4294967295.0 does not fit an int32_t and converting it directly would
  // be undefined.
  if (v == "rv") app.Set<float>("rv", static_cast<float>(t.value));
  else if (v == "lv") app.Set<double>("lv", t.value);
  else if (v == "iv") app.Set<int64_t>("iv", static_cast<int64_t>(t.value));
  else if (v == "bv" || v == "sv") app.Set<int8_t>(v, static_cast<int8_t>(static_cast<int32_t>(t.value)));
  else if (v == "uv" || v == "nv") app.Set<int16_t>(v, static_cast<int16_t>(static_cast<int32_t>(t.value)));
  else if (v == "s2") SetText(app, "s2", "12");
  else app.Set<int32_t>(v, static_cast<int32_t>(static_cast<int64_t>(t.value)));
  app.Set<int32_t>("w", t.w);
  app.Set<int32_t>("dec", t.dec);
  // An earlier text that no case expects, so a call that writes nothing fails.
  SetText(app, "o", "old");
  app.Run("main");
  EXPECT_EQ(app.Str("o"), t.want);
}

void PrintTo(const NumCase& c, std::ostream* os) { *os << c.note; }

// Decimals are cut, not rounded: 3.999 with two gives "3.99". A number that does not fit gives
// stars over the whole width, or over the capacity if w is 0 or larger than it: "5.00" needs four
// characters, so w = 3 gives "***". A REAL beyond the DINT range stops at 2147483647. An LREAL's
// whole part may take the exponent form with the decimals put behind it, hence "1.23457e+06.8".
// INT_MIN is tried as a width because it has no positive counterpart.
INSTANTIATE_TEST_SUITE_P(
    Table, NumToText,
    ::testing::Values(
        NumCase{"RealMinusHalf", "REAL", "rv", -0.5, 0, 2, 80, "-0.50"},
        NumCase{"RealTruncatedDigits", "REAL", "rv", 3.999, 0, 2, 80, "3.99"},
        NumCase{"RealNoDecimals", "REAL", "rv", -12.75, 0, 0, 80, "-12"},
        NumCase{"RealBeyondDint", "REAL", "rv", 1e20, 0, 0, 80, "2147483647"},
        NumCase{"DintRightJustified", "DINT", "dv", 42, 5, 0, 80, "   42"},
        NumCase{"DintLeftJustified", "DINT", "dv", 42, -5, 0, 80, "42   "},
        NumCase{"DintTooWide", "DINT", "dv", 42, 1, 0, 80, "*"},
        NumCase{"DintNegative", "DINT", "dv", -7, 0, 0, 80, "-7"},
        NumCase{"DintDecimalsAreZeros", "DINT", "dv", 5, 0, 3, 80, "5.000"},
        NumCase{"DintWidthBeyondCapacity", "DINT", "dv", 5, 6, 0, 4, "****"},
        NumCase{"DintMostNegativeWidth", "DINT", "dv", 5, INT_MIN, 0, 4, "****"},
        NumCase{"DintTooManyDecimals", "DINT", "dv", 5, 3, 6, 80, "***"},
        NumCase{"DintDecimalsDoNotFit", "DINT", "dv", 5, 3, 2, 80, "***"},
        NumCase{"DintDecimalsJustFit", "DINT", "dv", 5, 4, 2, 80, "5.00"},
        NumCase{"DintNegativeDecimals", "DINT", "dv", 5, 0, -2, 80, "5"},
        NumCase{"DintCutByCapacity", "DINT", "dv", 123456, 0, 0, 3, "***"},
        NumCase{"Udint", "UDINT", "uw", 4294967295.0, 0, 0, 80, "4294967295"},
        NumCase{"Time", "TIME", "tv", 1500, 0, 2, 80, "1500.00"},
        NumCase{"Sint", "SINT", "sv", -100, 0, 0, 80, "-100"},
        NumCase{"Int", "INT", "nv", -30000, 0, 0, 80, "-30000"},
        NumCase{"Uint", "UINT", "uv", 65535, 0, 0, 80, "65535"},
        NumCase{"Bool", "BOOL", "bv", 1, 3, 0, 80, "  1"},
        NumCase{"Lint", "LINT", "iv", -9007199254740993.0, 0, 0, 80, "-9007199254740992"},
        NumCase{"LrealGeneralForm", "LREAL", "lv", 1234567.89, 0, 1, 80, "1.23457e+06.8"},
        NumCase{"LrealSmall", "LREAL", "lv", -0.25, 6, 2, 80, " -0.25"},
        NumCase{"LrealHuge", "LREAL", "lv", 1e112, 0, 0, 80, kStars80.c_str()},
        NumCase{"StringIsNoNumber", "STRING", "s2", 0, 0, 0, 6, "******"},
        NumCase{"UlintIsNoNumber", "17", "iv", 0, 4, 0, 80, "****"},
        NumCase{"NoSuchVariable", "DINT", "#900", 0, 2, 0, 80, "**"}),
    [](const ::testing::TestParamInfo<NumCase>& i) { return std::string(i.param.note); });

// The LINT texts of the type conversion.
TEST(LintTexts, ReadAndWrite) {
  // The program is never run; it only supplies string variables for direct calls of the conversion
  // functions, with o limited to 5 characters.
  z9test::AsmApp app(Program(5, "196, [o, DINT, dv, w, dec]"));
  uint16_t o = app.Index("o"), pat = app.Index("pat");
  struct R { const char* text; int64_t want; };
  // Reading stops at the first character that is no digit, so "-12x" gives -12 and "x12" gives 0.
  // Too many digits wrap around: 18446744073709551617 is 2 to the power 64 plus 1, which leaves 1.
  const R reads[] = {{"-12x", -12}, {"x12", 0}, {"", 0}, {"-", 0}, {"007", 7},
                     {"18446744073709551617", 1}, {"-9223372036854775808", INT64_MIN}};
  for (const R& r : reads) {
    SetText(app, "pat", r.text);
    EXPECT_EQ(Z9VMStr_ToLint(app.Db(), pat), r.want) << r.text;
  }
  Z9VMStr_FromLint(app.Db(), o, -1234567);
  EXPECT_EQ(app.Str("o"), "-1234");  // the leading characters stay
  // The longest text, that of INT64_MIN, has 20 characters with its sign, and one more byte is
  // needed for the terminator. The returned length leaves the terminator out.
  char buf[21];
  EXPECT_EQ(Z9VMStr_LintToText(buf, INT64_MIN), 20);
  EXPECT_STREQ(buf, "-9223372036854775808");
  EXPECT_EQ(Z9VMStr_LintToText(buf, 0), 1);
  EXPECT_STREQ(buf, "0");
}

}  // namespace
