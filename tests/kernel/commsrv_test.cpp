// Communication server: framing on raw loopback sockets, the slot rules and
// the decoders of the requests it hands out.
#include "kernel/commsrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/commwait.h"
#include "support/loopback.h"
#include "platform/host/hosttime.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t kind, const Bytes& data) {
  uint16_t len = static_cast<uint16_t>(data.size() + 1);
  Bytes f = {'Z', '9', static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), kind};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <typename F>
bool Eventually(F step, int seconds = 5) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// A plain blocking-with-timeout TCP client.
class RawClient {
 public:
  RawClient(const char* addr, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(const Bytes& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
  // Bytes available now (non-blocking); -1 when the connection is closed.
  int Pending(Bytes* into) {
    uint8_t buf[2048];
    ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return -1;
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    into->insert(into->end(), buf, buf + r);
    return static_cast<int>(r);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A server on its own loopback address, polled by the test.
class CommServerTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPort = 15022;
  void SetUp() override {
    addr_ = z9test::LoopbackForTest(42);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
    server_ = std::make_unique<Z9CommServer>();
    Z9CommSettings st{kPort, 0, nullptr};
    Z9Comm_Open(server_.get(), &st);
    ASSERT_NE(server_->listenSocket, kZ9NoSocket);
  }
  void TearDown() override {
    Z9Comm_Close(server_.get());
    Z9Sock_SetBindAddress(nullptr);
  }
  std::unique_ptr<RawClient> Client() {
    auto c = std::make_unique<RawClient>(addr_.c_str(), kPort);
    EXPECT_TRUE(c->ok());
    return c;
  }
  // Polls until a request is handed out; answers its kind (0 on time-out).
  uint8_t WaitRequest(uint16_t* slot) {
    uint8_t kind = 0;
    Eventually([&] {
      Z9Comm_Poll(server_.get());
      kind = Z9Comm_NextRequest(server_.get(), slot);
      return kind != 0;
    });
    return kind;
  }
  // Runs main-loop turns (the server answers kinds 19 and 21 itself; nothing
  // else may be handed out) until the client has n bytes of answer.
  Bytes WaitAnswer(RawClient* c, size_t n) {
    Bytes got;
    Eventually([&] {
      Z9Comm_Poll(server_.get());
      uint16_t slot = 0;
      EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &slot), 0);
      c->Pending(&got);
      return got.size() >= n;
    });
    return got;
  }
  bool WaitLive(int n) {
    return Eventually([&] {
      Z9Comm_Poll(server_.get());
      return Z9Comm_LiveConnections(server_.get()) == n;
    });
  }
  void PollFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Z9Comm_Poll(server_.get());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::string addr_;
  std::unique_ptr<Z9CommServer> server_;
};

const Bytes kCheckOk = Frame(kZ9KindCheck, {0x00, 0x01});

TEST_F(CommServerTest, FramingTable) {
  struct Case {
    const char* what;
    Bytes sent;
    uint8_t kind;      // kind handed out (0: none expected, the check answers itself)
    uint16_t length;   // frame length handed out
    Bytes answer;      // expected answer to the check that ends each case
  } cases[] = {
      {"L=1: kind byte only, check refused", Frame(kZ9KindCheck, {}), 0, 0,
       {'Z', '9', 0, 3, 21, 0, 1}},
      {"L=0 is an MBAP header", Cat({'Z', '9', 0, 0, 0, 6}, {1, 3, 0, 0, 0, 10}), 17, 12, {}},
      {"L=1024 is served", Frame(99, Bytes(1023, 0xA5)), 99, 1028, {}},
      {"L=1025 dropped, next frame served", Cat({'Z', '9', 0x04, 0x01}, kCheckOk), 0, 0,
       {'Z', '9', 0, 3, 21, 0, 0}},
      {"garbage header, then a frame", Cat({'A', 'B', 'C', 'D'}, kCheckOk), 0, 0,
       {'Z', '9', 0, 3, 21, 0, 0}},
      {"MBAP length 0 dropped", Cat({0, 1, 0, 0, 0, 0}, kCheckOk), 0, 0, {'Z', '9', 0, 3, 21, 0, 0}},
      {"MBAP length 257 dropped", Cat({0, 1, 0, 0, 1, 1}, kCheckOk), 0, 0,
       {'Z', '9', 0, 3, 21, 0, 0}},
      {"kind 0 refused by the server", Frame(0, {1, 2}), 0, 0, {'Z', '9', 0, 3, 0, 0, 1}},
      {"check value 2 refused", Frame(kZ9KindCheck, {0, 2}), 0, 0, {'Z', '9', 0, 3, 21, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Client();
    cl->Send(c.sent);
    if (c.kind != 0) {
      uint16_t slot = 0;
      ASSERT_EQ(WaitRequest(&slot), c.kind);
      uint16_t len = 0;
      ASSERT_NE(Z9Comm_GetRequest(server_.get(), slot, &len), nullptr);
      EXPECT_EQ(len, c.length);
      Z9Comm_AnswerStatus(server_.get(), slot, 1);
      Z9Comm_ReleaseRequest(server_.get(), slot);
      Bytes want = c.kind == 17 ? Bytes{} : Bytes{'Z', '9', 0, 3, c.kind, 0, 1};
      if (!want.empty()) {
        EXPECT_EQ(WaitAnswer(cl.get(), 7), want);
      }
    } else {
      EXPECT_EQ(WaitAnswer(cl.get(), c.answer.size()), c.answer);
    }
  }
}

TEST_F(CommServerTest, FrameSplitIntoSingleBytes) {
  auto cl = Client();
  Bytes f = Frame(kZ9KindColdStart, {0, 1, 'a', 'p', 'p', 0});
  uint16_t slot = 0;
  for (uint8_t b : f) {
    EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &slot), 0);
    cl->Send({b});
    PollFor(2);
  }
  ASSERT_EQ(WaitRequest(&slot), kZ9KindColdStart);
  Z9StartRequest sr;
  ASSERT_EQ(Z9Comm_GetStartRequest(server_.get(), slot, &sr), 1);
  EXPECT_EQ(sr.first, 0);
  EXPECT_EQ(sr.option, 1);
  EXPECT_STREQ(sr.name, "app");
}

// Two frames back to back: the second is handed out only after the first is
// released and its answer has left.
TEST_F(CommServerTest, NextRequestWaitsForReleaseAndAnswer) {
  auto cl = Client();
  cl->Send(Cat(Frame(kZ9KindDownloadWrite, {1, 0, 0, 0, 1, 0, 'x'}), Frame(kZ9KindStop, {0, 0})));
  uint16_t slot = 0;
  ASSERT_EQ(WaitRequest(&slot), kZ9KindDownloadWrite);
  PollFor(20);
  uint16_t other = 0;
  EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &other), kZ9KindDownloadWrite);  // not released
  Z9Comm_AnswerStatus(server_.get(), slot, 0);
  Z9Comm_ReleaseRequest(server_.get(), slot);
  // The answer is ready but not yet sent: the next request is not handed out.
  EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &other), 0);
  ASSERT_EQ(WaitRequest(&other), kZ9KindStop);
  EXPECT_EQ(other, slot);
  EXPECT_EQ(server_->slots[slot - 1].flags & (kZ9SlotAnswer | kZ9SlotPartSent), 0);
  Bytes got;
  EXPECT_TRUE(Eventually([&] { return cl->Pending(&got) >= 0 && got.size() >= 7; }));
  EXPECT_EQ(got, (Bytes{'Z', '9', 0, 3, 3, 0, 0}));
}

