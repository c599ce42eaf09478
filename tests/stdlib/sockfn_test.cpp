// Socket functions called by assembled applications talking to test sockets
// on a loopback address of the test's own: a TCP server and client, UDP
// datagrams both ways, broken connections, address arrays that are too
// short, and a full resource table.
#include "stdlib/sockfn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/errlog.h"
#include "kernel/resources.h"
#include "kernel/vmstring.h"
#include "platform/sockets.h"
#include "support/asmapp.h"
#include "support/loopback.h"

namespace {

// Base of the port range: the application listens here, the test's TCP listener uses the next
// port, its UDP socket the one after, and the full-table test the fourth, so no two tests bind the
// same fixed port.
constexpr uint16_t kPort = 20106;

// One program per call, so a test runs the calls in the order it wants.
std::string Source() {
  // Each row is a program name and its CALL_SF operands, function number first. All programs share
  // one set of variables, so a call leaves its result for the next: listen puts the handle in s,
  // accept reads s and fills c.
  const char* calls[][2] = {
      {"listen", "148, [s, port, backlog]"},
      {"accept", "149, [c, s]"},
      {"connect", "153, [s, addr, port]"},
      {"close", "150, [b, s]"},
      {"send", "151, [r, c, n, text]"},
      {"recv", "152, [r, c, n, text]"},
      {"conn", "154, [b, s]"},
      {"valid", "155, [b, c]"},
      {"sendb", "214, [r, c, n, data, 8]"},
      {"recvb", "215, [r, c, n, data, 8]"},
      {"udp", "183, [s, port]"},
      {"uaddr", "184, [b, addr, port, a, 16]"},
      {"uaddr8", "184, [b, addr, port, a, 8]"},
      {"usend", "185, [b, s, n, a, 16, text]"},
      {"usendb", "14, [b, s, n, a, 16, data, 8]"},
      {"urecv", "186, [r, s, n, a, 16, text]"},
      {"urecvb", "15, [r, s, n, a, 16, data, 8]"},
  };
  // The small sizes are what the cutting tests rely on: text holds 10 characters and data 8 bytes,
  // while n starts at 100, above both.
  std::string src =
      "var s : DINT = -1\nvar c : DINT = -1\nvar r : DINT\nvar n : DINT = 100\nvar port : DINT\n"
      "var backlog : DINT = 4\nvar b : BOOL\nvar text : STRING(10)\nvar addr : STRING(40)\n"
      "var a : USINT[16]\nvar data : USINT[8]\n";
  for (auto& c : calls) src += std::string("program ") + c[0] + "\n  CALL_SF " + c[1] + "\n  RET\nEND_PROGRAM\n";
  return src;
}

// Reports raised by the functions.
std::vector<std::string> g_reports;
// Has the signature of the log's post function and keeps each text in g_reports, where tests count
// and compare them. The server argument is ignored.
int Capture(Z9EventServer*, const char* text) {
  g_reports.emplace_back(text);
  return 1;
}

class SockFn : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. g_reports is global, so it
  // is emptied for each test.
  void SetUp() override {
    ASSERT_TRUE(app_.Ok()) << app_.Error();
    Z9Sock_Startup();
    ip_ = z9test::LoopbackForTest(106);
    ASSERT_EQ(Z9Sock_SetBindAddress(ip_.c_str()), 0);
    g_reports.clear();
    Z9Log_SetPostFunction(&Capture);
    // Only a pointer that is not null is wanted here; g_reports is no event server, and Capture
    // does not look at it.
    Z9Log_SetEventServer(reinterpret_cast<Z9EventServer*>(&g_reports));
  }
  // The application's sockets are released while the socket layer is still up; Z9Sock_Cleanup
  // comes last. The hooks and the bind address outlive the fixture object, so they are reset for
  // the next test.
  void TearDown() override {
    Z9Res_ReleaseAll(app_.Db());
    for (int fd : fds_) ::close(fd);
    Z9Log_SetEventServer(nullptr);
    Z9Log_SetPostFunction(nullptr);
    Z9Sock_SetBindAddress("");
    Z9Sock_Cleanup();
  }
  // Executes one program once and checks that it did not end in an error stop, which the low four
  // bits of state tell.
  void Run(const char* program) {
    app_.Run(program);
    EXPECT_NE(app_.St()->state & 0x000F, Z9ST_ERROR_STOP) << program;
  }
  int32_t D(const char* v) const { return app_.Get<int32_t>(v); }
  void SetD(const char* v, int32_t x) { app_.Set<int32_t>(v, x); }
  bool B() const { return app_.Get<uint8_t>("b") != 0; }
  void Text(const char* v, const std::string& t) { Z9VMStr_AssignText(app_.Db(), app_.Index(v), t.data(), t.size()); }
  std::string Str(const char* v) const { return app_.Str(v); }

