// Event server: slots, frames, acknowledgement and queues over real loopback
// sockets, polled by the test with a fake tick.
#include "kernel/evtsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/commwait.h"
#include "support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 9000;

// Builds a client's answer, which both subscribes and acknowledges the last frame. The big-endian
// length in bytes 2 and 3 leaves out the first four bytes: 6 for a 10-byte frame, 10 once a limit
// is appended. A limit of 100 thus gives 14 bytes ending in 0, 0, 0, 100.
Bytes Subscription(uint8_t mask, uint32_t id = 0, long limit = -1) {
  Bytes f = {'Z', '9', 0, 6, 18, mask, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  // A negative limit means that the field is left out, which differs from sending a limit of 0.
  if (limit >= 0) {
    f[3] = 10;
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(limit >> s));
  }
  return f;
}

// One event as the server sends it: a 12-byte header followed by the data. Header byte 2 holds the
// data size, so data can be at most 255 bytes long; bytes 4 to 11 are not kept.
struct Record {
  uint8_t cls, sub, slot;
  std::string data;
};

struct Frame {
  Bytes raw;
  std::vector<Record> records;
};

// Splits one complete frame into records and rejects it unless the lengths agree exactly. The
// hello frame shows the sums: 6 bytes of frame header, 12 of record header and 3 of data make 21,
// and its length field says 17.
bool ParseFrame(const Bytes& raw, Frame* out) {
  if (raw.size() < 6 || raw[0] != 'Z' || raw[1] != '9' || raw[4] != 18) return false;
  if (size_t(raw[2] << 8 | raw[3]) + 4 != raw.size()) return false;
  out->raw = raw;
  out->records.clear();
  size_t p = 6;
  for (int i = 0; i < raw[5]; ++i) {
    // The header is checked first, because raw[p + 2] may only be read once the 12 header bytes
    // are known to be there.
    if (p + 12 > raw.size() || p + 12 + raw[p + 2] > raw.size()) return false;
    out->records.push_back({raw[p], raw[p + 1], raw[p + 3],
                            std::string(raw.begin() + p + 12, raw.begin() + p + 12 + raw[p + 2])});
    p += 12 + raw[p + 2];
  }
  // Bytes left over after the announced number of records make the frame invalid too.
  return p == raw.size();
}

