// Send-file client against the file receiver (a Python peer written from the
// protocol, with its own CRC): the whole dialogue, the receiver's faults and
// the checks of SEND_FILE_TO's arguments. The transfer's turns are run here
// on the fake clock; each 5 ms pause of the client moves it on.
#include "addons/sendfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "addons/peerproc.h"
#include "platform/host/hosttime.h"
#include "platform/sockets.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

// The fake clock runs about five times as fast as the real one: the peer's
// slow reads still make progress within the client's 20 s, and a silent peer
// costs some 4 s of real time.
void FakePause(uint32_t ms) {
  HostFakeClock_AdvanceMs(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Only the pause is replaced. The other entries are the real socket functions, so the bytes do
// cross the loopback while the client's waiting runs on fake time.
const SendFileNetOps kFakePauseOps = {&Z9Sock_Connect, &Z9Sock_IsConnected, &Z9Sock_Send, &Z9Sock_Receive, &Z9Sock_Close, &FakePause};

// Test thread and client are one: no transfer thread exists, so a request stays in state 1 until
// SendFile_Turn is called. Run() pairs those turns with a receiver process; tests that need no
// receiver call them directly.
class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<z9test::TempDataRoot>();
    root_->MakeDir("data");
    root_->MakeDir("recv");
    addr_ = z9test::LoopbackForTest(31);
    Z9Sock_Startup();
    HostFakeClock_Install();
    SendFile_SetNetOps(&kFakePauseOps);
    // Sets the default key for every test, since Run passes the receiver no key of its own.
    uint8_t key[7];
    SendFile_DefaultKey(key);
    SendFile_SetKey(key);
    SendFile_StartWithoutThread();
  }
  void TearDown() override {
    SendFile_SetNetOps(nullptr);
    Z9Sock_Cleanup();
    HostFakeClock_Remove();
  }

  // Port, user and password repeat what Run gives the receiver and must change together with it.
  // The remote path ends up as recv/in/log.csv under the data root, and the local one is the file
  // Data writes.
  SendFileArgs Args(const std::string& local = "\\data\\log.csv") {
    return SendFileArgs{addr_, 4711, "plc-1", "secret.pw", 513, "\\in\\log.csv", local};
  }

  std::string Data(size_t n) {
    std::string d(n, '\0');
    // Since 13 is odd, the pattern goes through all 256 byte values before it repeats, starting 5,
    // 18, 31.
    for (size_t k = 0; k < n; ++k) d[k] = static_cast<char>((k * 13 + 5) & 0xFF);
    root_->WriteFile("data/log.csv", d);
    return d;
  }

  // Runs the receiver with `knobs` and the transfer until both have ended;
  // answers the receiver's JSON. *states gets every state seen.
  std::string Run(const std::vector<std::string>& knobs, std::vector<int16_t>* states = nullptr,
                  const SendFileArgs* args = nullptr) {
    std::string ready = root_->HostPath("ready");
    // A test may call Run several times. A ready file left by the last receiver would end the wait
    // below before the new one is listening.
    std::remove(ready.c_str());
    std::vector<std::string> a = {"--host", addr_, "--port", "4711", "--root", root_->HostPath("recv"),
                                  "--user", "plc-1", "--password", "secret.pw", "--ready", ready};
    a.insert(a.end(), knobs.begin(), knobs.end());
    z9test::PeerProc peer("filereceiver.py", a, root_->HostPath("recv.json"));
    struct stat st;
    // Waits at least 10 s at most for the receiver's ready file; connecting earlier could fail for
    // want of a listener.
    for (int k = 0; k < 5000 && stat(ready.c_str(), &st) != 0; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(SendFile_Request(args != nullptr ? *args : Args()));
    for (int k = 0; k < 400000; ++k) {
      int16_t s = SendFile_State();
      // Notes a state only when it differs from the last one noted, so the list shows the order of
      // states and not the number of turns.
      if (states != nullptr && (states->empty() || states->back() != s)) states->push_back(s);
      // 1 to 99 mean a transfer under way; anything else is an end state. The check comes before
      // the turn, so no turn follows the end.
      if (s < 1 || s > 99) break;
      SendFile_Turn();
      FakePause(5);
    }
    // The client can finish first, and the receiver's JSON is wanted complete.
    for (int k = 0; k < 5000 && !peer.Done(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return peer.Output();
  }

  bool SpoolEmpty() const {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(root_->HostPath("Email_ETH/sendfile_spool"), ec);
    // A folder that does not exist sets `ec` and counts as empty. The error code form is used so
    // that this case does not throw.
    return ec || it == std::filesystem::directory_iterator();
  }

  std::unique_ptr<z9test::TempDataRoot> root_;
  std::string addr_;
};

TEST_F(SendFileTest, AFileOf996BytesGoesInTwoChunksAndIsStored) {
  std::string data = Data(996);
  std::vector<int16_t> states;
  std::string out = Run({}, &states);
  EXPECT_EQ(SendFile_State(), kSendFileDone) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "login_ok", "true")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "header_ok", "true")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "chunks", "2")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "chunks_ok", "true")) << out;
  // 513 is 0x0201, whose two bytes differ: swapped on the way, it would arrive as 258.
  EXPECT_TRUE(z9test::JsonHas(out, "id", "513")) << out;
  EXPECT_TRUE(z9test::JsonHas(out, "size", "996")) << out;
  EXPECT_TRUE(root_->ReadFile("recv/in/log.csv") == data);
  // Started, two steps on the way, then 100, the value of kSendFileDone.
  EXPECT_EQ(states, (std::vector<int16_t>{1, 50, 99, 100}));
  // The spool copy is gone, the local file is untouched.
  EXPECT_TRUE(SpoolEmpty());
  EXPECT_NE(SendFile_SpoolPath().find("sendfile_spool"), std::string::npos);
  EXPECT_TRUE(root_->ReadFile("data/log.csv") == data);
}

