// Range codes of the analog input modules at their ends, mid-scale and out
// of range, the Fahrenheit unit, and the analog output formatters.
#include "io/modrange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// A failed parse is reported here but does not stop the test, and the caller still gets a number.
// The starting -1 equals what "FFFF" yields, so only the expectation tells a failure from that
// reading.
int32_t Hex16(const char* s) {
  int32_t v = -1;
  EXPECT_TRUE(ModBlock_ParseHex16(reinterpret_cast<const uint8_t*>(s), &v)) << s;
  return v;
}

TEST(ModRange, ParseHex16) {
  EXPECT_EQ(Hex16("7FFF"), 32767);
  EXPECT_EQ(Hex16("8000"), -32768);
  EXPECT_EQ(Hex16("FFFF"), -1);
  // The start value 5 lets the last check show that a rejected field leaves the output untouched.
  // Both rejected texts have the full four characters, so it is the lower-case digit and the sign
  // that are refused, not the length.
  int32_t v = 5;
  EXPECT_FALSE(ModBlock_ParseHex16(reinterpret_cast<const uint8_t*>("00a0"), &v));
  EXPECT_FALSE(ModBlock_ParseHex16(reinterpret_cast<const uint8_t*>("+100"), &v));
  EXPECT_EQ(v, 5);
}

struct Linear {
  uint8_t code;
  float low, high;
};

// Every voltage and current code: ends exact, mid-scale (0x4000) half of the
// high end, beyond the reading range held at the ends.
TEST(ModRange, VoltageAndCurrentCodes) {
  // Each row is symmetric around zero. The checks for reading 0 and for half the high end rely on
  // that, so a lopsided range needs a test of its own.
  const Linear rows[] = {{0x00, -0.015f, 0.015f}, {0x01, -0.05f, 0.05f}, {0x02, -0.1f, 0.1f}, {0x03, -0.5f, 0.5f},
                         {0x0B, -0.5f, 0.5f},     {0x04, -1.0f, 1.0f},   {0x0A, -1.0f, 1.0f}, {0x05, -2.5f, 2.5f},
                         {0x06, -20.0f, 20.0f},   {0x0D, -20.0f, 20.0f}, {0x08, -10.0f, 10.0f}, {0x09, -5.0f, 5.0f},
                         {0x0C, -0.15f, 0.15f},   {0x1B, -150.0f, 150.0f}, {0x1C, -50.0f, 50.0f}};
  for (const Linear& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(ModBlock_TypeCodeToEng(-32768, r.code, 0), r.low);
    EXPECT_EQ(ModBlock_TypeCodeToEng(32767, r.code, 0), r.high);
    // The tolerance grows with the range, because one absolute value could not suit both 0.015 and
    // 150.
    EXPECT_NEAR(ModBlock_TypeCodeToEng(16384, r.code, 0), r.high / 2, r.high * 1e-4);
    EXPECT_EQ(ModBlock_TypeCodeToEng(0, r.code, 0), 0.0f);
    // 70000 does not fit in 16 bits. Cut to 16 bits it would become 4464 and give a plausible
    // small value, so these two lines require holding at the ends, not wrapping.
    EXPECT_EQ(ModBlock_TypeCodeToEng(70000, r.code, 0), r.high);
    EXPECT_EQ(ModBlock_TypeCodeToEng(-70000, r.code, 2), r.low);  // unit 2 changes nothing here
  }
  // This is tighter than the row check: 16384 * 10 / 32767 would be 5.00015 and miss the
  // tolerance, while a divisor of 32768 gives exactly 5.
  EXPECT_NEAR(ModBlock_TypeCodeToEng(Hex16("4000"), 0x08, 0), 5.0f, 1e-4);
}

