// The HMI link server against a PC tool written here from the frame format,
// on a loopback address of the test's own: the short commands, screen,
// password and user-file transfers with their answers, frames split across
// sends, oversized and cut transfers that leave the old files whole, user
// file names that try to leave their folder, the HMI program started and
// told to quit, and a stop during a transfer that leaves no descriptor open.
#include "shell/hmilink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/hostsettings.h"
#include "platform/host/usershare.h"
#include "platform/sockets.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 16-byte frame header: the code in byte 0, then three little-endian words at 4, 8 and
// 12. A length of 4097 (0x1001) puts 01 10 00 00 in the last four bytes.
Bytes Header(uint8_t code, uint32_t nameLength = 0, uint32_t word8 = 0, uint32_t length = 0) {
  Bytes f(16, 0);
  f[0] = code;
  for (int i = 0; i < 4; ++i) {
    f[4 + i] = static_cast<uint8_t>(nameLength >> (8 * i));
    f[8 + i] = static_cast<uint8_t>(word8 >> (8 * i));
    f[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return f;
}

// The count includes "." and ".." and the descriptor opendir itself holds. That surplus is the
// same on each call, so compare two counts and do not read one as an exact number.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The PC tool's side of one connection.
class Tool {
 public:
  explicit Tool(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHmiLinkPort);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // Tries for about 2 s (200 times 10 ms), so a listener that is not ready at once does not fail
    // the test. A fatal assertion cannot be used in a constructor, hence ADD_FAILURE.
    for (int k = 0; k < 200; ++k) {
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no HMI link listener at " << address;
  }
  ~Tool() { close(fd_); }
  // MSG_NOSIGNAL turns a connection the server has closed into a failed send; otherwise SIGPIPE
  // would end the whole test program. The ASSERT leaves only this method, and the test goes on.
  void Send(const Bytes& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void SendText(const std::string& s) { Send(Bytes(s.begin(), s.end())); }
  // A data frame and its bytes.
  void Data(const std::string& s) {
    // Header and bytes go out in separate sends. An empty string would give the same frame as
    // EndOfFile().
    Send(Header(0x01, 0, 0, static_cast<uint32_t>(s.size())));
    SendText(s);
  }
  void EndOfFile() { Send(Header(0x01)); }
  // The code of the next answer frame, -1 when the connection closed, -2 on
  // silence for 5 s.
  int Answer() {
    uint8_t f[16];
    size_t got = 0;
    // TCP may deliver a frame in parts, so it reads until all 16 bytes are in. Taking the whole
    // frame also keeps the next call aligned on a frame start.
    while (got < sizeof f) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return -2;
      ssize_t n = recv(fd_, f + got, sizeof f - got, 0);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return f[0];
  }
  // Silence for 5 s or a further byte both count as not closed, so call it once the expected
  // answers have been read.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    uint8_t b;
    return recv(fd_, &b, 1, 0) <= 0;  // an orderly close or the server's reset
  }

 private:
  int fd_ = -1;
};

class HmiLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = z9test::LoopbackForTest(66);
    // The address must be set before the server starts, as the tool connects to this one.
    ASSERT_EQ(Z9Sock_SetBindAddress(address_.c_str()), 0);
    UserShare_UseInProcess();
    // Counted before the server starts, so whatever the server opens shows up as a difference
    // later.
    fds_ = OpenFds();
    ASSERT_TRUE(HmiLink_StartServer());
  }
  // The bind address and the host settings outlive the fixture, so both are put back for the tests
  // that follow. The stop also runs after a test that has already stopped the server.
  void TearDown() override {
    HmiLink_StopServer();
    Z9Sock_SetBindAddress("127.0.0.1");
    HostSettings_Set(HostSettings());
  }
  std::string File(const std::string& rel) { return root_.ReadFile(rel); }

  z9test::TempDataRoot root_;
  std::string address_;
  int fds_ = 0;
};

TEST_F(HmiLinkTest, TheCardQueryAndTheEchoAnswerAndClose) {
  {
    Tool t(address_);
    t.Send(Header(0xA1));
    EXPECT_EQ(t.Answer(), 0xA3) << "no memory card";
    EXPECT_TRUE(t.Closed());
  }
  // The same query now gets 0xA2 in place of 0xA3: the answer follows the presence of this folder
  // and is looked up anew on each query.
  root_.MakeDir("Micro_SD");
  {
    Tool t(address_);
    t.Send(Header(0xA1));
    EXPECT_EQ(t.Answer(), 0xA2);
  }
  {
    Tool t(address_);
    Bytes h = Header(0xE0);
    t.Send(Bytes(h.begin(), h.begin() + 3));  // a header in two pieces
    // The pause keeps the two pieces from arriving together, so the server has to hold 3 bytes and
    // wait for the other 13.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.Send(Bytes(h.begin() + 3, h.end()));
    EXPECT_EQ(t.Answer(), 0xE0);
    EXPECT_TRUE(t.Closed());
  }
}