TEST_F(SendFileTest, LargerFilesAndTheReceiversFaults) {
  // Each case gives the receiver's options and the state the client must end in. The cases run in
  // one fixture, so each also shows that a new request is accepted after the previous end, whether
  // good or bad.
  struct Case {
    const char* what;
    std::vector<std::string> knobs;
    int16_t state;
  } cases[] = {
      {"a file of many chunks", {}, kSendFileDone},
      {"slow reads", {"--slow", "0.0001"}, kSendFileDone},
      {"no challenge", {"--no-challenge"}, kSendFileFailed},
      {"login refused", {"--refuse-login"}, kSendFileLoginRefused},
      {"bad acknowledgement CRC", {"--bad-ack-crc"}, kSendFileHeaderRefused},
      {"bad final acknowledgement", {"--bad-final"}, kSendFileFailed},
      {"silence after 3 chunks", {"--silent-after", "3"}, kSendFileFailed},
      {"close after 2 chunks", {"--close-after", "2"}, kSendFileFailed},
  };
  std::string data = Data(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = Run(c.knobs);
    EXPECT_EQ(SendFile_State(), c.state) << out;
    if (c.state == kSendFileDone) {
      EXPECT_TRUE(root_->ReadFile("recv/in/log.csv") == data);
    }
    // Nothing left behind in the spool folder.
    EXPECT_TRUE(SpoolEmpty());
  }
}

TEST_F(SendFileTest, MissingOrEmptyLocalFilesEndWithMinusFive) {
  root_->WriteFile("data/empty.csv", "");
  for (const char* local : {"\\data\\none.csv", "\\data\\empty.csv"}) {
    SCOPED_TRACE(local);
    SendFileArgs a = Args(local);
    // Run expects the request itself to be accepted: a missing or empty file is found only once
    // the transfer runs, unlike the argument faults in the next test.
    Run({}, nullptr, &a);
    EXPECT_EQ(SendFile_State(), kSendFileBadLocal);
  }
}