// A client on a real TCP socket. TCP keeps no frame borders, so received bytes collect in in_ and
// TakeFrame cuts whole frames from its front; a partial frame stays there until the next Drain.
class Peer {
 public:
  Peer(const std::string& addr, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL turns a send to a closed connection into a failed check; without it SIGPIPE could
  // end the whole test program.
  void Send(const Bytes& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Takes what has arrived; false once the connection is closed.
  bool Drain() {
    uint8_t buf[4096];
    for (;;) {
      // The receive must not block: the server only moves on in polls made by the same thread, so
      // waiting here would stop both sides.
      ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      in_.insert(in_.end(), buf, buf + r);
    }
  }
  // One whole frame from what has arrived.
  bool TakeFrame(Bytes* raw) {
    if (in_.size() < 4) return false;
    // The announced length excludes the four bytes already seen, hence the + 4, as in ParseFrame.
    size_t n = size_t(in_[2] << 8 | in_[3]) + 4;
    if (in_.size() < n) return false;
    raw->assign(in_.begin(), in_.begin() + n);
    in_.erase(in_.begin(), in_.begin() + n);
    return true;
  }
  size_t buffered() const { return in_.size(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  Bytes in_;
};

// Runs one server per test on a loopback address. Time for the server is now_, which tests advance
// by hand, so timeouts of seconds are checked without waiting; the short real sleeps only give the
// sockets time to deliver.
class EvtSrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = z9test::LoopbackForTest(47);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
    Open({1024, 32000, 32000, 32000});
  }
  void TearDown() override {
    Close();
    Z9Sock_SetBindAddress(nullptr);
  }
  void Open(std::array<uint32_t, 4> caps, std::array<uint32_t, 4> ids = {0, 0, 0, 0}) {
    Z9EventServerConfig cfg{};
    for (int i = 0; i < 4; ++i) cfg.capacity[i] = caps[i], cfg.queueId[i] = ids[i];
    cfg.port = kPort;
    // The server lives in a block sized from its configuration and owned by the fixture, so the
    // same configuration must go to both calls and the block may be freed only after
    // Z9EvtSrv_Close.
    block_ = std::calloc(1, Z9EvtSrv_GetMemSize(&cfg));
    srv_ = static_cast<Z9EventServer*>(block_);
    ASSERT_EQ(Z9EvtSrv_Open(srv_, &cfg), 0);
  }
  void Close() {
    // Lets a test close the server itself and open another with different settings; TearDown then
    // closes whichever is open.
    if (srv_ == nullptr) return;
    Z9EvtSrv_Close(srv_);
    std::free(block_);
    srv_ = nullptr;
  }
  std::unique_ptr<Peer> Connect() {
    auto p = std::make_unique<Peer>(addr_, kPort);
    EXPECT_TRUE(p->ok());
    return p;
  }
  // Polls at the current fake tick until the peer has a whole frame.
  bool NextFrame(Peer* p, Frame* f) {
    // This deadline runs on the real clock, since now_ stands still in the loop; a server that
    // never sends makes the test fail after 5 s rather than hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Bytes raw;
    while (std::chrono::steady_clock::now() < end) {
      Z9EvtSrv_Poll(srv_, now_);
      // A closed connection ends the wait at once, even if a whole frame arrived just before the
      // close.
      if (!p->Drain()) return false;
      if (p->TakeFrame(&raw)) return ParseFrame(raw, f);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // Polls a while; answers false when the peer saw the connection close.
  bool StaysOpen(Peer* p, int polls = 50) {
    for (int i = 0; i < polls; ++i) {
      Z9EvtSrv_Poll(srv_, now_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!p->Drain()) return false;
    }
    return true;
  }
  void Settle(int polls = 30) {
    for (int i = 0; i < polls; ++i) {
      Z9EvtSrv_Poll(srv_, now_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Connects, takes the hello and answers it with mask.
  std::unique_ptr<Peer> Subscribed(uint8_t mask, Frame* hello = nullptr) {
    auto p = Connect();
    Frame f;
    EXPECT_TRUE(NextFrame(p.get(), &f));
    if (hello) *hello = f;
    p->Send(Subscription(mask));
    // Sending only hands the bytes to the socket. The polls here let the server read them, so the
    // mask is in force when the caller posts its first event.
    Settle();
    return p;
  }
  // Slot numbers on the wire start at 1, while the server's client index starts at 0.
  Z9EventClient* Slot(uint16_t n) { return Z9EvtSrv_Client(srv_, n - 1); }

  std::string addr_;
  void* block_ = nullptr;
  Z9EventServer* srv_ = nullptr;
  uint32_t now_ = 1000;
};

TEST_F(EvtSrvTest, NewClientGetsTheHelloFrameAtOnce) {
  auto p = Connect();
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.raw.size(), 21u);
  // 0x11 is 17, the 21 bytes less the first four, and the last byte announces a single record.
  EXPECT_EQ(Bytes(f.raw.begin(), f.raw.begin() + 6), (Bytes{'Z', '9', 0, 0x11, 18, 1}));
  // The record header begins with class 8, sub 0, 3 data bytes and slot 1.
  EXPECT_EQ(Bytes(f.raw.begin() + 6, f.raw.begin() + 10), (Bytes{8, 0, 3, 1}));
  EXPECT_EQ(Bytes(f.raw.end() - 3, f.raw.end()), (Bytes{8, 6, 6}));
  auto second = Connect();
  ASSERT_TRUE(NextFrame(second.get(), &f));
  EXPECT_EQ(f.records.at(0).slot, 2);
}

// While no application runs the main loop waits on the listener and the
// subscribers between its polls (kernel/commwait.h): a client connecting
// after a wait that found none is accepted by the poll after the next wait,
// and clients accepted after the first wait get the events like the others.
TEST_F(EvtSrvTest, ClientsComingAfterTheMainLoopsWaitsAreServed) {
  Z9WaitSet set{};
  // The order matters: the set is emptied, the server adds its sockets, the wait runs, and the
  // server then takes the results out of the same set before the next poll.
  auto wait = [&](uint32_t ms) {
    Z9Wait_Clear(&set);
    Z9EvtSrv_AddWaits(srv_, &set);
    Z9Wait_Run(&set, ms);
    Z9EvtSrv_TakeWaits(srv_, &set);
  };
  wait(0);  // nothing pending
  auto a = Connect();
  Z9EvtSrv_Poll(srv_, now_);
  wait(5000);  // ends at once: the connection is pending
  Frame f;
  ASSERT_TRUE(NextFrame(a.get(), &f));
  EXPECT_EQ(f.records.at(0).slot, 1);
  a->Send(Subscription(0x08));
  Settle();
  // This client arrives after two waits and is accepted by the polls alone, so the wait that
  // follows covers the listener and two subscribers.
  auto b = Subscribed(0x08);
  wait(0);
  Z9EvtSrv_PostMessage(srv_, "to both");
  ASSERT_TRUE(NextFrame(a.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "to both");
  ASSERT_TRUE(NextFrame(b.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "to both");
  EXPECT_EQ(f.records.at(0).slot, 2);
}

TEST_F(EvtSrvTest, ClientThatNeverAnswersIsClosedAfterFiveSeconds) {
  auto p = Connect();
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  // The limit itself is still allowed: at exactly 5000 ticks the client stays, and one tick more
  // closes it.
  now_ += 5000;
  EXPECT_TRUE(StaysOpen(p.get()));
  now_ += 1;
  EXPECT_FALSE(StaysOpen(p.get()));
  EXPECT_EQ(Slot(1)->socket, kZ9NoSocket);
}

TEST_F(EvtSrvTest, SubscriberGetsHellosEveryTwoSecondsAndTheApplicationEvents) {
  auto p = Subscribed(0x01);
  EXPECT_EQ(Slot(1)->mask, 0x01);
  // Reading the flag clears it, so one change is reported once.
  EXPECT_EQ(Z9EvtSrv_TakeClientsChanged(srv_), 1);
  EXPECT_EQ(Z9EvtSrv_TakeClientsChanged(srv_), 0);
  Settle();
  // With the tick standing still no further hello is due, so nothing may be waiting in the peer.
  EXPECT_EQ(p->buffered(), 0u);
  now_ += 2001;
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].cls, 8);
  EXPECT_EQ(f.records[0].sub, 0);
  // The hello needs an answer as well; until it comes the server would not go on to send the
  // events posted below.
  p->Send(Subscription(0x01));
  Settle();
  Z9EvtSrv_PostAppStarted(srv_, "COUNTER");
  // Mask 0x01 lets class 1 through but not messages, which need 0x08, so the next frame must hold
  // just one record.
  Z9EvtSrv_PostMessage(srv_, "not subscribed");
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].cls, 1);
  EXPECT_EQ(f.records[0].sub, 5);
  EXPECT_EQ(f.records[0].data, "COUNTER");
  p->Send(Subscription(0x01));
  Settle();
  Z9EvtSrv_PostAppStopped(srv_, "COUNTER");
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.records.at(0).sub, 6);
}

TEST_F(EvtSrvTest, UnacknowledgedFrameIsSentAgainAfterAnInvalidAnswer) {
  auto p = Subscribed(0x08);
  Z9EvtSrv_PostMessage(srv_, "first");
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "first");
  p->Send({'X', 'X', 0, 0});  // not a frame: no acknowledgement
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "first");
  p->Send(Subscription(0x08));
  Settle();
  // Records leave the queue on acknowledgement and not on sending, which is what made the second
  // sending possible.
  EXPECT_EQ(Slot(1)->queue[3].fill, 0u);
  EXPECT_TRUE(Slot(1)->queue[3].empty);
}

// Without acknowledgements a client that stops reading fills the socket's
// buffers; once a frame has stayed unsent for 5 s the slot is freed.
TEST_F(EvtSrvTest, ClientThatStopsReadingIsClosed) {
  // Bit 0x20 switches acknowledgements off, so the server keeps sending and only a full socket can
  // stop it; 0x08 subscribes to messages.
  auto p = Subscribed(0x28);
  std::string text(200, 't');
  Z9EventClient* c = Slot(1);
  // How much the socket buffers take depends on the system, so the loop runs until the state shows
  // a frame stuck in sending, with a bound in case that never happens.
  for (int i = 0; i < 200000 && c->state != kZ9EvtSending; ++i) {
    Z9EvtSrv_PostMessage(srv_, text.c_str());
    Z9EvtSrv_Poll(srv_, now_);
  }
  ASSERT_EQ(c->state, kZ9EvtSending);
  now_ += 5000;
  Z9EvtSrv_Poll(srv_, now_);
  EXPECT_NE(c->socket, kZ9NoSocket);
  now_ += 1;
  Z9EvtSrv_Poll(srv_, now_);
  EXPECT_EQ(c->socket, kZ9NoSocket);
}

TEST_F(EvtSrvTest, UnknownIdentifierUnsubscribesEverything) {
  auto p = Connect();
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  // The queue identifiers are all 0 in this configuration, so identifier 1 matches none of them
  // and the mask 0x0F is reduced to 0.
  p->Send(Subscription(0x0F, 1));
  Settle();
  EXPECT_EQ(Slot(1)->mask, 0);
  Z9EvtSrv_PostAppStarted(srv_, "X");
  EXPECT_EQ(Slot(1)->queue[0].fill, 0u);
}

TEST_F(EvtSrvTest, QueueIdentifiersNarrowTheMask) {
  Close();
  Open({1024, 1024, 1024, 1024}, {11, 22, 33, 44});
  Z9EventClient* c = Slot(1);
  // An identifier that matches queue n keeps the mask bits from n upward. For 22, the second
  // queue, 0x0F becomes 0x0E; 55 matches no queue and leaves 0.
  struct Case { uint32_t id; uint16_t mask; } cases[] = {
      {11, 0x0F}, {22, 0x0E}, {33, 0x0C}, {44, 0x08}, {55, 0}};
  for (const Case& k : cases) {
    Bytes f = Subscription(0x0F, k.id);
    uint16_t mask = 0xFFFF;
    // Starting from 7 shows that a request without a limit field sets the limit to 0.
    uint32_t limit = 7;
    ASSERT_TRUE(Z9EvtSrv_ParseRequest(c, f.data(), f.size(), &mask, &limit));
    EXPECT_EQ(mask, k.mask) << k.id;
    EXPECT_EQ(limit, 0u);
  }
}

TEST_F(EvtSrvTest, NoAcknowledgementModeDiscardsLaterBytes) {
  auto p = Subscribed(0x29);
  Z9EvtSrv_PostMessage(srv_, "a");
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  // With bit 0x20 in the mask the client is idle again right after the sending, with no answer
  // awaited.
  EXPECT_EQ(Slot(1)->state, kZ9EvtIdle);
  // These bytes are no valid request; they must neither change the mask nor hold up the next
  // event.
  p->Send({1, 2, 3, 4, 5});
  Z9EvtSrv_PostMessage(srv_, "b");
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "b");
  EXPECT_EQ(Slot(1)->mask, 0x29);
}

