// Integer, bit, selection, shift and packing functions called by assembled
// applications: one table of cases over every function with the edge values
// (counts at and beyond the width, the most negative values, out-of-range bit
// numbers, unknown type codes), then locked outputs, STRING copies, the
// failing SWAP_BYTES of ULINT and RANDOM's range.
#include "stdlib/intfn.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernel/vmstring.h"
#include "stdlib/sf_fixture.h"

namespace {

using sftest::SfApp;

// An input: a variable of `type` holding `value`, or (type empty) a literal
// operand such as a type code.
struct In {
  // Decides how the input reaches the call: with a type, Decls declares a variable for it; without
  // one, Call puts the value straight into the operand list.
  const char* type;
  // Source text for the assembler, not a number, so "0x0F0F", "-5" and a type name such as "DINT"
  // all fit.
  const char* value;
};

// One call with its inputs and expected output. Decls and Call turn it into source text, and Out
// reads the result back for comparison with want.
struct Case {
  // Also becomes the gtest parameter name, so it must be unique within kCases and consist of
  // letters, digits and underscores.
  const char* note;
  // The CALL_SF number. One number can serve several types of the same width: 103 inverts a SINT 0
  // to -1 and a USINT 15 to 240.
  int number;
  // Used twice: as the declared type of o, and by Out to choose the table and the sign handling.
  const char* outType;
  // In operand order after the output. For Pack8 the first input is bit 0, so ones at positions 0,
  // 2 and 7 give 1 + 4 + 128 = 0x85.
  std::vector<In> ins;
  // In the form Out returns. The same top bit is kMin32 for a DINT but 0x80000000 for a UDINT, and
  // a REAL is given by its bit pattern, 0x3FC00000 for 1.5.
  int64_t want;
  // The value o holds before the call. Cases that want 77 show that nothing was written. The
  // default also tells Decls that it may choose the start value of a BOOL.
  const char* outInit = "77";
};

// gtest finds this by argument-dependent lookup and prints the note for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.note; }

// A BOOL output starts as the opposite of the value it should get.
std::string Decls(const Case& c) {
  // A wanted 0 starts from 1 and any other wanted value from 0, so a BOOL call that writes nothing
  // fails. An outInit other than "77" is taken as it stands.
  std::string init = std::string(c.outType) == "BOOL" && std::string(c.outInit) == "77" ? (c.want ? "0" : "1") : c.outInit;
  // o is declared first and so gets index 1 of its class, which Out and the Lock(1, ...) calls
  // rely on.
  std::string d = std::string("var o : ") + c.outType + " = " + init + "\n";
  // Names follow the position in ins, with gaps for literals: when the first input is a type code
  // there is no a0 and the variables start at a1. Call has to number them the same way.
  for (size_t k = 0; k < c.ins.size(); ++k)
    if (*c.ins[k].type) d += "var a" + std::to_string(k) + " : " + c.ins[k].type + " = " + c.ins[k].value + "\n";
  return d;
}

std::string Call(const Case& c) {
  std::string s = "  CALL_SF " + std::to_string(c.number) + ", [o";
  // BitTestClear, with a literal DINT and two variables, becomes "CALL_SF 170, [o, DINT, a1, a2]".
  // The std::string conversion gives both branches of the conditional a common type.
  for (size_t k = 0; k < c.ins.size(); ++k) s += ", " + (*c.ins[k].type ? "a" + std::to_string(k) : std::string(c.ins[k].value));
  return s + "]\n";
}

// The output (index 1 of its class) as its type's value.
int64_t Out(Z9Database* db, const std::string& t) {
  // Each offset skips entry 0, so it equals the element size: 1, 2, 4 or 8 bytes.
  const uint8_t* p8 = Z9Db_Table(db, Z9DB_VAR8) + 1;
  const uint8_t* p16 = Z9Db_Table(db, Z9DB_VAR16) + 2;
  const uint8_t* p32 = Z9Db_Table(db, Z9DB_VAR32) + 4;
  // A BOOL is returned as its whole byte, not reduced to 0 or 1. That is why BitSetBool, which
  // sets bit 3, wants 8.
  if (t == "BOOL" || t == "USINT") return *p8;
  // The signed casts extend the sign into the 64-bit result: byte 0x80 is -128 as a SINT but 128
  // as a USINT.
  if (t == "SINT") return static_cast<int8_t>(*p8);
  if (t == "INT") return static_cast<int16_t>(z9::LoadLE16(p16));
  if (t == "UINT") return z9::LoadLE16(p16);
  if (t == "DINT") return static_cast<int32_t>(z9::LoadLE32(p32));
  if (t == "UDINT" || t == "REAL") return z9::LoadLE32(p32);
  // TIME is four bytes wide like a DINT but has a table of its own.
  if (t == "TIME") return z9::LoadLE32(Z9Db_Table(db, Z9DB_TIME) + 4);
  // Reached for LINT and ULINT. A ULINT with its top bit set would come out negative, so want
  // would have to be negative as well.
  return static_cast<int64_t>(z9::LoadLE64(Z9Db_Table(db, Z9DB_VAR64) + 8));
}

// Widened to 64 bits to match the sign-extended DINT that Out returns.
constexpr int64_t kMin32 = INT32_MIN;

// These helpers build an input variable of a fixed type, which keeps the rows short. Types without
// a helper are written out as a pair, such as {"UINT", "9"}.
In D(const char* v) { return {"DINT", v}; }
In I(const char* v) { return {"INT", v}; }
In S(const char* v) { return {"SINT", v}; }
In U(const char* v) { return {"USINT", v}; }
In B(const char* v) { return {"BOOL", v}; }
// The value goes into the call as it stands, either a type name or a bare number for a code that
// names no type.
In T(const char* code) { return {"", code}; }

// Shift counts wrap at the width: 64 shifted right by 35 uses 35 - 32 = 3 and gives 8, and a SINT
// count of -1 acts as 7. Bit numbers do not wrap: setting bit 32 of a DINT copies the input and
// testing it gives 0. A remainder by zero or by a negative divisor is -1. BCD keeps the low eight
// digits, so 123456789 becomes 0x23456789. A limit tests the minimum first, so with limits 10 and
// 0 an input of 5 gives 10 and 20 gives 0.
const Case kCases[] = {
    // Bitwise logic, three widths.
    {"AndDint", 20, "DINT", {D("0x0F0F"), D("0x00FF")}, 0x000F},
    {"OrDint", 28, "DINT", {D("0x0F00"), D("0x00F0")}, 0x0FF0},
    {"XorDint", 35, "DINT", {D("-1"), D("1")}, -2},
    {"NotDint", 27, "DINT", {D("0")}, -1},
    {"AndInt", 96, "INT", {I("-1"), I("0x1234")}, 0x1234},
    {"OrInt", 97, "INT", {I("0x0100"), I("1")}, 0x0101},
    {"XorInt", 98, "INT", {I("-1"), I("-32768")}, 32767},
    {"NotInt", 99, "INT", {I("0")}, -1},
    {"AndSint", 100, "SINT", {S("-1"), S("5")}, 5},
    {"OrSint", 101, "SINT", {S("64"), S("1")}, 65},
    {"XorSint", 102, "SINT", {S("-1"), S("-128")}, 127},
    {"NotSint", 103, "SINT", {S("0")}, -1},
    {"NotUsint", 103, "USINT", {U("15")}, 240},
    // Limits and selection.
    {"LimitBelow", 21, "DINT", {D("0"), D("-5"), D("10")}, 0},
    {"LimitAbove", 21, "DINT", {D("0"), D("15"), D("10")}, 10},
    {"LimitInside", 21, "DINT", {D("0"), D("5"), D("10")}, 5},
    {"LimitCrossedBelowMin", 21, "DINT", {D("10"), D("5"), D("0")}, 10},
    {"LimitCrossedOtherwiseMax", 21, "DINT", {D("10"), D("20"), D("0")}, 0},
    {"Max", 22, "DINT", {D("-3"), D("2")}, 2},
    {"MaxExtremes", 22, "DINT", {D("-2147483648"), D("2147483647")}, INT32_MAX},
    {"Min", 23, "DINT", {D("-3"), D("2")}, -3},
    {"MinExtremes", 23, "DINT", {D("2147483647"), D("-2147483648")}, kMin32},
    {"Mux4First", 25, "DINT", {D("0"), D("10"), D("11"), D("12"), D("13")}, 10},
    {"Mux4Last", 25, "DINT", {D("3"), D("10"), D("11"), D("12"), D("13")}, 13},
    {"Mux4Four", 25, "DINT", {D("4"), D("10"), D("11"), D("12"), D("13")}, 0},
    {"Mux4MinusOne", 25, "DINT", {D("-1"), D("10"), D("11"), D("12"), D("13")}, 0},
    {"Mux8Seven", 26, "DINT", {D("7"), D("0"), D("1"), D("2"), D("3"), D("4"), D("5"), D("6"), D("17")}, 17},
    {"Mux8Eight", 26, "DINT", {D("8"), D("0"), D("1"), D("2"), D("3"), D("4"), D("5"), D("6"), D("17")}, 0},
    {"Mux8MostNegative", 26, "DINT", {D("-2147483648"), D("9"), D("1"), D("2"), D("3"), D("4"), D("5"), D("6"), D("7")}, 0},
    {"SelFalse", 32, "DINT", {B("0"), D("1"), D("2")}, 1},
    {"SelTrue", 32, "DINT", {B("1"), D("1"), D("2")}, 2},
    {"SelAnyNonzero", 32, "DINT", {U("200"), D("1"), D("2")}, 2},
    {"OddNegative", 36, "BOOL", {D("-3")}, 1},
    {"OddEven", 36, "BOOL", {D("4")}, 0},
    // Remainder.
    {"ModSignOfDividend", 24, "DINT", {D("-7"), D("3")}, -1},
    {"ModPositive", 24, "DINT", {D("7"), D("3")}, 1},
    {"ModByZero", 24, "DINT", {D("7"), D("0")}, -1},
    {"ModByNegative", 24, "DINT", {D("7"), D("-3")}, -1},
    {"ModMostNegativeByMinusOne", 24, "DINT", {D("-2147483648"), D("-1")}, -1},
    {"ModMostNegativeByThree", 24, "DINT", {D("-2147483648"), D("3")}, -2},
    // Rotations and shifts, DINT.
    {"RolDint", 30, "DINT", {D("-2147483647"), D("1")}, 3},
    {"RolDintByWidth", 30, "DINT", {D("1"), D("32")}, 1},
    {"RolDintBy33", 30, "DINT", {D("1"), D("33")}, 2},
    {"RolDintByMinusOne", 30, "DINT", {D("1"), D("-1")}, kMin32},
    {"RorDint", 31, "DINT", {D("1"), D("1")}, kMin32},
    {"RorDintByWidth", 31, "DINT", {D("5"), D("32")}, 5},
    {"ShlDintByWidth", 33, "DINT", {D("1"), D("32")}, 1},
    {"ShlDintTopBit", 33, "DINT", {D("1"), D("31")}, kMin32},
    {"ShlDintNegative", 33, "DINT", {D("-1"), D("4")}, -16},
    {"ShlDintMostNegative", 33, "DINT", {D("-2147483648"), D("1")}, 0},
    {"ShrDintArithmetic", 34, "DINT", {D("-8"), D("1")}, -4},
    {"ShrDintMostNegative", 34, "DINT", {D("-2147483648"), D("31")}, -1},
    {"ShrDintMasked", 34, "DINT", {D("64"), D("35")}, 8},
    {"ShrDintByWidth", 34, "DINT", {D("-8"), D("32")}, -8},
    // INT.
    {"RolInt", 81, "INT", {I("-32767"), I("1")}, 3},
    {"RolIntBy16", 81, "INT", {I("3"), I("16")}, 3},
    {"RorInt", 82, "INT", {I("1"), I("1")}, -32768},
    {"RorIntBy17", 82, "INT", {I("2"), I("17")}, 1},
    {"ShlIntBy16", 83, "INT", {I("1"), I("16")}, 1},
    {"ShlIntTopBit", 83, "INT", {I("1"), I("15")}, -32768},
    {"ShlIntOut", 83, "INT", {I("-32768"), I("1")}, 0},
    {"ShrInt", 84, "INT", {I("-8"), I("1")}, -4},
    {"ShrIntMostNegative", 84, "INT", {I("-32768"), I("15")}, -1},
    {"ShrUint", 84, "UINT", {{"UINT", "32768"}, {"UINT", "1"}}, 49152},
    // SINT and USINT.
    {"RolSint", 85, "SINT", {S("-127"), S("1")}, 3},
    {"RolSintBy8", 85, "SINT", {S("3"), S("8")}, 3},
    {"RorSint", 86, "SINT", {S("1"), S("1")}, -128},
    {"ShlSintBy8", 87, "SINT", {S("1"), S("8")}, 1},
    {"ShlSintTopBit", 87, "SINT", {S("1"), S("7")}, -128},
    {"ShrSintMostNegative", 88, "SINT", {S("-128"), S("7")}, -1},
    {"ShrSintByMinusOne", 88, "SINT", {S("-128"), S("-1")}, -1},
    {"ShrUsintKeepsBit7", 88, "USINT", {U("128"), U("1")}, 192},
    // BCD.
    {"BinToBcd", 78, "DINT", {D("1234")}, 0x1234},
    {"BinToBcdNegative", 78, "DINT", {D("-5")}, 0},
    {"BinToBcdZero", 78, "DINT", {D("0")}, 0},
    {"BinToBcdNineDigits", 78, "DINT", {D("123456789")}, 0x23456789},
    {"BinToBcdLargest", 78, "DINT", {D("2147483647")}, 0x47483647},
    {"BcdToBinBadNibble", 79, "DINT", {D("0x1A")}, 0},
    {"BcdToBin99", 79, "DINT", {D("0x0099")}, 99},
    {"BcdToBinEight", 79, "DINT", {D("0x12345678")}, 12345678},
    {"BcdToBinLargest", 79, "DINT", {D("0x79999999")}, 79999999},
    {"BcdToBinNegative", 79, "DINT", {D("-1")}, 0},
    {"BcdToBinBadHighNibble", 79, "DINT", {D("0x0A000001")}, 0},
    // Bytes, words and clock parts.
    {"Byte0", 120, "DINT", {D("0x12345678")}, 0x78},
    {"Byte1", 121, "DINT", {D("0x12345678")}, 0x56},
    {"Byte1Negative", 121, "DINT", {D("-1")}, 0xFF},
    {"UpperHalf", 122, "DINT", {D("0x12345678")}, 0x1234},
    {"UpperHalfNegative", 122, "DINT", {D("-1")}, 65535},
    {"Hours25", 125, "DINT", {D("90000000")}, 25},
    {"SecondsNegative", 123, "DINT", {D("-1500")}, -1},
    {"Seconds", 123, "DINT", {D("3723004")}, 3},
    {"Minutes", 124, "DINT", {D("3723004")}, 2},
    {"Hours", 125, "DINT", {D("3723004")}, 1},
    {"Milliseconds", 126, "DINT", {D("3723004")}, 4},
    {"MillisecondsNegative", 126, "DINT", {D("-1500")}, -500},
    {"SecondsMostNegative", 123, "DINT", {D("-2147483648")}, -23},
    {"IntLowByte", 162, "USINT", {I("0x1234")}, 0x34},
    {"IntHighByte", 163, "USINT", {I("-1")}, 255},
    {"IntHighByteSint", 163, "SINT", {I("-32768")}, -128},
    {"DintLowInt", 164, "INT", {D("0x12345678")}, 0x5678},
    {"DintHighInt", 165, "INT", {D("-65536")}, -1},
    {"DintHighIntTopBit", 165, "INT", {D("-2147483648")}, -32768},
    {"MakeInt", 166, "INT", {U("1"), U("255")}, 511},
    {"MakeIntNegativeHigh", 166, "INT", {S("-1"), S("0")}, -256},
    {"MakeIntLowByteUnsigned", 166, "INT", {S("0"), S("-1")}, 255},
    {"MakeDint", 167, "DINT", {I("1"), I("-1")}, 131071},
    {"MakeDintNegativeHigh", 167, "DINT", {I("-1"), I("0")}, -65536},
    {"MakeDintMostNegative", 167, "DINT", {I("-32768"), I("0")}, kMin32},
    {"Pack8", 168, "USINT", {B("1"), B("0"), B("1"), B("0"), B("0"), B("0"), B("0"), B("1")}, 0x85},
    {"Pack8NonzeroBytes", 168, "USINT", {U("9"), U("0"), U("0"), U("0"), U("0"), U("0"), U("0"), U("255")}, 0x81},
    // Bit access by type code.
    {"BitSetBool", 169, "BOOL", {T("BOOL"), B("0"), D("3"), B("1")}, 8},
    {"BitSetBoolN8Copies", 169, "BOOL", {T("BOOL"), U("5"), D("8"), B("1")}, 5},
    {"BitSetUsintClears", 169, "USINT", {T("USINT"), U("255"), D("7"), B("0")}, 127},
    {"BitSetSint", 169, "SINT", {T("SINT"), S("0"), D("7"), B("1")}, -128},
    {"BitSetDintTop", 169, "DINT", {T("DINT"), D("0"), D("31"), B("1")}, kMin32},
    {"BitSetDintClears", 169, "DINT", {T("DINT"), D("-1"), D("0"), B("0")}, -2},
    {"BitSetDintN32Copies", 169, "DINT", {T("DINT"), D("6"), D("32"), B("1")}, 6},
    {"BitSetDintNegativeNCopies", 169, "DINT", {T("DINT"), D("6"), D("-1"), B("1")}, 6},
    {"BitSetUdint", 169, "UDINT", {T("UDINT"), {"UDINT", "0"}, D("31"), B("1")}, 0x80000000LL},
    {"BitSetInt", 169, "INT", {T("INT"), I("0"), D("15"), B("1")}, -32768},
    {"BitSetUintN16Copies", 169, "UINT", {T("UINT"), {"UINT", "9"}, D("16"), B("1")}, 9},
    {"BitSetRealCopies", 169, "REAL", {T("REAL"), {"REAL", "1.5"}, D("0"), B("1")}, 0x3FC00000},
    {"BitSetTimeCopies", 169, "TIME", {T("TIME"), {"TIME", "1500"}, D("0"), B("1")}, 1500},
    {"BitSetLintCopies", 169, "LINT", {T("LINT"), {"LINT", "-5"}, D("0"), B("1")}, -5},
    {"BitSetUlintCopies", 169, "ULINT", {T("ULINT"), {"ULINT", "12"}, D("0"), B("0")}, 12},
    {"BitSetUnknownWritesNothing", 169, "DINT", {T("9"), D("6"), D("0"), B("1")}, 77},
    {"BitSetCodeZeroWritesNothing", 169, "DINT", {T("0"), D("6"), D("0"), B("1")}, 77},
    {"BitTestDintTop", 170, "BOOL", {T("DINT"), D("-2147483648"), D("31")}, 1},
    {"BitTestDint32", 170, "BOOL", {T("DINT"), D("-1"), D("32")}, 0},
    {"BitTestDintNegativeN", 170, "BOOL", {T("DINT"), D("-1"), D("-1")}, 0},
    {"BitTestClear", 170, "BOOL", {T("DINT"), D("5"), D("1")}, 0},
    {"BitTestUsint7", 170, "BOOL", {T("USINT"), U("128"), D("7")}, 1},
    {"BitTestUsint8", 170, "BOOL", {T("USINT"), U("255"), D("8")}, 0},
    {"BitTestInt15", 170, "BOOL", {T("INT"), I("-32768"), D("15")}, 1},
    {"BitTestInt16", 170, "BOOL", {T("INT"), I("-1"), D("16")}, 0},
    {"BitTestRealFalse", 170, "BOOL", {T("REAL"), {"REAL", "-1.5"}, D("31")}, 0},
    {"BitTestUnknownFalse", 170, "BOOL", {T("8"), D("-1"), D("0")}, 0, "1"},
    // Byte swapping by type code.
    {"SwapDint", 219, "DINT", {T("DINT"), D("0x44332211")}, 0x11223344},
    {"SwapUdint", 219, "UDINT", {T("UDINT"), {"UDINT", "0x000000FF"}}, 0xFF000000LL},
    {"SwapInt", 219, "INT", {T("INT"), I("0x1234")}, 0x3412},
    {"SwapUint", 219, "UINT", {T("UINT"), {"UINT", "0x00FF"}}, 0xFF00},
    {"SwapUsintCopies", 219, "USINT", {T("USINT"), U("171")}, 171},
    {"SwapRealCopies", 219, "REAL", {T("REAL"), {"REAL", "1.5"}}, 0x3FC00000},
    {"SwapTimeCopies", 219, "TIME", {T("TIME"), {"TIME", "0x01020304"}}, 0x01020304},
    {"SwapLintCopies", 219, "LINT", {T("LINT"), {"LINT", "0x0102030405060708"}}, 0x0102030405060708LL},
    {"SwapUnknownWritesNothing", 219, "DINT", {T("7"), D("1")}, 77},
};

class IntTable : public ::testing::TestWithParam<Case> {};

TEST_P(IntTable, GivesItsValue) {
  const Case& c = GetParam();
  // Every case is assembled into an application of its own, so o has index 1 each time and no
  // value is left over from another case.
  SfApp app(Decls(c), Call(c));
  app.Cycle();
  EXPECT_EQ(Out(app.Db(), c.outType), c.want);
  // Holds for the odd inputs as well: a zero divisor or an unknown type code gives its result, or
  // leaves o alone, without raising an error or stopping the program.
  EXPECT_EQ(app.App().ErrorCount(), 0);
  EXPECT_FALSE(app.Stopped());
}

// The lambda names each test after its note, so a single case can be picked with a filter instead
// of by its position in the table.
INSTANTIATE_TEST_SUITE_P(Functions, IntTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.note); });

