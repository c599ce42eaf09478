// Socket layer against real loopback sockets.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace {

// The UDP test repeats this number inside an address text, so change both. The port after it must
// have no listener, since ConnectToClosedPortFails counts on a refusal there.
constexpr uint16_t kPort = 15021;

// Repeats step until it answers true, for at most a few seconds of real time
// (loopback delivery is not instant; nothing is asserted about speed).
template <typename F>
bool Eventually(F step) {
  // The steady clock does not jump when the system time is set. The step may run many times, so it
  // has to bear repetition, and a condition that is not met within the five seconds gives false.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs the layer on one loopback address. The listener is bound to that address, so Connect aims
// at the same one.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Z9Sock_Startup();
    addr_ = z9test::LoopbackForTest(41);
    // bindAddr_ points into the buffer of addr_, so addr_ must not be changed while the pointer is
    // in use.
    bindAddr_ = addr_.c_str();
    ASSERT_EQ(Z9Sock_SetBindAddress(bindAddr_), 0);
  }
  void TearDown() override {
    // The bind address is a setting of the whole layer and would otherwise carry over into the
    // next test.
    Z9Sock_SetBindAddress(nullptr);
    Z9Sock_Cleanup();
  }

  // A connected pair: listener, client (connected through the layer), server side.
  void Connect(Z9Socket* client, Z9Socket* server) {
    Z9Socket l;
    ASSERT_EQ(Z9Sock_Listen(kPort, 4, &l), 0);
    int pending = 0;
    // The call only starts the connection: 0 with pending set means it is under way, and the
    // outcome comes later from Z9Sock_IsConnected.
    ASSERT_EQ(Z9Sock_Connect(bindAddr_, kPort, client, &pending), 0);
    EXPECT_EQ(pending, 1);
    *server = kZ9NoSocket;
    // Accept answers kZ9NoSocket while no connection is waiting, so it is polled.
    ASSERT_TRUE(Eventually([&] { return (*server = Z9Sock_Accept(l)) != kZ9NoSocket; }));
    // Starts at 1 so that the check below proves a successful answer clears it.
    int failed = 1;
    ASSERT_TRUE(Eventually([&] { return Z9Sock_IsConnected(*client, &failed) == 0; }));
    EXPECT_EQ(failed, 0);
    // An accepted socket does not depend on its listener, so the pair stays connected.
    Z9Sock_Close(l);
  }
  std::string addr_;
  const char* bindAddr_ = nullptr;
};

TEST_F(SocketsTest, StreamBytesAndBrokenFlag) {
  // Both are preset because a failed ASSERT inside Connect returns from that helper alone, and the
  // test body would go on with these values.
  Z9Socket c = kZ9NoSocket, s = kZ9NoSocket;
  Connect(&c, &s);
  uint8_t buf[16];
  int broken = 1;
  // Idle live connection: nothing, not broken.
  EXPECT_EQ(Z9Sock_Receive(s, sizeof buf, buf, &broken), 0);
  EXPECT_EQ(broken, 0);
  const uint8_t msg[] = {'a', 'b', 'c'};
  EXPECT_EQ(Z9Sock_Send(c, 3, msg, &broken), 3);
  EXPECT_EQ(broken, 0);
  uint16_t got = 0;
  // The call that finds the data also takes it off the socket, so its count is kept in got for the
  // checks that follow.
  ASSERT_TRUE(Eventually([&] { return (got = Z9Sock_Receive(s, sizeof buf, buf, &broken)) != 0; }));
  EXPECT_EQ(got, 3);
  EXPECT_EQ(broken, 0);
  // The peer closes: 0 with broken set.
  Z9Sock_Close(c);
  // A count of 0 alone cannot tell an idle connection from a closed one; the flag makes the
  // difference. It is polled because the close takes a moment to arrive.
  ASSERT_TRUE(Eventually([&] {
    Z9Sock_Receive(s, sizeof buf, buf, &broken);
    return broken == 1;
  }));
  Z9Sock_Close(s);
}