// Service passes a request takes once its bytes have all arrived: a pass
// moves each slot's bytes twice in bounded steps (workbench: header, rest;
// MBAP: header, length field, rest), and an answer written after a pass
// leaves in the next one.
TEST_F(CommServerTest, ServicePassesPerRequest) {
  struct Case {
    const char* what;
    Bytes sent;
    uint8_t kind;
    int passes;  // passes until the request is handed out
  } cases[] = {
      {"workbench frame", Frame(kZ9KindStop, {0, 0}), kZ9KindStop, 1},
      {"MBAP request", Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10}, kZ9KindModbusTcp, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Client();
    ASSERT_TRUE(WaitLive(1));
    const Z9CommSlot& s = server_->slots[0];
    cl->Send(c.sent);
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      return ioctl(static_cast<int>(s.socket), FIONREAD, &queued) == 0 &&
             queued == static_cast<int>(c.sent.size());
    }));
    uint16_t slot = 0;
    int passes = 0;
    uint8_t kind = 0;
    while (kind == 0 && passes < 5) {
      Z9Comm_Poll(server_.get());
      ++passes;
      kind = Z9Comm_NextRequest(server_.get(), &slot);
    }
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(passes, c.passes);
    uint8_t* a = Z9Comm_GetAnswer(server_.get(), slot);
    ASSERT_NE(a, nullptr);
    Z9Comm_QueueAnswer(server_.get(), slot, 3);
    Z9Comm_ReleaseRequest(server_.get(), slot);
    Z9Comm_Poll(server_.get());
    EXPECT_EQ(s.flags & (kZ9SlotAnswer | kZ9SlotPartSent), 0);  // sent in the next pass
    Bytes got;
    EXPECT_TRUE(Eventually([&] { return cl->Pending(&got) >= 0 && got.size() >= 3; }));
    cl.reset();
    ASSERT_TRUE(WaitLive(0));
  }
}

