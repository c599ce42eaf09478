// SEND_FILE_TO, SEND_FILE_STATE and SEND_FILE_ABORT called by an assembled
// application: the operands as the code passes them.
#include <gtest/gtest.h>

#include <memory>

#include "addons/sendfile.h"
#include "platform/host/hosttime.h"
#include "support/asmapp.h"
#include "support/dataroot.h"

namespace {

// Builds the source of a small application around one port number, so the tests reach the
// send-file functions through real operand passing. Program `main` requests a transfer and reads
// the state; `stop` aborts and reads the state. Each run leaves its outcome in `ok` and `state`,
// which the tests read back. The transfer has no thread here and moves only on SendFile_Turn.
std::string App(const std::string& port) {
  return "app \"SF\"\n"
         "var ip : STRING(20) = \"127.0.0.1\"\n"
         "var port : DINT = " + port + "\n"
         "var user : STRING(32) = \"plc\"\n"
         "var pw : STRING(32) = \"pw\"\n"
         "var id : DINT = 7\n"
         "var remote : STRING(128) = \"\\\\in\\\\a.txt\"\n"
         "var local : STRING(128) = \"\\\\data\\\\a.txt\"\n"
         "var ok : BOOL\nvar state : DINT = 55\n"
         "function SEND_FILE_TO\nfunction SEND_FILE_STATE\nfunction SEND_FILE_ABORT\n"
         "program main\n"
         "        CALL_CF SEND_FILE_TO, [ip, port, user, pw, id, remote, local, ok], BOOL\n"
         "        CALL_CF SEND_FILE_STATE, [state], DINT\n"
         "        RET\nEND_PROGRAM\n"
         "program stop\n"
         "        CALL_CF SEND_FILE_ABORT, [ok], BOOL\n"
         "        CALL_CF SEND_FILE_STATE, [state], DINT\n"
         "        RET\nEND_PROGRAM\n";
}

TEST(SendFileBlocks, ARefusedPortStartsNothing) {
  z9test::TempDataRoot root;
  SendFile_StartWithoutThread();
  z9test::AsmApp app(App("999"));
  ASSERT_TRUE(app.Ok()) << app.Error();
  app.Run("main");
  EXPECT_EQ(app.Get<uint8_t>("ok"), 0);
  // `state` starts at 55, so the 0 proves that SEND_FILE_STATE wrote its operand.
  EXPECT_EQ(app.Get<int32_t>("state"), 0);
}

TEST(SendFileBlocks, StartedThenAbortedBeforeTheThreadTookIt) {
  z9test::TempDataRoot root;
  HostFakeClock_Install();
  SendFile_StartWithoutThread();
  z9test::AsmApp app(App("4000"));
  ASSERT_TRUE(app.Ok()) << app.Error();
  app.Run("main");
  EXPECT_EQ(app.Get<uint8_t>("ok"), 1);
  EXPECT_EQ(app.Get<int32_t>("state"), 1);
  app.Run("main");  // running: a second start is refused
  EXPECT_EQ(app.Get<uint8_t>("ok"), 0);
  app.Run("stop");
  SendFile_Turn();
  // Run again mainly to refresh `state`, which the first `stop` read before the turn. Its second
  // abort must leave the ended transfer as it is.
  app.Run("stop");
  EXPECT_EQ(app.Get<int32_t>("state"), kSendFileAborted);
  HostFakeClock_Remove();
}

}  // namespace