// A locked output keeps its value in every size class, the typed functions'
// included; the call still succeeds.
TEST(IntFunctions, LockedOutputsAreNotWritten) {
  struct Locked {
    Case c;
    // Must belong to the storage class of the case's outType; TIME has a bit separate from the
    // 32-bit one.
    uint8_t bit;
  };
  // want repeats the start value, while an unlocked call would change it: NOT of 0 would give -1
  // and swapping the INT 1 would give 256. The BOOL case sets its start value to "0" explicitly,
  // since Decls would otherwise start it at 1 for a wanted 0.
  const Locked cases[] = {
      {{"Dint", 27, "DINT", {D("0")}, 77}, Z9LOCK_32BIT},
      {{"Int", 99, "INT", {I("0")}, 77}, Z9LOCK_16BIT},
      {{"Sint", 103, "SINT", {S("0")}, 77}, Z9LOCK_8BIT},
      {{"Odd", 36, "BOOL", {D("1")}, 0, "0"}, Z9LOCK_8BIT},
      {{"BitSet", 169, "DINT", {T("DINT"), D("0"), D("1"), B("1")}, 77}, Z9LOCK_32BIT},
      {{"BitSetTime", 169, "TIME", {T("TIME"), {"TIME", "5"}, D("1"), B("1")}, 77}, Z9LOCK_TIME},
      {{"Swap", 219, "INT", {T("INT"), I("1")}, 77}, Z9LOCK_16BIT},
      {{"SwapLint", 219, "LINT", {T("LINT"), {"LINT", "1"}}, 77}, Z9LOCK_64BIT},
  };
  for (const Locked& l : cases) {
    SfApp app(Decls(l.c), Call(l.c));
    // Index 1 is o. The lock has to be set before the first cycle, because that cycle already
    // makes the call.
    app.Lock(1, l.bit);
    app.Cycle();
    EXPECT_EQ(Out(app.Db(), l.c.outType), l.c.want) << l.c.note;
    EXPECT_EQ(app.App().ErrorCount(), 0) << l.c.note;
  }
}

