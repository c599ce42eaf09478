#include "shell/runtimemain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/sockets.h"
#include "shell/mainshell.h"
#include "shelltest.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

TEST(MainOptionsTest, OptionTable) {
  struct Case {
    std::vector<const char*> args;
    bool help, normal, hot;
    uint8_t cold;
    uint16_t port;
    const char* serial;
  } cases[] = {
      {{}, false, true, false, 1, 502, ""},
      {{"?"}, true, true, false, 1, 502, ""},
      {{"/port=1502", "/hot", "/?"}, true, false, true, 1, 1502, ""},  // "?" anywhere ends
      {{"/PORT=1502"}, false, true, false, 1, 1502, ""},
      {{"/port=0"}, false, true, false, 1, 0, ""},
      {{"/port=abc"}, false, true, false, 1, 0, ""},
      {{"/port=70000"}, false, true, false, 1, 4464, ""},  // cut to 16 bits
      {{"/port=1502", "/port=2502"}, false, true, false, 1, 2502, ""},  // the later counts
      {{"/wait", "/hot"}, false, false, true, 1, 502, ""},
      {{"/hot", "/wait"}, false, false, true, 1, 502, ""},
      {{"/WAIT"}, false, false, false, 1, 502, ""},
      {{"/cold"}, false, true, false, 0, 502, ""},
      {{"/hotter", "/waiting", "??", "x"}, false, true, false, 1, 502, ""},  // whole words only
      {{"/COM1:115200,N,8,1"}, false, true, false, 1, 502, "COM1:115200,N,8,1"},
      {{"/com2:9600,N,8,1", "/com3"}, false, true, false, 1, 502, "com3"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"z9runtime"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    MainOptions o = Main_ParseOptions(static_cast<int>(argv.size()), argv.data());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.help, c.help) << label;
    if (c.help) continue;
    EXPECT_EQ(o.normalStart, c.normal) << label;
    EXPECT_EQ(o.hotStart, c.hot) << label;
    EXPECT_EQ(o.coldFlag, c.cold) << label;
    EXPECT_EQ(o.tcpPort, c.port) << label;
    EXPECT_EQ(o.serialText, c.serial) << label;
  }
}

TEST(MainExtraPortTest, FirstLineBeginningWithComIsTheSerialText) {
  z9test::TempDataRoot root;
  root.MakeDir("System_Disk/Orvane");
  struct Case {
    const char* file;
    const char* extra;
    const char* serial;
  } cases[] = {
      {"com2:9600,N,8,1\r\nCOM3:1200,N,8,1\n", "com2:9600,N,8,1", "com2:9600,N,8,1"},
      {"USB\n", "USB", "/com given"},
      {"", "", "/com given"},
      {nullptr, "", "/com given"},
  };
  for (const Case& c : cases) {
    if (c.file)
      root.WriteFile("System_Disk/Orvane/extra_ports.txt", c.file);
    else
      unlink(root.HostPath("System_Disk/Orvane/extra_ports.txt").c_str());
    std::string serial = "/com given";
    Main_ReadExtraPort(&serial);
    EXPECT_STREQ(Main_GetExtraPort(), c.extra);
    EXPECT_EQ(serial, c.serial);
  }
  // At most 254 characters of the first line are kept.
  root.WriteFile("System_Disk/Orvane/extra_ports.txt", std::string(300, 'C') + "\n");
  std::string serial;
  Main_ReadExtraPort(&serial);
  EXPECT_EQ(std::strlen(Main_GetExtraPort()), 254u);
}

TEST(MainElapsedTest, ElapsedLineFormat) {
  EXPECT_EQ(Main_FormatElapsed(90061), "Elapsed time : 1.01:01:01");
  EXPECT_EQ(Main_FormatElapsed(0), "Elapsed time : 0.00:00:00");
}

