// Data instructions: arithmetic by type with division by zero, comparisons,
// moves and indexed access, immediates, locks with the lock-testing forms,
// bits, edges and STRING truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "interp_fixture.h"

namespace {

using z9test::Hi;
using z9test::InterpDb;
using z9test::Lo;

// Opcode that ends the hand-written word lists below; without it execution would run past the last
// word.
constexpr uint16_t RET = 68;

// A three-operand instruction d=1, a=2, b=3 of one type.
struct ArithCase {
  const char* name;
  uint16_t op;
  int table;
  int64_t a, b, want;
  int16_t event;  // 0 = none; else raised with argument 3 (the divisor)
};

// T sets both the width stored and the way the result is widened, so want must be the value as T
// sees it: 4000000000 for uint32_t, but a negative number for the same bits as int32_t. An ASSERT
// here leaves just this call, and the caller goes on to its next case.
template <class T>
void RunArith(const ArithCase& c) {
  InterpDb t;
  t.Set<T>(c.table, 2, T(c.a));
  t.Set<T>(c.table, 3, T(c.b));
  t.AddProgram(1, {c.op, 1, 2, 3, RET});
  EXPECT_EQ(t.Run(), 1) << c.name;
  EXPECT_EQ(int64_t(t.Get<T>(c.table, 1)), c.want) << c.name;
  auto ev = t.Events();
  if (c.event) {
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].code, c.event);
    EXPECT_EQ(ev[0].argument, 3);
    // The upper half is the byte offset of the word after the opcode. The division is the first
    // instruction, its opcode takes bytes 0 and 1, and so the offset is 2.
    EXPECT_EQ(ev[0].value, 2 * 65536 + 1);
    EXPECT_FALSE(t.ErrorStopped()) << "execution goes on";
  } else {
    EXPECT_TRUE(ev.empty()) << c.name;
  }
}

TEST(InterpArith, IntegerTypes) {
  const int64_t kMin32 = std::numeric_limits<int32_t>::min();
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  // Overflow wraps without an event: 65536 * 65536 is 2^32, which leaves 0. The quotient is cut
  // toward zero, so -7 / 2 is -3 and not -4.
  const ArithCase dint[] = {
      {"DINT add", 8, Z9DB_VAR32, 40, 2, 42, 0},
      {"DINT add wraps", 8, Z9DB_VAR32, 2147483647, 1, kMin32, 0},
      {"DINT sub", 12, Z9DB_VAR32, 5, 7, -2, 0},
      {"DINT mul wraps", 4, Z9DB_VAR32, 65536, 65536, 0, 0},
      {"DINT div truncates", 6, Z9DB_VAR32, -7, 2, -3, 0},
      {"DINT 7/0", 6, Z9DB_VAR32, 7, 0, 2147483647, 12},
      {"DINT MIN/-1", 6, Z9DB_VAR32, kMin32, -1, kMin32, 0},
  };
  for (const auto& c : dint) RunArith<int32_t>(c);
  // Read as signed, 4000000000 would be negative and its half would not be 2000000000. Division by
  // zero gives the same value and event as DINT, not the unsigned maximum.
  const ArithCase udint[] = {
      {"UDINT mul", 500, Z9DB_VAR32, 4000000000, 1, 4000000000, 0},
      {"UDINT div unsigned", 501, Z9DB_VAR32, 4000000000, 2, 2000000000, 0},
      {"UDINT 7/0", 501, Z9DB_VAR32, 7, 0, 2147483647, 12},
  };
  for (const auto& c : udint) RunArith<uint32_t>(c);
  // The operands lie beyond 32 bits, so arithmetic done in a narrower type would show. 2^62 * 4 is
  // 2^64 and leaves 0; 0 - MIN has no positive counterpart and stays MIN.
  const ArithCase lint[] = {
      {"LINT add", 295, Z9DB_VAR64, 1LL << 40, 1, (1LL << 40) + 1, 0},
      {"LINT mul wraps", 291, Z9DB_VAR64, 1LL << 62, 4, 0, 0},
      {"LINT 7/0", 293, Z9DB_VAR64, 7, 0, std::numeric_limits<int64_t>::max(), 18},
      {"LINT MIN/-1", 293, Z9DB_VAR64, kMin64, -1, kMin64, 0},
      {"LINT sub", 297, Z9DB_VAR64, 0, kMin64, kMin64, 0},
  };
  for (const auto& c : lint) RunArith<int64_t>(c);
  const ArithCase i16[] = {
      {"INT 32767+1", 355, Z9DB_VAR16, 32767, 1, -32768, 0},
      {"INT mul", 351, Z9DB_VAR16, -300, 100, -30000, 0},
      {"INT 7/0", 353, Z9DB_VAR16, 7, 0, 32767, 22},
      {"INT MIN/-1", 353, Z9DB_VAR16, -32768, -1, -32768, 0},
  };
  for (const auto& c : i16) RunArith<int16_t>(c);
  // 65535 * 65535 is 4294836225, whose low 16 bits are 1. With 60000 taken as signed, the quotient
  // by 7 would be negative instead of 8571.
  const ArithCase u16[] = {
      {"UINT mul wraps", 492, Z9DB_VAR16, 65535, 65535, 1, 0},
      {"UINT div", 493, Z9DB_VAR16, 60000, 7, 8571, 0},
      {"UINT 7/0", 493, Z9DB_VAR16, 7, 0, 32767, 22},
  };
  for (const auto& c : u16) RunArith<uint16_t>(c);
  // -100 - 100 is -200, and adding 256 brings it back into range as 56.
  const ArithCase i8[] = {
      {"SINT add wraps", 383, Z9DB_VAR8, 127, 1, -128, 0},
      {"SINT sub", 385, Z9DB_VAR8, -100, 100, 56, 0},
      {"SINT 7/0", 381, Z9DB_VAR8, 7, 0, 127, 21},
      {"SINT MIN/-1", 381, Z9DB_VAR8, -128, -1, -128, 0},
  };
  for (const auto& c : i8) RunArith<int8_t>(c);
  // 16 * 17 is 272, which leaves 16 in a byte; 200 / 3 is 66 only if 200 is not read as -56.
  const ArithCase u8[] = {
      {"USINT mul", 484, Z9DB_VAR8, 16, 17, 16, 0},
      {"USINT div unsigned", 485, Z9DB_VAR8, 200, 3, 66, 0},
      {"USINT 7/0", 485, Z9DB_VAR8, 7, 0, 127, 21},
  };
  for (const auto& c : u8) RunArith<uint8_t>(c);
  // The two directions differ: a difference below zero is held at 0, while a sum past the top
  // wraps, 4294967295 + 2 giving 1.
  const ArithCase time[] = {
      {"TIME 5-7", 14, Z9DB_TIME, 5, 7, 0, 0},
      {"TIME 7-5", 14, Z9DB_TIME, 7, 5, 2, 0},
      {"TIME add wraps", 10, Z9DB_TIME, 4294967295, 2, 1, 0},
  };
  for (const auto& c : time) RunArith<uint32_t>(c);
}

