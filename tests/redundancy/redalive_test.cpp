// The alive link driven turn by turn with the tick given by hand: the COM5
// heartbeat over a pty pair and the UDP datagrams from a partner socket on
// loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kernel/sysflags.h"
#include "platform/sockets.h"
#include "redundancy/redalive.h"
#include "support/dataroot.h"
#include "support/loopback.h"
#include "support/ptypair.h"

namespace {

// Plays the partner of the link under test: the far end of the pty stands for its serial port, and
// udp is bound to its address. The link starts on the passive side, and time is whatever tick a
// test passes to Z9RED_AliveTurn.
class AliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Z9RED_AliveManual(true);
    own = z9test::LoopbackForTest(60);
    // Above the last numbers the test addresses use (2 to 251): never our own.
    partner = own.substr(0, own.rfind('.') + 1) + "253";
    ASSERT_EQ(Z9Sock_SetBindAddress(own.c_str()), 0);
    // The port has to exist before Z9RED_AliveOpen, which answers false without it. The bind
    // address and the partner are likewise set before opening.
    pty = new z9test::PtyPair(root.HostPath("dev/COM5"), root.HostPath("peer"));
    ASSERT_TRUE(pty->ok());
    Z9RED_AliveSetPartner(partner.c_str());
    ASSERT_TRUE(Z9RED_AliveOpen());
    Z9RED_AliveSetPassive();
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Addr(partner);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A datagram that does not come makes recv fail after one second and does not hang the test.
    timeval tv{1, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    // The link lets go of the port before the pty behind it is removed.
    Z9RED_AliveClose();
    close(udp);
    delete pty;
    Z9Sock_SetBindAddress("");
  }
  static sockaddr_in Addr(const std::string& dotted) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRedAlivePort);
    inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    return a;
  }
  void SendFrom(int s, const char* text) {
    sockaddr_in to = Addr(own);
    // Sent without the closing zero, so the datagram is exactly the word.
    sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Turns until the condition holds (the bytes travel through socat).
  template <typename F>
  bool TurnUntil(uint32_t now, F done) {
    // Gives the bytes about a second of real time (200 turns of 5 ms). The tick stays at now
    // throughout, so this waiting does not age a signal.
    for (int i = 0; i < 200; ++i) {
      Z9RED_AliveTurn(now);
      if (done()) return true;
      usleep(5000);
    }
    return false;
  }

  z9test::TempDataRoot root;
  z9test::PtyPair* pty = nullptr;
  std::string own, partner;
  int udp = -1;
};

TEST_F(AliveTest, PassiveSideSeesTheHeartbeatAndAnswersWithItsLanState) {
  // The LAN state picks the answer to a heartbeat: 1 gives 'A' here, and 0 gives 'B' further down.
  LanLinkState.lan1.store(1);
  // The marker is found even when other bytes come before it.
  ASSERT_TRUE(pty->SendText("xxM:"));
  EXPECT_TRUE(TurnUntil(1000, [] { return Z9RED_GetSerialAlive() == 1; }));
  EXPECT_EQ(pty->Receive(1), std::vector<uint8_t>{'A'});
  EXPECT_TRUE(Z9RED_PartnerAlive());
  Z9RED_AliveTurn(1499);  // 499 ms later: still seen
  EXPECT_EQ(Z9RED_GetSerialAlive(), 1);
  // The heartbeat was seen at 1000 and counts for less than 500 ms: 1499 is still inside, 1500 is
  // not.
  Z9RED_AliveTurn(1500);
  EXPECT_EQ(Z9RED_GetSerialAlive(), 0);
  LanLinkState.lan1.store(0);
  ASSERT_TRUE(pty->SendText("M:"));
  EXPECT_TRUE(TurnUntil(2000, [] { return Z9RED_GetSerialAlive() == 1; }));
  EXPECT_EQ(pty->Receive(1), std::vector<uint8_t>{'B'});
}

TEST_F(AliveTest, NoiseWithoutTheMarkerIsNoHeartbeat) {
  // Holds both bytes of the marker, yet no 'M' is directly followed by ':'.
  ASSERT_TRUE(pty->SendText("M-M;:M"));
  // There is no event to wait for when nothing should happen, so the bytes get a fixed 100 ms to
  // arrive.
  for (int i = 0; i < 20; ++i) {
    Z9RED_AliveTurn(1000);
    usleep(5000);
  }
  EXPECT_EQ(Z9RED_GetSerialAlive(), 0);
}