// The main loop's request dispatch against a real communication server on
// its own loopback address.
class MainDispatchTest : public shelltest::FakeTime {
 protected:
  void SetUp() override {
    FakeTime::SetUp();
    // Each test on its own loopback address (per test and per checkout): the
    // tests run in parallel, and other checkouts may run them at the same time.
    addr_ = z9test::LoopbackForTest(63);
    const char* kAddr = addr_.c_str();
    ASSERT_EQ(Z9Sock_SetBindAddress(kAddr), 0);
    Z9CommSettings st{port_, 0, nullptr};
    Z9Comm_Open(&g_commServer, &st);
    ASSERT_NE(g_commServer.listenSocket, kZ9NoSocket);
    Main_CreateCycleLock();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    close(fd_);
    Main_CloseCycleLock();
    Z9Comm_Close(&g_commServer);
    Z9Sock_SetBindAddress(nullptr);
    FakeTime::TearDown();
  }
  // Sends a frame of `kind` and serves requests until an answer arrives or
  // a while has passed; answers the bytes received.
  std::vector<uint8_t> Request(uint8_t kind, std::vector<uint8_t> data = {0, 0}) {
    std::vector<uint8_t> f = {'Z', '9', 0, static_cast<uint8_t>(data.size() + 1), kind};
    f.insert(f.end(), data.begin(), data.end());
    EXPECT_EQ(send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
    std::vector<uint8_t> got;
    for (int i = 0; i < 20 && got.size() < 7; ++i) {
      Main_ServeRequests();
      Main_ServeRequests();
      uint8_t buf[64];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  static std::vector<uint8_t> Status(uint8_t kind, uint16_t status) {
    return {'Z', '9', 0, 3, kind, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
  }
  int fd_ = -1;
  std::string addr_;
  static constexpr uint16_t port_ = 15031;
};

TEST_F(MainDispatchTest, UnknownKindsAreRefused) {
  for (int kind : {9, 15, 18, 20, 22, 127, 129, 255})
    EXPECT_EQ(Request(static_cast<uint8_t>(kind)), Status(static_cast<uint8_t>(kind), 1)) << kind;
}

TEST_F(MainDispatchTest, RedundancyQueryGetsNoAnswerWithoutARedundancyServer) {
  EXPECT_TRUE(Request(128).empty());
  // The slot was released: the next request is served.
  EXPECT_EQ(Request(9), Status(9, 1));
}

TEST_F(MainDispatchTest, StopStartAndChangeWithoutAnApplication) {
  g_mainState.database.store(nullptr);
  EXPECT_EQ(Request(5, {0, 0, 'x', 0}), Status(5, 1));  // no application to stop
  EXPECT_EQ(Request(8, {0, 0, 'x', 0}), Status(8, 1));  // nor to change
  EXPECT_EQ(Request(2, {7}), Status(2, 1));             // does not decode
}

TEST_F(MainDispatchTest, DebuggerRequestAnswersOneWhenTheMutexIsNotHadIn3000Ms) {
  shelltest::CycleHolder holder;
  ASSERT_TRUE(holder.Locked());
  uint32_t start = Main_TickCount();
  EXPECT_EQ(Request(1, {2}), Status(1, 1));
  EXPECT_GE(Main_TickCount() - start, kCycleLockTimeoutMs);
  holder.Release();
}

TEST_F(MainDispatchTest, TurnWaitIsBoundedBySevenMsAndOneMsPerSixConnections) {
  struct Case {
    uint16_t live;
    uint64_t ms;
  } cases[] = {{0, 7}, {5, 7}, {6, 8}, {64, 17}};
  for (const Case& c : cases) {
    g_mainState.lastIdleSweep = Main_TickCount();  // no sweep: keep the count
    g_mainState.liveConnections.store(c.live);
    shelltest::g_sleptNs = 0;
    Main_LoopTurn(Main_TickCount());
    EXPECT_EQ(shelltest::g_sleptNs, 0u) << c.live;  // the turn itself does not sleep
    Main_WaitTurn();  // nothing ready (fake time): the whole bound
    EXPECT_EQ(shelltest::g_sleptNs, c.ms * 1000000) << c.live;
    EXPECT_EQ(Main_TurnWaitBoundMs(true, c.live), c.ms) << c.live;
  }
  // The redundancy client serves the connections meanwhile: 7 ms only.
  EXPECT_EQ(Main_TurnWaitBoundMs(false, 64), 7u);
}

// The real wait on the server's descriptors, without timing: it reports
// what the next turn has to serve.
TEST_F(MainDispatchTest, TurnWaitEndsOnWhatTheNextTurnServes) {
  Main_SetSleepOps(nullptr);
  Main_ServeRequests();  // accepts the client
  EXPECT_EQ(Main_WaitTurn(), 0);  // idle: the bound passes
  const uint8_t frame[] = {'Z', '9', 0, 3, 9, 0, 0};
  ASSERT_EQ(send(fd_, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
  EXPECT_GT(Main_WaitTurn(), 0);  // request bytes to read
  Main_ServeRequests();  // read and answered: the answer waits to be sent
  EXPECT_GT(Main_WaitTurn(), 0);
  Main_ServeRequests();  // sent
  uint8_t buf[16];
  EXPECT_EQ(recv(fd_, buf, sizeof buf, 0), 7);
  EXPECT_EQ(Main_WaitTurn(), 0);
  // A new connection on the listener.
  int second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_GT(Main_WaitTurn(), 0);
  close(second);
  Main_SetSleepOps(&shelltest::kFakeSleep);
}

TEST_F(MainDispatchTest, IdleSweepCountsLiveConnectionsEvery5000Ms) {
  for (int i = 0; i < 5; ++i) Main_ServeRequests();  // accept the client
  g_mainState.liveConnections.store(0);
  uint32_t now = Main_TickCount();
  g_mainState.lastIdleSweep = now;
  Main_SweepIdle(now + 4999);
  EXPECT_EQ(g_mainState.liveConnections.load(), 0);
  Main_SweepIdle(now + 5000);
  EXPECT_EQ(g_mainState.liveConnections.load(), 1);
}

}  // namespace

namespace {

TEST(MainShortcutsTest, CopiedToTheFirstDesktopFolderThatTakesThem) {
  z9test::TempDataRoot root;
  root.MakeDir("System_Disk/Orvane");
  root.MakeDir("Windows/桌面");
  root.WriteFile("System_Disk/Orvane/Orvane_HM_k7k3.lnk", "shortcut");
  Main_InstallShortcuts();  // no Desktop folder: the next name takes it
  EXPECT_EQ(root.ReadFile("Windows/桌面/Orvane_HM_k7k3.lnk"), "shortcut");
  EXPECT_FALSE(root.Exists("Windows/桌面/schedule_in_NEB.lnk"));  // no source: skipped
}

}  // namespace