TEST_F(HmiLinkTest, ScreensArriveNumberedByTheLowBitsOfTheirCode) {
  Tool t(address_);
  t.Send(Header(0xE1));
  t.Send(Header(0xA0));
  t.Send(Header(0x2B));  // screen 11
  t.Data("first ");
  // 4096 bytes is the largest data frame accepted; the next test sends 4097. Both frames go into
  // one file, which ends up 6 + 4096 bytes long.
  t.Data(std::string(4096, 'x'));
  t.EndOfFile();
  t.Send(Header(0x20));
  t.Data("zero");
  t.EndOfFile();
  t.Send(Header(0xBF));
  // The first answer frame of the whole session: the screens before it were not answered one by
  // one.
  EXPECT_EQ(t.Answer(), 0xD0);
  EXPECT_EQ(File("Email_ETH/Lumorix/Lumorix_11.txt"), "first " + std::string(4096, 'x'));
  EXPECT_EQ(File("Email_ETH/Lumorix/Lumorix_00.txt"), "zero");
}

TEST_F(HmiLinkTest, AnOversizedOrCutTransferLeavesTheOldFileAndFails) {
  root_.MakeDir("System_Disk/Orvane/lumorix");
  root_.WriteFile("System_Disk/Orvane/lumorix/passwd.txt", "old");
  {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0xB0));
    // This frame is within the limit, so the transfer is already under way when it fails. The old
    // file can stay whole only if new data is kept apart until the end frame.
    t.Data("new part");
    // Only the header is sent, so the refusal rests on the announced length and does not wait for
    // the data.
    t.Send(Header(0x01, 0, 0, 4097));  // one byte above the frame limit
    EXPECT_EQ(t.Answer(), 0xD1);
  }
  EXPECT_EQ(File("System_Disk/Orvane/lumorix/passwd.txt"), "old");
  {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0xB0));
    // A data frame of length 0 ends a file only when bytes 8 to 11 are zero too; with 7 there it
    // is an error and the file is not replaced.
    t.Send(Header(0x01, 0, 7, 0));  // length 0 with bytes 8 to 11 set
    EXPECT_EQ(t.Answer(), 0xD1);
  }
  EXPECT_EQ(File("System_Disk/Orvane/lumorix/passwd.txt"), "old");
  {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0xB0));
    t.Data("secret");
    t.EndOfFile();
    EXPECT_EQ(t.Answer(), 0xD0);
  }
  EXPECT_EQ(File("System_Disk/Orvane/lumorix/passwd.txt"), "secret");
}

TEST_F(HmiLinkTest, UserFilesAreSkippedWhenTheSameSizeIsThereAndNamesStayInTheirFolder) {
  root_.MakeDir("Micro_SD/Lumora/user");
  root_.WriteFile("Micro_SD/Lumora/user/same.txt", "12345");
  root_.WriteFile("Micro_SD/Lumora/user/empty.txt", "");
  Tool t(address_);
  t.Send(Header(0xE1));
  t.Send(Header(0xC0));
  // The name's length goes in the word at 4 and the file's size in the word at 12; the name
  // follows the header without a terminator.
  auto announce = [&](const std::string& name, uint32_t size) {
    t.Send(Header(0xC2, static_cast<uint32_t>(name.size()), 0, size));
    t.SendText(name);
  };
  // The size alone decides: 5 bytes are there already, so the file is skipped without its contents
  // being sent.
  announce("same.txt", 5);
  EXPECT_EQ(t.Answer(), 0xC3) << "same size: skipped";
  announce("new.txt", 3);
  EXPECT_EQ(t.Answer(), 0xB1);
  t.Data("abc");
  EXPECT_EQ(t.Answer(), 0xB1) << "each data frame is answered";
  // The end frame gets no answer, so the next frame read already belongs to the next announcement.
  t.EndOfFile();
  // Announced empty: skipped when there is such a file, or one that the
  // name matches as a pattern; received when there is none.
  const struct {
    const char* name;
    int answer;
  } empty[] = {{"empty.txt", 0xC3}, {"s*.txt", 0xC3}, {"none.txt", 0xB1}};
  for (const auto& c : empty) {
    announce(c.name, 0);
    EXPECT_EQ(t.Answer(), c.answer) << c.name;
    // Only an accepted announcement opens a file that has to be ended. No data was sent for
    // none.txt, yet it must exist afterwards as an empty file.
    if (c.answer == 0xB1) t.EndOfFile();
  }
  announce("..\\escape.txt", 1);
  EXPECT_EQ(t.Answer(), 0xD1) << "a name with a separator is refused";
  EXPECT_EQ(t.Answer(), 0xD1) << "and the session fails";
  EXPECT_EQ(File("Micro_SD/Lumora/user/new.txt"), "abc");
  EXPECT_EQ(File("Micro_SD/Lumora/user/same.txt"), "12345");
  EXPECT_TRUE(root_.Exists("Micro_SD/Lumora/user/none.txt"));
  EXPECT_FALSE(root_.Exists("Micro_SD/Lumora/escape.txt"));
}