// REAL shares the 32-bit table with DINT, so the float operands and results use indexes 4 to 8,
// away from DINT 1 and 2. The program keeps running after both divisions by zero, as the REAL add
// at the end shows.
TEST(InterpArith, NegateWrapsAndFloats) {
  InterpDb t;
  t.SetDint(2, std::numeric_limits<int32_t>::min());
  t.Set<float>(Z9DB_VAR32, 4, 1.5f);
  t.Set<float>(Z9DB_VAR32, 5, 0.0f);
  t.Set<double>(Z9DB_VAR64, 2, 3.0);
  // Negative zero equals zero in floating point, so it has to take the division by zero path as
  // well. The result is positive all the same.
  t.Set<double>(Z9DB_VAR64, 3, -0.0);
  t.AddProgram(1, {1, 1, 2,            // DINT negate of MIN stays MIN
                   2, 6, 4,            // REAL negate
                   7, 7, 4, 5,         // REAL / 0.0
                   325, 4, 2, 3,       // LREAL / -0.0
                   9, 8, 4, 4,         // REAL add
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(t.Get<float>(Z9DB_VAR32, 6), -1.5f);
  // Compared as bits to pin the exact pattern. It is a finite number, not the infinity that plain
  // IEEE division would give. The events share their codes with the integer types of the same
  // width, 12 and 18.
  EXPECT_EQ(t.Get<uint32_t>(Z9DB_VAR32, 7), 0x7CF0BDC2u);
  EXPECT_EQ(t.Get<double>(Z9DB_VAR64, 4), 1.0e307);
  EXPECT_EQ(t.Get<float>(Z9DB_VAR32, 8), 3.0f);
  auto ev = t.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, 12);
  EXPECT_EQ(ev[0].argument, 5);
  EXPECT_EQ(ev[1].code, 18);
  EXPECT_EQ(ev[1].argument, 3);
}

// d BOOL := a rel b
struct CmpCase {
  uint16_t op;
  int table;
  int64_t a, b;
  uint8_t want;
};

// Signedness belongs to the opcode, not to the stored data: the bytes 0xFF and 1 give 0 with
// opcode 389, which reads -1 > 1, and 1 with opcode 482, which reads 255 > 1.
TEST(InterpCompare, ByType) {
  const CmpCase cases[] = {
      {19, Z9DB_VAR32, -1, -2, 1},  {19, Z9DB_VAR32, -2, -1, 0}, {27, Z9DB_VAR32, 3, 3, 1},
      {31, Z9DB_VAR32, 3, 4, 0},    {36, Z9DB_VAR32, 3, 4, 1},   {21, Z9DB_TIME, 4000000000, 1, 1},
      {29, Z9DB_TIME, 1, 2, 0},     {33, Z9DB_TIME, 9, 9, 1},    {38, Z9DB_TIME, 9, 9, 0},
      {35, Z9DB_VAR8, 1, 1, 1},     {40, Z9DB_VAR8, 1, 0, 1},    {301, Z9DB_VAR64, -5, -6, 1},
      {305, Z9DB_VAR64, -6, -5, 0}, {307, Z9DB_VAR64, 7, 7, 1},  {309, Z9DB_VAR64, 7, 7, 0},
      {361, Z9DB_VAR16, -1, 1, 0},  {365, Z9DB_VAR16, 1, 1, 1},  {389, Z9DB_VAR8, 0xFF, 1, 0},
      {393, Z9DB_VAR8, 5, 5, 1},    {482, Z9DB_VAR8, 0xFF, 1, 1}, {483, Z9DB_VAR8, 1, 0xFF, 0},
      {490, Z9DB_VAR16, 0xFFFF, 1, 1}, {491, Z9DB_VAR16, 2, 2, 1},
      {498, Z9DB_VAR32, 0xFFFFFFFF, 1, 1}, {499, Z9DB_VAR32, 1, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    InterpDb t;
    // Only the width matters for storing, so the unsigned casts also serve the signed cases; -1
    // and 0xFFFFFFFF leave the same 32 bits.
    switch (c.table) {
      case Z9DB_VAR8: t.Set<uint8_t>(c.table, 2, uint8_t(c.a)); t.Set<uint8_t>(c.table, 3, uint8_t(c.b)); break;
      case Z9DB_VAR16: t.Set<uint16_t>(c.table, 2, uint16_t(c.a)); t.Set<uint16_t>(c.table, 3, uint16_t(c.b)); break;
      case Z9DB_VAR64: t.Set<int64_t>(c.table, 2, c.a); t.Set<int64_t>(c.table, 3, c.b); break;
      default: t.Set<uint32_t>(c.table, 2, uint32_t(c.a)); t.Set<uint32_t>(c.table, 3, uint32_t(c.b)); break;
    }
    // Neither 0 nor 1, so an instruction that leaves its destination alone cannot pass, whichever
    // answer is expected.
    t.B(1) = 7;
    t.AddProgram(1, {c.op, 1, 2, 3, RET});
    t.Run();
    EXPECT_EQ(t.B(1), c.want) << "opcode " << c.op;
  }
}

TEST(InterpCompare, FloatsAndStrings) {
  InterpDb t;
  t.Set<float>(Z9DB_VAR32, 2, 1.5f);
  t.Set<float>(Z9DB_VAR32, 3, 1.25f);
  // Both operands name this one variable, so a shortcut that treats equal indexes or equal bits as
  // equal values would give the wrong answer for NaN.
  t.Set<double>(Z9DB_VAR64, 2, std::nan(""));
  t.SetStr(1, "AB");
  t.SetStr(2, "A");
  t.SetStr(3, "a");
  // STRINGs 4 and 5 are not set by the test and count as empty. The order follows character codes,
  // where "A" is 65 and "a" is 97, and a string that continues past the other's end is the greater
  // one.
  t.AddProgram(1, {20, 1, 2, 3,      // REAL 1.5 > 1.25
                   339, 2, 2, 2,     // LREAL NaN = NaN is false
                   341, 3, 2, 2,     // NaN <> NaN is true
                   22, 4, 1, 2,      // "AB" > "A"
                   22, 5, 2, 3,      // "A" > "a" is false
                   34, 6, 4, 5,      // two empty strings are equal
                   30, 7, 3, 2,      // "a" >= "A"
                   RET});
  t.Run();
  EXPECT_EQ(t.B(1), 1);
  EXPECT_EQ(t.B(2), 0);
  EXPECT_EQ(t.B(3), 1);
  EXPECT_EQ(t.B(4), 1);
  EXPECT_EQ(t.B(5), 0);
  EXPECT_EQ(t.B(6), 1);
  EXPECT_EQ(t.B(7), 1);
}

TEST(InterpCompare, StringEqualityByLengthAndCharacters) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  // The pairs separate the ways to differ: in the last character, in length with a common prefix,
  // and against an empty string. Ten characters fill a STRING of the fixture completely.
  const Case cases[] = {{"abc", "abc", true}, {"abc", "abd", false}, {"ab", "abc", false},
                        {"", "", true},       {"", "a", false},      {"abcdefghij", "abcdefghij", true}};
  for (const Case& c : cases) {
    InterpDb t;
    t.SetStr(1, c.a);
    t.SetStr(2, c.b);
    // The swapped EQ catches a comparison that looks only as far as its first operand's length:
    // "ab" against "abc" must be unequal both ways round.
    t.AddProgram(1, {34, 1, 1, 2, 39, 2, 1, 2, 34, 3, 2, 1, RET});  // EQ, NE, EQ swapped
    t.Run();
    EXPECT_EQ(t.B(1), c.equal) << c.a << " = " << c.b;
    EXPECT_EQ(t.B(2), !c.equal) << c.a << " <> " << c.b;
    EXPECT_EQ(t.B(3), c.equal) << c.b << " = " << c.a;
  }
  // Index 0 names no STRING and reads as empty.
  InterpDb t;
  t.SetStr(2, "");
  t.SetStr(3, "abcdefghij");
  // Both comparisons put index 0 first: against the empty STRING 2 it is equal, against the full
  // STRING 3 it is not.
  t.AddProgram(1, {34, 1, 0, 2, 34, 2, 0, 3, RET});
  t.Run();
  EXPECT_EQ(t.B(1), 1);
  EXPECT_EQ(t.B(2), 0);
}

TEST(InterpLogic, BoolsBitsAndEdges) {
  InterpDb t;
  // Values other than 0 and 1 show how the operations treat a byte: 0x0C and 0x0A combine bit by
  // bit to 0x0E, 0x08 and 0x06, while NOT looks only at zero or nonzero and turns 0x0C into 0.
  t.B(2) = 0x0C;
  t.B(3) = 0x0A;
  t.B(10) = 1;  // edge input
  t.Set<uint16_t>(Z9DB_VAR16, 2, 0x00F0);
  t.Set<uint16_t>(Z9DB_VAR16, 3, 0x0010);
  t.SetDint(1, 0x100);
  t.SetDint(2, 0x011);
  // BTEST_16 finds bit 0x10 of 0x00F0 set. The next two leave their targets as they were: 0x10 is
  // already set in UINT 2, and DINT 1 has none of the bits of 0x011, so setting them by mistake
  // would show as 0x111.
  t.AddProgram(1, {41, 4, 2, 3,  42, 5, 2, 3,  43, 6, 2, 3,  3, 7, 2,  3, 8, 9,
                   510, 20, 2, 3,          // BTEST_16
                   514, 2, 3, 10,          // UINT 2 := 2 OR 0x10 (c TRUE)
                   515, 1, 2, 11,          // DINT 1 := 1 AND NOT 0x11 (c FALSE)
                   197, 12, 10, 13,        // rising edge: x 1, m 0 -> q 1, m := 1
                   196, 14, 10, 15,        // falling edge: x 1, m 0 -> q 0
                   RET});
  t.Run();
  EXPECT_EQ(t.B(4), 0x0E);
  EXPECT_EQ(t.B(5), 0x08);
  EXPECT_EQ(t.B(6), 0x06);
  EXPECT_EQ(t.B(7), 0);
  EXPECT_EQ(t.B(8), 1);
  EXPECT_EQ(t.B(20), 1);
  EXPECT_EQ(t.Get<uint16_t>(Z9DB_VAR16, 2), 0x00F0);
  EXPECT_EQ(t.Dint(1), 0x100);
  EXPECT_EQ(t.B(12), 1);
  EXPECT_EQ(t.B(13), 1);
  // The falling edge sees a high input, so q stays 0, but its memory in BOOL 15 still takes the
  // input, which a later drop to 0 needs in order to be noticed.
  EXPECT_EQ(t.B(14), 0);
  EXPECT_EQ(t.B(15), 1);
}

TEST(InterpLogic, EdgesAreFalseInTheFirstCycleAfterAChange) {
  InterpDb t;
  t.B(10) = 1;
  // Input 1 with memory 0 is a rising edge and gives 1 without this option. Because the memory is
  // updated anyway, the same steady input does not turn into a late edge in the next cycle.
  t.st->options |= Z9OPT_CHANGED;
  t.AddProgram(1, {197, 12, 10, 13, RET});
  t.Run();
  EXPECT_EQ(t.B(12), 0);
  EXPECT_EQ(t.B(13), 1) << "the memory still follows the input";
}

TEST(InterpMove, MovesAndIndexedAccess) {
  InterpDb t;
  t.SetDint(10, 3);   // i
  t.SetDint(11, -1);  // i out of range below
  t.SetDint(20, 77);
  t.Set<int64_t>(Z9DB_VAR64, 8, -99);
  t.SetStr(4, "four");
  // The element used is the base operand plus the value of the index variable. Loads take
  // destination, base, index; stores take base, index, value. LDX_DINT thus reads 17 + 3 = 20, and
  // LDX_LINT reads 5 + 3 = 8.
  t.AddProgram(1, {45, 1, 20,        // MOV_DINT
                   56, 2, 17, 10,    // LDX_DINT d2 := [17 + 3] = 77
                   61, 30, 10, 20,   // STX_DINT [30 + 3] := 77
                   313, 1, 5, 10,    // LDX_LINT d := [5 + 3]
                   59, 1, 1, 10,     // LDX_STRING s1 := s[1 + 3]
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), 77);
  EXPECT_EQ(t.Dint(2), 77);
  EXPECT_EQ(t.Dint(33), 77);
  EXPECT_EQ(t.Get<int64_t>(Z9DB_VAR64, 1), -99);
  EXPECT_EQ(t.Str(1), "four");
}

// The sum of base and index is what has to lie in the table: base 0 with -1 falls below it, and
// base 60 with 4 reaches 64, one past the last element. Either part alone would be acceptable.
TEST(InterpMove, IndexedAccessOutOfRangeStopsWithEvent32) {
  struct Case {
    uint16_t op, w1, w2, w3;
    int32_t i;
    uint16_t dint;
  } cases[] = {
      {56, 1, 0, 10, -1, 10},                      // read below the table
      {56, 1, 60, 10, 4, 10},                      // read at the capacity
      {61, 60, 10, 1, 4, 10},                      // write at the capacity
      {64, 1, 10, 1, InterpDb::kStrings, 10},      // STRING write beyond
  };
  for (const auto& c : cases) {
    InterpDb t;
    t.SetDint(c.dint, c.i);
    t.SetDint(61, 5);
    // The trailing MOV would replace the 5 in DINT 61 with DINT 1, which is 0, so 5 surviving
    // proves that the run stopped at the fault.
    t.AddProgram(1, {c.op, c.w1, c.w2, c.w3, 45, 61, 1, RET});
    EXPECT_EQ(t.Run(), 0);
    ASSERT_EQ(t.Events().size(), 1u);
    EXPECT_EQ(t.Events()[0].code, 32);
    // The event names the variable that holds the index, not the base or the computed element.
    EXPECT_EQ(t.Events()[0].argument, c.dint);
    EXPECT_TRUE(t.ErrorStopped());
    EXPECT_EQ(t.Dint(61), 5) << "nothing after the fault ran";
  }
}

TEST(InterpImmediate, LoadsByClass) {
  InterpDb t;
  // The number of operand words depends on the class: an 8-bit load takes a whole word and uses
  // its low byte, so 0x1234 gives 0x34, and a STRING takes a length word and then one word per
  // character. SET and RESET come last and work only if the two characters that did not fit were
  // still stepped over.
  t.AddProgram(1, {404, 1, 0x1234,                          // 8-bit: low byte
                   267, 1, 0xBEEF,                          // 16-bit
                   271, 1, Hi(0xDEADBEEF), Lo(0xDEADBEEF),  // 32-bit, high first
                   279, 1, 0x0001, 0x0002,                  // TIME
                   316, 1, 0x0102, 0x0304, 0x0506, 0x0708,  // 64-bit
                   408, 1, 12, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!',
                   261, 2, 262, 3,                          // SET, RESET
                   RET});
  // Set beforehand, since a RESET of a BOOL that is already 0 would show nothing.
  t.B(3) = 1;
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(1), 0x34);
  EXPECT_EQ(t.Get<uint16_t>(Z9DB_VAR16, 1), 0xBEEF);
  EXPECT_EQ(t.Get<uint32_t>(Z9DB_VAR32, 1), 0xDEADBEEFu);
  EXPECT_EQ(t.Get<uint32_t>(Z9DB_TIME, 1), 0x00010002u);
  EXPECT_EQ(t.Get<uint64_t>(Z9DB_VAR64, 1), 0x0102030405060708ull);
  EXPECT_EQ(t.Str(1), "hello worl") << "truncated to the capacity of 10";
  EXPECT_EQ(t.B(2), 1);
  EXPECT_EQ(t.B(3), 0);
}