TEST_F(CommServerTest, SixtyFourClientsAndTheSixtyFifth) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kZ9CommSlots; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(WaitLive(i + 1)) << i;
  }
  auto extra = Client();
  Bytes got;
  EXPECT_TRUE(Eventually([&] {
    Z9Comm_Poll(server_.get());
    return extra->Pending(&got) < 0;
  })) << "the 65th client is closed at once";
  EXPECT_EQ(Z9Comm_LiveConnections(server_.get()), kZ9CommSlots);
  // Every slot still serves: the last client's check is answered.
  clients.back()->Send(kCheckOk);
  EXPECT_EQ(WaitAnswer(clients.back().get(), 7), (Bytes{'Z', '9', 0, 3, 21, 0, 0}));
  EXPECT_EQ(server_->slots[kZ9CommSlots - 1].number, kZ9CommSlots);
}

TEST_F(CommServerTest, IdleClientClosedAfterIdleTime) {
  HostFakeClock_Install();
  auto cl = Client();
  ASSERT_TRUE(WaitLive(1));
  // Sweeps every 5 s of fake time: the first stamps, the one that sees more
  // than 70 s since the stamp closes.
  int sweeps = 0;
  while (Z9Comm_LiveConnections(server_.get()) == 1 && sweeps < 40) {
    Z9Comm_CloseIdle(server_.get(), HostTime_TickMs(), kZ9CommIdleTime);
    HostFakeClock_AdvanceMs(kZ9CommSweepPeriod);
    ++sweeps;
  }
  EXPECT_EQ(sweeps, 16);  // stamped at 0 s, closed at 75 s
  Bytes got;
  EXPECT_TRUE(Eventually([&] { return cl->Pending(&got) < 0; }));
  HostFakeClock_Remove();
}