// A slow client whose class-1 queue overflowed: one notice, then the events
// queued after the loss; the notice is not repeated once acknowledged.
TEST_F(EvtSrvTest, OverflowGivesOneLostNoticeThenTheLatestEvents) {
  auto p = Subscribed(0x05);
  std::string name(100, 'N');
  int refused = 0;
  // Each record takes 12 + 100 = 112 bytes. Nine make 1008; a tenth would need 1120 of the 1024,
  // so the last three calls each report one refusal.
  for (int i = 0; i < 12; ++i) refused += Z9EvtSrv_BroadcastText(srv_, 1, 5, name.c_str());
  EXPECT_EQ(refused, 3);  // 9 records of 112 bytes fit 1024
  EXPECT_EQ(Slot(1)->queue[0].lost, 3);
  uint8_t value[] = {0, 1, 2, 0, 0, 42};
  // The value 9 shows that a successful post writes 0 here.
  int unconnected = 9;
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 4, 2, sizeof value, value, 0, &unconnected, 0, 0), 0);
  EXPECT_EQ(unconnected, 0);
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_LT(f.raw.size(), 1024u);
  ASSERT_GE(f.records.size(), 2u);
  // The notice comes first and carries no data. For the class 1 queue its sub number is 1.
  EXPECT_EQ(f.records[0].cls, 1);
  EXPECT_EQ(f.records[0].sub, 1);
  EXPECT_EQ(f.records[0].data, "");
  bool valueSeen = false;
  int names = 0;
  // The names may be spread over several frames, so they are counted until all nine have come; the
  // bound on frames keeps a repeating server from looping forever.
  for (int frames = 0; names < 9; ++frames) {
    ASSERT_LT(frames, 5);
    // Only the first frame may carry the notice, so its record 0 is skipped there and any later
    // one counts as a repeat.
    for (size_t i = frames == 0 ? 1 : 0; i < f.records.size(); ++i) {
      const Record& r = f.records[i];
      EXPECT_FALSE(r.cls == 1 && r.sub <= 4) << "notice repeated";
      names += r.cls == 1 && r.sub == 5;
      if (r.cls == 4) valueSeen = r.data == std::string(reinterpret_cast<char*>(value), sizeof value);
    }
    // This acknowledges the frame just checked, including the last one, which frees the queue for
    // the event posted below.
    p->Send(Subscription(0x05));
    if (names < 9) {
      ASSERT_TRUE(NextFrame(p.get(), &f));
    }
  }
  EXPECT_TRUE(valueSeen);
  Settle();
  // The loss counter goes back to 0 only after the notice has been acknowledged, hence the polls
  // before this check.
  EXPECT_EQ(Slot(1)->queue[0].lost, 0);
  Z9EvtSrv_BroadcastText(srv_, 1, 6, "LATEST");
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].data, "LATEST");
}