TEST(InterpImmediate, DestinationZeroWritesTheSelectedInstanceMemory) {
  InterpDb t;
  // In instance memory a STRING is a capacity byte, a length byte and then the characters. The
  // store reads the capacity at offset 40, writes 5 at 41 and puts "abcde" and its terminator from
  // 42 on.
  t.Imem()[40] = 5;  // a STRING of capacity 5 stored at offset 40
  // A 32-bit load uses up the selection, so the second one, with destination 0 and nothing
  // selected, has no effect. The TIME load leaves the selection in place, and the second value
  // overwrites the first at offset 16.
  t.AddProgram(1, {533, 0, 8, 271, 0, Hi(0x11223344), Lo(0x11223344),  // select 8, DINT
                   271, 0, 0, 9,                                         // no selection: nothing
                   533, 0, 16, 279, 0, 0, 1000, 279, 0, 0, 2000,         // TIME keeps the selection
                   533, 0, 40, 408, 0, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g',
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(z9::LoadLE32(t.Imem() + 8), 0x11223344u);
  EXPECT_EQ(t.Dint(0), 0) << "index 0 of the table is not written";
  EXPECT_EQ(z9::LoadLE32(t.Imem() + 16), 2000u);
  EXPECT_EQ(t.Imem()[41], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.Imem() + 42)), "abcde");
}

