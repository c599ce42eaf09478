/*
 * Pins the wording that turns numeric answers into text for commands, file transfers, debugger
 * failures and runtime error events. Sentences are compared whole where the exact wording counts
 * and by fragment where one part is enough. A null meaning stands for a number without a text of
 * its own, and the tests check both sides of that border.
 */
#include "tools/wbclient/answers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/resultcodes.h"

namespace {

TEST(AnswersTest, StatusLinesSayWhatTheAnswerMeans) {
  // The flag matters for a start answered with 0: the same status reads as running or as loaded
  // but stopped.
  struct Case {
    const char* command;
    int status;
    bool stopped;
    const char* line;
  } cases[] = {
      {"start", 80, false, "start: refused, 80: the code image is invalid"},
      {"start", 0, false, "start: the application runs"},
      {"start", 0, true, "start: the application is loaded and stays stopped"},
      {"stop", 0, false, "stop: the application is stopped"},
      {"stop", 1, false, "stop: refused, 1: no application runs"},
      {"change", 44, false, "change: refused, 44: the application name differs"},
      {"hotstart", 71, false, "hotstart: refused, 71: the application heap cannot be built"},
      {"download", 81, false,
       "download: refused, 81: the Modbus configuration of the code image does not fit"},
      {"check", 0, false, "check: the runtime speaks this protocol"},
      {"check", 9, false, "check: refused, 9: a code this client does not know"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wb::StatusLine(c.command, c.status, c.stopped), c.line) << c.command << c.status;
  }
}

// Status 1 needs a specific reason for each command, so the bare word "refused" as a fallback
// fails here. A success line must not fall back to "done" either.
TEST(AnswersTest, EveryCommandHasItsMeaningOfStatus1) {
  for (const char* command : {"check", "download", "update", "start", "hotstart", "stop", "change"}) {
    const char* m = wb::StatusMeaning(command, 1);
    ASSERT_NE(m, nullptr) << command;
    EXPECT_STRNE(m, "refused") << command;
    EXPECT_EQ(wb::StatusLine(command, 0).find("done"), std::string::npos) << command;
  }
  EXPECT_EQ(wb::StatusMeaning("stop", 0), nullptr);
  EXPECT_STREQ(wb::StatusMeaning("start", 80), "the code image is invalid");
  EXPECT_STREQ(wb::StatusMeaning("stop", 1), "no application runs");
  EXPECT_NE(std::strstr(wb::StatusMeaning("download", 1), "stop it first"), nullptr);
  EXPECT_EQ(wb::StatusMeaning("check", 9), nullptr);
}

TEST(AnswersTest, FileTransferStatusesKeepTheirNumber) {
  EXPECT_EQ(wb::FileStatusLine("getupl", 5), "getupl: no upload file stored (5)");
  // The number must stay visible in brackets for 1 to 6, while 99 shows the fallback wording.
  for (int status = 1; status <= 6; ++status) {
    std::string line = wb::FileStatusLine("putupl", status);
    EXPECT_EQ(line.find("status this client does not know"), std::string::npos) << line;
    EXPECT_NE(line.find("(" + std::to_string(status) + ")"), std::string::npos) << line;
  }
  EXPECT_NE(wb::FileStatusLine("getupl", 99).find("status this client does not know"), std::string::npos);
}

TEST(AnswersTest, DebuggerFailureBytesAndRefusals) {
  // The unary plus prints the byte as a number instead of a character when the check fails.
  for (uint8_t code : {5, 6, 8, 69, 70}) EXPECT_NE(wb::DebugErrorMeaning(code), nullptr) << +code;
  EXPECT_EQ(wb::DebugErrorMeaning(0), nullptr);
  EXPECT_STREQ(wb::DebugErrorMeaning(69), "no application is loaded");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(wb::DebugRefusal(1).rfind("refused, 1: the runtime is busy", 0), 0u);
}

TEST(AnswersTest, ErrorEventMeanings) {
  EXPECT_STREQ(Z9_ErrorEventMeaning(32), "index out of range");
  EXPECT_STREQ(Z9_ErrorEventMeaning(1), "the application name differs");
  EXPECT_STREQ(Z9_ErrorEventMeaning(57), "the TIME variable capacity differs");
  EXPECT_NE(Z9_ErrorEventMeaning(503), nullptr);
  EXPECT_NE(Z9_ErrorEventMeaning(513), nullptr);
  EXPECT_NE(Z9_ErrorEventMeaning(527), nullptr);
  // 520 lies between known numbers, so a range check alone would not give null here.
  EXPECT_EQ(Z9_ErrorEventMeaning(520), nullptr);
  EXPECT_EQ(Z9_ErrorEventMeaning(-3), nullptr);
  EXPECT_EQ(Z9_ErrorEventMeaning(1000), nullptr);
}

}  // namespace
