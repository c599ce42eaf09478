/*
 * Runs the CONVERT instruction over pairs of source and destination types and compares what lands
 * in the destination with a fixed expectation. Numeric rows go through Store, a five-word
 * instruction in a small program, and Load; a second program chains seven conversions in one run.
 * One test calls Z9VM_ConvertValue directly on plain C++ values, where some results differ from
 * those of the instruction. The last test assembles a tiny application per row and compares text,
 * which also covers type pairs that must leave the destination untouched.
 */
#include "kernel/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <limits>

#include "interp_fixture.h"
#include "support/asmapp.h"

namespace {

using z9test::InterpDb;

// CONVERT through the instruction: variable 1 of the destination type :=
// variable 2 of the source type.
struct Case {
  const char* name;
  // The order is destination first, as in the instruction's own operands.
  uint16_t dstType, srcType;
  double src;      // numeric source value (stored by type)
  int64_t want;    // integer result (bits for floats are checked separately)
};

// Writes v at the width and in the table that belong to the type. The BOOL, USINT, UDINT and TIME
// branches cast through int64_t first, because C++ leaves the direct cast of a negative double to
// an unsigned type undefined. A type without a branch here, such as STRING, stores nothing.
void Store(InterpDb& t, uint16_t type, uint16_t i, double v) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_USINT: t.Set<uint8_t>(Z9DB_VAR8, i, uint8_t(int64_t(v))); break;
    case Z9TYPE_SINT: t.Set<int8_t>(Z9DB_VAR8, i, int8_t(v)); break;
    case Z9TYPE_INT: t.Set<int16_t>(Z9DB_VAR16, i, int16_t(v)); break;
    case Z9TYPE_UINT: t.Set<uint16_t>(Z9DB_VAR16, i, uint16_t(v)); break;
    case Z9TYPE_DINT: t.Set<int32_t>(Z9DB_VAR32, i, int32_t(v)); break;
    case Z9TYPE_UDINT: t.Set<uint32_t>(Z9DB_VAR32, i, uint32_t(int64_t(v))); break;
    case Z9TYPE_REAL: t.Set<float>(Z9DB_VAR32, i, float(v)); break;
    case Z9TYPE_TIME: t.Set<uint32_t>(Z9DB_TIME, i, uint32_t(int64_t(v))); break;
    case Z9TYPE_LINT: t.Set<int64_t>(Z9DB_VAR64, i, int64_t(v)); break;
    case Z9TYPE_LREAL: t.Set<double>(Z9DB_VAR64, i, v); break;
  }
}

// Reads through the type's own signedness before widening to 64 bits, so the bits 0xFFFFFFFF come
// back as 4294967295 for UDINT but as -1 for DINT.
int64_t Load(InterpDb& t, uint16_t type, uint16_t i) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_USINT: return t.Get<uint8_t>(Z9DB_VAR8, i);
    case Z9TYPE_SINT: return t.Get<int8_t>(Z9DB_VAR8, i);
    case Z9TYPE_INT: return t.Get<int16_t>(Z9DB_VAR16, i);
    case Z9TYPE_UINT: return t.Get<uint16_t>(Z9DB_VAR16, i);
    case Z9TYPE_DINT: return t.Get<int32_t>(Z9DB_VAR32, i);
    case Z9TYPE_UDINT: return t.Get<uint32_t>(Z9DB_VAR32, i);
    case Z9TYPE_TIME: return t.Get<uint32_t>(Z9DB_TIME, i);
    case Z9TYPE_LINT: return t.Get<int64_t>(Z9DB_VAR64, i);
  }
  // Reached for types without a branch, REAL and LREAL among them. No row expects this value, so a
  // row with such a destination fails instead of passing by chance.
  return -12345;
}

