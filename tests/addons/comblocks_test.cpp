// COM blocks called by an assembled application over a socat pty pair on
// COM2: open and close, bytes out from a byte array and from a STRING, bytes
// in, the input test and discard, and the checks of PORT, settings, OFFSET
// and COUNT.
#include "addons/comblocks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/vmstring.h"
#include "platform/comport.h"
#include "platform/host/hostsettings.h"
#include "support/asmapp.h"
#include "support/dataroot.h"
#include "support/ptypair.h"

namespace {

// One small program per block, all working on the same variables: a test sets the inputs, runs a
// program by name and reads ok or n afterwards. The names here must match the strings used in the
// tests.
constexpr const char* kApp = R"(
var port : DINT = 2
var conf : STRING(40)
var text : STRING(40)
var buf : USINT[10]
var offset : DINT
var count : DINT
var ok : BOOL
var n : DINT
function COM_OPEN
function COM_CLOSE
function COM_CLEAR
function COM_TEST
function COM_SEND
function COM_RECV
function COM_SEND_STR
function COM_STATUS
program open
  CALL_CF COM_OPEN, [port, conf, ok], BOOL
  RET
END_PROGRAM
program close
  CALL_CF COM_CLOSE, [port, ok], BOOL
  RET
END_PROGRAM
program clear
  CALL_CF COM_CLEAR, [port, ok], BOOL
  RET
END_PROGRAM
program test
  CALL_CF COM_TEST, [port, ok], BOOL
  RET
END_PROGRAM
program send
  CALL_CF COM_SEND, [port, buf, 10, offset, count, n], DINT
  RET
END_PROGRAM
program recv
  CALL_CF COM_RECV, [port, buf, 10, offset, count, n], DINT
  RET
END_PROGRAM
program sendstr
  CALL_CF COM_SEND_STR, [port, text, n], DINT
  RET
END_PROGRAM
program status
  CALL_CF COM_STATUS, [port, ok], BOOL
  RET
END_PROGRAM
)";

class ComBlockTest : public ::testing::Test {
 protected:
  ComBlockTest() : pair(root.HostPath("dev/COM2"), root.HostPath("dev/peer")), app(kApp) {
    EXPECT_TRUE(app.Ok()) << app.Error();
    Text("conf", "9600,N,8,1");
  }
  // The destructor body runs before the members are destroyed, so the ports are closed while the
  // pty pair still exists, and no open port is carried into the next test.
  ~ComBlockTest() override { ComBlock_CloseAll(); }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app.Db(), app.Index(name), v.data(), v.size());
  }
  // ok is preset to 7, so a true answer proves that the block wrote 1. An untouched 7 counts as
  // false.
  bool Ok(const char* program) {
    app.Set<uint8_t>("ok", 7);
    app.Run(program);
    return app.Get<uint8_t>("ok") == 1;
  }
  // The preset -9 is no count that a test expects, so an expected 0 also proves that the block
  // wrote its result.
  int32_t N(const char* program) {
    app.Set<int32_t>("n", -9);
    app.Run(program);
    return app.Get<int32_t>("n");
  }
  void Window(int32_t offset, int32_t count) {
    app.Set<int32_t>("offset", offset);
    app.Set<int32_t>("count", count);
  }

  // The order matters: pair takes its paths from root in the constructor, so root must be declared
  // first. Destruction runs the other way round, and the directory goes last.
  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  z9test::AsmApp app;
};

TEST_F(ComBlockTest, OpensSendsAndCloses) {
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(Ok("status"));
  ASSERT_TRUE(Ok("open"));
  EXPECT_TRUE(ComPort_IsInUse(2));
  EXPECT_TRUE(Ok("status"));
  // Each element holds the digit of its own index, so the received bytes show which part of the
  // array was sent: offset 2 and count 3 give '2', '3', '4'.
  for (int k = 0; k < 10; ++k) app.Set<uint8_t>("buf", static_cast<uint8_t>('0' + k), static_cast<uint16_t>(k));
  Window(2, 3);
  EXPECT_EQ(N("send"), 3);
  EXPECT_EQ(pair.Receive(3), (std::vector<uint8_t>{'2', '3', '4'}));
  Text("text", "hello");
  EXPECT_EQ(N("sendstr"), 5);
  std::vector<uint8_t> got = pair.Receive(5);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  EXPECT_TRUE(Ok("close"));
  EXPECT_FALSE(Ok("status"));
  EXPECT_FALSE(ComPort_IsInUse(2));
}

