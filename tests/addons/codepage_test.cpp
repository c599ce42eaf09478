// Code pages by number: the converter names, an unknown page refused, bytes
// a page does not define, characters it lacks, and cuts that never split a
// character.
#include "addons/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodePage, Names) {
  const struct {
    int32_t page;
    const char* name;
  } rows[] = {{1252, "CP1252"}, {65001, "UTF-8"}, {936, "GBK"}, {1251, "CP1251"}, {28591, "ISO-8859-1"}};
  for (const auto& r : rows) EXPECT_STREQ(CodePage_Name(r.page), r.name) << r.page;
  EXPECT_EQ(CodePage_Name(0), nullptr);
  EXPECT_EQ(CodePage_Name(4711), nullptr);
  uint16_t u[4];
  // An unknown page answers -1, which keeps it apart from a conversion that yields no characters.
  EXPECT_EQ(CodePage_ToUtf16(4711, "a", 1, u, 4), -1);
  char b[4];
  EXPECT_EQ(CodePage_FromUtf16(4711, u, 1, b, 4), -1);
}

TEST(CodePage, ToUtf16) {
  uint16_t u[8];
  // Byte 0x80 tells the page from ISO-8859-1: CP1252 has the euro sign U+20AC there. 0xE9 is the
  // same character in both.
  ASSERT_EQ(CodePage_ToUtf16(1252, "\x80\xE9", 2, u, 8), 2);
  EXPECT_EQ(u[0], 0x20AC);
  EXPECT_EQ(u[1], 0xE9);
  ASSERT_EQ(CodePage_ToUtf16(936, "\xD6\xD0", 2, u, 8), 1);
  EXPECT_EQ(u[0], 0x4E2D);
  // The literal is split because the escape would otherwise take the b as a further hex digit.
  ASSERT_EQ(CodePage_ToUtf16(65001, "a\xFF" "b", 3, u, 8), 3) << "a byte UTF-8 does not define";
  EXPECT_EQ(u[1], '?');
  // E4 B8 begins a three-byte character. The length 3 is 'a' plus one unit for each of the two
  // stray bytes.
  ASSERT_EQ(CodePage_ToUtf16(65001, "a\xE4\xB8", 3, u, 8), 3) << "cut short at the end";
  EXPECT_EQ(u[1], '?');
  ASSERT_EQ(CodePage_ToUtf16(65001, "\xF0\x9F\x98\x80", 4, u, 8), 2);
  EXPECT_EQ(u[0], 0xD83D);
  // 'a' takes one of the two units, and the pair would need two more, so only 1 is written.
  EXPECT_EQ(CodePage_ToUtf16(65001, "a\xF0\x9F\x98\x80", 5, u, 2), 1) << "a pair is never split";
}

TEST(CodePage, FromUtf16) {
  char b[16];
  const uint16_t text[] = {'G', 0xFC, 0x4E2D};
  // The three characters take 1 + 2 + 3 = 6 bytes in UTF-8. With room for 5 the last one does not
  // fit behind the first 3 bytes, so the next call answers 3.
  EXPECT_EQ(CodePage_FromUtf16(65001, text, 3, b, 16), 6);
  EXPECT_EQ(std::string(b, 6), "G\xC3\xBC\xE4\xB8\xAD");
  EXPECT_EQ(CodePage_FromUtf16(65001, text, 3, b, 5), 3) << "a character is never split";
  EXPECT_EQ(CodePage_FromUtf16(1252, text, 3, b, 16), 3);
  EXPECT_EQ(std::string(b, 3), "G\xFC?") << "a character the page lacks";
  // A high surrogate without its partner becomes a single '?', and the 'x' after it must not be
  // swallowed as the second half.
  const uint16_t lone[] = {0xD800, 'x'};
  EXPECT_EQ(CodePage_FromUtf16(65001, lone, 2, b, 16), 2);
  EXPECT_EQ(std::string(b, 2), "?x");
}

}  // namespace