TEST_F(CommServerTest, TrafficKeepsClientAlive) {
  HostFakeClock_Install();
  auto cl = Client();
  ASSERT_TRUE(WaitLive(1));
  for (int i = 0; i < 30; ++i) {
    Z9Comm_CloseIdle(server_.get(), HostTime_TickMs(), kZ9CommIdleTime);
    HostFakeClock_AdvanceMs(kZ9CommSweepPeriod);
    if (i % 10 == 9) {
      cl->Send(kCheckOk);
      WaitAnswer(cl.get(), 7);
    }
  }
  EXPECT_EQ(Z9Comm_LiveConnections(server_.get()), 1);
  HostFakeClock_Remove();
}

TEST_F(CommServerTest, PeerCloseFreesSlot) {
  {
    auto cl = Client();
    ASSERT_TRUE(WaitLive(1));
    cl->Send({'Z', '9', 0, 10, 1});  // a partial request is lost with the connection
  }
  EXPECT_TRUE(WaitLive(0));
  EXPECT_EQ(server_->slots[0].flags, 0);
}

// Main-loop turns: a wait on what the next pass serves (kernel/commwait.h),
// whose findings spare that pass the calls that would find nothing.
class CommServerWaitTest : public CommServerTest {
 protected:
  void Wait(uint32_t boundMs) {
    Z9Wait_Clear(&set_);
    Z9Comm_AddWaits(server_.get(), &set_);
    Z9Wait_Run(&set_, boundMs);
    Z9Comm_TakeWaits(server_.get(), &set_);
  }
  // One turn: the wait (it ends as soon as a descriptor is ready), the pass
  // and the requests, which only the server answers (kinds 19 and 21).
  void Turn() {
    Wait(kBoundMs);
    Z9Comm_Poll(server_.get());
    uint16_t slot = 0;
    EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &slot), 0);
  }
  // Turns until the client has its 7-byte check answer; answers their count.
  int TurnsToAnswer(RawClient* c) {
    Bytes got;
    int turns = 0;
    while (got.size() < 7 && turns < 10) {
      Turn();
      ++turns;
      c->Pending(&got);
    }
    EXPECT_EQ(got, (Bytes{'Z', '9', 0, 3, 21, 0, 0}));
    return turns;
  }
  static bool Queued(const Z9CommSlot& s, size_t n) {
    return Eventually([&] {
      int queued = 0;
      return ioctl(static_cast<int>(s.socket), FIONREAD, &queued) == 0 &&
             queued == static_cast<int>(n);
    });
  }
  static constexpr uint32_t kBoundMs = 5000;
  Z9WaitSet set_{};
};

TEST_F(CommServerWaitTest, WhatArrivesAfterAnIdleWaitIsServedOnTheNextTurn) {
  // A connection: accepted by the turn after the one whose wait found none.
  Wait(0);
  auto cl = Client();
  Z9Comm_Poll(server_.get());
  Turn();
  EXPECT_EQ(Z9Comm_LiveConnections(server_.get()), 1);
  // Bytes: read by the turn after; the check is answered in the one after
  // that, as without a wait.
  Wait(0);
  cl->Send(kCheckOk);
  ASSERT_TRUE(Queued(server_->slots[0], kCheckOk.size()));
  Z9Comm_Poll(server_.get());
  EXPECT_LE(TurnsToAnswer(cl.get()), 2);
}

TEST_F(CommServerWaitTest, APassWithoutAWaitTriesEverything) {
  Wait(0);  // nothing pending
  Z9Comm_Poll(server_.get());
  auto cl = Client();
  Z9Comm_Poll(server_.get());  // no wait before it: what the last one found no longer holds
  EXPECT_EQ(Z9Comm_LiveConnections(server_.get()), 1);
  cl->Send(kCheckOk);
  ASSERT_TRUE(Queued(server_->slots[0], kCheckOk.size()));
  Wait(0);
  Z9Comm_Poll(server_.get());
  Z9Comm_Poll(server_.get());
  uint16_t slot = 0;
  EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &slot), 0);  // the check, answered inside
  EXPECT_NE(server_->slots[0].flags & kZ9SlotAnswer, 0);
}