TEST_F(ComBlockTest, ReceivesIntoTheWindowAndTestsForInput) {
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(Ok("open"));
  Window(0, 10);
  EXPECT_EQ(N("recv"), 0) << "nothing pending answers at once";
  EXPECT_FALSE(Ok("test"));
  ASSERT_TRUE(pair.SendText("abcdef"));
  // The bytes pass through another process, so the input test is repeated for up to about 5 s (500
  // rounds of 10 ms). It must leave the input pending, since the same bytes are received
  // afterwards.
  for (int k = 0; k < 500 && !Ok("test"); ++k) usleep(10000);
  EXPECT_TRUE(Ok("test"));
  Window(7, 100);  // only 3 bytes of room from offset 7
  EXPECT_EQ(N("recv"), 3);
  EXPECT_EQ(app.Get<uint8_t>("buf", 7), 'a');
  EXPECT_EQ(app.Get<uint8_t>("buf", 9), 'c');
  std::string rest;
  Window(0, 10);
  // The remaining bytes may come in several pieces, so they are collected over repeated calls,
  // with a pause only when a call brought nothing.
  for (int k = 0; k < 500 && rest.size() < 3; ++k) {
    int32_t n = N("recv");
    for (int32_t i = 0; i < n; ++i) rest += static_cast<char>(app.Get<uint8_t>("buf", static_cast<uint16_t>(i)));
    if (n == 0) usleep(10000);
  }
  EXPECT_EQ(rest, "def");
}

TEST_F(ComBlockTest, ClearDiscardsPendingInput) {
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(Ok("open"));
  ASSERT_TRUE(pair.SendText("xyz"));
  // Input has to be pending before the clear; bytes arriving after it would survive and spoil the
  // check for 0.
  for (int k = 0; k < 500 && !Ok("test"); ++k) usleep(10000);
  EXPECT_TRUE(Ok("clear"));
  Window(0, 10);
  EXPECT_EQ(N("recv"), 0);
}

TEST_F(ComBlockTest, RefusedPortsSettingsAndWindows) {
  ASSERT_TRUE(pair.ok());
  app.Set<int32_t>("port", 5);
  EXPECT_FALSE(Ok("open"));
  EXPECT_FALSE(Ok("close"));
  EXPECT_FALSE(Ok("status"));
  app.Set<int32_t>("port", 0);
  EXPECT_FALSE(Ok("clear"));
  app.Set<int32_t>("port", 2);
  Text("conf", "115200,N,8,1,xx");  // 15 characters
  EXPECT_FALSE(Ok("open"));
  // Only the letter differs from the settings that open the port, so the refusal is due to the Q.
  Text("conf", "9600,Q,8,1");
  EXPECT_FALSE(Ok("open"));
  Text("conf", "9600,N,8,1");
  app.Set<int32_t>("port", 1);  // no device for COM1
  EXPECT_FALSE(Ok("open"));
  app.Set<int32_t>("port", 2);
  // Opening with good values right after the refusals shows that none of them left the port held.
  ASSERT_TRUE(Ok("open"));
  // The array has 10 bytes, so offset 8 with count 5 is cut to 10 - 8 = 2. A count of 0 or less, a
  // negative offset and an offset of 10 or more send nothing and answer 0.
  struct Case {
    int32_t offset, count, sent;
  } cases[] = {{8, 5, 2}, {0, 0, 0}, {0, -1, 0}, {-1, 3, 0}, {10, 1, 0}, {11, 1, 0}, {0, 10, 10}};
  for (const Case& c : cases) {
    Window(c.offset, c.count);
    EXPECT_EQ(N("send"), c.sent) << c.offset << " " << c.count;
  }
  Text("text", "");
  EXPECT_EQ(N("sendstr"), 0);
  app.Set<int32_t>("port", 3);
  Text("text", "x");
  // The same 0 is answered for an empty text on an open port, so the result alone does not tell
  // the two cases apart.
  EXPECT_EQ(N("sendstr"), 0) << "not open";
}

TEST_F(ComBlockTest, BoardCloseClosesEveryPortAndResetReleasesThem) {
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(Ok("open"));
  ComBlock_CloseAll();
  EXPECT_FALSE(ComPort_IsInUse(2));
  EXPECT_FALSE(Ok("status"));
  ASSERT_TRUE(Ok("open"));
  // The reset is called with the port still open and no close before it. The port must be released
  // all the same, or the open that follows would fail.
  ComBlock_ResetAll();
  EXPECT_FALSE(ComPort_IsInUse(2)) << "a cleared record leaves no port held";
  EXPECT_TRUE(Ok("open"));
}

// The handlers are called directly with a null database and null operands, so these commands must
// be answered without touching either. The size 0 means that the function asks for no instance
// memory.
TEST(ComBlockCommands, FunctionsAnswerOneToTheTypeCheck) {
  EXPECT_EQ(Z9Com_Open(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
  EXPECT_EQ(Z9Com_Recv(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(Z9Com_Status(Z9FB_CMD_INIT_INSTANCE, nullptr, 0, 0, nullptr), 0);
}

}  // namespace