// A peer that resets the connection while we keep sending: the sends fail
// with the broken flag, and no SIGPIPE ends the process (even with the
// signal's default action in force).
TEST_F(SocketsTest, PeerResetMidSendRaisesNoSignal) {
  Z9Socket c = kZ9NoSocket, s = kZ9NoSocket;
  Connect(&c, &s);
  // If the test runner ignored SIGPIPE, a raised signal would go unnoticed. The default action
  // ends the process, and the old action is put back at the end.
  struct sigaction dfl{}, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  // Lingering switched on with a time of 0 makes close() drop the connection with a reset in place
  // of the normal shutdown.
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(static_cast<int>(c), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  Z9Sock_Close(c);  // sends a reset
  uint8_t chunk[1024] = {};
  int broken = 0;
  // The first sends may still succeed, until the reset has reached this side.
  EXPECT_TRUE(Eventually([&] {
    Z9Sock_Send(s, sizeof chunk, chunk, &broken);
    return broken == 1;
  }));
  // Once the reset has been reported, further writes fail with EPIPE, the error that normally
  // comes with SIGPIPE. The loop above can stop before reaching that case, so these sends make
  // sure of it.
  for (int i = 0; i < 4; ++i) Z9Sock_Send(s, sizeof chunk, chunk, &broken);
  EXPECT_EQ(broken, 1);
  sigaction(SIGPIPE, &old, nullptr);
  Z9Sock_Close(s);
}

// Descriptors numbered above 1024 (beyond what select() could watch) wait,
// connect, send and receive like any other.
TEST_F(SocketsTest, DescriptorsAbove1024Work) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // An ordinary process cannot raise its hard limit, so the test is skipped where 1200 descriptors
  // are out of reach.
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << was.rlim_max;
  rlimit more = was;
  // A soft limit that is already higher, say 4096, stays as it is.
  if (more.rlim_cur == RLIM_INFINITY || more.rlim_cur < 1200) more.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  std::vector<int> filler;
  // The system hands out the lowest free descriptor, so 1100 open files push the sockets created
  // next above 1024. The limit of 1200 leaves room for them.
  for (int i = 0; i < 1100; ++i) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  Z9Socket c = kZ9NoSocket, s = kZ9NoSocket;
  Connect(&c, &s);
  // Confirms that the filler did its work; with low numbers the rest would pass without testing
  // anything.
  EXPECT_GT(static_cast<int>(c), 1024);
  EXPECT_GT(static_cast<int>(s), 1024);
  const uint8_t msg[] = {'x', 'y'};
  int broken = 1;
  EXPECT_EQ(Z9Sock_Send(c, 2, msg, &broken), 2);
  uint8_t buf[8];
  uint16_t got = 0;
  EXPECT_TRUE(Eventually([&] { return (got = Z9Sock_Receive(s, sizeof buf, buf, &broken)) != 0; }));
  EXPECT_EQ(got, 2);
  EXPECT_EQ(broken, 0);
  Z9Sock_Close(c);
  Z9Sock_Close(s);
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
}

TEST_F(SocketsTest, ConnectToClosedPortFails) {
  Z9Socket c;
  int pending = 0;
  // Starting the connection succeeds even though nobody listens; the refusal shows up later
  // through failed.
  ASSERT_EQ(Z9Sock_Connect(bindAddr_, kPort + 1, &c, &pending), 0);
  EXPECT_EQ(pending, 1);
  int failed = 0;
  ASSERT_TRUE(Eventually([&] {
    Z9Sock_IsConnected(c, &failed);
    return failed == 1;
  }));
  EXPECT_EQ(Z9Sock_IsConnected(c, &failed), 1);
  Z9Sock_Close(c);
}

TEST_F(SocketsTest, PortInUseFailsWithNoSocket) {
  // The 7 shows that a failing call overwrites its output with kZ9NoSocket and does not leave an
  // old number there.
  Z9Socket a, b = 7;
  ASSERT_EQ(Z9Sock_Listen(kPort, 4, &a), 0);
  EXPECT_EQ(Z9Sock_Listen(kPort, 4, &b), 1);
  EXPECT_EQ(b, kZ9NoSocket);
  Z9Socket u, v = 7;
  // TCP and UDP ports are counted separately, so this succeeds while the listener still holds the
  // same number.
  ASSERT_EQ(Z9Sock_OpenUdp(kPort, &u), 0);
  EXPECT_EQ(Z9Sock_OpenUdp(kPort, &v), 1);
  EXPECT_EQ(v, kZ9NoSocket);
  Z9Sock_Close(a);
  Z9Sock_Close(u);
}