TEST_F(CommServerWaitTest, AnMbapRequestTakesTheSameTwoTurns) {
  auto cl = Client();
  Turn();
  ASSERT_EQ(Z9Comm_LiveConnections(server_.get()), 1);
  Bytes mbap{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  cl->Send(mbap);
  ASSERT_TRUE(Queued(server_->slots[0], mbap.size()));
  uint16_t slot = 0;
  uint8_t kind = 0;
  int turns = 0;
  while (kind == 0 && turns < 5) {
    Wait(kBoundMs);
    Z9Comm_Poll(server_.get());
    ++turns;
    kind = Z9Comm_NextRequest(server_.get(), &slot);
  }
  EXPECT_EQ(kind, kZ9KindModbusTcp);
  EXPECT_EQ(turns, 2);  // header and length field, then the rest
}

TEST_F(CommServerWaitTest, SlotsPutInUseAfterTheFirstWaitAreServed) {
  Wait(0);  // from here the server keeps the slots in use
  Z9Comm_Poll(server_.get());
  auto a = Client();
  auto b = Client();
  while (Z9Comm_LiveConnections(server_.get()) < 2) Turn();
  b->Send(kCheckOk);
  EXPECT_LE(TurnsToAnswer(b.get()), 3);
  a.reset();
  while (Z9Comm_LiveConnections(server_.get()) > 1) Turn();
  EXPECT_EQ(server_->slots[0].flags, 0);
  auto c = Client();  // into the slot the first client left
  while (Z9Comm_LiveConnections(server_.get()) < 2) Turn();
  EXPECT_EQ(server_->slots[0].number, 1);
  c->Send(kCheckOk);
  EXPECT_LE(TurnsToAnswer(c.get()), 3);
  b->Send(kCheckOk);
  EXPECT_LE(TurnsToAnswer(b.get()), 3);
}

TEST(CommServerPort, PortZeroOpensNoListener) {
  Z9Sock_SetBindAddress(z9test::LoopbackForTest(42).c_str());
  auto server = std::make_unique<Z9CommServer>();
  Z9CommSettings st{0, 0, nullptr};
  Z9Comm_Open(server.get(), &st);
  EXPECT_EQ(server->listenSocket, kZ9NoSocket);
  EXPECT_EQ(server->tcpPort, 0);
  Z9Comm_Close(server.get());
  Z9Sock_SetBindAddress(nullptr);
}

// ---- In process: the collector and the decoders, no sockets -------------

class CommSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Z9CommServer>();
    std::memset(server_.get(), 0, sizeof *server_);
    for (Z9CommSlot& s : server_->slots) s.socket = kZ9NoSocket;
    server_->listenSocket = server_->discoverySocket = kZ9NoSocket;
    Z9CommSlot& s = server_->slots[0];
    s.flags = kZ9SlotInUse | kZ9SlotTcp;
    s.number = 1;
  }
  // Feeds bytes into slot 1 and answers the kind handed out.
  uint8_t Feed(const Bytes& b) {
    uint16_t n = Z9Comm_CollectBytes(server_.get(), 0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(n, b.size());
    uint16_t slot = 0;
    return Z9Comm_NextRequest(server_.get(), &slot);
  }
  const Z9CommSlot& slot() const { return server_->slots[0]; }
  Bytes Answer() const { return Bytes(slot().answer, slot().answer + slot().answerLength); }
  std::unique_ptr<Z9CommServer> server_;
};

TEST_F(CommSlotTest, CheckAnsweredInsideTheServer) {
  EXPECT_EQ(Feed(kCheckOk), 0);
  EXPECT_EQ(Answer(), (Bytes{'Z', '9', 0, 3, 21, 0, 0}));
  EXPECT_EQ(slot().flags & kZ9SlotRequest, 0);
}