TEST_F(EvtSrvTest, FrameLimitKeepsFramesBelowIt) {
  auto p = Connect();
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  p->Send(Subscription(0x08, 0, 100));
  Settle();
  EXPECT_EQ(Slot(1)->limit, 100u);
  // Each record takes 12 + 40 = 52 bytes, or 58 with the frame header. Two would need 110, so
  // under the limit of 100 each frame can carry one.
  for (int i = 0; i < 10; ++i) Z9EvtSrv_PostMessage(srv_, "0123456789012345678901234567890123456789");
  int records = 0;
  while (records < 10) {
    ASSERT_TRUE(NextFrame(p.get(), &f));
    EXPECT_LE(f.raw.size(), 99u);
    records += static_cast<int>(f.records.size());
    p->Send(Subscription(0x08, 0, 100));
  }
  EXPECT_EQ(records, 10);
}

// A record that can never fit the client's limit is dropped and counted, so
// the queue behind it moves on.
TEST_F(EvtSrvTest, LimitBelowOneRecordDoesNotBlockTheQueue) {
  auto p = Connect();
  Frame f;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  // Limit 40 is too small for the 60-byte text, which needs 6 + 12 + 60 = 78 bytes. The notice and
  // the short text fit together in 6 + 12 + 14 = 32. Mask bit 0x01 is set so that the client
  // receives the notice.
  p->Send(Subscription(0x09, 0, 40));
  Settle();
  Z9EvtSrv_PostMessage(srv_, std::string(60, 'x').c_str());
  Z9EvtSrv_PostMessage(srv_, "ok");
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[0].cls, 1);
  EXPECT_EQ(f.records[0].sub, 4);  // lost notice of the message queue
  EXPECT_EQ(f.records[1].data, "ok");
  // A limit below the hello frame is raised to hold it.
  p->Send(Subscription(0x09, 0, 3));
  now_ += 2001;
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.raw.size(), 21u);
}