TEST_F(SocketsTest, NoSocketIsRefused) {
  uint8_t buf[4] = {};
  Z9SockAddr a{};
  // The refusal depends on the call: the receivers answer 0 bytes, SendTo answers 1 and Accept
  // answers kZ9NoSocket. Receive raises broken as well, since its 0 would otherwise look like an
  // idle connection.
  EXPECT_EQ(Z9Sock_ReceiveFrom(kZ9NoSocket, buf, 4, &a), 0);
  EXPECT_EQ(Z9Sock_SendTo(kZ9NoSocket, &a, buf, 4), 1);
  int broken = 0;
  EXPECT_EQ(Z9Sock_Receive(kZ9NoSocket, 4, buf, &broken), 0);
  EXPECT_EQ(broken, 1);
  EXPECT_EQ(Z9Sock_Accept(kZ9NoSocket), kZ9NoSocket);
  Z9Sock_Close(kZ9NoSocket);
}

TEST_F(SocketsTest, UdpDatagramsAndUnboundPortZero) {
  Z9Socket rx, tx;
  ASSERT_EQ(Z9Sock_OpenUdp(kPort, &rx), 0);
  // Affects sockets opened from here on; rx keeps the address it was bound to.
  Z9Sock_SetBindAddress(nullptr);
  ASSERT_EQ(Z9Sock_OpenUdp(0, &tx), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(static_cast<int>(tx), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.sin_port, 0);  // port 0: not bound until the first send
  Z9Sock_EnableBroadcast(tx);
  Z9SockAddr to;
  // The port in the text wins over the 1 given as the default.
  Z9Sock_ParseAddress(&to, (addr_ + ":15021").c_str(), 1);
  const uint8_t d[] = {'d', 'i', 's', 'c'};
  EXPECT_EQ(Z9Sock_SendTo(tx, &to, d, 4), 0);
  uint8_t buf[64];
  Z9SockAddr from{};
  uint16_t got = 0;
  ASSERT_TRUE(Eventually([&] { return (got = Z9Sock_ReceiveFrom(rx, buf, sizeof buf, &from)) != 0; }));
  EXPECT_EQ(got, 4);
  // Compares just the first byte, 127, because tx was not bound to a particular address. Both
  // sides of the comparison are in network order.
  EXPECT_EQ(from.address & htonl(0xFF000000), htonl(0x7F000000));
  EXPECT_NE(from.port, 0);
  Z9Sock_Close(rx);
  Z9Sock_Close(tx);
}

// A replaced stream table takes every stream call with its arguments and
// answers; null puts the system's back, which then answers as before.
struct FakeStream {
  // Lasts as long as the process, so the test clears it before use. The order of the entries is
  // compared too.
  static inline std::vector<std::string> calls;
  static void Close(Z9Socket s) { calls.push_back("close " + std::to_string(s)); }
  static uint16_t Send(Z9Socket s, uint16_t n, const uint8_t*, int* broken) {
    calls.push_back("send " + std::to_string(s) + " " + std::to_string(n));
    *broken = 0;
    // Differs from the 3 bytes the test offers, which shows that the table's answer is passed on
    // unchanged.
    return 2;
  }
  static uint16_t Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
    calls.push_back("receive " + std::to_string(s) + " " + std::to_string(n));
    buffer[0] = 'r';
    *broken = 1;
    return 1;
  }
  static int Connect(const char* dotted, uint16_t port, Z9Socket* out, int* pending) {
    calls.push_back(std::string("connect ") + dotted + " " + std::to_string(port));
    *out = 77;
    *pending = 1;
    return 0;
  }
  static int IsConnected(Z9Socket s, int* failed) {
    calls.push_back("connected " + std::to_string(s));
    *failed = 0;
    return 0;
  }
  // The pointers are matched by position, so their order must follow the members of
  // Z9SockStreamOps. The test also compares this object's address.
  static constexpr Z9SockStreamOps kOps = {&Close, &Send, &Receive, &Connect, &IsConnected};
};

