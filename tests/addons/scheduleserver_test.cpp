// Schedule file server against the schedule tool client (a Python peer
// written from the protocol): uploads with their CRC lists, downloads, clock
// read and set, and the faults of a client. The server is polled here on the
// fake clock, which each poll moves on by the system thread's 20 ms.
#include "addons/scheduleserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "addons/peerproc.h"
#include "addons/timeschedule.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"
#include "platform/sockets.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

// Runs the server and its client side by side: the tool is a separate process, while the server
// advances only when the test calls Poll. Tool() starts the process, polls until it ends and
// returns its JSON, which the tests compare with the stored file, the reload value in the user
// share and the server state. The key is shared by both ends, given to the server in SetUp and to
// the tool on its command line. The last test checks the login CRC alone, with no connection.
constexpr uint32_t kKey = 0x12345678;

// Reads the host's local time, which follows the fake clock and the offset a clock set leaves, so
// a clock read can be predicted.
bool ReadClock(ScheduleClock* out) {
  HostLocalTime t = HostTime_LocalNow();
  *out = ScheduleClock{t.year, t.month, t.day, t.weekday, t.hour, t.minute, t.second};
  return true;
}

class ScheduleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<z9test::TempDataRoot>();
    root_->MakeDir("system_disk/Orvane");
    addr_ = z9test::LoopbackForTest(30);
    Z9Sock_Startup();
    Z9Sock_SetBindAddress(addr_.c_str());
    // The bind address, clock, time zone and host hooks are all in place before
    // ScheduleServer_Start. With TZ at UTC0 the local date is 20140610 on any machine, which the
    // clock tests compare against.
    HostFakeClock_Install(1402394400000);  // 2014-06-10 10:00:00 UTC
    setenv("TZ", "UTC0", 1);
    tzset();
    UserShare_UseInProcess();
    Schedule_SetHostOps(ScheduleHostOps{nullptr, nullptr, &ReadClock, nullptr});
    ScheduleServer_SetKey(kKey);
    ScheduleServer_Start();
  }
  void TearDown() override {
    // The server closes while the sockets and the fake clock it works with are still there.
    ScheduleServer_Close();
    Schedule_SetHostOps(ScheduleHostOps{});
    Z9Sock_SetBindAddress("");
    Z9Sock_Cleanup();
    HostFakeClock_Remove();
  }

  // Runs the tool with `args` while polling the server; answers its JSON.
  std::string Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--host", addr_, "--key", std::to_string(kKey)};
    all.insert(all.end(), args.begin(), args.end());
    // The listener first, so that the tool's connect finds it.
    for (int k = 0; k < 3 && ScheduleServer_State() == kSchedListen; ++k) Poll();
    // The tool waits for answers that only Poll produces, so the test must keep polling rather
    // than block until the process ends.
    z9test::PeerProc tool("schedtool.py", all, root_->HostPath("tool.json"));
    EXPECT_TRUE(tool.Started());
    // The bound keeps a hung tool from hanging the test: 200000 polls take at least 40 s of real
    // time and move the fake clock by 4000 s.
    for (int k = 0; k < 200000 && !tool.Done(); ++k) Poll();
    // The server finishes what the client left it (close, idle drop).
    for (int k = 0; k < 50; ++k) Poll();
    return tool.Output();
  }
  // Each poll gives the server 20 ms of fake time for at least 0.2 ms of real time, so timeouts
  // pass up to 100 times faster than on a real clock. The sleep also lets the tool process run.
  void Poll() {
    ScheduleServer_Poll();
    HostFakeClock_AdvanceMs(20);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::string File(const std::string& name, size_t size) {
    std::string data(size, '\0');
    // The k / 2000 term shifts the pattern from block to block: byte 2000 is (14000 + 1) & 0xFF =
    // 177, where the plain pattern would give 176.
    for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>((k * 7 + k / 2000) & 0xFF);
    root_->WriteFile(name, data);
    return data;
  }
  // Number 8215 in the user share goes to 1 when a new file has been stored. Tests set it to 0
  // beforehand, or a 1 from an earlier upload would pass for a new one.
  int16_t Reload() {
    int16_t v = 0;
    UserShare_Get_Short(8215, &v);
    return v;
  }

  std::unique_ptr<z9test::TempDataRoot> root_;
  std::string addr_;
};