TEST_F(SendFileTest, ArgumentsAreCheckedBeforeAnythingStarts) {
  // Each case spoils one field of otherwise valid arguments, so the refusal can only come from
  // that field. Several sit just past a limit: ports 999 and 10000 on either side of the
  // four-digit range, ID 65536 one above 16 bits, and a local path of 1 + 128 = 129 characters.
  // The spool folder is written in different letter case, so that comparison has to ignore case.
  struct Case {
    const char* what;
    void (*change)(SendFileArgs*);
  } cases[] = {
      {"port 999", [](SendFileArgs* a) { a->port = 999; }},
      {"port 10000", [](SendFileArgs* a) { a->port = 10000; }},
      {"not an address", [](SendFileArgs* a) { a->ip = "127.0.0"; }},
      {"address part 256", [](SendFileArgs* a) { a->ip = "127.0.0.256"; }},
      {"password with a blank", [](SendFileArgs* a) { a->password = "a b"; }},
      {"user of 33", [](SendFileArgs* a) { a->user = std::string(33, 'u'); }},
      {"ID 65536", [](SendFileArgs* a) { a->id = 65536; }},
      {"ID -1", [](SendFileArgs* a) { a->id = -1; }},
      {"remote ending in a backslash", [](SendFileArgs* a) { a->remote = "\\in\\"; }},
      {"remote not absolute", [](SendFileArgs* a) { a->remote = "in\\x"; }},
      {"remote with ..", [](SendFileArgs* a) { a->remote = "\\in\\..\\x"; }},
      {"local with ..", [](SendFileArgs* a) { a->local = "\\data\\..\\..\\etc"; }},
      {"local with an empty component", [](SendFileArgs* a) { a->local = "\\data\\\\log.csv"; }},
      {"local with a slash", [](SendFileArgs* a) { a->local = "\\data/log.csv"; }},
      {"local inside the spool folder", [](SendFileArgs* a) { a->local = "\\EMAIL_ETH\\SendFile_Spool\\x"; }},
      {"local of 129", [](SendFileArgs* a) { a->local = "\\" + std::string(128, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendFileArgs a = Args();
    c.change(&a);
    EXPECT_FALSE(SendFile_Request(a));
    // A refused request leaves no trace; the state is still the idle one from SetUp.
    EXPECT_EQ(SendFile_State(), kSendFileIdle);
  }
}

TEST_F(SendFileTest, AStartWhileRunningIsRefusedAndAnAbortBeforeTheFirstTurnEndsIt) {
  // The local file exists and has content, so the end state comes from the abort and not from a
  // bad file.
  Data(10);
  ASSERT_TRUE(SendFile_Request(Args()));
  EXPECT_FALSE(SendFile_Request(Args()));  // running: refused, undisturbed
  EXPECT_EQ(SendFile_State(), 1);
  SendFile_Abort();
  SendFile_Turn();
  EXPECT_EQ(SendFile_State(), kSendFileAborted);
  // A finished state stays readable until the next start.
  SendFile_Turn();
  EXPECT_EQ(SendFile_State(), kSendFileAborted);
}

TEST_F(SendFileTest, NoReceiverEndsWithMinusOne) {
  Data(10);
  SendFileArgs a = Args();
  a.port = 4712;  // nobody listens
  ASSERT_TRUE(SendFile_Request(a));
  // The same running range as in Run, without a receiver process. The bound of 100000 turns gives
  // the client 500 s of fake time to give up.
  for (int k = 0; k < 100000 && SendFile_State() >= 1 && SendFile_State() <= 99; ++k) {
    SendFile_Turn();
    FakePause(5);
  }
  EXPECT_EQ(SendFile_State(), kSendFileFailed);
}

}  // namespace