TEST(Convert, NumericCases) {
  const double nan = std::nan("");
  // Two rules meet in these rows. Narrow destinations keep the low bits: 300 - 256 = 44 for USINT,
  // and -1.0 becomes 255. Values too large for DINT, LINT or TIME stop at the nearest limit, so
  // 3e9 gives 2147483647 and -5e9 to TIME gives 0. NaN becomes 0.
  const Case cases[] = {
      {"REAL 2.9 to DINT", Z9TYPE_DINT, Z9TYPE_REAL, 2.9, 2},
      {"REAL -2.9 to DINT", Z9TYPE_DINT, Z9TYPE_REAL, -2.9, -2},
      {"SINT -1 to UDINT", Z9TYPE_UDINT, Z9TYPE_SINT, -1, 4294967295},
      {"USINT 255 to DINT", Z9TYPE_DINT, Z9TYPE_USINT, 255, 255},
      {"DINT 300 to USINT", Z9TYPE_USINT, Z9TYPE_DINT, 300, 44},
      {"REAL -1.0 to USINT", Z9TYPE_USINT, Z9TYPE_REAL, -1.0, 255},
      {"REAL -1.0 to UDINT", Z9TYPE_UDINT, Z9TYPE_REAL, -1.0, 4294967295},
      {"REAL 3e9 to DINT saturates", Z9TYPE_DINT, Z9TYPE_REAL, 3e9, 2147483647},
      {"LREAL -3e9 to DINT saturates", Z9TYPE_DINT, Z9TYPE_LREAL, -3e9, -2147483647 - 1},
      {"NaN to DINT", Z9TYPE_DINT, Z9TYPE_LREAL, nan, 0},
      {"NaN to LINT", Z9TYPE_LINT, Z9TYPE_REAL, nan, 0},
      {"LREAL 1e30 to LINT saturates", Z9TYPE_LINT, Z9TYPE_LREAL, 1e30,
       std::numeric_limits<int64_t>::max()},
      {"LREAL -5e9 to TIME saturates", Z9TYPE_TIME, Z9TYPE_LREAL, -5e9, 0},
      {"LREAL 5e9 to TIME saturates", Z9TYPE_TIME, Z9TYPE_LREAL, 5e9, 4294967295},
      {"TIME to LINT zero-extends", Z9TYPE_LINT, Z9TYPE_TIME, 4294967295, 4294967295},
      {"INT -2 to LINT sign-extends", Z9TYPE_LINT, Z9TYPE_INT, -2, -2},
      {"REAL 0.5 to BOOL", Z9TYPE_BOOL, Z9TYPE_REAL, 0.5, 1},
      {"DINT 0 to BOOL", Z9TYPE_BOOL, Z9TYPE_DINT, 0, 0},
  };
  for (const auto& c : cases) {
    // A new database for each row keeps one row's result from being read as the next one's.
    InterpDb t;
    Store(t, c.srcType, 2, c.src);
    // The words after 205 are destination index, source index, destination type and source type;
    // 68 ends the program. Different indexes matter when both types share a table: REAL to DINT
    // reads slot 2 and writes slot 1 of the 32-bit table.
    t.AddProgram(1, {205, 1, 2, c.dstType, c.srcType, 68});
    t.Run();
    EXPECT_EQ(Load(t, c.dstType, 1), c.want) << c.name;
  }
}

