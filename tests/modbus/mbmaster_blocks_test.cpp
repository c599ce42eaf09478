// MBMASTERTCP and MBMASTERRTU called by an assembled program, against a
// scripted peer on a loopback socket and a pty pair; and the master control
// functions on a running configured master.
#include "modbus/mbmaster_blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "modbus/mbcontrol.h"
#include "modbus/mbmaster.h"
#include "kernel/fbreg.h"
#include "kernel/database.h"
#include "platform/bytes.h"
#include "platform/comport.h"
#include "platform/sockets.h"
#include "platform/crc16.h"
#include "platform/host/hostsettings.h"
#include "tests/modbus/mbpeer.h"
#include "tests/support/asmapp.h"
#include "tests/support/dataroot.h"
#include "tests/support/loopback.h"
#include "tests/support/ptypair.h"

namespace {

using mbtest::Frame;
using mbtest::MbapReply;

constexpr uint16_t kPort = 15703;

// Appends the check in RTU order, low byte first: a CRC of 0xCDC5 goes out as C5 CD.
Frame WithCrc(Frame b) {
  uint16_t c = Crc16_Compute(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(c & 0xFF));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

uint16_t Be16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// Builds the source of a program with a single block call. The type code selects the elements of
// the 8-element data array: 1 gives BOOL, 14 USINT, another code INT. The RTU call has no port
// argument, since its port is named in the peer text. The presets ask unit 5 for two registers
// from address 1 with function 3 and a 500 ms timeout, so a test sets just what differs.
std::string Program(bool rtu, const std::string& type, const std::string& peer) {
  std::string call = rtu ? "CALL_FB m, [#" + type + ", en, rq, unit, fn, raddr, rcount, waddr, wcount, data, #8, tmo, "
                               "peer, conn, done, err]"
                         : "CALL_FB m, [#" + type + ", en, rq, unit, fn, raddr, rcount, waddr, wcount, data, #8, tmo, "
                               "peer, port, conn, done, err]";
  std::string dataType = type == "1" ? "BOOL" : type == "14" ? "USINT" : "INT";
  return "var en : BOOL\nvar rq : BOOL\nvar unit : DINT = 5\nvar fn : DINT = 3\nvar raddr : DINT = 1\n"
         "var rcount : DINT = 2\nvar waddr : DINT = 1\nvar wcount : DINT = 1\nvar data : " + dataType + "[8]\n"
         "var tmo : TIME = t#500ms\nvar peer : STRING(30) = \"" + peer + "\"\nvar port : DINT = " +
         std::to_string(kPort) + "\nvar conn : BOOL\nvar done : BOOL\nvar err : DINT\nclass " +
         (rtu ? "MBMASTERRTU" : "MBMASTERTCP") + "\ninstance m " + (rtu ? "MBMASTERRTU" : "MBMASTERTCP") +
         "\nprogram main\n        " + call + "\n        RET\nEND_PROGRAM\n";
}

// Runs the TCP block against a peer on a loopback address. The clock is the member now, moved by
// the argument of Cycle alone: waiting for real socket traffic with Cycle() uses up none of the
// block's timeout, and a timeout is provoked by one large step.
class MasterBlockTcp : public ::testing::Test {
 protected:
  // One more cycle with EN FALSE lets the block end its connection while the application still
  // exists. app is null if Make stopped before creating it.
  void TearDown() override {
    if (app) {
      SetB("en", false);
      Cycle();
    }
  }
  void Make(const std::string& type = "11") {
    addr = z9test::LoopbackForTest(92);
    // The peer listens before the program exists, so the connect started by EN finds it.
    ASSERT_TRUE(peer.ListenTcp(addr, kPort));
    app = std::make_unique<z9test::AsmApp>(Program(false, type, addr));
    ASSERT_TRUE(app->Ok()) << app->Error();
  }
  void Cycle(uint32_t advance = 0) {
    now += advance;
    app->Cycle(now);
  }
  void Set(const char* n, int32_t v) { app->Set<int32_t>(n, v); }
  void SetB(const char* n, bool v) { app->Set<uint8_t>(n, v ? 1 : 0); }
  int32_t Err() const { return app->Get<int32_t>("err"); }
  bool Done() const { return app->Get<uint8_t>("done") != 0; }
  bool Conn() const { return app->Get<uint8_t>("conn") != 0; }
  int16_t Reg(uint16_t k) const { return app->Get<int16_t>("data", k); }
  void Connect() {
    SetB("en", true);
    Cycle(10);
    ASSERT_TRUE(peer.Accept());
    // The block sees the finished connect in a later cycle, so it is polled for up to 100 rounds
    // of half a millisecond.
    for (int i = 0; i < 100 && !Conn(); ++i) {
      usleep(500);
      Cycle();
    }
    ASSERT_TRUE(Conn());
  }
  // A rising edge of REQ and the request the peer receives.
  Frame Request(int waitMs = 1000) {
    SetB("rq", false);
    Cycle();
    SetB("rq", true);
    Cycle();
    // Returns an empty frame if nothing arrives in time; the tests of refused requests rely on
    // that with a short wait.
    return peer.ReadTcp(waitMs);
  }
  // An error ends the wait too, so callers check Err() after a true result. The clock stands
  // still, hence a missing reply gives false here and not the block's timeout.
  bool CycleUntilDone() {
    for (int i = 0; i < 400; ++i) {
      Cycle();
      if (Done() || Err() != 0) return true;
      usleep(500);
    }
    return false;
  }

  std::unique_ptr<z9test::AsmApp> app;
  mbtest::Peer peer;
  std::string addr;
  uint32_t now = 1000;
};

TEST_F(MasterBlockTcp, ReadHoldingRegisters) {
  Make();
  Connect();
  Set("raddr", 65536);  // sent as 0xFFFF
  Frame req = Request();
  // The header with the unit takes 7 bytes, function, address and count 1 + 2 + 2. Block addresses
  // start at 1, so address 65536 is the last one, 0xFFFF on the wire.
  ASSERT_EQ(req.size(), 12u);
  EXPECT_EQ(req[6], 5);
  EXPECT_EQ(req[7], 3);
  EXPECT_EQ(Be16(req, 8), 0xFFFF);
  EXPECT_EQ(Be16(req, 10), 2);
  peer.WriteTcp(MbapReply(req, {3, 4, 0x12, 0x34, 0xFF, 0xFF}));
  ASSERT_TRUE(CycleUntilDone());
  EXPECT_EQ(Err(), 0);
  EXPECT_TRUE(Done());
  EXPECT_EQ(Reg(0), 0x1234);
  EXPECT_EQ(Reg(1), -1);
  // REQ held: one request only.
  Cycle();
  Cycle();
  EXPECT_TRUE(peer.ReadTcp(50).empty());
}

TEST_F(MasterBlockTcp, WriteMultipleRegistersAndReadWrite) {
  Make();
  Connect();
  for (int i = 0; i < 8; ++i) app->Set<int16_t>("data", static_cast<int16_t>(0x100 + i), static_cast<uint16_t>(i));
  Set("fn", 16);
  Set("waddr", 10);
  Set("wcount", 3);
  Frame req = Request();
  // 13 bytes come before the data: 7 of header, then function, address, count and byte count.
  // Three registers add 6, and address 10 is sent as 9.
  ASSERT_EQ(req.size(), 13u + 6u);
  EXPECT_EQ(Be16(req, 8), 9);
  EXPECT_EQ(req[12], 6);
  EXPECT_EQ(Be16(req, 13), 0x100);
  EXPECT_EQ(Be16(req, 17), 0x102);
  peer.WriteTcp(MbapReply(req, {16, 0, 9, 0, 3}));
  ASSERT_TRUE(CycleUntilDone());
  EXPECT_EQ(Err(), 0);
  Set("fn", 23);
  // 121 written and 125 read registers are what the protocol allows for function 23, so the
  // refusal comes from the size of the data array.
  Set("wcount", 121);
  Set("rcount", 125);
  EXPECT_TRUE(Request(20).empty());
  EXPECT_EQ(Err(), 204);  // more than the 8 elements
}

TEST_F(MasterBlockTcp, RequestChecks) {
  Make();
  Connect();
  // The array has 8 INT elements. Unit 256, addresses 0 and 65537, bit function 1 on INT data, 9
  // elements, and a count of 2 for the single write of function 6 are each refused before anything
  // is sent. The unknown function 99 gives 1, the protocol's code for an illegal function.
  struct Case {
    int32_t unit, fn, raddr, rcount, waddr, wcount;
    int32_t err;
  } cases[] = {
      {256, 3, 1, 1, 1, 1, 200}, {5, 3, 0, 1, 1, 1, 201},     {5, 3, 65537, 1, 1, 1, 201},
      {5, 1, 1, 1, 1, 1, 203},   {5, 3, 1, 9, 1, 1, 204},     {5, 16, 1, 1, 1, 121, 204},
      {5, 99, 1, 1, 1, 1, 1},    {5, 6, 1, 1, 1, 2, 204},
  };
  for (const Case& c : cases) {
    Set("unit", c.unit);
    Set("fn", c.fn);
    Set("raddr", c.raddr);
    Set("rcount", c.rcount);
    Set("waddr", c.waddr);
    Set("wcount", c.wcount);
    EXPECT_TRUE(Request(20).empty());
    EXPECT_EQ(Err(), c.err) << c.unit << " " << c.fn;
  }
}

TEST_F(MasterBlockTcp, RepliesThatDoNotFitAreRefused) {
  Make();
  Connect();
  // MbapReply takes the unit third, with -1 for the request's own, and a shift of the transaction
  // id fourth. A foreign id is dropped and the wait goes on until the timeout, 128, while a wrong
  // unit or function under the right id ends the request at once. In the last row the length 7
  // turns into 0x1007, or 4103.
  struct Case {
    const char* what;
    std::function<Frame(const Frame&)> reply;
    int32_t err;
  } cases[] = {
      {"exception", [](const Frame& r) { return MbapReply(r, {0x83, 2}); }, 2},
      {"stale id then nothing", [](const Frame& r) { return MbapReply(r, {3, 4, 0, 1, 0, 2}, -1, -1); }, 128},
      {"wrong unit", [](const Frame& r) { return MbapReply(r, {3, 4, 0, 1, 0, 2}, 9); }, 130},
      {"wrong function", [](const Frame& r) { return MbapReply(r, {4, 4, 0, 1, 0, 2}); }, 130},
      {"byte count beyond the frame", [](const Frame& r) { return MbapReply(r, {3, 20, 0, 1, 0, 2}); }, 202},
      {"byte count beyond the request", [](const Frame& r) { return MbapReply(r, {3, 6, 0, 1, 0, 2, 0, 3}); }, 202},
      {"length field beyond the buffer", [](const Frame& r) {
         Frame f = MbapReply(r, {3, 4, 0, 1, 0, 2});
         f[4] = 0x10;
         return f;
       },
       202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 77 marks the first element: a refused reply must not touch the data.
    app->Set<int16_t>("data", 77, 0);
    Frame req = Request();
    ASSERT_FALSE(req.empty());
    peer.WriteTcp(c.reply(req));
    for (int i = 0; i < 40 && Err() == 0 && !Done(); ++i) {
      usleep(500);
      Cycle();
    }
    // No verdict on the standing clock means the block still waits; 600 ms is past its 500 ms
    // timeout.
    if (!Done() && Err() == 0) Cycle(600);
    EXPECT_EQ(Err(), c.err);
    EXPECT_FALSE(Done());
    EXPECT_EQ(Reg(0), 77);
    // The next case uses the same connection without a new Connect, so a bad reply must not close
    // it.
    ASSERT_TRUE(Conn());
  }
}

TEST_F(MasterBlockTcp, ClosedConnectionNeedsANewEnable) {
  Make();
  Connect();
  Frame req = Request();
  peer.CloseConn();
  for (int i = 0; i < 100 && Conn(); ++i) {
    usleep(500);
    Cycle();
  }
  EXPECT_FALSE(Conn());
  EXPECT_EQ(Err(), 130);
  for (int i = 0; i < 5; ++i) Cycle(10);
  EXPECT_FALSE(Conn());  // EN held TRUE: no new attempt
}

TEST_F(MasterBlockTcp, TransactionIdsSkipTheWorkbenchHeader) {
  Make();
  Connect();
  VmAddr inst = Z9Db_Table<Z9FbInstance>(app->Db(), Z9DB_INSTANCES)[1].instanceData;
  ASSERT_NE(inst, 0u);
  // A plain increment would send 0x5A39 next; the block starts again at 1 instead.
  z9::StoreLE16(VmMem_As<uint8_t>(inst) + z9mbblk::kTransaction, 0x5A38);
  Frame req = Request();
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(Be16(req, 0), 1);
}

class MasterBlockRtu : public ::testing::Test {
 protected:
  // The block knows its port as COM7, and the host settings lead that number to one end of the pty
  // pair. They have to be in place before the block opens the port.
  MasterBlockRtu() : pair(root.HostPath("dev/line"), root.HostPath("dev/peer")) {
    HostSettings s;
    s.comPorts[7] = root.HostPath("dev/line");
    HostSettings_Set(s);
  }
  ~MasterBlockRtu() override {
    if (app) {
      app->Set<uint8_t>("en", 0);  // the block closes its port
      Cycle();
    }
    HostSettings_Set(HostSettings());
  }
  void Make() {
    app = std::make_unique<z9test::AsmApp>(Program(true, "11", "COM7:19200,N,8,1"));
    ASSERT_TRUE(app->Ok()) << app->Error();
  }
  void Cycle(uint32_t advance = 0) {
    now += advance;
    app->Cycle(now);
  }
  int32_t Err() const { return app->Get<int32_t>("err"); }
  bool Done() const { return app->Get<uint8_t>("done") != 0; }
  // An RTU frame carries no length of its own, so the caller says how many bytes to wait for;
  // function 3 and function 6 requests have 8.
  Frame Request(size_t n) {
    app->Set<uint8_t>("rq", 0);
    Cycle();
    app->Set<uint8_t>("rq", 1);
    Cycle();
    return pair.Receive(n, 1000);
  }
  // root stays in front of pair: members are built in this order, and pair takes its paths from
  // root.
  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  std::unique_ptr<z9test::AsmApp> app;
  uint32_t now = 1000;
};

TEST_F(MasterBlockRtu, ReadWithCrcBadCrcAndEcho) {
  ASSERT_TRUE(pair.ok());
  Make();
  app->Set<uint8_t>("en", 1);
  Cycle(10);
  ASSERT_EQ(app->Get<uint8_t>("conn"), 1);
  Frame req = Request(8);
  EXPECT_EQ(req, WithCrc({5, 3, 0, 0, 0, 2}));
  // The line's echo of the request comes first, then the reply.
  Frame both = req;
  Frame reply = WithCrc({5, 3, 4, 0, 1, 0, 2});
  both.insert(both.end(), reply.begin(), reply.end());
  pair.Send(both);
  for (int i = 0; i < 100 && !Done() && Err() == 0; ++i) {
    usleep(500);
    Cycle();
  }
  EXPECT_EQ(Err(), 0);
  EXPECT_EQ(app->Get<int16_t>("data", 1), 2);
  req = Request(8);
  Frame bad = WithCrc({5, 3, 4, 0, 1, 0, 2});
  // Changed after the CRC was computed, so unit, function and byte count still fit and the check
  // alone fails.
  bad[3] ^= 0x40;
  pair.Send(bad);
  for (int i = 0; i < 100 && Err() == 0; ++i) {
    usleep(500);
    Cycle();
  }
  EXPECT_EQ(Err(), 129);
}

TEST_F(MasterBlockRtu, BroadcastIsDoneAtOnceAndTimeoutIsClamped) {
  ASSERT_TRUE(pair.ok());
  Make();
  app->Set<int32_t>("unit", 0);
  app->Set<int32_t>("fn", 6);
  app->Set<uint8_t>("en", 1);
  Cycle(10);
  Frame req = Request(8);
  EXPECT_EQ(req.size(), 8u) << Err();
  EXPECT_TRUE(Done());
  // A timeout of more than a day still elapses.
  app->Set<int32_t>("unit", 5);
  app->Set<uint32_t>("tmo", 2u * 86400000u);
  req = Request(8);
  ASSERT_EQ(req.size(), 8u);
  // Half a day is 43,200,000 ms. One millisecond more ends a wait that the two days asked for
  // would keep going.
  Cycle(86400000 / 2 + 1);  // held at half a day
  EXPECT_EQ(Err(), 128);
}

TEST_F(MasterBlockRtu, HotStartReopensThePortOfAServingBlock) {
  ASSERT_TRUE(pair.ok());
  Make();
  app->Set<uint8_t>("en", 1);
  Cycle(10);
  ASSERT_EQ(app->Get<uint8_t>("conn"), 1);
  VmAddr inst = Z9Db_Table<Z9FbInstance>(app->Db(), Z9DB_INSTANCES)[1].instanceData;
  uint8_t* p = VmMem_As<uint8_t>(inst);
  // The process ends; a hot start finds the saved record of a port it never opened.
  ComPort saved;
  // The record lies as raw bytes in the instance memory, so it is copied into a real ComPort.
  // Closing the copy ends the port behind the block's back.
  std::memcpy(&saved, p + z9mbblk::kPort, sizeof saved);
  ComPort_Close(&saved);
  app->St()->options &= ~Z9OPT_CHANGED;
  // With Z9OPT_CHANGED clear, keeping the instance means a hot start: the block, in serving state
  // 2, has to open the port anew. With the flag set further down, it is an on-line change.
  Z9Blk_MbMasterRtu(Z9FB_CMD_KEEP_INSTANCE, app->Db(), 0, inst, nullptr);
  EXPECT_EQ(p[z9mbblk::kState], 2);
  ComPort now;
  std::memcpy(&now, p + z9mbblk::kPort, sizeof now);
  EXPECT_TRUE(ComPort_IsOpen(&now));
  // An on-line change keeps everything as it is.
  app->St()->options |= Z9OPT_CHANGED;
  Z9Blk_MbMasterRtu(Z9FB_CMD_KEEP_INSTANCE, app->Db(), 0, inst, nullptr);
  EXPECT_EQ(p[z9mbblk::kState], 2);
  app->St()->options &= ~Z9OPT_CHANGED;
}

TEST_F(MasterBlockTcp, HotStartForgetsTheSocket) {
  Make();
  Connect();
  VmAddr inst = Z9Db_Table<Z9FbInstance>(app->Db(), Z9DB_INSTANCES)[1].instanceData;
  uint8_t* p = VmMem_As<uint8_t>(inst);
  // Saved before the call, because the block drops the handle without closing it: after a real
  // restart the number would no longer be its own. The test closes the socket itself at the end.
  Z9Socket s = z9::LoadLE32(p + z9mbblk::kSocket);
  app->St()->options &= ~Z9OPT_CHANGED;
  Z9Blk_MbMasterTcp(Z9FB_CMD_KEEP_INSTANCE, app->Db(), 0, inst, nullptr);
  EXPECT_EQ(p[z9mbblk::kState], 0);
  EXPECT_EQ(z9::LoadLE32(p + z9mbblk::kSocket), kZ9NoSocket);
  Z9Sock_Close(s);
}

// --- Control functions ----------------------------------------------------------------

}  // namespace