TEST_F(CommSlotTest, CheckWaitsForThePreviousAnswer) {
  Z9Comm_SetAnswerReady(server_.get(), 0, 7);  // an earlier answer still going out
  EXPECT_EQ(Feed(kCheckOk), 0);
  EXPECT_NE(slot().flags & kZ9SlotRequest, 0) << "held, not released unanswered";
  server_->slots[0].flags &= ~kZ9SlotAnswer;
  server_->slots[0].answerLength = server_->slots[0].answerLeft = 0;
  uint16_t s = 0;
  EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &s), 0);
  EXPECT_EQ(Answer(), (Bytes{'Z', '9', 0, 3, 21, 0, 0}));
}

TEST_F(CommSlotTest, StatusNeverAnswersModbus) {
  EXPECT_EQ(Feed({'Z', '9', 0, 0, 0, 2, 1, 3}), kZ9KindModbusTcp);
  Z9Comm_AnswerStatus(server_.get(), 1, 1);
  EXPECT_EQ(slot().flags & kZ9SlotAnswer, 0);
}

TEST_F(CommSlotTest, OneAnswerPerRequest) {
  EXPECT_EQ(Feed(Frame(kZ9KindStop, {0, 0})), kZ9KindStop);
  Z9Comm_AnswerStatus(server_.get(), 1, 0);
  Z9Comm_AnswerStatus(server_.get(), 1, 7);
  EXPECT_EQ(Answer(), (Bytes{'Z', '9', 0, 3, 5, 0, 0}));
  EXPECT_EQ(Z9Comm_GetAnswer(server_.get(), 1), nullptr);
}

TEST_F(CommSlotTest, SlotNumbersOutsideRangeDoNothing) {
  EXPECT_EQ(Feed(Frame(kZ9KindDebugger, {1, 1, 0, 0})), kZ9KindDebugger);
  for (uint16_t bad : {0, 65, 0xFFFF}) {
    EXPECT_EQ(Z9Comm_GetRequest(server_.get(), bad), nullptr);
    EXPECT_EQ(Z9Comm_GetAnswer(server_.get(), bad), nullptr);
    EXPECT_EQ(Z9Comm_GetKernelRequest(server_.get(), bad), nullptr);
    Z9Comm_AnswerStatus(server_.get(), bad, 1);
    Z9Comm_AnswerKernel(server_.get(), bad, 4);
    Z9Comm_QueueAnswer(server_.get(), bad, 4);
    Z9Comm_ReleaseRequest(server_.get(), bad);
  }
  uint16_t len = 0;
  EXPECT_NE(Z9Comm_GetKernelRequest(server_.get(), 1, &len), nullptr);
  EXPECT_EQ(len, 4);
}

TEST_F(CommSlotTest, KernelAnswerFraming) {
  EXPECT_EQ(Feed(Frame(kZ9KindDebugger, {7, 1, 0, 0})), kZ9KindDebugger);
  uint8_t* a = Z9Comm_GetKernelAnswer(server_.get(), 1);
  ASSERT_NE(a, nullptr);
  a[0] = 7, a[1] = 0, a[2] = 0, a[3] = 0;
  Z9Comm_AnswerKernel(server_.get(), 1, 4);
  EXPECT_EQ(Answer(), (Bytes{'Z', '9', 0, 5, 1, 7, 0, 0, 0}));
}

TEST_F(CommSlotTest, AnswersPastTheLimitAreNotQueued) {
  EXPECT_EQ(Feed(Frame(kZ9KindDebugger, {7, 1, 0, 0})), kZ9KindDebugger);
  Z9Comm_AnswerKernel(server_.get(), 1, kZ9CommKernelAnswerRoom + 1);
  Z9Comm_QueueAnswer(server_.get(), 1, kZ9CommMaxAnswer + 1);
  EXPECT_EQ(slot().flags & kZ9SlotAnswer, 0);
  Z9Comm_QueueAnswer(server_.get(), 1, 0);  // n = 0 sends nothing
  EXPECT_EQ(slot().flags & kZ9SlotAnswer, 0);
}