// Client frames that are no valid subscription: parsed directly.
TEST_F(EvtSrvTest, MalformedRequestTable) {
  Z9EventClient* c = Slot(1);
  auto make = [](uint16_t announced, size_t size) {
    Bytes f(size, 0);
    if (size > 0) f[0] = 'Z';
    if (size > 1) f[1] = '9';
    if (size > 3) f[2] = uint8_t(announced >> 8), f[3] = uint8_t(announced);
    if (size > 4) f[4] = 18;
    if (size > 5) f[5] = 0x0F;
    return f;
  };
  // The size matches the announced length each time, so shortness is the only reason for refusal.
  // The mask must keep its old value when a request is refused.
  for (uint16_t announced = 0; announced <= 5; ++announced) {
    Bytes f = make(announced, announced + 4u);
    uint16_t mask = 0xAAAA;
    uint32_t limit = 0;
    EXPECT_FALSE(Z9EvtSrv_ParseRequest(c, f.data(), f.size(), &mask, &limit)) << announced;
    EXPECT_EQ(mask, 0xAAAA);
  }
  Bytes wrongKind = Subscription(0x01);
  wrongKind[4] = 17;
  Bytes wrongMagic = Subscription(0x01);
  wrongMagic[1] = '8';
  uint16_t mask = 0;
  uint32_t limit = 0;
  EXPECT_FALSE(Z9EvtSrv_ParseRequest(c, wrongKind.data(), wrongKind.size(), &mask, &limit));
  EXPECT_FALSE(Z9EvtSrv_ParseRequest(c, wrongMagic.data(), wrongMagic.size(), &mask, &limit));
  // The helper leaves the identifier at 0, which matches this configuration's queues, so the full
  // mask 0x0F comes through.
  Bytes ok = make(6, 10);
  EXPECT_TRUE(Z9EvtSrv_ParseRequest(c, ok.data(), ok.size(), &mask, &limit));
  EXPECT_EQ(mask, 0x0F);
  Bytes withLimit = Subscription(0x01, 0, 100);
  EXPECT_TRUE(Z9EvtSrv_ParseRequest(c, withLimit.data(), withLimit.size(), &mask, &limit));
  EXPECT_EQ(limit, 100u);
  // Announced 7 to 9: no room for a limit, the limit becomes 0.
  Bytes noLimit = make(8, 12);
  // Starting from 5 proves that the parser writes the 0; the two spare bytes are too few for the
  // four of a limit.
  limit = 5;
  EXPECT_TRUE(Z9EvtSrv_ParseRequest(c, noLimit.data(), noLimit.size(), &mask, &limit));
  EXPECT_EQ(limit, 0u);
}