TEST(SocketStreamOps, ReplacedTableTakesTheStreamCalls) {
  FakeStream::calls.clear();
  // The setter returns the table that was in force before, here the system's and further down the
  // fake.
  EXPECT_EQ(Z9Sock_SetStreamOps(&FakeStream::kOps), &Z9Sock_SystemStreamOps());
  const uint8_t out[3] = {1, 2, 3};
  uint8_t in[4] = {};
  // Neither 0 nor 1, so both answers of the fake can be told from an untouched flag.
  int flag = -1;
  Z9Socket s = kZ9NoSocket;
  EXPECT_EQ(Z9Sock_Send(5, 3, out, &flag), 2);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(Z9Sock_Receive(6, 4, in, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(in[0], 'r');
  EXPECT_EQ(Z9Sock_Connect("127.0.0.1", 15022, &s, &flag), 0);
  EXPECT_EQ(s, 77u);
  EXPECT_EQ(Z9Sock_IsConnected(s, &flag), 0);
  Z9Sock_Close(s);
  // Leaving the fake in place would send the stream calls of later tests in this process to it.
  EXPECT_EQ(Z9Sock_SetStreamOps(nullptr), &FakeStream::kOps);
  EXPECT_EQ(FakeStream::calls, (std::vector<std::string>{"send 5 3", "receive 6 4", "connect 127.0.0.1 15022",
                                                         "connected 77", "close 77"}));
  // The system's table again: no socket is refused, nothing reaches the fake.
  flag = 0;
  EXPECT_EQ(Z9Sock_Receive(kZ9NoSocket, 4, in, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Z9Sock_IsConnected(kZ9NoSocket, &flag), 1);
  EXPECT_EQ(flag, 1);
  Z9Sock_Close(kZ9NoSocket);
  EXPECT_EQ(FakeStream::calls.size(), 5u);
}

TEST(SocketAddress, ParseTable) {
  // The fields are filled even when the text is refused. 70000 keeps its low 16 bits, 70000 -
  // 65536 = 4464; "5x" stops at 5; a bad address becomes 0xFFFFFFFF. The port is read
  // independently of the address, so "host.example:80" still yields 80. The given port counts only
  // when the text has no colon.
  struct Case {
    const char* text;
    uint16_t given;
    uint32_t address;  // host order
    uint16_t port;
    bool valid;
  } cases[] = {
      {"192.168.0.10:502", 1, 0xC0A8000A, 502, true},
      {"192.168.0.10", 1502, 0xC0A8000A, 1502, true},
      {"10.0.0.1:70000", 1, 0x0A000001, 4464, false},  // taken as 16 bits, but refused
      {"10.0.0.1:", 1, 0x0A000001, 0, false},
      {"10.0.0.1:5x", 1, 0x0A000001, 5, false},
      {"not an address", 9, 0xFFFFFFFF, 9, false},
      {"", 9, 0xFFFFFFFF, 9, false},
      {"host.example:80", 9, 0xFFFFFFFF, 80, false},
  };
  for (const Case& c : cases) {
    Z9SockAddr a;
    EXPECT_EQ(Z9Sock_ParseAddress(&a, c.text, c.given), c.valid) << c.text;
    EXPECT_EQ(a.family, AF_INET) << c.text;
    EXPECT_EQ(ntohl(a.address), c.address) << c.text;
    EXPECT_EQ(ntohs(a.port), c.port) << c.text;
  }
}

TEST(SocketBind, RejectsNonAddress) {
  ASSERT_EQ(Z9Sock_SetBindAddress(""), 0);
  // 300 is too large for one part of an address. The next check shows that a refused text leaves
  // the earlier setting in force.
  EXPECT_EQ(Z9Sock_SetBindAddress("127.0.0.300"), 1);
  EXPECT_EQ(Z9Sock_BindAddress(), htonl(INADDR_ANY));
  EXPECT_EQ(Z9Sock_SetBindAddress("127.0.0.9"), 0);
  EXPECT_EQ(Z9Sock_BindAddress(), htonl(0x7F000009));
  Z9Sock_SetBindAddress("");
}

}  // namespace