TEST(InterpImmediate, SelectedOffsetOutsideInstanceMemoryFaults) {
  InterpDb t;
  // Four bytes starting two before the end leave the last two outside. The start alone is in
  // range, so the check must cover the whole width of the value.
  t.AddProgram(1, {533, 0, InterpDb::kImem - 2, 271, 0, 1, 2, RET});
  EXPECT_EQ(t.Run(), 0);
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 32);
}

// One lock byte per index holds a bit for each class, so 32-bit 5 and 64-bit 5 are locked
// independently. The count goes up or down only when a bit really changes, and the three runs
// build on each other because they share one database.
TEST(InterpLock, LockCountAndStateBit) {
  InterpDb t;
  t.AddProgram(1, {273, 5, 273, 5, 318, 5, RET});  // the second lock of 32-bit 5 changes nothing
  t.Run();
  EXPECT_EQ(t.Lock(5), Z9LOCK_32BIT | Z9LOCK_64BIT);
  EXPECT_EQ(t.st->lockCount, 2u);
  EXPECT_TRUE(t.st->state & Z9ST_LOCKS);
  // The repeated unlock must not take the count down twice: it would reach 0 and clear the state
  // bit while the 64-bit lock is still held.
  t.AddProgram(2, {274, 5, 274, 5, RET});
  t.Run(2);
  EXPECT_EQ(t.Lock(5), Z9LOCK_64BIT);
  EXPECT_EQ(t.st->lockCount, 1u);
  EXPECT_TRUE(t.st->state & Z9ST_LOCKS);
  // Locking index 0 raises the count without leaving a lock behind to undo, so unlock-all has to
  // set the count to 0 rather than subtract the locks it finds.
  t.AddProgram(3, {269, 0, 554, RET});  // index 0 counts only; then unlock all
  t.Run(3);
  EXPECT_EQ(t.Lock(5), 0);
  EXPECT_EQ(t.st->lockCount, 0u);
  EXPECT_FALSE(t.st->state & Z9ST_LOCKS);
}