// Malformed download and start requests are not decoded (the main loop then
// answers status 1).
TEST_F(CommSlotTest, DownloadDecodeTable) {
  struct Case {
    const char* what;
    Bytes data;  // after the kind byte
    int ok;
    uint32_t length;
  } cases[] = {
      {"open, empty name", {1, 0, 0, 0, 0, 0}, 1, 0},
      {"write 3 bytes", {1, 0, 0, 0, 3, 0, 'a', 'b', 'c'}, 1, 3},
      {"length past the frame", {1, 0, 0, 0, 4, 0, 'a', 'b', 'c'}, 0, 0},
      {"huge length", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 'a'}, 0, 0},
      {"name without NUL", {1, 0, 0, 0, 0, 'n', 'a', 'm', 'e'}, 0, 0},
      {"short: no name byte", {1, 0, 0, 0, 0}, 0, 0},
      {"short: selector only", {1}, 0, 0},
      {"nothing", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_EQ(Feed(Frame(kZ9KindDownloadWrite, c.data)), kZ9KindDownloadWrite);
    Z9DownloadRequest d{};
    EXPECT_EQ(Z9Comm_GetDownload(server_.get(), 1, &d), c.ok);
    if (c.ok) {
      EXPECT_EQ(d.file, 1);
      EXPECT_EQ(d.length, c.length);
      EXPECT_EQ(d.data + d.length, slot().request + slot().expected);
    }
  }
  // Open and close carry no data: an oversized length word is cut to the frame.
  SetUp();
  ASSERT_EQ(Feed(Frame(kZ9KindDownloadOpen, {1, 0, 1, 0, 0, 'z', '9', 0})), kZ9KindDownloadOpen);
  Z9DownloadRequest open{};
  EXPECT_EQ(Z9Comm_GetDownload(server_.get(), 1, &open), 1);
  EXPECT_EQ(open.length, 0u);
  EXPECT_STREQ(open.name, "z9");
  // A name is scanned for at most 255 characters.
  SetUp();
  Bytes longName = {3, 0, 0, 0, 0};
  longName.insert(longName.end(), 300, 'n');
  longName.push_back(0);
  ASSERT_EQ(Feed(Frame(kZ9KindDownloadOpen, longName)), kZ9KindDownloadOpen);
  Z9DownloadRequest d{};
  EXPECT_EQ(Z9Comm_GetDownload(server_.get(), 1, &d), 0);
  Z9StartRequest sr{};
  EXPECT_EQ(Z9Comm_GetStartRequest(server_.get(), 1, &sr), 0);
}

TEST_F(CommSlotTest, StartDecodeTable) {
  struct Case {
    const char* what;
    Bytes data;
    uint8_t first, option;
    const char* name;
  } cases[] = {
      {"full", {1, 1, 'z', '9', 0}, 1, 1, "z9"},
      {"name runs to the frame end", {0, 2, 'a', 'b'}, 0, 1, "ab"},
      {"no name", {5, 0}, 1, 0, ""},
      {"no option byte", {5}, 1, 0, ""},
      {"kind byte only", {}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Leftover bytes of an earlier, longer request must not show through.
    std::memset(server_->slots[0].request, 'X', sizeof server_->slots[0].request);
    ASSERT_EQ(Feed(Frame(kZ9KindHotStart, c.data)), kZ9KindHotStart);
    Z9StartRequest sr{};
    ASSERT_EQ(Z9Comm_GetStartRequest(server_.get(), 1, &sr), 1);
    EXPECT_EQ(sr.first, c.first);
    EXPECT_EQ(sr.option, c.option);
    EXPECT_STREQ(sr.name, c.name);
    Z9DownloadRequest d{};
    EXPECT_EQ(Z9Comm_GetDownload(server_.get(), 1, &d), 0);
  }
}

}  // namespace