// All inputs are stored before one program runs seven conversions in order, so each destination
// must be a slot that no later instruction still needs as a source.
TEST(Convert, FloatsStringsAndNothing) {
  InterpDb t;
  // Above the signed 32-bit maximum, so reading it as DINT would give -294967296 instead of 4e9.
  t.Set<uint32_t>(Z9DB_VAR32, 2, 4000000000u);  // UDINT
  t.Set<uint32_t>(Z9DB_TIME, 2, 1500);
  t.SetStr(3, "12abc");
  t.Set<int64_t>(Z9DB_VAR64, 5, -1234567890123LL);
  // A marker in the destination of the ULINT conversion; finding 77 afterwards shows that nothing
  // was written.
  t.Set<int64_t>(Z9DB_VAR64, 6, 77);
  t.SetStr(6, "-12x");
  t.AddProgram(1, {205, 3, 2, Z9TYPE_REAL, Z9TYPE_UDINT,     // UDINT as unsigned
                   205, 1, 2, Z9TYPE_STRING, Z9TYPE_TIME,    // "1500"
                   205, 4, 3, Z9TYPE_DINT, Z9TYPE_STRING,    // 12
                   205, 5, 3, Z9TYPE_UDINT, Z9TYPE_STRING,   // 12
                   205, 2, 5, Z9TYPE_STRING, Z9TYPE_LINT,    // cut to 10 characters
                   205, 6, 2, Z9TYPE_ULINT, Z9TYPE_DINT,     // nothing
                   205, 7, 6, Z9TYPE_LINT, Z9TYPE_STRING,    // -12
                   68});
  t.Run();
  EXPECT_EQ(t.Get<float>(Z9DB_VAR32, 3), 4e9f);
  EXPECT_EQ(t.Str(1), "1500");
  EXPECT_EQ(t.Dint(4), 12);
  EXPECT_EQ(t.Dint(5), 12);
  // The sign counts as a character, which leaves room for nine digits of -1234567890123.
  EXPECT_EQ(t.Str(2), "-123456789");
  EXPECT_EQ(t.Get<int64_t>(Z9DB_VAR64, 6), 77);
  EXPECT_EQ(t.Get<int64_t>(Z9DB_VAR64, 7), -12);
}

TEST(Convert, RawValues) {
  double d = -1.0;
  uint8_t u8 = 7;
  // The instruction turns REAL -1.0 into 255 for USINT, while this direct call gives 0. The
  // starting value 7 shows that the 0 was really written.
  Z9VM_ConvertValue(&u8, &d, Z9TYPE_USINT, Z9TYPE_LREAL);
  EXPECT_EQ(u8, 0) << "the raw form takes unsigned types through an unsigned conversion";
  int32_t i32 = 0;
  Z9VM_ConvertValue(&i32, &d, Z9TYPE_DINT, Z9TYPE_LREAL);
  EXPECT_EQ(i32, -1);
  d = 1e300;
  float f = 0;
  // 1e300 is far above the largest finite float, about 3.4e38, and must become positive infinity.
  Z9VM_ConvertValue(&f, &d, Z9TYPE_REAL, Z9TYPE_LREAL);
  EXPECT_TRUE(std::isinf(f) && f > 0) << "beyond the float range";
  d = -1.0;
  Z9VM_ConvertValue(&i32, &d, Z9TYPE_STRING, Z9TYPE_LREAL);
  EXPECT_EQ(i32, -1) << "no STRING in the raw form";
}

}  // namespace