TEST(InterpLock, LockTestingFormsSkipTheWholeInstruction) {
  InterpDb t;
  t.Lock(1) = Z9LOCK_32BIT;
  t.Lock(2) = Z9LOCK_TIME;
  t.Lock(33) = Z9LOCK_32BIT;  // element 30 + 3
  t.SetDint(10, 3);
  t.SetDint(20, 9);
  t.SetDint(1, 1);
  // Skipping has to step over the operands too, or they would be decoded as instructions. Indexed
  // stores test the computed element: 30 + 3 is locked and stays 0, 31 + 3 is free and becomes 9.
  // STRING 1 is written although Lock(1) is set, because that bit belongs to the 32-bit class.
  t.AddProgram(1, {117, 1, 20, 20,    // ADD_DINT_LK on locked d: skipped
                   280, 2, 0, 50,     // TIME immediate, locked: skipped, continues after 3 operands
                   167, 30, 10, 20,   // STX_DINT_LK: element 33 locked (base 30 is not)
                   167, 31, 10, 20,   // element 34 is free
                   409, 1, 3, 'x', 'y', 'z',  // STRING immediate lock-testing, not locked
                   117, 3, 20, 20,    // not locked: runs
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), 1);
  EXPECT_EQ(t.Get<uint32_t>(Z9DB_TIME, 2), 0u);
  EXPECT_EQ(t.Dint(33), 0);
  EXPECT_EQ(t.Dint(34), 9);
  EXPECT_EQ(t.Str(1), "xyz");
  EXPECT_EQ(t.Dint(3), 18);
}