// STRING through BIT_SET and SWAP_BYTES: copied, cut to the output's capacity,
// and not at all while the output's STRING lock is set.
TEST(IntFunctions, StringsAreCopiedWithTruncation) {
  for (int number : {169, 219}) {
    // 169 takes a bit number and a bit value after the source, 219 just the source. For a STRING
    // those two have no effect on the text, so both calls give the same result.
    std::string call = number == 169 ? "  CALL_SF 169, [o, STRING, s, n, v]\n" : "  CALL_SF 219, [o, STRING, s]\n";
    // o has room for three characters, so "hello" arrives as "hel". n and v are declared for both
    // numbers so that the declarations can be shared.
    const std::string decls = "var o : STRING(3)\nvar s : STRING(10) = \"hello\"\nvar n : DINT = 2\nvar v : BOOL = TRUE\n";
    SfApp app(decls, call);
    app.Cycle();
    EXPECT_STREQ(Z9VMStr_Chars(app.Db(), 1), "hel") << number;
    // A second application is needed because the first has already filled its o; here o starts
    // empty and has to stay so.
    SfApp locked(decls, call);
    locked.Lock(1, Z9LOCK_STRING);
    locked.Cycle();
    EXPECT_STREQ(Z9VMStr_Chars(locked.Db(), 1), "") << number;
    EXPECT_EQ(locked.App().ErrorCount(), 0);
  }
}