// Every row of the STRING tables and the codes that convert nothing, through
// assembled applications: r is the destination, a the source.
TEST(Convert, AssembledStringRowsAndNothing) {
  struct Case {
    const char* what;
    // Source text that declares r and a; a row that expects no conversion also gives r a starting
    // value to find again.
    const char* decls;
    const char* types;  // destination, source
    const char* want;   // text of r, or its integer value
  };
  // STRING to BOOL depends on whether there is text, not on its number: "0" gives 1 and an empty
  // STRING gives 0. Number parsing stops at the first character that does not fit, so "1500ms"
  // gives 1500, and narrow types then keep the low bits: "300" becomes 44.
  const Case cases[] = {
      {"BOOL TRUE", "var r:STRING(20)\nvar a:BOOL=TRUE\n", "STRING, BOOL", "1"},
      {"BOOL FALSE", "var r:STRING(20)\nvar a:BOOL\n", "STRING, BOOL", "0"},
      {"SINT", "var r:STRING(20)\nvar a:SINT=-5\n", "STRING, SINT", "-5"},
      {"INT", "var r:STRING(20)\nvar a:INT=-32768\n", "STRING, INT", "-32768"},
      {"DINT", "var r:STRING(20)\nvar a:DINT=-2147483648\n", "STRING, DINT", "-2147483648"},
      {"USINT", "var r:STRING(20)\nvar a:USINT=200\n", "STRING, USINT", "200"},
      {"UINT", "var r:STRING(20)\nvar a:UINT=65535\n", "STRING, UINT", "65535"},
      {"UDINT", "var r:STRING(20)\nvar a:UDINT=4000000000\n", "STRING, UDINT", "4000000000"},
      {"TIME taken as signed", "var r:STRING(20)\nvar a:TIME=4294967295\n", "STRING, TIME", "-1"},
      {"TIME 1500", "var r:STRING(20)\nvar a:TIME=1500\n", "STRING, TIME", "1500"},
      {"REAL", "var r:STRING(20)\nvar a:REAL=1.5\n", "STRING, REAL", "1.5"},
      {"LREAL", "var r:STRING(20)\nvar a:LREAL=1e20\n", "STRING, LREAL", "1e+20"},
      {"LINT", "var r:STRING(20)\nvar a:LINT=-9223372036854775808\n", "STRING, LINT", "-9223372036854775808"},
      {"STRING cut", "var r:STRING(3)\nvar a:STRING(10)=\"hello\"\n", "STRING, STRING", "hel"},
      {"to USINT keeps low bits", "var r:USINT\nvar a:STRING(10)=\"300\"\n", "USINT, STRING", "44"},
      {"to UINT keeps low bits", "var r:UINT\nvar a:STRING(10)=\"-1\"\n", "UINT, STRING", "65535"},
      {"to TIME", "var r:TIME\nvar a:STRING(10)=\"1500ms\"\n", "TIME, STRING", "1500"},
      {"to UDINT", "var r:UDINT\nvar a:STRING(10)=\"12abc\"\n", "UDINT, STRING", "12"},
      {"to BOOL", "var r:BOOL\nvar a:STRING(10)=\"0\"\n", "BOOL, STRING", "1"},
      {"empty to BOOL", "var r:BOOL=TRUE\nvar a:STRING(10)\n", "BOOL, STRING", "0"},
      {"to ULINT nothing", "var r:ULINT=5\nvar a:DINT=7\n", "ULINT, DINT", "5"},
      {"from ULINT nothing", "var r:DINT=5\nvar a:ULINT=7\n", "DINT, ULINT", "5"},
      {"from code 7 nothing", "var r:DINT=5\nvar a:DINT=7\n", "DINT, 7", "5"},
      {"STRING from ULINT nothing", "var r:STRING(9)=\"x\"\nvar a:ULINT=7\n", "STRING, ULINT", "x"},
  };
  for (const Case& c : cases) {
    // The types text is pasted in as the last two operands, so a bare code such as 7 can be tried
    // as well as a type name.
    z9test::AsmApp app(std::string(c.decls) + "program main\n  CONVERT r, a, " + c.types + "\n  RET\nEND_PROGRAM\n");
    // Stops the whole test, since an application that did not assemble has nothing to run.
    ASSERT_TRUE(app.Ok()) << c.what << ": " << app.Error();
    app.Run("main");
    std::string got;
    // The types text begins with the destination, so comparing its first letters picks the width
    // for reading r. UDINT and TIME match none of the names and reach the final 32-bit unsigned
    // read.
    const char* dst = c.types;
    if (std::strncmp(dst, "STRING", 6) == 0) got = app.Str("r");
    else if (std::strncmp(dst, "USINT", 5) == 0 || std::strncmp(dst, "BOOL", 4) == 0) got = std::to_string(app.Get<uint8_t>("r"));
    else if (std::strncmp(dst, "UINT", 4) == 0) got = std::to_string(app.Get<uint16_t>("r"));
    else if (std::strncmp(dst, "ULINT", 5) == 0) got = std::to_string(app.Get<uint64_t>("r"));
    else if (std::strncmp(dst, "DINT", 4) == 0) got = std::to_string(app.Get<int32_t>("r"));
    else got = std::to_string(app.Get<uint32_t>("r"));
    EXPECT_EQ(got, c.want) << c.what;
  }
}