TEST(InterpLock, EveryLockTestingFormSkipsWhenLocked) {
  // For each lock-testing form with fixed operands 1, 2, 3...: lock every
  // class bit of every index it names and check that it changes nothing.
  for (uint16_t op = 1; op < kZ9Op_TableSize; ++op) {
    const Z9OpInfo& info = kZ9Ops[op];
    // Forms with a count operand are left out, since their length depends on a word of the
    // program; length(0) is enough for the fixed ones.
    if (!(info.flags & kZ9OpF_LockTest) || info.countAt) continue;
    InterpDb t;
    std::vector<uint16_t> words{op};
    // length counts the opcode, so the operands fill words 1 to length - 1.
    for (int w = 1; w < info.length(0); ++w) words.push_back(uint16_t(w));
    // These two words are types rather than variable indexes, so the plain numbering does not fit
    // them.
    if (op == 207) words[3] = words[4] = Z9TYPE_DINT;  // CONVERT's type codes
    words.push_back(RET);
    for (int i = 0; i < InterpDb::kCap; ++i) t.Lock(uint16_t(i)) = 0x3F;
    for (uint16_t i = 0; i < 8; ++i) {
      // An index variable of 1 keeps base + 1 inside the tables and on a locked element, so the
      // form is skipped instead of faulting with event 32.
      t.SetDint(i, 1);  // indexed forms: element base + 1
      t.B(i) = 1;
    }
    // Copied after the setup and before the run, so any byte that differs later was written by the
    // instruction.
    std::vector<uint8_t> before(t.Table(Z9DB_VAR8), t.Table(Z9DB_VAR8) + InterpDb::kCap);
    t.AddProgram(1, words);
    EXPECT_EQ(t.Run(), 1) << info.mnemonic;
    EXPECT_TRUE(t.Events().empty()) << info.mnemonic;
    EXPECT_EQ(std::vector<uint8_t>(t.Table(Z9DB_VAR8), t.Table(Z9DB_VAR8) + InterpDb::kCap), before)
        << info.mnemonic;
    for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(t.Dint(i), 1) << info.mnemonic;
  }
}

TEST(InterpString, ConcatAndMoveTruncate) {
  InterpDb t;
  t.SetStr(2, "abcdef");
  t.SetStr(3, "ghijkl");
  // In the second CONCAT the source is overwritten while it is needed, and the result must still
  // be built from the old text: "abcdef" twice, cut to 10 characters, is "abcdefabcd".
  t.AddProgram(1, {11, 1, 2, 3,   // CONCAT into capacity 10
                   11, 2, 2, 2,   // destination is also the source
                   48, 4, 1,      // MOV_STRING
                   RET});
  t.Run();
  EXPECT_EQ(t.Str(1), "abcdefghij");
  EXPECT_EQ(t.Str(2), "abcdefabcd");
  EXPECT_EQ(t.Str(4), "abcdefghij");
}

