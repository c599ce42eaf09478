// Ping monitor with the echo injected (answers always, never, every second
// time, slowly) and the interval's tick set by hand; and the reply check of
// received ICMP packets.
#include "addons/pingmon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the ping monitor from the test thread while the monitor calls FakeEcho and FakeTick.
// These three atomics are the channel between the two sides: a test sets g_mode and g_tick, the
// monitor reads them through the fakes, and g_calls counts the echoes made. Time stands still
// unless a test writes g_tick, so an echo count can be exact. The last two groups skip the
// monitor: one feeds hand-built packets to Ping_IsOurReply, the other gives Ping_Echo bad
// addresses.
std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_tick{1000};
std::atomic<int> g_mode{0};
enum Mode { kAlways, kNever, kEverySecond, kSlow };

// Counts the call before it looks at the address, so an echo to a wrong address also shows in
// g_calls. The count is also what kEverySecond goes by: call 1 answers 0, call 2 answers 1.
int FakeEcho(const char* address, uint32_t, const std::atomic<uint8_t>* run) {
  int n = g_calls.fetch_add(1) + 1;
  if (std::strcmp(address, "127.0.0.9") != 0) return 0;
  switch (g_mode.load()) {
    case kAlways: return 1;
    case kEverySecond: return n % 2 == 0;
    case kSlow:
      // Waits until told to stop, as a real echo does within its timeout.
      while (run->load() != 0) usleep(1000);
      return 1;
    default: return 0;
  }
}
uint32_t FakeTick() { return g_tick.load(); }