TEST_F(HmiLinkTest, AnUnknownSessionCommandFailsOnlyThatSession) {
  {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0x42));
    EXPECT_EQ(t.Answer(), 0xD1);
  }
  Tool t(address_);
  t.Send(Header(0xE0));
  EXPECT_EQ(t.Answer(), 0xE0) << "the link stays up";
}

TEST_F(HmiLinkTest, InstallStartsTheHmiProgramOnceAndQuitTellsItToEnd) {
  root_.MakeDir("Email_ETH/Lumorix");
  for (int n = 0; n < 16; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "Email_ETH/Lumorix/Lumorix_%02d.txt", n);
    root_.WriteFile(name, "s");
  }
  std::string log = root_.HostPath("hmi.log");
  std::string prog = root_.HostPath("hmi.sh");
  // exec puts sleep in the shell's place under the same pid, so a signal to that pid ends the
  // program and leaves no child behind. Each start adds one line to the log.
  root_.WriteFile("hmi.sh", "#!/bin/sh\necho start >> '" + log + "'\nexec sleep 30\n");
  chmod(prog.c_str(), 0755);
  HostSettings s;
  s.hmiProgram = prog;
  HostSettings_Set(s);
  // A value other than 0, so that the 0 read after the install shows that the install cleared it.
  UserShare_Set_Short(8203, 7);
  for (int round = 0; round < 2; ++round) {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0x11));
    EXPECT_EQ(t.Answer(), 0xD0);
  }
  EXPECT_TRUE(root_.Exists("System_Disk/Orvane/lumorix/Lumorix_15.txt"));
  // Starting from -1 keeps a read that stores nothing from passing as the expected 0.
  int16_t r8203 = -1, r8204 = -1;
  UserShare_Get_Short(8203, &r8203);
  UserShare_Get_Short(8204, &r8204);
  EXPECT_EQ(r8203, 0);
  EXPECT_EQ(r8204, 0);
  EXPECT_NE(HmiLink_HmiPid(), 0) << "running";
  {
    Tool t(address_);
    t.Send(Header(0xE1));
    t.Send(Header(0xFF));
    EXPECT_EQ(t.Answer(), 0xD0);
  }
  UserShare_Get_Short(8203, &r8203);
  UserShare_Get_Short(8204, &r8204);
  EXPECT_EQ(r8203, 0x5A39);
  EXPECT_EQ(r8204, 0x0071);
  // The second install ended the first program before starting its own: two
  // starts, one program left.
  for (int k = 0; k < 100 && root_.ReadFile("hmi.log") != "start\nstart\n"; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The log is polled for up to 2 s because the script writes its line on its own time, after the
  // answer has gone out.
  EXPECT_EQ(root_.ReadFile("hmi.log"), "start\nstart\n");
  int pid = HmiLink_HmiPid();
  // The check for 0 is needed: kill(0, ...) would signal the test's own process group.
  if (pid != 0) kill(pid, SIGTERM);
  for (int k = 0; k < 100 && HmiLink_HmiPid() != 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(HmiLink_HmiPid(), 0) << "reaped";
}

TEST_F(HmiLinkTest, AStopDuringATransferEndsTheSessionAndClosesEverything) {
  Tool t(address_);
  t.Send(Header(0xE1));
  t.Send(Header(0xA0));
  t.Send(Header(0x21));
  t.Data("half");
  // Gives the server time to take in the half file, so that the stop meets a transfer in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HmiLink_StopServer();
  EXPECT_FALSE(HmiLink_Running());
  EXPECT_FALSE(root_.Exists("Email_ETH/Lumorix/Lumorix_01.txt")) << "a cut file is not put in place";
  // The tool is still in scope and holds its socket, which accounts for the 1; a listener, session
  // socket or file left open would raise the count further.
  EXPECT_EQ(OpenFds(), fds_ + 1) << "only the tool's own socket is left";
}

}  // namespace