// The division, multiply and subtract of a MOD, and a comparison followed by a
// conditional jump on its result, run together in one step: the outcome must
// be that of running them one by one. The reference run has a NOP after the
// first instruction, which keeps them apart.
struct ModCase {
  const char* name;
  int table;
  uint16_t div, mul, sub;
  // The order within each is destination, first source, second source. Which of them coincide is
  // what the cases vary.
  std::vector<uint16_t> d, m, s;  // operands of the three instructions
  int64_t a, b;                   // values of variables 2 and 3
};

// Runs the same three instructions with and without the NOP and compares variables 1 to 4 and the
// events. No expected numbers are needed, but both runs being wrong in the same way would go
// unnoticed here; the arithmetic tests cover the values.
template <class T>
void RunModCase(const ModCase& c) {
  InterpDb fused, apart;
  for (InterpDb* t : {&fused, &apart}) {
    // Variables 1 and 4 start with values of their own, so a result that only one of the two runs
    // writes shows up as a difference.
    t->Set<T>(c.table, 1, T(11));
    t->Set<T>(c.table, 2, T(c.a));
    t->Set<T>(c.table, 3, T(c.b));
    t->Set<T>(c.table, 4, T(13));
    std::vector<uint16_t> w{c.div, c.d[0], c.d[1], c.d[2]};
    if (t == &apart) w.push_back(526);  // NOP
    w.insert(w.end(), {c.mul, c.m[0], c.m[1], c.m[2], c.sub, c.s[0], c.s[1], c.s[2], RET});
    t->AddProgram(1, w);
    EXPECT_EQ(t->Run(), 1) << c.name;
  }
  for (uint16_t i = 1; i <= 4; ++i)
    EXPECT_EQ(fused.Get<T>(c.table, i), apart.Get<T>(c.table, i)) << c.name << " variable " << i;
  auto ef = fused.Events(), ea = apart.Events();
  ASSERT_EQ(ef.size(), ea.size()) << c.name;
  for (size_t i = 0; i < ef.size(); ++i) {
    EXPECT_EQ(ef[i].code, ea[i].code) << c.name;
    EXPECT_EQ(ef[i].argument, ea[i].argument) << c.name;
    // The positions can be compared directly because the NOP comes after the division and does not
    // move it.
    EXPECT_EQ(ef[i].value, ea[i].value) << c.name;
  }
}

TEST(InterpFused, ModAsOneStepEqualsThreeSteps) {
  const int64_t kMin32 = std::numeric_limits<int32_t>::min();
  // For 17 and 5 the steps give 17 / 5 = 3, 3 * 5 = 15 and 17 - 15 = 2. Variable 1 must end as 15,
  // the product, not as the quotient 3. When q is b, the multiply squares the quotient: 3 * 3 = 9
  // and 17 - 9 = 8, which is no remainder at all, so the shared operands have to be noticed.
  const ModCase dint[] = {
      {"r := a MOD b", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, 17, 5},
      {"negative", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, -17, 5},
      {"a := a MOD b", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {2, 2, 1}, 17, 5},
      {"into q", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {1, 2, 1}, 17, 5},
      {"q is a", Z9DB_VAR32, 6, 4, 12, {2, 2, 3}, {2, 2, 3}, {4, 2, 2}, 17, 5},
      {"q is b", Z9DB_VAR32, 6, 4, 12, {3, 2, 3}, {3, 3, 3}, {4, 2, 3}, 17, 5},
      {"a is b", Z9DB_VAR32, 6, 4, 12, {1, 2, 2}, {1, 1, 2}, {4, 2, 1}, 17, 5},
      {"by zero", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, 17, 0},
      {"MIN by -1", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, kMin32, -1},
      {"UDINT multiply", Z9DB_VAR32, 6, 500, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, 17, 5},
      {"multiply commuted", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 3, 1}, {4, 2, 1}, 17, 5},
      {"other subtract", Z9DB_VAR32, 6, 4, 12, {1, 2, 3}, {1, 1, 3}, {4, 3, 1}, 17, 5},
      {"UDINT", Z9DB_VAR32, 501, 500, 12, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, -17, 5},
  };
  // The UDINT case also runs as int32_t, since only the bits are compared: -17 is 4294967279 to
  // the unsigned division, and the remainder by 5 is 4, where signed division would give -2.
  for (const ModCase& c : dint) RunModCase<int32_t>(c);
  RunModCase<int64_t>({"LINT", Z9DB_VAR64, 293, 291, 297, {1, 2, 3}, {1, 1, 3}, {4, 2, 1},
                       int64_t(1) << 40, 7});
  RunModCase<int16_t>({"INT", Z9DB_VAR16, 353, 351, 357, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, -300, 7});
  // The unsigned types use the subtract opcode of the signed ones, 357 here and 385 for bytes;
  // wrapping subtraction gives the same bits for both.
  RunModCase<uint16_t>({"UINT", Z9DB_VAR16, 493, 492, 357, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, 60000, 7});
  RunModCase<int8_t>({"SINT", Z9DB_VAR8, 381, 379, 385, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, -100, 7});
  RunModCase<uint8_t>({"USINT", Z9DB_VAR8, 485, 484, 385, {1, 2, 3}, {1, 1, 3}, {4, 2, 1}, 200, 7});
}