TEST_F(ScheduleServerTest, UploadsOfTwoAndThreeBlocksAreStoredAndAcknowledged) {
  for (size_t size : {4000u, 4001u, 1u}) {
    SCOPED_TRACE(size);
    UserShare_Set_Short(8215, 0);
    std::string data = File("up.bin", size);
    std::string out = Tool({"--op", "upload", "--file", root_->HostPath("up.bin")});
    EXPECT_TRUE(z9test::JsonHas(out, "ack_ok", "true")) << out;
    // Rounds up to blocks of 2000 bytes: 4000 gives 2, 4001 gives 3, and 1 gives 1.
    EXPECT_TRUE(z9test::JsonHas(out, "blocks", std::to_string((size + 1999) / 2000))) << out;
    EXPECT_TRUE(root_->ReadFile("system_disk/Orvane/schedule_in_neb.txt") == data);
    EXPECT_EQ(Reload(), 1);
    // The server is back to accepting once the client has gone, which the next size in the loop
    // depends on.
    EXPECT_EQ(ScheduleServer_State(), kSchedAccept);
  }
}

TEST_F(ScheduleServerTest, ASmallerUploadLeavesNoTailOfALargerOne) {
  File("big.bin", 5000);
  ASSERT_TRUE(z9test::JsonHas(Tool({"--op", "upload", "--file", root_->HostPath("big.bin")}), "ack_ok", "true"));
  std::string small = File("small.bin", 10);
  ASSERT_TRUE(z9test::JsonHas(Tool({"--op", "upload", "--file", root_->HostPath("small.bin")}), "ack_ok", "true"));
  // Compares the whole file: writing 10 bytes over the old 5000 without cutting it would leave
  // 4990 stale ones.
  EXPECT_TRUE(root_->ReadFile("system_disk/Orvane/schedule_in_neb.txt") == small);
}

TEST_F(ScheduleServerTest, ALoginInTwoPiecesIsOneAnswer) {
  File("up.bin", 100);
  std::string out = Tool({"--op", "upload", "--split-login", "--file", root_->HostPath("up.bin")});
  EXPECT_TRUE(z9test::JsonHas(out, "ack_ok", "true")) << out;
}

TEST_F(ScheduleServerTest, RefusedUploadsLeaveTheStoredFileAlone) {
  std::string stored = File("system_disk/Orvane/schedule_in_neb.txt", 30);
  // 2500 bytes make two blocks, so closing or falling silent after one block stops the transfer
  // halfway. The size of 2000001 in the last case needs 1001 blocks.
  File("up.bin", 2500);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"wrong answer", {"--wrong-answer"}},
      {"bad CRC list", {"--bad-crc-list"}},
      {"close mid-transfer", {"--close-after", "1"}},
      {"silence after one block", {"--silent-after", "1"}},
      {"larger than a CRC list holds", {"--size", "2000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserShare_Set_Short(8215, 0);
    std::vector<std::string> args = {"--op", "upload", "--file", root_->HostPath("up.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out = Tool(args);
    EXPECT_FALSE(z9test::JsonHas(out, "ack_ok", "true")) << out;
    EXPECT_TRUE(root_->ReadFile("system_disk/Orvane/schedule_in_neb.txt") == stored);
    EXPECT_EQ(Reload(), 0);
    // Every kind of refusal has to end in the accepting state, including the silent client, which
    // the server itself must drop as the fake clock runs on.
    EXPECT_EQ(ScheduleServer_State(), kSchedAccept);
  }
}

TEST_F(ScheduleServerTest, DownloadsTheStoredFileWithItsCrcList) {
  std::string data = File("system_disk/Orvane/schedule_in_neb.txt", 4001);
  std::string out = Tool({"--op", "download", "--file", root_->HostPath("down.bin"), "--slow", "0"});
  EXPECT_TRUE(z9test::JsonHas(out, "size", "4001")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "crc_ok", "true")) << out;
  EXPECT_TRUE(root_->ReadFile("down.bin") == data);
}

TEST_F(ScheduleServerTest, ADownloadWithAWrongAnswerGetsMinusOneAndNoFile) {
  File("system_disk/Orvane/schedule_in_neb.txt", 100);
  std::string out = Tool({"--op", "download", "--wrong-answer"});
  // Size -1 stands for a refused login; a missing file gives 0, as the next test shows, so the
  // client can tell the two apart.
  EXPECT_TRUE(z9test::JsonHas(out, "size", "-1")) << out;
  EXPECT_EQ(ScheduleServer_State(), kSchedAccept);
}

TEST_F(ScheduleServerTest, ADownloadWithoutAStoredFileGetsSizeZero) {
  std::string out = Tool({"--op", "download"});
  EXPECT_TRUE(z9test::JsonHas(out, "size", "0")) << out;
}

TEST_F(ScheduleServerTest, ClockReadThenAnotherCommandOnTheSameConnection) {
  std::string out = Tool({"--op", "clockget", "--then", "clockget", "--bad-clock-ack"});
  EXPECT_TRUE(z9test::JsonHas(out, "date", "20140610")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "crc_ok", "true")) << out;
  // Searches for the nested object as text, because the first answer carries the same date and
  // would hide a missing second one.
  EXPECT_NE(out.find("\"then\": {\"date\": 20140610"), std::string::npos) << out;
}