// Hex16 returns signed numbers, so "FFFF" arrives as -1 and "8000" as -32768. These codes must
// take the same 16 bits as 0 to 65535.
TEST(ModRange, UnsignedCurrentCodes) {
  EXPECT_EQ(ModBlock_TypeCodeToEng(Hex16("0000"), 0x07, 0), 0.0f);
  // Code 0x07 jumps from 0 at reading 0 straight to 4 at reading 1; the remaining readings spread
  // over 4 to 20.
  EXPECT_EQ(ModBlock_TypeCodeToEng(Hex16("0001"), 0x07, 0), 4.0f);
  EXPECT_EQ(ModBlock_TypeCodeToEng(Hex16("FFFF"), 0x07, 0), 20.0f);
  EXPECT_NEAR(ModBlock_TypeCodeToEng(Hex16("8000"), 0x07, 0), 12.0f, 1e-3);  // above 32767 as unsigned
  EXPECT_NEAR(ModBlock_TypeCodeToEng(Hex16("FFFE"), 0x07, 0), 20.0f, 1e-3);
  EXPECT_EQ(ModBlock_TypeCodeToEng(Hex16("0000"), 0x1A, 0), 0.0f);
  EXPECT_EQ(ModBlock_TypeCodeToEng(Hex16("FFFF"), 0x1A, 0), 20.0f);
  EXPECT_NEAR(ModBlock_TypeCodeToEng(Hex16("8000"), 0x1A, 0), 10.0f, 1e-3);
  // One count is 20 / 65535. The tolerance is small enough to reject 20 / 65536, which differs by
  // about 5e-9.
  EXPECT_NEAR(ModBlock_TypeCodeToEng(1, 0x1A, 0), 3.051804e-4f, 1e-9);
}

// lowTest is the raw reading at which the low end must already be reached. Where it is negative it
// lies on or near the line through zero and the high end: for 0x0E, -210 / 760 * 32767 is about
// -9054.
struct Temp {
  uint8_t code;
  int32_t lowTest;
  float low, high;
};

// Every temperature code: the two out-of-range readings, the low test, the
// high end at 32766, and a mid-scale reading against the line through the
// ends; with unit 2 the same in degrees Fahrenheit.
TEST(ModRange, TemperatureCodes) {
  const Temp rows[] = {
      {0x0E, -9054, -210, 760},   {0x0F, -6448, -270, 1372},  {0x10, -22118, -270, 400}, {0x11, -8847, -270, 1000},
      {0x12, 0, 0, 1768},         {0x13, 0, 0, 1768},         {0x14, 0, 0, 1820},        {0x15, -6805, -270, 1300},
      {0x16, 0, 0, 2320},         {0x17, -8192, -200, 800},   {0x19, -7282, -200, 900},  {0x20, -32767, -100, 100},
      {0x24, -32767, -100, 100},  {0x21, 0, 0, 100},          {0x25, 0, 0, 100},         {0x29, 0, 0, 100},
      {0x22, 0, 0, 200},          {0x26, 0, 0, 200},          {0x2C, 0, 0, 200},         {0x23, 0, 0, 600},
      {0x27, 0, 0, 600},          {0x28, -26214, -80, 100},   {0x63, -26214, -80, 100},  {0x64, -26214, -80, 100},
      {0x2A, -10922, -200, 600},  {0x80, -10922, -200, 600},  {0x81, -10922, -200, 600}, {0x2B, -4369, -20, 150},
      {0x2D, -4369, -20, 150},    {0x2E, -32767, -200, 200},  {0x2F, -32767, -200, 200}, {0x61, -10922, -50, 150},
      {0x66, -10922, -50, 150},   {0x70, -10922, -50, 150},   {0x77, -10922, -50, 150},  {0x82, -10922, -50, 150},
      {0x62, 0, 0, 150},          {0x65, -22937, -70, 100},   {0x67, -8738, -40, 150},   {0x68, -8738, -40, 150},
      {0x69, -6553, -30, 150},    {0x6B, -6553, -30, 150},    {0x6C, -1638, -10, 200},   {0x83, -10922, -60, 180},
  };
  // Celsius to Fahrenheit in float steps, with 9 * 0.2 as the factor 1.8: -210 gives -346.
  auto f = [](float c) { return c * 9.0f * 0.2f + 32.0f; };
  for (const Temp& r : rows) {
    SCOPED_TRACE(r.code);
    for (int32_t unit : {0, 2}) {
      // 9999.9 marks a reading out of range and is not a temperature, so it must come back the
      // same in both units; converted it would be about 18031.8.
      EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(-32768, r.code, unit), 9999.9f);
      EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(32767, r.code, unit), 9999.9f);
    }
    // The low end is expected exactly, although the plain line for 0x0E gives about -209.999 at
    // -9054, so the result has to be held there.
    EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(r.lowTest, r.code, 0), r.low);
    EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(r.lowTest, r.code, 2), f(r.low));
    // 32767 is taken by the out-of-range mark, which leaves 32766 as the highest reading that
    // carries a temperature.
    EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(32766, r.code, 0), r.high);
    EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(32766, r.code, 2), f(r.high));
    float mid = ModBlock_TypeCodeToEng(16000, r.code, 0);
    EXPECT_NEAR(mid, 16000.0f * r.high / 32767.0f, r.high * 2e-3);
    // Compared with the function's own Celsius result, so this checks the unit conversion apart
    // from the scaling.
    EXPECT_NEAR(ModBlock_TypeCodeToEng(16000, r.code, 2), f(mid), 1e-3);
    EXPECT_TRUE(ModBlock_IsTemperatureCode(r.code));
  }
}

