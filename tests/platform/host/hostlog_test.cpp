/*
 * Pins down how the host log quotes raw bytes and how it builds stderr lines from a severity and a
 * printf-style format. Output tests capture stderr and compare the whole text, so prefix, severity
 * word and newline are all fixed here.
 */
#include "platform/host/hostlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostLogQuoteTest, EscapesAndCuts) {
  struct Case {
    // A std::string, because one case holds a NUL byte and needs its explicit length of 14.
    std::string in;
    size_t limit;
    const char* out;
  } cases[] = {
      {"plain", 80, "\"plain\""},
      {"", 80, "\"\""},
      {"a\"b\\c", 80, "\"a\\\"b\\\\c\""},
      {std::string("tab\there\nnul\0x", 14), 80, "\"tab\\x09here\\x0Anul\\x00x\""},
      {"\xC3\xA9t\xE9", 80, "\"\\xC3\\xA9t\\xE9\""},
      {"0123456789", 4, "\"0123\"..."},
      {"0123", 4, "\"0123\""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostLog_Quote(c.in, c.limit), c.out) << c.in;
}

TEST(HostLogTest, OneLineWithPrefixAndSeverity) {
  testing::internal::CaptureStderr();
  HostLog(kHostLogError, "cannot open %s", "x");
  HostLog(kHostLogWarning, "w");
  HostLog(kHostLogInfo, "%d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "z9runtime: error: cannot open x\nz9runtime: warning: w\nz9runtime: info: 7\n");
}

TEST(HostLogTest, AnOverlongLineIsCutAndStillEnds) {
  std::string big(5000, 'a');
  testing::internal::CaptureStderr();
  HostLog(kHostLogInfo, "%s", big.c_str());
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The 5000 characters must shrink to under 1100 bytes, prefix and newline included.
  EXPECT_LT(out.size(), 1100u);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace
