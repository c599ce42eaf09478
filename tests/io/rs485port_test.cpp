// The RS-485 poller on an in-memory line with a tick the test advances:
// request framing, command records with several commands, request flags,
// failures, offline and retry, the status, watchdog and broadcast sweeps,
// the GPS reply rule and the configuration reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "io/modblock.h"
#include "io/remoteio.h"
#include "tests/io/rs485line.h"

namespace {

using rs485test::FakeLine;

// Exercises the RS-485 poller without a serial port. Configure fills port record 0, AddModule lays
// out a module's command record in that port's buffer, and Step moves the tick and polls once.
// Requests land in FakeLine, whose answer function supplies the reply bytes that later polls read,
// and the tests then look at the port record and the reply areas. Port records, port map and line
// operations are global state, so each fixture resets them at both ends. A test calls Configure,
// then AddModule, then steps.
struct Cmd {
  // Holds the command without the module address, which the poller puts in after the first
  // character: "@DO00" for address 01 goes out as "@01DO00".
  const char* text;
  uint8_t expected;
  // Counts the lead character and the CR as well as the data, so 6 stands for ">1234\r" with four
  // data characters.
  int length;
};

class Poller : public ::testing::Test {
 protected:
  // The line member is constructed before this body runs, so the fake operations are already
  // installed when the poller is reset.
  Poller() { RemoteIO_FirstCycleReset(); }
  ~Poller() override {
    // Members are destroyed after this body, so a close made here still finds the FakeLine; once
    // the line is gone, Current() is null.
    RemoteIO_CloseAll();
    RemoteIO_FirstCycleReset();
  }

  // Sets up record 0 as COM3 and returns it for further changes. A timeout of 3000 ms and no delay
  // between requests are the defaults; the tests on sweeps and delays pass their own.
  RemotePort& Configure(uint32_t baud = 9600, bool checksum = false, bool watchdog = false, uint16_t timeout = 3000,
                        uint16_t delay = 0) {
    RemotePort& p = g_remotePort[0];
    p.com = 3;
    p.baud = baud;
    p.checksum = checksum ? 1 : 0;
    p.hostWatchdog = watchdog ? 1 : 0;
    p.timeoutMs = timeout;
    p.delayMs = delay;
    std::snprintf(p.settings, sizeof p.settings, "COM3:%u,N,8,1", baud);
    p.configured = 1;
    // Port number 3 leads to record 0, and the count of 1 makes that the one record below the port
    // count.
    RemotePortMap[3] = 0;
    g_remotePortCount = 1;
    // The fake has to agree with the port: with checksum on it checks and strips two digits from
    // every request, which would fail on requests sent without them.
    line.checksum = checksum;
    return p;
  }

  // Registers a module as a block does; answers its index.
  int AddModule(int address, int32_t model, uint8_t flags, const std::vector<Cmd>& cmds, int reserved = 0) {
    RemotePort& p = g_remotePort[0];
    // The index is the old count, so modules are numbered from 0 in the order in which they are
    // added.
    int d = p.moduleCount++;
    char a[3];
    std::snprintf(a, sizeof a, "%02X", address);
    std::memcpy(p.address[d], a, 2);
    p.model[d] = model;
    p.flags[d] = flags;
    p.en[d] = 1;
    // Sets every request flag, so commands after the first also go out in the first pass;
    // afterwards they are sent only on request.
    std::memset(p.request[d], 1, sizeof p.request[d]);
    int size = 1;
    // One count byte, then for each command its text, three more bytes and a reply area of length
    // - 2. A single "#" with length 6 gives 1 + 1 + 3 + 4 = 9.
    for (const Cmd& c : cmds) size += static_cast<int>(std::strlen(c.text)) + 3 + c.length - 2;
    // Rounds the record up to a multiple of four bytes, so 9 becomes 12. A caller may pass its own
    // size instead.
    if (reserved == 0) reserved = (size + 3) / 4 * 4;
    ModRecord r{p.buffer, p.recordOffset[d], p.recordOffset[d] + reserved, true};
    r.Count(static_cast<int>(cmds.size()));
    for (const Cmd& c : cmds) r.Command(c.text, c.expected, c.length);
    EXPECT_TRUE(r.ok);
    // The next module's record starts where this one ends, so modules have to be added in index
    // order.
    p.recordOffset[d + 1] = p.recordOffset[d] + reserved;
    return d;
  }

  // One poll per step, after the tick has moved. Replies queued by a write are picked up by a
  // later step.
  void Step(uint32_t advance = 3) {
    now += advance;
    RemoteIO_PollAt(now);
  }
  void Steps(int n, uint32_t advance = 3) {
    for (int i = 0; i < n; ++i) Step(advance);
  }
  // Steps until a request equal to `text` has gone out (at most `limit`).
  bool StepUntilSent(const std::string& text, int limit = 200) {
    for (int i = 0; i < limit; ++i) {
      // Looks only at requests written during this step, so an equal one left in the list from
      // earlier does not count. On success the tick still holds the sending time, which several
      // tests use as their starting point.
      size_t before = line.sent.size();
      Step();
      for (size_t k = before; k < line.sent.size(); ++k)
        if (line.sent[k] == text) return true;
    }
    return false;
  }
  // Gives the stored reply data of command c of module m, without lead and CR, or "?" when the
  // record walk refuses the command.
  std::string Area(int m, int c) {
    RemoteCommand rc;
    if (!RemoteIO_Command(g_remotePort[0], m, c, &rc)) return "?";
    return std::string(reinterpret_cast<const char*>(g_remotePort[0].buffer + rc.area), static_cast<size_t>(rc.length - 2));
  }
  // Answers requests from a table; others get nothing.
  void Answer(std::map<std::string, std::string> replies) {
    // The table is captured by value because the function outlives this call. Replies pass through
    // line.Reply, which adds the checksum digits when they are on and the CR.
    line.answer = [this, replies](const std::string& req) {
      auto it = replies.find(req);
      return it == replies.end() ? std::string() : line.Reply(it->second);
    };
  }

  FakeLine line;
  uint32_t now = 100000;
};

// The checksum is the low byte of the character sum in hex: 0x23 + 0x30 + 0x31 = 0x84. Lower-case
// digits do not count as hex, and a baud rate outside the list, here 300, gets the 120 ms of 9600
// baud.
TEST_F(Poller, HelpersChecksumAndHex) {
  const uint8_t b[] = {'#', '0', '1'};
  char cs[2];
  RemoteIO_Checksum(b, 3, cs);
  EXPECT_EQ(std::string(cs, 2), "84");
  const uint8_t ok[] = {'#', '0', '1', '8', '4'};
  EXPECT_TRUE(RemoteIO_CheckChecksum(ok, 3));
  const uint8_t bad[] = {'#', '0', '1', '8', '5'};
  EXPECT_FALSE(RemoteIO_CheckChecksum(bad, 3));
  EXPECT_EQ(RemoteIO_HexValue('F'), 15);
  EXPECT_EQ(RemoteIO_HexValue('a'), 0);
  EXPECT_FALSE(RemoteIO_IsHex('a'));
  const std::pair<uint32_t, int32_t> bauds[] = {{1200, 960}, {2400, 480}, {4800, 240}, {9600, 120}, {19200, 80},
                                                {38400, 70}, {57600, 60}, {115200, 50}, {300, 120}};
  for (auto [baud, ms] : bauds) EXPECT_EQ(RemoteIO_ReplyTimeout(baud), ms) << baud;
}

// Ten seconds of polling (2000 steps of 5 ms) open the port once and write nothing, not even a
// broadcast.
TEST_F(Poller, LineWithoutModulesSendsNothing) {
  Configure();
  Steps(2000, 5);
  EXPECT_EQ(line.opens, 1);
  EXPECT_TRUE(line.raw.empty());
  EXPECT_EQ(g_remotePort[0].open, 1);
}

// The module would give the poller something to send, yet 100 further polls neither open the port
// again nor write.
TEST_F(Poller, FailedOpenIsNotRetried) {
  line.openOk = false;
  Configure();
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  Steps(100);
  EXPECT_EQ(line.opens, 1);
  EXPECT_EQ(g_remotePort[0].open, 0);
  EXPECT_TRUE(line.raw.empty());
}

TEST_F(Poller, RequestWithChecksumDigits) {
  Configure(9600, true);
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  ASSERT_TRUE(StepUntilSent("#01"));
  EXPECT_EQ(line.raw.back(), "#0184\r");
}

// Three commands of one module each have their own text, expected lead and reply area; the areas
// must not mix.
TEST_F(Poller, SeveralCommandsGoOutFromTheirOwnTexts) {
  Configure();
  int m = AddModule(1, 9999, 0, {{"#0", '>', 10}, {"#1", '>', 10}, {"@DO00", '!', 4}});
  Answer({{"#010", ">00000005"}, {"#011", ">00000007"}, {"@01DO00", "!01"}});
  ASSERT_TRUE(StepUntilSent("@01DO00"));
  // The last request has only just gone out, so a few more steps are needed to read its reply.
  Steps(3);
  EXPECT_EQ(g_remotePort[0].online[m], 1);
  EXPECT_EQ(Area(m, 0), "00000005");
  EXPECT_EQ(Area(m, 1), "00000007");
  EXPECT_EQ(Area(m, 2), "01");
  std::vector<std::string> first;
  for (const std::string& s : line.Take()) {
    // Requests starting with '~' belong to the sweeps and can fall between data requests, so they
    // are left out of the order check.
    if (s[0] != '~') first.push_back(s);
  }
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()),
            (std::vector<std::string>{"#010", "#011", "@01DO00"}));
  // Later passes: command 0 always, the others only when requested.
  Steps(100);
  for (const std::string& s : line.Take()) {
    if (s[0] != '~') { EXPECT_EQ(s, "#010"); }
  }
  // A single flag brings back command 2 for one pass. It follows command 0 directly, which is why
  // the entry before it must be "#010".
  g_remotePort[0].request[m][2] = 1;
  ASSERT_TRUE(StepUntilSent("@01DO00"));
  std::vector<std::string> sent = line.Take();
  EXPECT_EQ(sent[sent.size() - 2], "#010");
}

TEST_F(Poller, ModuleThatNeverAnswersGoesOfflineAndIsRetried) {
  Configure();
  int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
  RemotePort& p = g_remotePort[0];
  // Set by hand, so that the later change to offline can be seen.
  p.online[m] = 1;
  int requests = 0;
  line.answer = [&](const std::string& s) {
    if (s == "#01") ++requests;
    return std::string();
  };
  // Three timeouts, one per sweep, leave the flag as it was.
  while (requests < 3) Step(10);
  while (p.state != kRsIdle || p.current == 0) Step(10);
  EXPECT_EQ(p.failures[m], 3);
  EXPECT_EQ(p.online[m], 1);
  EXPECT_EQ(p.polled[m], 1);
  // Reached in the next sweep: offline, then skipped 27 times (fewer than
  // 5 modules on the line) before it is asked again.
  int before = requests;
  while (p.failures[m] != 30) Step(10);
  EXPECT_EQ(p.online[m], 0);
  EXPECT_EQ(requests, before);
  while (requests == before) Step(10);
  // Asking again puts the count back to 2, so one more timeout brings it to 3 and the module need
  // not fail three times over.
  EXPECT_EQ(p.failures[m], 2);
}

TEST_F(Poller, RetryComesBackOnline) {
  Configure();
  int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
  RemotePort& p = g_remotePort[0];
  // One short of the 30 at which a module is asked again, so the retry comes without the long run
  // of skipped sweeps.
  p.failures[m] = 29;
  Answer({{"#01", ">1234"}});
  Steps(50);
  EXPECT_EQ(p.online[m], 1);
  EXPECT_EQ(p.failures[m], 0);
  EXPECT_EQ(Area(m, 0), "1234");
}

// With checksum on, a good reply here is ">123408\r", since 0x3E + 0x31 + 0x32 + 0x33 + 0x34 =
// 0x108. Each case breaks this in some way and must count one failure and leave the stored data
// alone.
TEST_F(Poller, BadRepliesCountFailuresAndChangeNothing) {
  struct Case {
    const char* name;
    std::string reply;
    bool failure;
  };
  const Case cases[] = {
      {"wrong lead", "!1234\r", true},
      {"too long", ">123456\r", true},
      {"bad checksum", ">123400\r", true},
      {"too short", ">12\r", true},
      {"babble", std::string(120, 'x'), true},
      {"another module's reply with a bad lead", "?01\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteIO_FirstCycleReset();
    Configure(9600, true);
    int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
    RemotePort& p = g_remotePort[0];
    // The reply area starts at offset 5, after the count byte, the one-character text and three
    // more bytes. The marker shows whether any part of a refused reply was stored.
    std::memcpy(p.buffer + p.recordOffset[m] + 5, "ABCD", 4);
    // Returns the bytes as they stand, not through line.Reply, which would add a correct checksum.
    line.answer = [&](const std::string& s) { return s == "#01" ? c.reply : std::string(); };
    ASSERT_TRUE(StepUntilSent("#01"));
    while (p.current == 0) Step(10);
    EXPECT_EQ(Area(m, 0), "ABCD");
    EXPECT_EQ(p.failures[m], c.failure ? 1 : 0);
    EXPECT_EQ(p.online[m], 0);
  }
}

// The resets reach every record in use: those below the port count and one
// past it that only a map entry names.
TEST_F(Poller, ResetsReachTheRecordsThatTheCountOrTheMapNames) {
  Configure();
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  // Record 3 lies past the port count of 1, so only the map entry for port 5 leads to it.
  RemotePort& mapped = g_remotePort[3];
  RemotePortMap[5] = 3;
  mapped.moduleCount = 2;
  mapped.configured = 1;
  RemoteCounterTable[0][1] = 7;
  RemoteCounterTable[3][1] = 9;
  // Drops the modules but keeps the port configured; the first-cycle reset further down also
  // clears configured, the counters and the map.
  RemoteIO_ResetForChange();
  EXPECT_EQ(g_remotePort[0].moduleCount, 0);
  EXPECT_EQ(mapped.moduleCount, 0);
  EXPECT_EQ(mapped.configured, 1);
  RemoteIO_FirstCycleReset();
  EXPECT_EQ(g_remotePort[0].configured, 0);
  EXPECT_EQ(mapped.configured, 0);
  EXPECT_EQ(RemoteCounterTable[0][1], 0u);
  EXPECT_EQ(RemoteCounterTable[3][1], 0u);
  EXPECT_EQ(RemotePortMap[5], kRemotePortNone);
}

TEST_F(Poller, WrongChecksumFailsWithoutWaitingForTheTimeout) {
  Configure(1200, true);  // 960 ms reply timeout
  int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
  RemotePort& p = g_remotePort[0];
  line.answer = [&](const std::string& s) { return s == "#01" ? std::string(">123400\r") : std::string(); };
  ASSERT_TRUE(StepUntilSent("#01"));
  // One step of 3 ms is enough: the failure is counted and the poller has moved past the only
  // module, although 960 ms were allowed.
  Step();
  EXPECT_EQ(p.failures[m], 1);
  EXPECT_EQ(p.current, 1);
}

// A reply that completes within the reply timeout (120 ms at 9600 baud) is
// taken; one that comes later counts a failure and is not taken.
TEST_F(Poller, LateRepliesAndTheReplyTimeout) {
  for (uint32_t late : {100u, 130u}) {
    SCOPED_TRACE(late);
    RemoteIO_FirstCycleReset();
    Configure();
    int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
    RemotePort& p = g_remotePort[0];
    line.answer = nullptr;
    ASSERT_TRUE(StepUntilSent("#01"));
    uint32_t sent = now;
    while (now - sent < late) Step(2);
    // Bytes go straight into the input, since the answer function could only reply at the moment
    // of the request.
    line.input += ">1234\r";
    Steps(5, 2);
    EXPECT_EQ(p.failures[m], late < 120 ? 0 : 1);
    // An untouched reply area reads as '0' characters, so "0000" means that nothing was stored.
    EXPECT_EQ(Area(m, 0), late < 120 ? "1234" : "0000");
  }
}

// Status and watchdog requests without an answer are given up after 40 and
// 50 ms; they count no failure and the data goes on.
TEST_F(Poller, UnansweredSweepsAreGivenUp) {
  // Flag 1 puts the module into the status sweep and the watchdog setting adds the second query,
  // so the order is "~010", "~012", then data.
  Configure(9600, false, true, 3000);
  int m = AddModule(1, 9999, 1, {{"#", '>', 6}});
  Answer({{"#01", ">1234"}});
  ASSERT_TRUE(StepUntilSent("~010"));
  uint32_t asked = now;
  ASSERT_TRUE(StepUntilSent("~012"));
  EXPECT_GE(now - asked, 40u);
  asked = now;
  ASSERT_TRUE(StepUntilSent("#01"));
  EXPECT_GE(now - asked, 50u);
  Steps(5);
  EXPECT_EQ(g_remotePort[0].failures[m], 0);
  EXPECT_EQ(g_remotePort[0].online[m], 1);
}

// Disabling clears the online flag without counting failures, so the module is asked again soon
// after it is enabled, with no retry wait.
TEST_F(Poller, DisabledModuleIsSkippedWithoutFailures) {
  Configure();
  int m = AddModule(1, 9999, 0, {{"#", '>', 6}});
  RemotePort& p = g_remotePort[0];
  p.online[m] = 1;
  p.en[m] = 0;
  Answer({{"#01", ">1234"}});
  Steps(200);
  EXPECT_EQ(p.online[m], 0);
  EXPECT_EQ(p.failures[m], 0);
  for (const std::string& s : line.Take()) EXPECT_NE(s, "#01");
  p.en[m] = 1;
  ASSERT_TRUE(StepUntilSent("#01"));
  Steps(3);
  EXPECT_EQ(p.online[m], 1);
}

TEST_F(Poller, BroadcastAfterSweepsAtMostEveryQuarterTimeout) {
  Configure(9600, false, true, 4000);  // a broadcast at most every 1000 ms
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  Answer({{"#01", ">1234"}});
  std::vector<uint32_t> at;
  // 1500 steps of 2 ms cover 3000 ms, enough for at least two broadcasts 1000 ms apart.
  for (int i = 0; i < 1500; ++i) {
    size_t before = line.sent.size();
    Step(2);
    for (size_t k = before; k < line.sent.size(); ++k)
      if (line.sent[k] == "~**") at.push_back(now);
  }
  ASSERT_GE(at.size(), 2u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000u);
}

TEST_F(Poller, StatusShowingWatchdogTimeoutIsReset) {
  // Here the delay between requests is 20 ms, and the reset "~011" must wait for it after the
  // status query.
  Configure(9600, false, false, 3000, 20);
  AddModule(1, 9999, 1, {{"#", '>', 6}});
  Answer({{"~010", "!0104"}, {"~011", "!01"}, {"#01", ">1234"}});
  ASSERT_TRUE(StepUntilSent("~010"));
  uint32_t asked = now;
  ASSERT_TRUE(StepUntilSent("~011"));
  EXPECT_GE(now - asked, 20u);  // after the delay
}

TEST_F(Poller, StatusReplyFromAnotherAddressIsNotTaken) {
  Configure();
  AddModule(1, 9999, 1, {{"#", '>', 6}});
  // The status 04 would call for a reset, but it carries address 02 while module 01 was asked.
  Answer({{"~010", "!0204"}, {"#01", ">1234"}});
  ASSERT_TRUE(StepUntilSent("~010"));
  Steps(100);
  for (const std::string& s : line.Take()) EXPECT_NE(s, "~011");
}

TEST_F(Poller, WatchdogOffOrOtherTimeoutIsSet) {
  Configure(9600, true, true, 3000);
  AddModule(1, 9999, 1, {{"#", '>', 6}});
  // The module reports its watchdog off with time 32 hex. The port's 3000 ms are 30 tenths of a
  // second, 1E hex, so the poller writes "~01311E": on, with 1E.
  Answer({{"~010", "!0100"}, {"~012", "!01032"}, {"~01311E", "!01"}, {"#01", ">1234"}});
  ASSERT_TRUE(StepUntilSent("~012"));
  ASSERT_TRUE(StepUntilSent("~01311E"));
  // A module that already runs the right timeout is left alone.
  line.Take();
  Answer({{"~010", "!0100"}, {"~012", "!0111E"}, {"#01", ">1234"}});
  // Jumps ahead so that the next watchdog sweep falls due within the steps that follow.
  now += 9000;
  ASSERT_TRUE(StepUntilSent("~012"));
  Steps(100);
  for (const std::string& s : line.Take()) EXPECT_EQ(s.rfind("~0131", 0), std::string::npos) << s;
}

TEST_F(Poller, SweepsVisitOnlyModulesWithOutputs) {
  Configure(9600, false, true, 3000);
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  AddModule(2, 9999, 1, {{"#", '>', 6}});
  Answer({{"#01", ">1234"}, {"#02", ">1234"}, {"~020", "!0200"}, {"~022", "!0211E"}});
  Steps(300);
  std::vector<std::string> sent = line.Take();
  auto has = [&](const char* s) { return std::find(sent.begin(), sent.end(), s) != sent.end(); };
  EXPECT_TRUE(has("~020"));
  EXPECT_TRUE(has("~022"));
  EXPECT_FALSE(has("~010"));
  EXPECT_FALSE(has("~012"));
}

// The length of 43 allows 41 data characters. One more is accepted for this model: the first 40
// are kept and the 41st becomes '9'.
TEST_F(Poller, GpsReplyOneLongerKeepsFortyOneCharacters) {
  Configure();
  int m = AddModule(1, 94039, 0, {{"#", '!', 43}});
  std::string data(41, '1');
  Answer({{"#01", "!" + data + "7"}});  // 42 data characters
  Steps(30);
  EXPECT_EQ(g_remotePort[0].online[m], 1);
  EXPECT_EQ(Area(m, 0), std::string(40, '1') + "9");
}

// The first module sends the longer reply and the second the exact one. The '9' must not carry
// over to the second.
TEST_F(Poller, GpsFlagsAreKeptPerModule) {
  Configure();
  int a = AddModule(1, 94039, 0, {{"#", '!', 43}});
  int b = AddModule(2, 94039, 0, {{"#", '!', 43}});
  Answer({{"#01", "!" + std::string(41, '2') + "7"}, {"#02", "!" + std::string(41, '3')}});
  Steps(60);
  EXPECT_EQ(Area(a, 0), std::string(40, '2') + "9");
  EXPECT_EQ(Area(b, 0), std::string(41, '3'));
  EXPECT_EQ(g_remotePort[0].failures[b], 0);
}

TEST_F(Poller, ConfigurationOfEightChannelsBeforeTheData) {
  Configure();
  int m = AddModule(1, 9213, 0, {{"#", '>', 34}});
  std::map<std::string, std::string> r;
  for (int c = 0; c < 8; ++c) {
    char q[8], a[16];
    std::snprintf(q, sizeof q, "$018C%X", c);
    // Channel c answers with type 0E + c, so the types run from 0E to 15 hex and a swapped channel
    // would show.
    std::snprintf(a, sizeof a, "!018C%X%02X", c, 0x0E + c);
    r[q] = a;
  }
  r["#01"] = ">" + std::string(32, '0');
  Answer(r);
  ASSERT_TRUE(StepUntilSent("#01"));
  std::vector<std::string> sent = line.Take();
  // Eight channel queries and the first data request; with flags 0 no status query comes between
  // them.
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[0], "$018C0");
  EXPECT_EQ(sent[7], "$018C7");
  for (int c = 0; c < 8; ++c) EXPECT_EQ(g_remotePort[0].config[m][1 + c], 0x0E + c);
  // Entry 0 of config tells that the configuration is complete; the channel types follow from
  // entry 1.
  EXPECT_EQ(g_remotePort[0].config[m][0], 1);
}

TEST_F(Poller, ConfigurationReplyNotHexIsRefused) {
  Configure();
  int m = AddModule(1, 9209, 0, {{"#", '>', 34}});
  // The reply has the right lead and address, but ZZ in place of the type, so the configuration
  // stays incomplete and failures add up.
  Answer({{"$012", "!01ZZ00000"}, {"#01", ">" + std::string(32, '0')}});
  for (int i = 0; i < 2000 && g_remotePort[0].failures[m] < 3; ++i) Step(5);
  EXPECT_EQ(g_remotePort[0].config[m][0], 0);
  EXPECT_GE(g_remotePort[0].failures[m], 3);
}

TEST_F(Poller, ModuleWithChannelFNeverConfigures) {
  Configure();
  int m = AddModule(1, 910508, 0, {{"#", '>', 34}});
  // Only the query for channel F has an answer in the table; the module stays unconfigured and
  // offline.
  Answer({{"$018CF", "!018CF08"}});
  for (int i = 0; i < 2000 && g_remotePort[0].failures[m] < 3; ++i) Step(5);
  EXPECT_EQ(g_remotePort[0].config[m][0], 0);
  EXPECT_EQ(g_remotePort[0].online[m], 0);
  EXPECT_GE(g_remotePort[0].failures[m], 3);
}