TEST(ModRange, SpecialTemperatureRows) {
  // 0x18: 16384 and above is the high end.
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(16384, 0x18, 0), 100.0f);
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(-32767, 0x18, 0), -200.0f);
  // The positive side uses only half the counts: 8192 / 16384 * 100 is 50.
  EXPECT_NEAR(ModBlock_TypeCodeToEng(8192, 0x18, 0), 50.0f, 1e-3);
  // 0x60 has an offset.
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(-4096, 0x60, 0), -34.4444f);
  // The three readings lie on one line of about 0.00407 degrees per count that passes through
  // -17.7773 at reading 0, not through zero.
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(32766, 0x60, 0), 115.555f);
  EXPECT_NEAR(ModBlock_TypeCodeToEng(0, 0x60, 0), -17.7773f, 1e-4);
  // Reading 0 of a thermocouple in Fahrenheit, and a code that only starts
  // at zero: its low end is 0 degrees Celsius.
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(0, 0x0F, 2), 32.0f);
  // Unheld, -100 would give about -0.3 degrees. The hold comes before the unit conversion, so
  // Fahrenheit shows 32.
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(-100, 0x21, 0), 0.0f);
  EXPECT_FLOAT_EQ(ModBlock_TypeCodeToEng(-100, 0x21, 2), 32.0f);
}

TEST(ModRange, UnknownCodesGiveZero) {
  // Most of these codes sit directly beside known ones, such as 0x1D after 0x1C and 0x84 after
  // 0x83. The end readings are included because a temperature code would answer 9999.9 there. The
  // cast prints the code as a number, since a uint8_t streams as a character.
  for (uint8_t code : {0x1D, 0x30, 0x5F, 0x84, 0xFF})
    for (int32_t r : {-32768, -1, 0, 1, 32767}) EXPECT_EQ(ModBlock_TypeCodeToEng(r, code, 0), 0.0f) << int(code);
  EXPECT_FALSE(ModBlock_IsTemperatureCode(0x08));
}

// The seven characters fill the buffer with no room for a terminator, so the string is built with
// an explicit length. The same holds for the two helpers below.
std::string Text(float v, int32_t type) {
  char t[7];
  ModBlock_FormatAOText(v, type, t);
  return std::string(t, 7);
}
std::string Code(float v, int32_t type) {
  char t[6];
  ModBlock_FormatAOCode(v, type, t);
  return std::string(t, 6);
}
std::string HexCounts(float v, char type) {
  char t[4];
  ModBlock_FormatAOHex(v, static_cast<uint8_t>(type), t);
  return std::string(t, 4);
}