// The same frames over the socket: short ones and one announcing more than
// the frame buffer are no acknowledgement; the connection stays.
TEST_F(EvtSrvTest, MalformedFramesOverTheWireCountAsNoAcknowledgement) {
  auto p = Subscribed(0x08);
  Z9EvtSrv_PostMessage(srv_, "again");
  // Each frame is as long as it announces, so the server can find its end and reject it as a
  // whole.
  std::vector<Bytes> bad = {{'Z', '9', 0, 0}, {'Z', '9', 0, 2, 18, 8}, {'Z', '9', 0, 5, 18, 8, 0, 0, 0}};
  Bytes huge = {'Z', '9', 0x07, 0xD0, 18, 8};  // announces 2004 bytes
  huge.resize(2004, 0);
  bad.push_back(huge);
  Frame f;
  // Each refused answer makes the server send the same record again, so every round begins by
  // receiving it; the check after the loop covers the last bad frame.
  for (const Bytes& b : bad) {
    ASSERT_TRUE(NextFrame(p.get(), &f));
    EXPECT_EQ(f.records.at(0).data, "again");
    p->Send(b);
    Settle();
  }
  ASSERT_TRUE(NextFrame(p.get(), &f));
  EXPECT_EQ(f.records.at(0).data, "again");
  EXPECT_EQ(Slot(1)->mask, 0x08);
  EXPECT_NE(Slot(1)->socket, kZ9NoSocket);
  p->Send(Subscription(0x08));
  Settle();
  EXPECT_EQ(Slot(1)->queue[3].fill, 0u);
}