// Waits (bounded) until `done` holds; false when it never did.
template <typename F>
bool WaitFor(F done) {
  // At least 5 s in steps of 1 ms. The check after the loop catches a condition that came true
  // during the last sleep.
  for (int k = 0; k < 5000; ++k) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

class PingTest : public ::testing::Test {
 protected:
  // The counters are globals shared by the tests, so each test starts by resetting them. The 1 ms
  // pass lets sleeps of 10 to 30 ms stand for many passes.
  PingTest() {
    g_calls = 0;
    g_tick = 1000;
    g_mode = kAlways;
    Ping_SetEcho(FakeEcho);
    Ping_SetTickSource(FakeTick);
    Ping_SetPassMs(1);
  }
  ~PingTest() override {
    // Stops the targets before the fakes are withdrawn, so that no monitor thread goes on with
    // other hooks or adds to the next test's g_calls.
    Ping_StopAll();
    Ping_SetEcho(nullptr);
    Ping_SetTickSource(nullptr);
    Ping_SetPassMs(1000);
  }
};

TEST_F(PingTest, AnsweringTargetReadsOneAtOnce) {
  Ping_Start(3, "127.0.0.9", 15000, 2000);
  EXPECT_TRUE(WaitFor([] { return Ping_Result(3); }));
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_FALSE(Ping_Result(4));
}

TEST_F(PingTest, SilentTargetReadsZeroAfterARetry) {
  g_mode = kNever;
  Ping_Start(0, "127.0.0.9", 15000, 2000);
  EXPECT_TRUE(WaitFor([] { return g_calls.load() >= 2; }));
  // Leaves time for a third echo to show up. The tick stands at 1000, so no new ping is due and
  // the count has to stay at 2.
  usleep(20000);
  EXPECT_EQ(g_calls.load(), 2) << "one echo and one retry per ping";
  EXPECT_FALSE(Ping_Result(0));
}

TEST_F(PingTest, TargetAnsweringEverySecondEchoStillReadsOne) {
  g_mode = kEverySecond;
  Ping_Start(10, "127.0.0.9", 15000, 2000);
  EXPECT_TRUE(WaitFor([] { return Ping_Result(10); }));
  // The first echo is call 1 and fails, the retry is call 2 and answers; the result is that of the
  // retry.
  EXPECT_EQ(g_calls.load(), 2);
}

TEST_F(PingTest, PingsAgainOnlyOnceTheIntervalHasPassed) {
  Ping_Start(49, "127.0.0.9", 15000, 2000);
  ASSERT_TRUE(WaitFor([] { return g_calls.load() == 1; }));
  // 14999 ms have passed since the ping at tick 1000, one short of the interval. At 16000 the
  // difference equals 15000, and the ping is due on equality.
  g_tick = 1000 + 14999;
  usleep(30000);  // many passes
  EXPECT_EQ(g_calls.load(), 1);
  g_tick = 1000 + 15000;
  EXPECT_TRUE(WaitFor([] { return g_calls.load() == 2; }));
}

TEST_F(PingTest, IntervalOfADayPassesOnTheTick) {
  g_tick = 0xFFFFF000u;  // the tick wraps in between
  Ping_Start(1, "127.0.0.9", 86400000, 30000);
  ASSERT_TRUE(WaitFor([] { return g_calls.load() == 1; }));
  // The sum wraps to 86395904, which is less than the starting tick. Only the unsigned difference
  // of the two ticks still gives 86400000.
  g_tick = 0xFFFFF000u + 86400000u;
  EXPECT_TRUE(WaitFor([] { return g_calls.load() == 2; }));
}

TEST_F(PingTest, StopAllEndsSlowEchoesAndClearsTheResults) {
  Ping_Start(5, "127.0.0.9", 6000, 2000);
  ASSERT_TRUE(WaitFor([] { return Ping_Result(5); }));
  // The mode changes before the tick does; the other way round, the second echo could start in
  // kAlways and return at once.
  g_mode = kSlow;
  g_tick = 1000 + 6000;
  ASSERT_TRUE(WaitFor([] { return g_calls.load() == 2; }));  // the slow echo is under way
  Ping_StopAll();
  EXPECT_FALSE(Ping_Running(5));
  // FakeEcho returns 1 once the run flag drops, so a stored answer would read true here. The
  // second look after 10 ms catches a late write.
  EXPECT_FALSE(Ping_Result(5)) << "the echo that ended with the stop writes nothing";
  usleep(10000);
  EXPECT_FALSE(Ping_Result(5));
}

TEST_F(PingTest, StartingARunningTargetAgainLeavesOneThread) {
  g_mode = kSlow;
  Ping_Start(7, "127.0.0.9", 6000, 2000);
  ASSERT_TRUE(WaitFor([] { return g_calls.load() == 1; }));
  g_mode = kAlways;
  Ping_Start(7, "127.0.0.9", 6000, 2000);  // joins the first thread, starts anew
  ASSERT_TRUE(WaitFor([] { return g_calls.load() == 2; }));
  EXPECT_TRUE(WaitFor([] { return Ping_Result(7); }));
  usleep(20000);
  // The tick never moves, so a thread pings once: one call from the first start, one from the
  // second.
  EXPECT_EQ(g_calls.load(), 2) << "a second thread would have pinged again";
}

TEST_F(PingTest, OtherTargetNumbersDoNothing) {
  // Targets run from 0 to 49, both of which are used above; -1 and 50 are the nearest numbers
  // outside.
  Ping_Start(-1, "127.0.0.9", 6000, 2000);
  Ping_Start(50, "127.0.0.9", 6000, 2000);
  usleep(10000);
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_FALSE(Ping_Result(50));
  EXPECT_FALSE(Ping_Running(-1));
}

// --- Reply check -----------------------------------------------------------------

uint32_t A(const char* dotted) { return inet_addr(dotted); }

// Builds a 40-byte message with an 8-byte header, identifier and sequence high byte first: 0x1234
// becomes 12 34. The checksum stays 0, so the packets expected to pass do so without a valid one.
std::vector<uint8_t> Icmp(uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  p.resize(40, 'a');
  return p;
}

// `ihl` counts 4-byte words: 5 gives 20 bytes and a first byte of 0x45, 6 gives 24 bytes and 0x46.
// Byte 9 is the protocol, 1 for ICMP. The source is already in network order from inet_addr and is
// copied unchanged.
std::vector<uint8_t> WithIp(const std::vector<uint8_t>& icmp, uint32_t source, uint8_t ihl = 5) {
  std::vector<uint8_t> p(ihl * 4u, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[9] = 1;
  std::memcpy(p.data() + 12, &source, 4);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(PingReply, OnlyEchoRepliesFromTheTargetWithOurIdAndSequenceCount) {
  uint32_t t = A("127.0.0.9"), other = A("127.0.0.8");
  auto ok = [&](const std::vector<uint8_t>& p, bool ip, uint32_t from, bool checkId = true) {
    return Ping_IsOurReply(p.data(), p.size(), ip, from, t, checkId, 0x1234, 7);
  };
  EXPECT_TRUE(ok(Icmp(0, 0x1234, 7), false, t));
  EXPECT_TRUE(ok(WithIp(Icmp(0, 0x1234, 7), t), true, t));
  EXPECT_TRUE(ok(WithIp(Icmp(0, 0x1234, 7), t, 6), true, t)) << "IP options";
  EXPECT_FALSE(ok(Icmp(3, 0x1234, 7), false, t)) << "destination unreachable";
  EXPECT_FALSE(ok(Icmp(8, 0x1234, 7), false, t)) << "our own request";
  EXPECT_FALSE(ok(Icmp(0, 0x1235, 7), false, t));
  EXPECT_TRUE(ok(Icmp(0, 0x1235, 7), false, t, false)) << "the host set the identifier";
  EXPECT_FALSE(ok(Icmp(0, 0x1234, 8), false, t));
  EXPECT_FALSE(ok(Icmp(0, 0x1234, 7), false, other));
  EXPECT_FALSE(ok(WithIp(Icmp(0, 0x1234, 7), other), true, t));
  std::vector<uint8_t> shortIcmp = Icmp(0, 0x1234, 7);
  // One byte short of the ICMP header, so the sequence number is cut in half.
  shortIcmp.resize(7);
  EXPECT_FALSE(ok(shortIcmp, false, t));
  std::vector<uint8_t> badIhl = WithIp(Icmp(0, 0x1234, 7), t);
  badIhl[0] = 0x4F;  // 60-byte header in a 60-byte packet: no room for ICMP
  badIhl.resize(60);
  EXPECT_FALSE(ok(badIhl, true, t));
  // Four words make 16 bytes, under the 20 of the smallest IP header.
  badIhl[0] = 0x44;  // below the minimum
  EXPECT_FALSE(ok(badIhl, true, t));
  EXPECT_FALSE(Ping_IsOurReply(nullptr, 0, false, t, t, true, 0x1234, 7));
}

TEST(PingEcho, BadAddressAnswersZeroAtOnce) {
  EXPECT_EQ(Ping_Echo("not an address", 2000, nullptr), 0);
  EXPECT_EQ(Ping_Echo(nullptr, 2000, nullptr), 0);
}

}  // namespace