TEST(ModRange, OutputTexts) {
  // Decimals are cut off, not rounded; rounding would give 12.346.
  EXPECT_EQ(Text(12.3456f, 0), "+12.345");
  EXPECT_EQ(Text(25.0f, 0), "+20.000");
  EXPECT_EQ(Text(-3.2f, 3), "-03.200");
  EXPECT_EQ(Text(2.0f, 1), "+04.000");
  EXPECT_EQ(Text(-1.0f, 0), "+00.000");
  EXPECT_EQ(Text(7.0f, 4), "+05.000");
  EXPECT_EQ(Text(-7.0f, 5), "-05.000");
  EXPECT_EQ(Text(19.5f, 6), "+19.500");
  EXPECT_EQ(Text(5.0f, 7), "+00.000");
  // The value must be limited before it is turned into an integer, since 1e30 fits in none.
  EXPECT_EQ(Text(1e30f, 3), "+10.000");
  char t[7];
  // This entry takes the type as a digit character, '2' where FormatAOText takes 2. An unknown
  // type gives a zero text in both.
  ModBlock_FormatAOChar(3.5f, '2', t);
  EXPECT_EQ(std::string(t, 7), "+03.500");
  ModBlock_FormatAOChar(3.5f, '9', t);
  EXPECT_EQ(std::string(t, 7), "+00.000");
  EXPECT_EQ(Code(7.5f, 2), "07.500");
  // The six-character form has no place for a sign, so a negative value goes out as zero even for
  // type 3, whose text form does show negatives.
  EXPECT_EQ(Code(-1.0f, 3), "00.000");
  EXPECT_EQ(Code(30.0f, 0), "20.000");
  EXPECT_EQ(Code(1.0f, 1), "04.000");
  EXPECT_EQ(HexCounts(10.0f, '2'), "FFFF");
  // The low end is 8001, which is -32767, mirroring the positive side and leaving 8000 unused
  // here.
  EXPECT_EQ(HexCounts(-10.0f, '3'), "8001");
  EXPECT_EQ(HexCounts(20.0f, '1'), "FFFF");
  EXPECT_EQ(HexCounts(0.0f, '1'), "0000");
  EXPECT_EQ(HexCounts(5.0f, '4'), "FFFF");
  EXPECT_EQ(HexCounts(5.0f, '7'), "0000");
}

// NaN and infinities never reach an integer conversion: they send the low
// limit of the range.
TEST(ModRange, NotANumberSendsTheLowLimit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Positive infinity also goes to the low limit, unlike the finite 1e30 above, which is held at
  // the high one. The finite test therefore has to come before the limiting.
  for (float v : {nan, inf, -inf}) {
    EXPECT_EQ(Text(v, 1), "+04.000");
    EXPECT_EQ(Text(v, 3), "-10.000");
    EXPECT_EQ(Code(v, 1), "04.000");
    EXPECT_EQ(HexCounts(v, '3'), "8001");
    EXPECT_EQ(HexCounts(v, '0'), "0000");
  }
}

TEST(ModRange, FixedPointFields) {
  float v = 7.0f;
  // Fatal on failure, because v would still hold the old value and the comparison after it would
  // mean nothing.
  ASSERT_TRUE(ModBlock_ParseFixed2(reinterpret_cast<const uint8_t*>("+023.45"), &v));
  EXPECT_FLOAT_EQ(v, 23.45f);
  ASSERT_TRUE(ModBlock_ParseFixed2(reinterpret_cast<const uint8_t*>("-001.50"), &v));
  EXPECT_FLOAT_EQ(v, -1.5f);
  // A general library parser such as strtof would read this as hexadecimal 2, so each position has
  // to be checked for a decimal digit.
  EXPECT_FALSE(ModBlock_ParseFixed2(reinterpret_cast<const uint8_t*>("+0x2.00"), &v));
  EXPECT_FALSE(ModBlock_ParseFixed2(reinterpret_cast<const uint8_t*>("+002,00"), &v));
  EXPECT_FLOAT_EQ(v, -1.5f);
}

}  // namespace