TEST_F(EvtSrvTest, ThirtyTwoClientsServedTheThirtyThirdRefused) {
  std::vector<std::unique_ptr<Peer>> peers;
  Frame f;
  for (int i = 0; i < 32; ++i) {
    peers.push_back(Connect());
    ASSERT_TRUE(NextFrame(peers.back().get(), &f)) << i;
    EXPECT_EQ(f.records.at(0).slot, i + 1);
  }
  // The system completes the connection before the server accepts it, so connecting succeeds and
  // the refusal shows only as a close during the polls.
  auto extra = Connect();
  EXPECT_FALSE(StaysOpen(extra.get()));
  for (auto& p : peers) EXPECT_TRUE(p->Drain());
}

TEST_F(EvtSrvTest, AtMostNineNewClientsPerPoll) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 10; ++i) peers.push_back(Connect());
  // All ten connections should be pending before the one poll below, or the count would measure
  // arrival times and not the cap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Z9EvtSrv_Poll(srv_, now_);
  int taken = 0;
  for (uint16_t n = 1; n <= 32; ++n) taken += Slot(n)->socket != kZ9NoSocket;
  EXPECT_EQ(taken, 9);
  Z9EvtSrv_Poll(srv_, now_);
  // The tenth client was only postponed: it stayed pending in the listener and gets its slot in
  // the next poll.
  EXPECT_NE(Slot(10)->socket, kZ9NoSocket);
}

// The next client of a slot inherits neither the queue nor the mask of the
// client before it, and the slot is reported gone.
TEST_F(EvtSrvTest, NewClientOfASlotStartsClean) {
  auto p = Subscribed(0x08);
  Z9EvtSrv_PostMessage(srv_, "for the old client");
  // Destroying the peer closes its socket while the message is still unacknowledged in the slot's
  // queue.
  p.reset();
  Settle();
  EXPECT_EQ(Slot(1)->socket, kZ9NoSocket);
  EXPECT_EQ(Z9EvtSrv_TakeGoneClients(srv_), 1u);
  // Taking the gone clients clears them, so each departure is reported once.
  EXPECT_EQ(Z9EvtSrv_TakeGoneClients(srv_), 0u);
  auto q = Subscribed(0x08);
  EXPECT_EQ(Slot(1)->queue[3].fill, 0u);
  Z9EvtSrv_PostMessage(srv_, "new");
  Frame f;
  ASSERT_TRUE(NextFrame(q.get(), &f));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].data, "new");
}

// Emptying the value queues while a frame is in flight: the acknowledgement
// must not drop values queued after the emptying.
TEST_F(EvtSrvTest, ClearingValueQueuesWithAFrameInFlight) {
  auto p = Subscribed(0x04);
  uint8_t a[] = {1}, b[] = {2};
  Z9EvtSrv_PostToClient(srv_, 4, 2, 1, a, 0, nullptr, 0, 0);
  Frame f;
  // Value 1 is now sent but unacknowledged, so the server still remembers how much of the queue
  // this frame covered.
  ASSERT_TRUE(NextFrame(p.get(), &f));
  Z9EvtSrv_ClearValueQueues(srv_);
  Z9EvtSrv_PostToClient(srv_, 4, 2, 1, b, 0, nullptr, 0, 0);
  p->Send(Subscription(0x04));
  ASSERT_TRUE(NextFrame(p.get(), &f));
  ASSERT_EQ(f.records.size(), 1u);
  // Only the value 2 may arrive. If the acknowledgement still removed the length of the old frame,
  // it would drop this record of the same size.
  EXPECT_EQ(f.records[0].data, "\x02");
}

TEST_F(EvtSrvTest, PostToClientRules) {
  auto p = Subscribed(0x84);
  uint8_t v[] = {9};
  int unconnected = 0;
  // Index 32 lies just past the 32 slots and index 5 is a slot without a client; both are refused
  // and reported as unconnected.
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 4, 2, 1, v, 32, &unconnected, 0, 0), 1);
  EXPECT_EQ(unconnected, 1);
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 4, 2, 1, v, 5, &unconnected, 0, 0), 1);
  EXPECT_EQ(unconnected, 1);
  // Mask 0x80 refuses published values (sub 255) without counting a loss.
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 4, 255, 1, v, 0, &unconnected, 0, 0), 0);
  EXPECT_EQ(Slot(1)->queue[2].fill, 0u);
  // Class 132 is 4 with bit 0x80 added and lands in the same queue as class 4: a 12-byte header
  // and 1 byte of data make 13.
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 132, 2, 1, v, 0, &unconnected, 0, 0), 0);
  EXPECT_EQ(Slot(1)->queue[2].fill, 13u);
  // An unknown class that passes the mask is refused.
  EXPECT_EQ(Z9EvtSrv_PostToClient(srv_, 0x44, 2, 1, v, 0, &unconnected, 0, 0), 1);
  EXPECT_EQ(Slot(1)->queue[2].lost, 0);
}

// Posts from other threads while the poll runs (the thread sanitizer build
// watches this one).
TEST_F(EvtSrvTest, PostsFromSeveralThreadsDuringPolls) {
  // Without acknowledgements the peer has nothing to send, so this thread only polls and reads
  // while the others post.
  auto p = Subscribed(0x28);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([this] {
      for (int i = 0; i < 50; ++i) Z9EvtSrv_PostMessage(srv_, "from a thread");
    });
  }
  int seen = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Bytes raw;
  // Four threads with 50 posts each give 200. The real-time bound ends the loop if an event goes
  // missing, and the count below then fails.
  while (seen < 200 && std::chrono::steady_clock::now() < end) {
    Z9EvtSrv_Poll(srv_, now_);
    ASSERT_TRUE(p->Drain());
    Frame f;
    while (p->TakeFrame(&raw)) {
      ASSERT_TRUE(ParseFrame(raw, &f));
      for (const Record& r : f.records) seen += r.data == "from a thread";
    }
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(seen, 200);
}

TEST(EvtSrvOpen, MemorySizeAndAListenerThatCannotOpen) {
  Z9EventServerConfig cfg{{1024, 32000, 32000, 32000}, {0, 0, 0, 0}, 9000};
  uint32_t size = Z9EvtSrv_GetMemSize(&cfg);
  // The block must hold four queues for each of 32 clients, 32 * 97024 = 3104768 bytes, plus the
  // server's own data.
  EXPECT_GT(size, 32u * (1024 + 3 * 32000));
  // A capacity this large takes the total beyond 32 bits; the size is then 0 and not a small
  // wrapped number.
  cfg.capacity[1] = 0xFFFFFFFFu;
  EXPECT_EQ(Z9EvtSrv_GetMemSize(&cfg), 0u);
  Z9EventServerConfig bad{{1024, 32000, 32000, 32000}, {0, 0, 0, 0}, 9000};
  std::string addr = z9test::LoopbackForTest(48);
  ASSERT_EQ(Z9Sock_SetBindAddress(addr.c_str()), 0);
  Z9Socket taken = kZ9NoSocket;
  // Holding the port first is what makes the server's own listen fail.
  int first = Z9Sock_Listen(9000, 1, &taken);
  void* block = std::calloc(1, size);
  ASSERT_EQ(first, 0);
  // The port is taken: the server opens without a listener, accepts nobody
  // and still takes broadcasts.
  auto* srv = static_cast<Z9EventServer*>(block);
  // The 2 reports the missing listener, yet the server is open and must still be closed before its
  // block is freed.
  ASSERT_EQ(Z9EvtSrv_Open(srv, &bad), 2);
  EXPECT_EQ(srv->listener, kZ9NoSocket);
  EXPECT_EQ(Z9EvtSrv_Poll(srv, 1), 0);
  // The result counts refusals, and with no clients there is nobody to refuse the message.
  EXPECT_EQ(Z9EvtSrv_PostMessage(srv, "no listener"), 0);
  Z9EvtSrv_Close(srv);
  std::free(block);
  Z9Sock_Close(taken);
  Z9Sock_SetBindAddress(nullptr);
}

}  // namespace