TEST_F(AliveTest, ActiveDatagramsCountOnlyFromThePartner) {
  SendFrom(udp, "Active");
  EXPECT_TRUE(TurnUntil(1000, [] { return Z9RED_GetUdpAlive() == 1; }));
  char buf[16] = {};
  // The passive side answers the partner's datagram with its own word, seven bytes and no closing
  // zero.
  ASSERT_EQ(recv(udp, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "Passive");
  Z9RED_AliveTurn(1500);
  EXPECT_EQ(Z9RED_GetUdpAlive(), 0);
  // Another host on the same network, and a datagram that only begins with
  // the word: neither counts.
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Addr(own.substr(0, own.rfind('.') + 1) + "254");
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Right word, wrong sender; the next one has the right sender and a wrong word. Each datagram
  // thus tests one condition by itself.
  SendFrom(other, "Active");
  SendFrom(udp, "Active!");
  for (int i = 0; i < 20; ++i) {
    Z9RED_AliveTurn(2000);
    usleep(5000);
  }
  EXPECT_EQ(Z9RED_GetUdpAlive(), 0);
  close(other);
}

TEST_F(AliveTest, ActiveSideSendsTheMarkerAndHearsTheBackup) {
  Z9RED_AliveSetActive();
  // One turn on the active side sends both signals, the serial marker and the datagram.
  Z9RED_AliveTurn(1000);
  EXPECT_EQ(pty->Receive(2), (std::vector<uint8_t>{'M', ':'}));
  char buf[16] = {};
  ASSERT_EQ(recv(udp, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "Active");
  // The same letter the passive side sends while its LAN 1 is up, hence the 1 expected below.
  ASSERT_TRUE(pty->SendText("A"));
  EXPECT_TRUE(TurnUntil(1010, [] { return Z9RED_AliveBackupSeen(); }));
  EXPECT_EQ(Z9RED_AliveBackupLan1(), 1);
  // At least 590 ms after the answer was heard, which is past the 500 ms window.
  Z9RED_AliveTurn(1600);
  EXPECT_FALSE(Z9RED_AliveBackupSeen());
}

// Without the cable the UDP signal still tells whether the partner lives.
TEST(RedAlive, TheUdpSignalWorksWithoutCom5) {
  Z9RED_AliveManual(true);
  z9test::TempDataRoot root;  // no ROOT/dev/COM5
  std::string own = z9test::LoopbackForTest(61);
  std::string partner = own.substr(0, own.rfind('.') + 1) + "253";  // above the test addresses (2 to 251)
  ASSERT_EQ(Z9Sock_SetBindAddress(own.c_str()), 0);
  Z9RED_AliveSetPartner(partner.c_str());
  // False reports the missing serial port, but the UDP half is open all the same, as the rest of
  // the test shows.
  EXPECT_FALSE(Z9RED_AliveOpen());
  EXPECT_FALSE(Z9RED_AliveOpen());  // a reopen binds the port again
  Z9RED_AliveSetPassive();
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kRedAlivePort);
  inet_pton(AF_INET, partner.c_str(), &a.sin_addr);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Takes over the family and port; just the address is replaced.
  sockaddr_in to = a;
  inet_pton(AF_INET, own.c_str(), &to.sin_addr);
  sendto(udp, "Active", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    Z9RED_AliveTurn(1000);
    seen = Z9RED_GetUdpAlive() == 1;
    usleep(5000);
  }
  EXPECT_TRUE(seen);
  // One signal is enough: here it is the datagram, in the heartbeat test it was the serial line.
  EXPECT_TRUE(Z9RED_PartnerAlive());
  Z9RED_AliveClose();
  close(udp);
  Z9Sock_SetBindAddress("");
}

TEST(RedAlive, PortSettingsTexts) {
  struct Case {
    // In order: rate, parity, data bits, stop bits. Parity 0, 1 and 2 give N, O and E, and stop
    // code 3 gives 1.5. The row with three nines shows that unknown codes after the rate fall back
    // to N, 8 and 1.
    uint8_t codes[4];
    const char* text;
  } cases[] = {
      {{8, 0, 8, 1}, "COM2:38400,N,8,1"},  {{10, 2, 7, 2}, "COM2:115200,E,7,2"},
      {{1, 1, 5, 3}, "COM2:300,O,5,1.5"},  {{6, 9, 9, 9}, "COM2:9600,N,8,1"},
  };
  for (const Case& c : cases) {
    char text[48];
    ASSERT_TRUE(Red_PortSettingsText(2, c.codes, text, sizeof text));
    EXPECT_STREQ(text, c.text);
  }
  // An unknown rate code has no such fallback, and the whole text is refused.
  const uint8_t bad[4] = {11, 0, 8, 1};
  char text[48];
  EXPECT_FALSE(Red_PortSettingsText(2, bad, text, sizeof text));
}

}  // namespace