TEST_F(Poller, CounterFirmwareStepAndSilentSetupStillConfigure) {
  Configure();
  int m = AddModule(1, 91441, 0, {{"#0", '>', 10}});
  // "~01D00" is missing from the table on purpose: its silence must neither count as a failure nor
  // hold up the data.
  Answer({{"$01F", "!01A2.4"}, {"#010", ">00000001"}});
  ASSERT_TRUE(StepUntilSent("~01D00"));
  ASSERT_TRUE(StepUntilSent("#010"));
  EXPECT_EQ(g_remotePort[0].config[m][0], 1);
  EXPECT_EQ(g_remotePort[0].failures[m], 0);
}

TEST_F(Poller, TypeOfAllChannelsEvenWithoutTheLastAnswer) {
  Configure();
  int m = AddModule(1, 9110, 0, {{"#", '>', 34}});
  Answer({{"$012", "!01210600"}, {"#01", ">" + std::string(32, '0')}});
  ASSERT_TRUE(StepUntilSent("~01D04"));
  ASSERT_TRUE(StepUntilSent("#01"));
  EXPECT_EQ(g_remotePort[0].config[m][1], 0x21);
  // The one type from the "$012" reply, 21 hex, is copied to the entries of the other channels,
  // here checked at entries 1 and 20.
  EXPECT_EQ(g_remotePort[0].config[m][20], 0x21);
}

TEST_F(Poller, CommandWalkRefusesMalformedRecords) {
  Configure();
  int m = AddModule(1, 9999, 0, {{"#", '>', 6}, {"@", '>', 2}});
  RemotePort& p = g_remotePort[0];
  RemoteCommand c;
  EXPECT_TRUE(RemoteIO_Command(p, m, 1, &c));
  EXPECT_FALSE(RemoteIO_Command(p, m, 2, &c));
  p.buffer[p.recordOffset[m]] = 13;  // count above 12
  EXPECT_FALSE(RemoteIO_Command(p, m, 0, &c));
  p.buffer[p.recordOffset[m]] = 1;
  // Offset 4 holds the reply length of command 0; 200 would reach far beyond the 16 bytes reserved
  // for this record.
  p.buffer[p.recordOffset[m] + 4] = 200;  // a reply area past the record
  EXPECT_FALSE(RemoteIO_Command(p, m, 0, &c));
  Steps(50);  // the module is passed over, nothing is sent for it
  for (const std::string& s : line.Take()) EXPECT_NE(s, "#01");
}

TEST_F(Poller, UnconfiguredLineIsClosed) {
  Configure();
  AddModule(1, 9999, 0, {{"#", '>', 6}});
  Steps(5);
  ASSERT_EQ(g_remotePort[0].open, 1);
  // Clearing configured makes the next polls close the port, once, and leave it in the closed
  // state.
  g_remotePort[0].configured = 0;
  Steps(5);
  EXPECT_EQ(g_remotePort[0].open, 0);
  EXPECT_EQ(line.closes, 1);
  EXPECT_EQ(g_remotePort[0].state, kRsClosed);
}

}  // namespace