// A sum, difference or product followed by a division of it runs on into the
// division: the same as with a NOP between them.
TEST(InterpFused, ResultDividedByTheNextInstruction) {
  struct Case {
    const char* name;
    std::vector<uint16_t> first, div;  // d2 := ..., then a division
    int32_t b;                         // value of variable 3
  };
  // With 17, 6 and 5 the first case gives 23 / 5 = 4, then 4 * 5 = 20 and 23 - 20 = 3. In "into
  // the divisor" and "other dividend" the first result is not the dividend, so a value carried
  // over from it must not be used as one: the latter divides 6 by 23 and gets 0.
  const Case cases[] = {
      {"(a + b) / m", {8, 2, 2, 4}, {6, 1, 2, 3}, 5},
      {"(a - b) / m", {12, 2, 2, 4}, {6, 1, 2, 3}, 5},
      {"(a * b) / m", {4, 2, 2, 4}, {6, 1, 2, 3}, 5},
      {"divided by itself", {8, 2, 2, 4}, {6, 1, 2, 2}, 5},
      {"into the divisor", {8, 3, 2, 4}, {6, 1, 2, 3}, 5},
      {"other dividend", {8, 2, 2, 4}, {6, 1, 4, 2}, 5},
      {"by zero", {8, 2, 2, 4}, {6, 1, 2, 3}, 0},
      {"unsigned division", {8, 2, 2, 4}, {501, 1, 2, 3}, 5},
  };
  for (const Case& c : cases) {
    InterpDb fused, apart;
    for (InterpDb* t : {&fused, &apart}) {
      t->SetDint(1, 11);
      t->SetDint(2, 17);
      t->SetDint(3, c.b);
      t->SetDint(4, 6);
      std::vector<uint16_t> w = c.first;
      if (t == &apart) w.push_back(526);  // NOP
      w.insert(w.end(), c.div.begin(), c.div.end());
      // These use the quotient and variable 2 again, so the first result must have been stored and
      // not merely passed on to the division.
      w.insert(w.end(), {4, 1, 1, 3, 12, 2, 2, 1, RET});  // and the rest of a MOD
      t->AddProgram(1, w);
      EXPECT_EQ(t->Run(), 1) << c.name;
    }
    for (uint16_t i = 1; i <= 4; ++i)
      EXPECT_EQ(fused.Dint(i), apart.Dint(i)) << c.name << " variable " << i;
    auto ef = fused.Events(), ea = apart.Events();
    ASSERT_EQ(ef.size(), ea.size()) << c.name;
    for (size_t i = 0; i < ef.size(); ++i) {
      EXPECT_EQ(ef[i].code, ea[i].code) << c.name;
      EXPECT_EQ(ef[i].argument, ea[i].argument) << c.name;
      // Here the NOP comes before the division and moves it by one word, so the two runs report
      // different offsets, 10 and 12. The fused run must still name the division and not the
      // instruction it started from.
      EXPECT_EQ(ef[i].value, 10 * 65536 + 1) << c.name << ": the division's w1 at byte 10";
      EXPECT_EQ(ea[i].value, 12 * 65536 + 1) << c.name;
    }
  }
}

TEST(InterpFused, ComparisonThenJumpOnItsResult) {
  struct Case {
    const char* name;
    uint16_t jump;    // conditional jump after GT_DINT b1, d2, d3
    uint16_t tested;  // the BOOL it tests
    int32_t a, b;
    bool jumps;
  };
  // The last case tests BOOL 4, which is 0, while the comparison sets BOOL 1 to 1. A step that
  // jumped on the fresh comparison without looking at the tested index would wrongly jump.
  const Case cases[] = {
      {"JMPT taken", 65, 1, 5, 3, true},   {"JMPT not taken", 65, 1, 3, 5, false},
      {"JMPF taken", 66, 1, 3, 5, true},   {"JMPF not taken", 66, 1, 5, 3, false},
      {"JMPTA taken", 529, 1, 5, 3, true}, {"JMPFA not taken", 530, 1, 5, 3, false},
      {"JMPFA taken", 530, 1, 3, 5, true}, {"other BOOL", 65, 4, 5, 3, false},
  };
  for (const Case& c : cases) {
    InterpDb t;
    t.SetDint(2, c.a);
    t.SetDint(3, c.b);
    // The comparison has to store its result even when the jump consumes it at once; 7 would
    // remain if it did not.
    t.B(1) = 7;
    // 0: GT_DINT b1, d2, d3; 4: jump over 7: SET b5; 9: RET
    bool abs = c.jump >= 529;
    // Both operands lead to the RET at word 9, byte 18. The absolute forms name 18 itself; the
    // relative ones count from the end of the jump at byte 14, and 14 + 4 is 18. BOOL 5 stays 0
    // only if the SET was jumped over.
    t.AddProgram(1, {19, 1, 2, 3, c.jump, c.tested, uint16_t(abs ? 18 : 4), 261, 5, RET});
    EXPECT_EQ(t.Run(), 1) << c.name;
    EXPECT_EQ(t.B(1), c.a > c.b ? 1 : 0) << c.name;
    EXPECT_EQ(t.B(5), c.jumps ? 0 : 1) << c.name;
  }
}

}  // namespace