// SWAP_BYTES of ULINT fails: error 17 with the number, the program stops and
// the output is left alone.
TEST(IntFunctions, SwapBytesOfUlintRaisesSeventeen) {
  SfApp app("var o : ULINT = 5\nvar a : ULINT = 0x0102\n", "  CALL_SF 219, [o, ULINT, a]\n");
  app.Cycle();
  // ASSERT, since Error(0) below needs an entry to read.
  ASSERT_EQ(app.App().ErrorCount(), 1);
  EXPECT_EQ(app.App().Error(0).code, 17);
  EXPECT_EQ(app.App().Error(0).argument, 219);
  // Unlike an unknown type code, which leaves the output alone and lets the program go on, ULINT
  // stops it.
  EXPECT_TRUE(app.Stopped());
  EXPECT_EQ(Out(app.Db(), "ULINT"), 5);
}

// RANDOM: 0 for 0, else within 0 .. abs(IN)-1 whatever the divisor's sign.
TEST(IntFunctions, RandomStaysInRange) {
  // The DINTs are numbered in order of declaration: z is 1, p is 2, m is 3 and q is 8, the indexes
  // read below. z starts at 1 so that its 0 has to be written by the call.
  SfApp app("var z : DINT = 1\nvar p : DINT\nvar m : DINT\nvar zero : DINT = 0\nvar ten : DINT = 10\n"
            "var mten : DINT = -10\nvar big : DINT = -2147483648\nvar q : DINT\n",
            "  CALL_SF 29, [z, zero]\n  CALL_SF 29, [p, ten]\n  CALL_SF 29, [m, mten]\n  CALL_SF 29, [q, big]\n");
  // The values are random, so the test checks their bounds over many draws and expects no
  // particular sequence.
  for (int i = 0; i < 200; ++i) {
    app.Cycle();
    EXPECT_EQ(app.App().Dint(1), 0);
    EXPECT_GE(app.App().Dint(2), 0);
    EXPECT_LE(app.App().Dint(2), 9);
    EXPECT_GE(app.App().Dint(3), 0);
    EXPECT_LE(app.App().Dint(3), 9);
    // The absolute value of -2147483648 is 2147483648, one more than a DINT can hold. The upper
    // bound is then the largest DINT, which any result meets, so only a negative one would be
    // wrong.
    EXPECT_GE(app.App().Dint(8), 0);
  }
  EXPECT_EQ(app.App().ErrorCount(), 0);
}

// Operand indexes outside their tables are neither read nor written.
TEST(IntFunctions, OperandsOutsideTheirTablesAreIgnored) {
  SfApp app("var o : DINT = 77\nvar a : DINT = 5\nvar n : DINT = 77\n",
            "  CALL_SF 27, [#60000, a]\n  CALL_SF 27, [n, #60000]\n  CALL_SF 219, [#60000, DINT, a]\n"
            "  CALL_SF 169, [o, DINT, #60000, a, #60000]\n  CALL_SF 170, [#60000, DINT, a, a]\n");
  app.Cycle();
  // Two calls could have changed o: the NOT with an output outside the table, and the bit set
  // whose source is outside it. The second skips the write instead of taking the source as 0.
  EXPECT_EQ(app.App().Dint(1), 77);
  // a is the source of several calls here and must come through unchanged.
  EXPECT_EQ(app.App().Dint(2), 5);
  // NOT of that 0 is -1, so n is written although its input is not there.
  EXPECT_EQ(app.App().Dint(3), -1);  // an input outside its table reads 0
  EXPECT_EQ(app.App().ErrorCount(), 0);
}

}  // namespace