  sockaddr_in Addr(uint16_t port) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip_.c_str(), &sa.sin_addr);
    return sa;
  }
  // The descriptor is recorded for TearDown to close, so tests must not close it themselves.
  int Fd(int type) {
    int fd = ::socket(AF_INET, type, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Waits (bounded) until fd is readable: the peer's bytes are on their way.
  static bool Readable(int fd) {
    // Gives up after 5 seconds. For TCP, readable means that at least one byte or the peer's close
    // has arrived, not the whole message.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  // A test client connected to the application's listener, accepted as c.
  int AcceptedClient() {
    SetD("port", kPort);
    Run("listen");
    EXPECT_NE(D("s"), -1);
    int fd = Fd(SOCK_STREAM);
    sockaddr_in sa = Addr(kPort);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The client's connect can complete before the application accepts, and accept leaves c at -1
    // while nothing is pending, so it is retried up to 500 times, 1 ms apart.
    for (int k = 0; k < 500 && D("c") == -1; k++) {
      Run("accept");
      if (D("c") == -1) ::usleep(1000);
    }
    EXPECT_NE(D("c"), -1);
    return fd;
  }

  z9test::AsmApp app_{Source()};
  std::string ip_;
  std::vector<int> fds_;
};

TEST_F(SockFn, TcpServerReceivesSendsAndSeesThePeerClose) {
  int fd = AcceptedClient();
  Run("valid");
  EXPECT_TRUE(B());

  // The old content shows that a recv without data empties text instead of leaving it alone.
  Text("text", "old");
  Run("recv");  // nothing pending
  EXPECT_EQ(D("r"), 0);
  EXPECT_EQ(Str("text"), "");

  ASSERT_EQ(::send(fd, "hello world!", 12, 0), 12);
  // Five of the twelve bytes are taken; the other seven, " world!", stay in the stream for the
  // next recv.
  SetD("n", 5);
  for (int k = 0; k < 500 && D("r") == 0; k++) Run("recv");
  EXPECT_EQ(D("r"), 5);
  EXPECT_EQ(Str("text"), "hello");
  SetD("n", -1);  // no limit but the capacity (10)
  Run("recv");
  EXPECT_EQ(D("r"), 7);
  EXPECT_EQ(Str("text"), " world!");

  // The count sent is the smaller of n and the text's length 3, with -1 meaning no limit. The four
  // calls send 3 + 2 + 3 + 0 = 8 bytes: "abc", "ab", "abc".
  struct Case { int32_t n; int32_t sent; };
  for (Case cs : {Case{100, 3}, Case{2, 2}, Case{-1, 3}, Case{0, 0}}) {
    Text("text", "abc");
    SetD("n", cs.n);
    Run("send");
    EXPECT_EQ(D("r"), cs.sent) << cs.n;
  }
  char got[16] = {};
  ASSERT_TRUE(Readable(fd));
  ssize_t k = 0;
  // TCP may deliver the eight bytes in pieces, so they are gathered without blocking until all are
  // there.
  for (int tries = 0; tries < 100 && k < 8; tries++) {
    ssize_t m = ::recv(fd, got + k, sizeof got - k, MSG_DONTWAIT);
    if (m > 0) k += m; else ::usleep(1000);
  }
  EXPECT_EQ(std::string(got, k), "abcababc");

  ::shutdown(fd, SHUT_WR);  // orderly close by the peer
  SetD("n", 100);
  // A value recv does not return here, so the loop below calls it at least once.
  SetD("r", -5);
  for (int tries = 0; tries < 500 && D("r") != 0; tries++) Run("recv");
  Run("valid");
  // A result of 0 means either nothing pending or a closed peer; only valid tells them apart, so
  // both are called until it turns FALSE.
  for (int tries = 0; tries < 500 && B(); tries++) {
    ::usleep(1000);
    Run("recv");
    Run("valid");
  }
  EXPECT_FALSE(B());
  EXPECT_EQ(D("r"), 0);
  Text("text", "abc");
  Run("send");
  EXPECT_EQ(D("r"), 0);
  Run("close");  // s, the listener, is still held
  EXPECT_TRUE(B());
  // s still holds the old number, but the handle is no longer held, so a second close yields
  // FALSE.
  Run("close");
  EXPECT_FALSE(B());
}

TEST_F(SockFn, TcpBytesAreCutToTheArray) {
  int fd = AcceptedClient();
  for (int k = 0; k < 8; k++) app_.Set<uint8_t>("data", static_cast<uint8_t>('A' + k), static_cast<uint16_t>(k));
  SetD("n", 1000);
  Run("sendb");
  EXPECT_EQ(D("r"), 8);
  ASSERT_TRUE(Readable(fd));
  char got[16];
  EXPECT_EQ(::recv(fd, got, sizeof got, 0), 8);
  EXPECT_EQ(std::string(got, 8), "ABCDEFGH");

  ASSERT_EQ(::send(fd, "0123456789", 10, 0), 10);
  // r still holds 8 from sendb; without the reset the loop would not run at all.
  SetD("r", 0);
  for (int k = 0; k < 500 && D("r") == 0; k++) Run("recvb");
  EXPECT_EQ(D("r"), 8);
  EXPECT_EQ(app_.Get<uint8_t>("data", 7), '7');
}

TEST_F(SockFn, AcceptNeedsAHeldListener) {
  // No listen has run in this test, so none of these numbers is a held listener.
  for (int32_t h : {-1, 0, 12345, 3}) {
    SetD("s", h);
    Run("accept");
    EXPECT_EQ(D("c"), -1) << h;
  }
}

TEST_F(SockFn, ClientConnectsToATestListener) {
  int lfd = Fd(SOCK_STREAM);
  // Lets bind succeed while connections of an earlier run on this port are still in TIME_WAIT.
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Addr(kPort + 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  Text("addr", ip_);
  SetD("port", kPort + 1);
  Run("connect");
  ASSERT_NE(D("s"), -1);
  // connect returns a handle before the connection has to be established, so conn is polled from a
  // cleared b.
  app_.Set<uint8_t>("b", 0);
  for (int k = 0; k < 500 && !B(); k++) {
    Run("conn");
    if (!B()) ::usleep(1000);
  }
  EXPECT_TRUE(B());
  ASSERT_TRUE(Readable(lfd));
  int peer = ::accept(lfd, nullptr, nullptr);
  fds_.push_back(peer);
  EXPECT_GE(peer, 0);
}

TEST_F(SockFn, UdpDatagramsBothWays) {
  SetD("port", 0);
  Run("udp");  // port 0: a socket the system numbers
  ASSERT_NE(D("s"), -1);
  int fd = Fd(SOCK_DGRAM);
  sockaddr_in sa = Addr(kPort + 2);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  Text("addr", ip_ + ":" + std::to_string(kPort + 2));
  SetD("port", 9);  // the port in the text wins
  Run("uaddr");
  EXPECT_TRUE(B());
  Text("text", "ping");
  SetD("n", 100);
  Run("usend");
  EXPECT_TRUE(B());
  ASSERT_TRUE(Readable(fd));
  char got[32];
  // Receives the address of the application's socket, whose port the system chose; the replies
  // below are sent there.
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  EXPECT_EQ(::recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  SetD("n", 3);
  Run("usendb");
  EXPECT_TRUE(B());
  ASSERT_TRUE(Readable(fd));
  EXPECT_EQ(::recv(fd, got, sizeof got, 0), 3);

  // Back to the application's socket: the sender lands in a.
  std::memset(app_.Var("a"), 0, 16);
  ASSERT_EQ(::sendto(fd, "0123456789ABCDEF", 16, 0, reinterpret_cast<sockaddr*>(&from), fl), 16);
  SetD("n", 100);
  SetD("r", 0);
  for (int k = 0; k < 500 && D("r") == 0; k++) {
    Run("urecv");
    if (D("r") == 0) ::usleep(1000);
  }
  EXPECT_EQ(D("r"), 10);  // cut to the capacity of text
  EXPECT_EQ(Str("text"), "0123456789");
  Z9SockAddr sender;
  // The 16 bytes of a have the layout of Z9SockAddr, with port and address in network byte order.
  std::memcpy(&sender, app_.Var("a"), sizeof sender);
  EXPECT_EQ(ntohs(sender.port), kPort + 2);
  EXPECT_EQ(sender.address, sa.sin_addr.s_addr);

  // Twelve bytes are cut to the 8 of data. Getting 8 also shows that the six bytes cut from the
  // previous datagram are gone, since a leftover would give 6.
  ASSERT_EQ(::sendto(fd, "xyzxyzxyzxyz", 12, 0, reinterpret_cast<sockaddr*>(&from), fl), 12);
  SetD("r", 0);
  for (int k = 0; k < 500 && D("r") == 0; k++) {
    Run("urecvb");
    if (D("r") == 0) ::usleep(1000);
  }
  EXPECT_EQ(D("r"), 8);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(SockFn, ShortAddressArrayIsReported) {
  Text("addr", "127.0.0.1");
  // Set to TRUE first, so that FALSE afterwards must come from the call.
  app_.Set<uint8_t>("b", 1);
  Run("uaddr8");
  EXPECT_FALSE(B());
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0], "UDP address must be USINT[16]");
}

TEST_F(SockFn, UdpAddressRefusesTextThatIsNoAddress) {
  // A good address fills a first, so the comparison below can show that a refused text leaves all
  // 16 bytes unchanged.
  Text("addr", "127.0.0.1:700");
  Run("uaddr");
  ASSERT_TRUE(B());
  const uint8_t* a = static_cast<const uint8_t*>(app_.Var("a"));
  std::vector<uint8_t> before(a, a + 16);
  for (const char* text : {"no.such.host", "127.0.0.1:99999", "127.0.0.1:x", ""}) {
    Text("addr", text);
    app_.Set<uint8_t>("b", 1);
    Run("uaddr");
    EXPECT_FALSE(B()) << text;
    EXPECT_EQ(std::vector<uint8_t>(a, a + 16), before) << text;
  }
}

TEST_F(SockFn, FullResourceTableRefusesNewSockets) {
  // Takes 128 entries under keys 0 to 127, which leaves no room for a socket; TearDown releases
  // them.
  for (int32_t key = 0; key < 128; key++) ASSERT_EQ(Z9Res_AllocBlock(app_.Db(), key, 1, 4), 1);
  SetD("port", kPort + 3);
  for (const char* p : {"listen", "udp", "connect"}) {
    // Any value but -1 will do: it shows that the refused call writes -1 itself.
    SetD("s", 7);
    Text("addr", ip_);
    Run(p);
    EXPECT_EQ(D("s"), -1) << p;
  }
}

}  // namespace
