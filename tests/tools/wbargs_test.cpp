/*
 * Checks how command line text becomes numbers. ParseUnsigned and ParseSigned are tried at and
 * just past their limits, and EncodeTypedValue is tried with type names to see the raw bits it
 * yields. Refusals matter as much as results: leftover characters and values out of range have to
 * fail, and a failed encoding has to give a reason.
 */
#include "tools/wbclient/wbargs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The whole text must be the number, without blanks or a sign, and `max` itself is allowed. The
// twenty nines exceed 64 bits, so even the largest limit must refuse them instead of wrapping.
TEST(WbArgsTest, UnsignedIsStrict) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},        {"10", 10, true, 10},     {"11", 10, false, 0},
      {"0x1F", 100, true, 31},   {"abc", 100, false, 0},   {"", 100, false, 0},
      {"12abc", 100, false, 0},  {"-1", 100, false, 0},    {"+1", 100, false, 0},
      {" 1", 100, false, 0},     {"1 ", 100, false, 0},    {"99999999999999999999", ~0ull, false, 0},
      {"65535", 65535, true, 65535},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(wb::ParseUnsigned(c.text, c.max, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t v = 0;
  EXPECT_FALSE(wb::ParseUnsigned(nullptr, 10, &v));
}

TEST(WbArgsTest, SignedTakesItsRangeOnly) {
  int64_t v = 0;
  EXPECT_TRUE(wb::ParseSigned("-128", -128, 127, &v));
  EXPECT_EQ(v, -128);
  EXPECT_FALSE(wb::ParseSigned("-129", -128, 127, &v));
  EXPECT_FALSE(wb::ParseSigned("128", -128, 127, &v));
  // The lowest 64-bit value has no positive counterpart, so it shows that the parser copes without
  // negating a signed number.
  EXPECT_TRUE(wb::ParseSigned("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(wb::ParseSigned("--1", -128, 127, &v));
  EXPECT_FALSE(wb::ParseSigned("-", -128, 127, &v));
}

TEST(WbArgsTest, ValuesByType) {
  struct Case {
    const char* type;
    const char* text;
    bool ok;
    uint64_t raw;
  } cases[] = {
      {"bool", "0", true, 0},          {"bool", "1", true, 1},
      {"bool", "2", false, 0},         {"bool", "true", true, 1},
      {"bool", "yes", false, 0},       {"sint", "-1", true, 0xFF},
      {"sint", "128", false, 0},       {"usint", "255", true, 255},
      {"usint", "256", false, 0},      {"int", "-32768", true, 0x8000},
      {"uint", "65536", false, 0},     {"dint", "-1", true, 0xFFFFFFFF},
      {"dint", "2147483648", false, 0}, {"udint", "4294967295", true, 0xFFFFFFFF},
      {"udint", "-1", false, 0},       {"lint", "-1", true, ~0ull},
      {"ulint", "18446744073709551615", true, ~0ull},
      {"time", "1000", true, 1000},    {"time", "-5", false, 0},
      {"dint", "abc", false, 0},       {"dint", "", false, 0},
      {"32", "4294967295", true, 0xFFFFFFFF}, {"32", "-1", true, 0xFFFFFFFF},
      {"8", "256", false, 0},          {"real", "1.5", true, 0x3FC00000},
      {"real", "1e39", false, 0},      {"real", "nan", false, 0},
      {"lreal", "1.5", true, 0x3FF8000000000000ull},
      {"lreal", "inf", false, 0},      {"lreal", "1.5x", false, 0},
      {"word", "1", false, 0},
  };
  // Raw values are cut to the type's width, not sign-extended to 64 bits: SINT -1 gives 0xFF and
  // INT -32768 gives 0x8000. The plain width "32" takes both the signed and the unsigned range, so
  // -1 and 4294967295 give the same bits. 1e39 is refused because it is beyond the largest 32-bit
  // float.
  for (const Case& c : cases) {
    uint64_t raw = 0;
    std::string why;
    EXPECT_EQ(wb::EncodeTypedValue(c.type, c.text, &raw, &why), c.ok) << c.type << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(raw, c.raw) << c.type << " " << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.type << " " << c.text;
    }
  }
}

}  // namespace