TEST_F(ScheduleServerTest, ARefusedClockReadGetsAZeroFrame) {
  std::string out = Tool({"--op", "clockget", "--wrong-answer"});
  EXPECT_TRUE(z9test::JsonHas(out, "date", "0")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "time", "0")) << out;
}

TEST_F(ScheduleServerTest, ClockSetMovesTheControllerClockOnly) {
  std::string out = Tool({"--op", "clockset", "--date", "20200229", "--time", "120000", "--then", "clockget"});
  EXPECT_TRUE(z9test::JsonHas(out, "ack_ok", "true")) << out;
  HostLocalTime t = HostTime_LocalNow();
  EXPECT_EQ(t.year, 2020);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  // The new time is held as an offset on the host clock, which itself keeps running.
  EXPECT_NE(HostTime_OffsetMs(), 0);
  // TearDown does not reset the offset, and the next test expects it to be 0.
  HostTime_SetOffsetMs(0);
}

TEST_F(ScheduleServerTest, ClockSetWithABadFrameCrcOrDateIsDropped) {
  std::string out = Tool({"--op", "clockset", "--date", "20200229", "--time", "120000", "--bad-clock-crc"});
  EXPECT_FALSE(z9test::JsonHas(out, "ack_ok", "true")) << out;
  // Month 13 and day 40, sent without the CRC fault, so the date alone has to cause the refusal.
  out = Tool({"--op", "clockset", "--date", "20201340", "--time", "120000"});
  EXPECT_FALSE(z9test::JsonHas(out, "ack_ok", "true")) << out;
  EXPECT_EQ(HostTime_OffsetMs(), 0);
}

TEST_F(ScheduleServerTest, ACommandBelowMinusTwoGetsANewChallenge) {
  std::string out = Tool({"--op", "nothing"});
  EXPECT_TRUE(z9test::JsonHas(out, "new_challenge", "true")) << out;
}

TEST_F(ScheduleServerTest, ASilentClientIsDroppedAfterTheIdleTime) {
  std::string out = Tool({"--op", "nochallenge"});
  EXPECT_TRUE(z9test::JsonHas(out, "closed", "true")) << out;
}

TEST_F(ScheduleServerTest, SlowReadsStillComplete) {
  std::string data = File("system_disk/Orvane/schedule_in_neb.txt", 300);
  std::string out = Tool({"--op", "download", "--slow", "0.001", "--file", root_->HostPath("down.bin")});
  EXPECT_TRUE(z9test::JsonHas(out, "crc_ok", "true")) << out;
  EXPECT_TRUE(root_->ReadFile("down.bin") == data);
}

TEST(ScheduleServerLogin, TheMixInterleavesKeyChallengeAndCommand) {
  // CRC-16/MODBUS of 78 01 05 56 02 00 34 03 00 12 04 00, worked out apart.
  const uint8_t challenge[4] = {1, 2, 3, 4};
  // Groups of three, low bytes first: key byte, challenge byte, command byte. Key 0x12345678 gives
  // 78 56 34 12 and command 5 gives 05 00 00 00.
  uint8_t mix[12] = {0x78, 1, 5, 0x56, 2, 0, 0x34, 3, 0, 0x12, 4, 0};
  uint16_t crc = 0xFFFF;
  for (uint8_t b : mix) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  EXPECT_EQ(ScheduleServer_LoginCrc(kKey, challenge, 5), crc);
}

}  // namespace
