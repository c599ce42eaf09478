/*
 * Captures stdout around each Debug_Print call and compares the printf-style text, including the
 * one line feed that the call adds itself.
 */
#include "platform/debugprint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugPrint, FormatsAndEndsWithLineFeed) {
  testing::internal::CaptureStdout();
  Debug_Print("S> port %d: %s", 9001, "open");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "S> port 9001: open\n");
}

TEST(DebugPrint, CutsLongOutputTo511Characters) {
  // The line feed is added after the cut, so 600 characters come out as 512.
  const std::string longText(600, 'x');
  testing::internal::CaptureStdout();
  Debug_Print("%s", longText.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(511, 'x') + "\n");
}

TEST(DebugPrint, EmptyTextIsALineFeed) {
  testing::internal::CaptureStdout();
  Debug_Print("%s", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

}  // namespace
