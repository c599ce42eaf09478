// The configured Modbus master inside cycles of a built application, against
// a scripted peer on loopback sockets and a pty pair: frames on the wire,
// values in variables, and the error code of every fault.
#include "modbus/mbmaster.h"

#include <unistd.h>

#include <functional>

#include "kernel/kclock.h"
#include "modbus/mbcodec.h"
#include "modbus/mbcontrol.h"
#include "modbus/mbconfig.h"
#include "platform/crc16.h"
#include "platform/host/hostsettings.h"
#include "platform/sockets.h"
#include "tests/kernel/life_fixture.h"
#include "tests/modbus/mbpeer.h"
#include "tests/support/dataroot.h"
#include "tests/support/loopback.h"
#include "tests/support/ptypair.h"
#include "tools/imagebuilder/mbrecords.h"

namespace {

using mbtest::Frame;
using mbtest::MbapReply;
using z9img::Bytes;

constexpr uint16_t kPort = 15702;

// Encodes a device record. The device number comes last and defaults to 1, the device that Req
// refers to, so a test with one connection leaves it out. For a serial line the port is 0 and the
// text names the COM port.
Bytes Dev(uint16_t port, const std::string& text, uint16_t flags = 0, uint16_t pause = 0, uint16_t reopen = 0,
          uint16_t number = 1) {
  z9img::MbDevice d;
  d.number = number;
  d.portOrUnit = port;
  d.flags = flags;
  d.pause = pause;
  d.reopenDelay = reopen;
  d.text = text;
  return z9img::EncodeMbDevice(d);
}

// A request to unit 5 of device 1 with one try, a period of 100 ms and a timeout of 500 ms. Many
// clock steps in the tests follow from these numbers: 200 ms makes the next period due, 600 ms
// ends a wait for a reply. Mode 1 sends cyclically, mode 0 waits for a trigger.
z9img::MbRequest Req(uint16_t number, uint16_t fn, uint16_t start, uint16_t count, uint16_t mode = 1) {
  z9img::MbRequest r;
  r.number = number;
  r.device = 1;
  r.unit = 5;
  r.mode = mode;
  r.period = 100;
  r.function = fn;
  r.start = start;
  r.count = count;
  r.tries = 1;
  r.timeout = 500;
  return r;
}

// Maps a position in a request's data, or one of its status values, to a variable. The mapping
// kind chooses which: 0 reads data into the variable, 1 writes it from there, and higher numbers
// give errors, counters, triggers and strings. A gain or an offset turns the record into kind 5,
// the scaled form, in place of kind 3.
Bytes Map(uint16_t request, uint16_t index, uint16_t type, uint16_t var, uint16_t kind, uint16_t format = 0,
          float gain = 0, float offset = 0, uint16_t mask = 0xFFFF) {
  z9img::MbMapping m;
  m.kind = gain != 0 || offset != 0 ? 5 : 3;
  m.request = request;
  m.index = index;
  m.format = format;
  m.mask = mask;
  m.typeCode = type;
  m.variable = var;
  m.mappingKind = kind;
  m.gain = gain;
  m.offset = offset;
  return z9img::EncodeMbMapping(m);
}

uint16_t Be16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// RTU sends the low byte of the CRC first, unlike the other words of a frame.
Frame WithCrc(Frame b) {
  uint16_t c = Crc16_Compute(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(c & 0xFF));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

// Brings up an application with a Modbus configuration and a fixed set of variables, then runs it
// cycle by cycle. app.Cycle() moves the clock by 10 ms and app.Cycle(0) leaves it standing, so a
// test separates waiting for real traffic from letting periods and timeouts run out. INT, DINT and
// BOOL variables start as 7, 7 and FALSE; a variable still at 7 has not been written.
class Master : public ::testing::Test {
 protected:
  void SetUp() override {
    addr = z9test::LoopbackForTest(91);
  }
  // Stopped here, before the peer and, in the serial tests, the port settings go away.
  void TearDown() override { app.Stop(); }

  // Variables every case may map: INT 1..8, DINT 1..8, BOOL 1..16.
  uint16_t Start(const std::vector<Bytes>& records) {
    z9img::ImageBuilder b;
    // Indexes start at 1 in each table, and the expectations pin them, since the mappings name
    // variables by number.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.AddInt(7), i + 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.AddDint(7), i + 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b.AddBool(false), i + 1);
    // Types of the same width share a table, so these numbers go on behind the ones above: the
    // REAL is 9 after eight DINTs, the UINT 9 after eight INTs, the SINT 17 after sixteen BOOLs.
    // The 64-bit and the string variable are the first of their tables.
    EXPECT_EQ(b.AddReal(0), real);
    EXPECT_EQ(b.AddUint(0), uval);
    EXPECT_EQ(b.AddSint(0), sval);
    EXPECT_EQ(b.AddUlint(0), lval);
    EXPECT_EQ(b.AddString(20, ""), str);
    b.AddProgram({lifetest::op::kRet});
    b.SetModbusConfig(0, records);
    image = b.Build();
    return app.Cold(image);
  }
  int16_t Int(uint16_t i) const { return static_cast<int16_t>(z9::LoadLE16(Z9Db_Table(app.Db(), Z9DB_VAR16) + 2 * i)); }
  void SetInt(uint16_t i, int16_t v) { z9::StoreLE16(Z9Db_Table(app.Db(), Z9DB_VAR16) + 2 * i, static_cast<uint16_t>(v)); }
  // The table holds the bits of the REAL in little-endian order; memcpy turns them into a float
  // without a conversion of the value.
  float Real(uint16_t i) const {
    float f;
    uint32_t v = z9::LoadLE32(Z9Db_Table(app.Db(), Z9DB_VAR32) + 4 * i);
    std::memcpy(&f, &v, 4);
    return f;
  }
  void SetReal(uint16_t i, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    z9::StoreLE32(Z9Db_Table(app.Db(), Z9DB_VAR32) + 4 * i, v);
  }
  uint64_t Ulint(uint16_t i) const { return z9::LoadLE64(Z9Db_Table(app.Db(), Z9DB_VAR64) + 8 * i); }
  Z9MbRuntime* Rt() const { return reinterpret_cast<Z9MbRuntime*>(Z9Db_Table(app.Db(), Z9DB_MODBUS)); }
  Z9MbDevice* Dev0() const { return Z9MB_Device(Rt(), 0); }
  Z9MbRequest* Req0(uint32_t i = 0) const { return Z9MB_Request(Rt(), i); }

  // Cycles on an unchanged clock until the condition holds (bounded).
  bool CycleUntil(const std::function<bool()>& done, int limit = 400) {
    // Half a millisecond per round gives the peer's data time to arrive, about 200 ms in all with
    // the default limit. As the clock stands still, the wait itself brings on neither a reply
    // timeout nor a new period.
    for (int i = 0; i < limit; ++i) {
      app.Cycle(0);
      if (done()) return true;
      usleep(500);
    }
    return false;
  }
  // The first request of a TCP connection, after its connect.
  Frame ConnectAndRead() {
    // This cycle starts the connect; the request follows in a later one, once the master has seen
    // the connection complete. If nothing comes in 50 rounds the frame is empty, so callers check
    // its size or content before they build a reply from it.
    app.Cycle();
    EXPECT_TRUE(peer.Accept());
    Frame req;
    for (int i = 0; i < 50 && req.empty(); ++i) {
      app.Cycle(0);
      req = peer.ReadTcp(20);
    }
    return req;
  }

  lifetest::App app;
  std::vector<uint8_t> image;
  mbtest::Peer peer;
  std::string addr;
  // Indexes the builder gives the further variables.
  static constexpr uint16_t real = 9, uval = 9, sval = 17, lval = 1, str = 1;
};

// --- Codec -------------------------------------------------------------------

TEST(MbCodec, CrcLrcAndHexDigits) {
  const uint8_t f[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  uint16_t crc = Z9MBM_FrameCrc(f, 6);
  // Z9MBM_FrameCrc returns the two bytes in wire order, so the first one sent is the upper half of
  // the result.
  EXPECT_EQ(crc >> 8, 0xC5);  // the CRC's low byte, sent first
  EXPECT_EQ(crc & 0xFF, 0xCD);
  // The LRC is the negated sum of the bytes: 1 + 3 + 10 = 14 gives 0xF2.
  EXPECT_EQ(Z9MBM_Lrc(f, 6), static_cast<uint8_t>(-(1 + 3 + 10)));
  EXPECT_EQ(Z9MBM_HexDigit(11), 'B');
  EXPECT_EQ(Z9MBM_HexDigit(16), 255);
  EXPECT_EQ(Z9MBM_HexValue('b'), 11);
  EXPECT_EQ(Z9MBM_HexValue('F'), 15);
  EXPECT_EQ(Z9MBM_HexValue(' '), 255);
}

TEST(MbCodec, AsciiRequestForFunction3Is17Characters) {
  const uint8_t f[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0xAA, 0xBB};  // CRC bytes are not sent
  uint8_t out[40];
  // The length of 8 includes the two CRC bytes, which the encoder replaces by the LRC: 11 + 03 +
  // 6B + 03 is 82 in hex, negated 7E. A colon, 12 digits, 2 for the LRC and CR LF make 17
  // characters.
  uint32_t n = Z9MBM_AsciiEncode(f, 8, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), ":1103006B00037E\r\n");
}

TEST(MbCodec, CountLimitsPerFunction) {
  // Both read limits come to 250 data bytes, 2000 bits or 125 registers, and both write limits to
  // 246, 1968 bits or 123 registers. Function 6 writes a single register, so the limit on the
  // count does not apply to it.
  struct Case {
    uint16_t fn, count;
    bool fits;
  } cases[] = {{1, 2000, true}, {1, 2001, false}, {3, 125, true}, {3, 126, false}, {15, 1968, true},
               {15, 1969, false}, {16, 123, true}, {16, 124, false}, {6, 60000, true}};
  for (const Case& c : cases) EXPECT_EQ(Z9MBM_CountFits(c.fn, c.count), c.fits) << c.fn << " " << c.count;
}

// --- Configuration refused at build --------------------------------------------

TEST_F(Master, BadConfigurationIsRefusedWithError81) {
  // The first three rows are one above the limit of their function. Ten registers need 20 bytes,
  // not 10, and a 32-bit value at register 1 of two reaches into register 2. For function 101 the
  // data is a change word and entries of 6 bytes, counted from 1, so 20 bytes hold three entries
  // and position 4 is past them.
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>()> records;
  } cases[] = {
      {"read count above 125", [] { return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(Req(1, 3, 0, 126))}; }},
      {"write count above 123", [] { return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(Req(1, 16, 0, 124))}; }},
      {"coils above 1968", [] { return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(Req(1, 15, 0, 1969))}; }},
      {"data size below the count", [] {
         auto r = Req(1, 3, 0, 10);
         r.dataSize = 10;
         return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(r)};
       }},
      {"mapping past the data", [] {
         return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(Req(1, 3, 0, 2)),
                                   Map(1, 1, Z9TYPE_DINT, 1, 0, 0x0002)};
       }},
      {"change entry past the data", [] {
         auto r = Req(1, 101, 0, 1);
         r.dataSize = 2 + 6 * 3;
         return std::vector<Bytes>{Dev(kPort, "127.0.0.1"), z9img::EncodeMbRequest(r), Map(1, 4, Z9TYPE_DINT, 1, 0)};
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start(c.records()), Z9_ERR_MODBUS_CONFIG) << c.what;
  }
}

// --- TCP ------------------------------------------------------------------------

TEST_F(Master, TcpReadLandsInVariablesWithWordOrderAndScaling) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  // Two mappings read registers 1 and 2 with opposite word order: 0x1234 and 0x5678 become
  // 0x12345678 with format 0x0002 and 0x56781234 with the 0x8000 bit set as well. The good counter
  // in INT 2 tells the test when the reply has been taken.
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 10, 6)),
                   Map(1, 0, Z9TYPE_INT, 1, 0),                       // register 0
                   Map(1, 1, Z9TYPE_DINT, 1, 0, 0x0002),              // 1..2 high word first
                   Map(1, 1, Z9TYPE_DINT, 2, 0, 0x8002),              // 1..2 low word first
                   Map(1, 3, Z9TYPE_REAL, real, 0, 0, 10.0f, 5.0f),   // (20 - 5) / 10
                   Map(1, 4, Z9TYPE_SINT, sval, 0),                   // low byte
                   Map(1, 5, Z9TYPE_ULINT, lval, 0),
                   Map(1, 0, Z9TYPE_INT, 2, 6),                       // good count
                   Map(1, 0, Z9TYPE_INT, 3, 2)}),                     // error copy
            0);
  EXPECT_EQ(Int(1), 7);  // nothing before the first transaction
  Frame req = ConnectAndRead();
  ASSERT_EQ(req.size(), 12u);
  EXPECT_EQ(req[6], 5);         // unit
  EXPECT_EQ(req[7], 3);         // function
  EXPECT_EQ(Be16(req, 8), 10);  // address
  EXPECT_EQ(Be16(req, 10), 6);  // count
  peer.WriteTcp(MbapReply(req, {3, 12, 0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78, 0, 20, 0x01, 0x85, 0, 42}));
  ASSERT_TRUE(CycleUntil([&] { return Int(2) == 1; }));
  EXPECT_EQ(Int(1), -2);
  EXPECT_EQ(app.Dint(1), 0x12345678);
  EXPECT_EQ(app.Dint(2), 0x56781234);
  // Reading takes off the offset and divides by the gain: (20 - 5) / 10 = 1.5.
  EXPECT_FLOAT_EQ(Real(real), 1.5f);
  // The SINT lies in the same 8-bit table as the BOOLs, so Bool returns its whole byte. Of
  // register value 0x0185 the low half remains.
  EXPECT_EQ(app.Bool(sval), 0x85);
  EXPECT_EQ(Ulint(lval), 42u);
  EXPECT_EQ(Int(3), 0);
}

TEST_F(Master, TcpWriteMultipleRegistersFromVariables) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 16, 100, 5)),
                   Map(1, 0, Z9TYPE_INT, 1, 1),
                   Map(1, 1, Z9TYPE_DINT, 1, 1, 0x8002),
                   Map(1, 3, Z9TYPE_REAL, real, 1, 0, 10.0f, 5.0f),
                   Map(1, 4, Z9TYPE_REAL, 2, 1)}),
            0);
  SetInt(1, -3);
  app.SetDint(1, 0x11223344);
  SetReal(real, 1.5f);
  SetReal(2, -5.0f);  // a negative REAL into an unsigned register holds at 0
  Frame req = ConnectAndRead();
  ASSERT_EQ(req.size(), 13u + 10u);
  EXPECT_EQ(req[7], 16);
  EXPECT_EQ(Be16(req, 8), 100);
  EXPECT_EQ(Be16(req, 10), 5);
  EXPECT_EQ(req[12], 10);
  EXPECT_EQ(Be16(req, 13), 0xFFFD);
  EXPECT_EQ(Be16(req, 15), 0x3344);
  EXPECT_EQ(Be16(req, 17), 0x1122);
  // Writing multiplies by the gain and adds the offset: 1.5 * 10 + 5 = 20, the reverse of the
  // read.
  EXPECT_EQ(Be16(req, 19), 20);
  EXPECT_EQ(Be16(req, 21), 0);
}

// Every fault ends in its error code and leaves the data variable alone.
TEST_F(Master, TcpFaultsEndInTheirErrorCodes) {
  // Replies with a foreign transaction id are ignored, so they end in a timeout like no answer at
  // all. A wrong unit, function or size under the right id fails the transaction at once. In the
  // length case the header claims 0x0110 = 272 bytes, more than a Modbus TCP frame can have; that
  // breaks the connection, as does the close in the last row, and the bad counter stays at 0.
  struct Case {
    const char* what;
    std::function<void(mbtest::Peer&, const Frame&)> answer;
    int16_t error;
    int16_t bad = 1;  // a broken connection ends no transaction
  } cases[] = {
      {"no answer", [](mbtest::Peer&, const Frame&) {}, kZ9MbTimeout},
      {"wrong transaction id", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {3, 2, 0, 9}, -1, 1)); },
       kZ9MbTimeout},
      {"wrong unit", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {3, 2, 0, 9}, 6)); },
       kZ9MbCommError},
      {"wrong function", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {4, 2, 0, 9})); },
       kZ9MbCommError},
      {"exception", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {0x83, 2})); }, 2},
      {"short byte count", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {3, 0})); },
       kZ9MbCommError},
      {"byte count beyond the frame", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {3, 4, 0, 9})); },
       kZ9MbCommError},
      {"over-long frame", [](mbtest::Peer& p, const Frame& r) { p.WriteTcp(MbapReply(r, {3, 2, 0, 9, 0, 0})); },
       kZ9MbCommError},
      {"length field beyond the buffer", [](mbtest::Peer& p, const Frame& r) {
         Frame f = MbapReply(r, {3, 2, 0, 9});
         f[4] = 0x01;
         f[5] = 0x10;
         p.WriteTcp(f);
       },
       kZ9MbCommError, 0},
      {"closed mid-frame", [](mbtest::Peer& p, const Frame& r) {
         Frame f = MbapReply(r, {3, 2, 0, 9});
         f.resize(8);
         p.WriteTcp(f);
         p.CloseConn();
       },
       kZ9MbCommError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new listener and a new application, so counters and connection start
    // afresh.
    peer.Close();
    ASSERT_TRUE(peer.ListenTcp(addr, kPort));
    ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1)), Map(1, 0, Z9TYPE_INT, 1, 0),
                     Map(1, 0, Z9TYPE_INT, 2, 10), Map(1, 0, Z9TYPE_INT, 3, 7)}),
              0);
    Frame req = ConnectAndRead();
    ASSERT_FALSE(req.empty());
    c.answer(peer, req);
    // An answer that is refused shows up on the standing clock. If INT 2 still has its starting
    // value after 40 rounds, the master is waiting, and a step of 600 ms passes the 500 ms
    // timeout.
    CycleUntil([&] { return Int(2) != 7; }, 40);
    if (Int(2) == 7) app.Cycle(600);  // the reply timeout
    EXPECT_EQ(Int(2), c.error);
    EXPECT_EQ(Int(3), c.bad);
    EXPECT_EQ(Int(1), 7);  // no data
    app.Stop();
    peer.CloseConn();
  }
}

TEST_F(Master, ALateReplyDoesNotReachTheNextTransaction) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1)), Map(1, 0, Z9TYPE_INT, 1, 0),
                   Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  Frame first = ConnectAndRead();
  ASSERT_FALSE(first.empty());
  // The step passes the timeout of 500 ms and the period of 100 ms together, so the next request
  // is due soon after.
  app.Cycle(600);  // timed out
  EXPECT_EQ(Int(2), kZ9MbTimeout);
  // The late reply arrives while the next request waits: it carries the old id.
  peer.WriteTcp(MbapReply(first, {3, 2, 0, 66}));
  Frame second;
  for (int i = 0; i < 50 && second.empty(); ++i) {
    app.Cycle(0);
    second = peer.ReadTcp(10);
  }
  // A second chance in case the request was not due on the standing clock: 200 ms is more than one
  // period.
  if (second.empty()) {
    app.Cycle(200);
    second = peer.ReadTcp(500);
  }
  ASSERT_FALSE(second.empty());
  // The id is what tells the two transactions apart; unit, function and size of the late reply
  // would fit the second request too.
  EXPECT_NE(Be16(second, 0), Be16(first, 0));
  // Gives the master 20 cycles to read the late frame while it waits for the second reply.
  for (int i = 0; i < 20; ++i) {
    app.Cycle(0);
    usleep(500);
  }
  EXPECT_EQ(Int(1), 7);  // the late reply's 66 never landed
  peer.WriteTcp(MbapReply(second, {3, 2, 0, 5}));
  ASSERT_TRUE(CycleUntil([&] { return Int(1) == 5; }));
  EXPECT_EQ(Int(2), 0);
}

TEST_F(Master, TriesAreExhaustedWithSeveralRequestsOnTheConnection) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  // Request A gets three tries and no answers, B a single try and a good reply whenever it asks.
  // Tries have to be counted per request: a transaction of B between two tries of A must not start
  // A's count again.
  auto a = Req(1, 3, 0, 1);
  a.tries = 3;
  a.period = 1000;
  auto b = Req(2, 3, 50, 1);
  b.period = 1000;
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(a), z9img::EncodeMbRequest(b),
                   Map(1, 0, Z9TYPE_INT, 2, 2), Map(1, 0, Z9TYPE_INT, 3, 7)}),
            0);
  Frame req = ConnectAndRead();
  int sendsOfA = 0;
  for (int turn = 0; turn < 6 && !req.empty(); ++turn) {
    // The start address tells the requests apart: A reads from 0, B from 50.
    if (Be16(req, 8) == 0) {
      ++sendsOfA;
      app.Cycle(600);  // A times out
    } else {
      peer.WriteTcp(MbapReply(req, {3, 2, 0, 1}));
    }
    req.clear();
    for (int i = 0; i < 50 && req.empty() && Int(2) != kZ9MbTimeout; ++i) {
      app.Cycle(0);
      req = peer.ReadTcp(10);
    }
    if (Int(2) == kZ9MbTimeout) break;
  }
  EXPECT_EQ(sendsOfA, 3);
  EXPECT_EQ(Int(2), kZ9MbTimeout);
  // Three failed tries make one bad transaction; the counter does not count tries.
  EXPECT_EQ(Int(3), 1);
}

TEST_F(Master, TransactionIdsRunFrom1To2000) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1))}), 0);
  // The number is raised before it is sent, so 1999 makes the next request 2000 and the one after
  // it 1.
  Dev0()->transactionId = 1999;
  Frame req = ConnectAndRead();
  EXPECT_EQ(Be16(req, 0), 2000);
  peer.WriteTcp(MbapReply(req, {3, 2, 0, 1}));
  ASSERT_TRUE(CycleUntil([&] { return Req0()->good == 1; }));
  // Twice the period of 100 ms, so the next request is due.
  app.Cycle(200);
  req.clear();
  for (int i = 0; i < 50 && req.empty(); ++i) {
    app.Cycle(0);
    req = peer.ReadTcp(10);
  }
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(Be16(req, 0), 1);
}

TEST_F(Master, FailedOpenWithoutReopenStaysInError130) {
  // The device has no reopen flag and no peer listens. State 7, which the later tests also see
  // after a refused or closed connection, must then last through all 20 cycles. The error reaches
  // the request's mapping and the statistics entry of unit 5 alike.
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1)), z9img::EncodeMbStats(1, 5),
                   Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  // Nothing listens: the connect is refused.
  for (int i = 0; i < 20; ++i) {
    app.Cycle();
    usleep(500);
  }
  EXPECT_EQ(Dev0()->state, 7);
  EXPECT_EQ(Int(2), kZ9MbCommError);
  auto* s = VmMem_As<Z9MbStats>(Rt()->stats);
  EXPECT_EQ(s->lastError, kZ9MbCommError);
}

// --- UDP -----------------------------------------------------------------------------

TEST_F(Master, UdpRepliesAreMatchedBySenderAndTransaction) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(Req(1, 4, 7, 1)),
                   Map(1, 0, Z9TYPE_INT, 1, 0), Map(1, 0, Z9TYPE_INT, 2, 6)}),
            0);
  // UDP has no connect to wait for, so one cycle is enough to send the request.
  app.Cycle();
  Frame req = peer.ReadUdp();
  ASSERT_EQ(req.size(), 12u);
  EXPECT_EQ(req[7], 4);
  // From another address, and with another id: both dropped.
  peer.WriteUdpFrom("127.0.0.1", MbapReply(req, {4, 2, 0, 1}));
  // The right sender with an id that is 5 too high. Dropping it must leave the transaction
  // waiting, because the correct reply below still has to be accepted.
  peer.WriteUdp(MbapReply(req, {4, 2, 0, 2}, -1, 5));
  for (int i = 0; i < 20; ++i) {
    app.Cycle(0);
    usleep(500);
  }
  EXPECT_EQ(Int(1), 7);
  peer.WriteUdp(MbapReply(req, {4, 2, 0, 3}));
  ASSERT_TRUE(CycleUntil([&] { return Int(2) == 1; }));
  EXPECT_EQ(Int(1), 3);
}

// --- Serial ---------------------------------------------------------------------------

class MasterSerial : public Master {
 protected:
  // The configuration names COM2, which the host settings lead to one end of the pty pair; the
  // test talks on the other end. This runs before Start, since the port is opened from these
  // settings.
  MasterSerial() : pair(root.HostPath("dev/line"), root.HostPath("dev/peer")) {
    HostSettings s;
    s.comPorts[2] = root.HostPath("dev/line");
    HostSettings_Set(s);
  }
  // Runs after TearDown has stopped the application, so the mapping is removed when the port is no
  // longer in use.
  ~MasterSerial() override { HostSettings_Set(HostSettings()); }
  // Collects the request in pieces while the cycles go on, as the bytes may arrive in several
  // parts. The result is shorter than n if the rounds run out.
  Frame ReadRequest(size_t n) {
    Frame got;
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      app.Cycle(0);
      Frame part = pair.Receive(n - got.size(), 10);
      got.insert(got.end(), part.begin(), part.end());
    }
    return got;
  }
  // Declared before pair, whose constructor needs the paths of root.
  z9test::TempDataRoot root;
  z9test::PtyPair pair;
};

TEST_F(MasterSerial, RtuReadAndBadCrc) {
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Start({Dev(0, "COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 3, 1, 1)),
                   Map(1, 0, Z9TYPE_INT, 1, 0), Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  app.Cycle();
  Frame req = ReadRequest(8);
  EXPECT_EQ(req, WithCrc({5, 3, 0, 1, 0, 1}));
  Frame bad = WithCrc({5, 3, 2, 0, 9});
  // Flips one bit of the CRC itself; the rest of the frame would be a valid reply with the value
  // 9.
  bad.back() ^= 1;
  pair.Send(bad);
  ASSERT_TRUE(CycleUntil([&] { return Int(2) != 7; }));
  EXPECT_EQ(Int(2), kZ9MbBadCheck);
  EXPECT_EQ(Int(1), 7);
  app.Cycle(200);
  // The new request is read off the line before the answer goes out, so the reply belongs to this
  // try and also clears the error.
  req = ReadRequest(8);
  pair.Send(WithCrc({5, 3, 2, 0, 9}));
  ASSERT_TRUE(CycleUntil([&] { return Int(1) == 9; }));
  EXPECT_EQ(Int(2), 0);
}

TEST_F(MasterSerial, RtuExceptionReply) {
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Start({Dev(0, "COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 6, 1, 1)),
                   Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  app.Cycle();
  Frame req = ReadRequest(8);
  ASSERT_EQ(req.size(), 8u);
  // 0x86 is function 6 with the top bit set, followed by the exception code 4. The frame has 5
  // bytes where a normal reply has 8, so the master must not wait for the longer one.
  pair.Send(WithCrc({5, 0x86, 4}));
  ASSERT_TRUE(CycleUntil([&] { return Int(2) != 7; }));
  EXPECT_EQ(Int(2), 4);
}

TEST_F(MasterSerial, AsciiRequestAndLowerCaseReply) {
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Start({Dev(0, "ASCII:COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 3, 0x6B, 1)),
                   Map(1, 0, Z9TYPE_INT, 1, 0)}),
            0);
  app.Cycle();
  Frame req = ReadRequest(17);
  // The sum 05 + 03 + 00 + 6B + 00 + 01 is 74 in hex, negated 8C.
  EXPECT_EQ(std::string(req.begin(), req.end()), ":0503006B00018C\r\n");
  // 05 03 02 12 AB, LRC 0x39, with a stray space.
  pair.SendText(":050302 12ab39\r\n");
  ASSERT_TRUE(CycleUntil([&] { return Int(1) != 7; }));
  EXPECT_EQ(static_cast<uint16_t>(Int(1)), 0x12AB);
}

TEST_F(MasterSerial, AsciiBadLrcIs129) {
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Start({Dev(0, "ASCII:COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 3, 0x6B, 1)),
                   Map(1, 0, Z9TYPE_INT, 1, 0), Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  app.Cycle();
  ASSERT_EQ(ReadRequest(17).size(), 17u);
  // The matching LRC would be 39; 38 is off by one.
  pair.SendText(":05030212AB38\r\n");
  ASSERT_TRUE(CycleUntil([&] { return Int(2) != 7; }));
  EXPECT_EQ(Int(2), kZ9MbBadCheck);
  EXPECT_EQ(Int(1), 7);
}

TEST_F(MasterSerial, RtuEchoOfTheRequestIsSkipped) {
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Start({Dev(0, "COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 3, 1, 1)),
                   Map(1, 0, Z9TYPE_INT, 1, 0), Map(1, 0, Z9TYPE_INT, 2, 2)}),
            0);
  app.Cycle();
  Frame req = ReadRequest(8);
  Frame both = req;
  Frame reply = WithCrc({5, 3, 2, 0, 42});
  // The echo has the right unit, function and CRC, so these cannot tell it from a reply. Taken for
  // one, its third byte, 0, would be the byte count and the transaction would fail. The real reply
  // follows in the same burst and must not be thrown away with the echo.
  both.insert(both.end(), reply.begin(), reply.end());
  pair.Send(both);
  ASSERT_TRUE(CycleUntil([&] { return Int(1) != 7 || Int(2) != 7; }));
  EXPECT_EQ(Int(1), 42);
  EXPECT_EQ(Int(2), 0);
}

TEST_F(MasterSerial, BroadcastCompletesWhenWritten) {
  ASSERT_TRUE(pair.ok());
  auto r = Req(1, 6, 3, 1);
  // Unit 0 addresses all slaves and none of them answers, so the transaction ends with the
  // sending.
  r.unit = 0;
  ASSERT_EQ(Start({Dev(0, "COM2:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(r),
                   Map(1, 0, Z9TYPE_INT, 1, 1), Map(1, 0, Z9TYPE_INT, 2, 6)}),
            0);
  app.Cycle();
  // The open filled the buffer from the variable.
  EXPECT_EQ(ReadRequest(8), WithCrc({0, 6, 0, 3, 0, 7}));
  EXPECT_EQ(Int(2), 1);  // good without a reply
  SetInt(1, 0x1234);
  app.Cycle(0);  // the exchange after the step takes the new value
  // Variables are copied into the buffer after the master has had its step. Without the cycle
  // before this one, the frame sent here would still carry 7.
  app.Cycle(200);
  EXPECT_EQ(ReadRequest(8), WithCrc({0, 6, 0, 3, 0x12, 0x34}));
}

TEST_F(MasterSerial, PortsOutsideCom1To4AreRefused) {
  // The configuration itself is accepted; the failure shows up when the port is opened, which
  // happens during the start, before the first cycle.
  ASSERT_EQ(Start({Dev(0, "COM5:19200,N,8,1", z9img::kMbSerial), z9img::EncodeMbRequest(Req(1, 3, 0, 1))}), 0);
  EXPECT_EQ(Dev0()->state, 7);
  EXPECT_EQ(Dev0()->error, kZ9MbCommError);
}

// --- Scheduler --------------------------------------------------------------------------

TEST_F(Master, CyclicPeriodWrapsAtMidnight) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  auto r = Req(1, 3, 0, 1);
  r.period = 1000;
  r.timeout = 100;
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(r)}), 0);
  // The 10 ms taken off here are added by the next cycle, which so runs exactly 500 ms before
  // midnight. With a period of 1000 ms the next request is due 500 ms after it.
  app.SetNow(kZ9MsPerDay - 500 - 10);
  app.Cycle();  // 23:59:59.500
  Frame req = peer.ReadUdp();
  ASSERT_FALSE(req.empty());
  peer.WriteUdp(MbapReply(req, {3, 2, 0, 1}));
  ASSERT_TRUE(CycleUntil([&] { return Req0()->good == 1; }));
  // The clock now reads less than at the last request. At 490 ms 990 ms have passed and nothing
  // may be sent; the cycle after that makes it 1000. A plain subtraction without the wrap at
  // midnight would get both wrong.
  app.SetNow(490 - 10);
  app.Cycle();  // 00:00:00.490: not yet
  EXPECT_TRUE(peer.ReadUdp(50).empty());
  app.Cycle();  // 00:00:00.500
  EXPECT_FALSE(peer.ReadUdp().empty());
}

TEST_F(Master, TriggerArmedByVariableRetriesAfterAFailedFirstTry) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  // Mode 0: the request goes out when BOOL 1 asks for it, through mapping kind 3. The variable is
  // FALSE again long before the first try times out, so the second try has to come from the
  // transaction itself and not from the trigger.
  auto r = Req(1, 3, 0, 1, 0);
  r.tries = 2;
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(r), Map(1, 0, Z9TYPE_BOOL, 1, 3),
                   Map(1, 0, Z9TYPE_INT, 1, 0)}),
            0);
  app.Cycle();
  EXPECT_TRUE(peer.ReadUdp(50).empty());  // not triggered
  app.SetBool(1, true);
  // This cycle copies the trigger after the master's step, and the following one sends. The
  // variable can therefore be FALSE again before the request is on the wire.
  app.Cycle();
  app.SetBool(1, false);
  app.Cycle();
  ASSERT_FALSE(peer.ReadUdp().empty());
  app.Cycle(600);  // first try times out
  app.Cycle();
  Frame again = peer.ReadUdp();
  ASSERT_FALSE(again.empty());
  peer.WriteUdp(MbapReply(again, {3, 2, 0, 5}));
  ASSERT_TRUE(CycleUntil([&] { return Int(1) == 5; }));
}

TEST_F(Master, OneShotTriggerSendsOnceAndResets) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  // Mapping kind 5 is the trigger that the master clears itself: BOOL 1 goes back to FALSE when
  // the transaction is over, and further cycles send nothing.
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1, 0)),
                   Map(1, 0, Z9TYPE_BOOL, 1, 5)}),
            0);
  app.SetBool(1, true);
  app.Cycle();
  app.Cycle();
  Frame req = peer.ReadUdp();
  ASSERT_FALSE(req.empty());
  peer.WriteUdp(MbapReply(req, {3, 2, 0, 5}));
  ASSERT_TRUE(CycleUntil([&] { return app.Bool(1) == 0; }));
  for (int i = 0; i < 5; ++i) app.Cycle();
  EXPECT_TRUE(peer.ReadUdp(50).empty());
}

TEST_F(Master, StatisticsCountAndReset) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  // The statistics entry is for unit 5 of device 1, the one the request talks to. Exception 6
  // raises both mapped counters and stands as the last error in INT 1.
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbStats(1, 5), z9img::EncodeMbRequest(Req(1, 3, 0, 1)),
                   Map(1, 0, Z9TYPE_DINT, 1, 16), Map(1, 0, Z9TYPE_DINT, 2, 17), Map(1, 0, Z9TYPE_INT, 1, 11),
                   Map(1, 0, Z9TYPE_BOOL, 1, 18)}),
            0);
  app.Cycle();
  Frame req = peer.ReadUdp();
  peer.WriteUdp(MbapReply(req, {0x83, 6}));
  ASSERT_TRUE(CycleUntil([&] { return app.Dint(1) == 1; }));
  EXPECT_EQ(app.Dint(2), 1);
  EXPECT_EQ(Int(1), 6);
  app.SetBool(1, true);
  // A reset takes two cycles to see. The first takes the request and clears BOOL 1; the second
  // copies the emptied statistics into the variables.
  app.Cycle(0);
  EXPECT_EQ(app.Bool(1), 0);
  app.Cycle(0);
  EXPECT_EQ(app.Dint(1), 0);
  EXPECT_EQ(app.Dint(2), 0);
  EXPECT_EQ(Int(1), 0);
}

TEST_F(Master, BusyRetriesCounterResetAndStatisticsDates) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  auto r = Req(1, 3, 0, 1);
  r.tries = 2;
  r.period = 60000;  // no further transaction while the test looks
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbStats(1, 5), z9img::EncodeMbRequest(r),
                   Map(1, 0, Z9TYPE_BOOL, 1, 9),     // busy
                   Map(1, 0, Z9TYPE_INT, 1, 4),      // retry count
                   Map(1, 0, Z9TYPE_INT, 2, 6),      // good
                   Map(1, 0, Z9TYPE_INT, 3, 7),      // bad
                   Map(1, 0, Z9TYPE_BOOL, 2, 8),     // counter reset
                   Map(1, 0, Z9TYPE_DINT, 1, 12),    // date of the last error
                   Map(1, 0, Z9TYPE_DINT, 2, 13),    // its time of day
                   Map(1, 0, Z9TYPE_DINT, 3, 14),    // date of the last reset
                   Map(1, 0, Z9TYPE_BOOL, 3, 18)}),  // statistics reset
            0);
  // The date mappings take their values from the clock snapshot, which is shared by the whole
  // process. A fixed one makes them predictable, and the last line of the test puts back an empty
  // one.
  ClockSnapshot c{};
  c.year = 2026;
  c.month = 12;
  c.day = 19;
  c.hour = 6;
  Z9Clock_StoreSnapshot(c);
  // One good transaction first: status mappings show nothing before one ended.
  app.Cycle();
  Frame first = peer.ReadUdp();
  ASSERT_FALSE(first.empty());
  peer.WriteUdp(MbapReply(first, {3, 2, 0, 1}));
  ASSERT_TRUE(CycleUntil([&] { return Int(2) == 1; }));
  // Exactly one period after the first request, so the second transaction starts. Each later step
  // of 600 ms is far below the period, and what follows belongs to this one transaction: try,
  // timeout, retry, timeout.
  app.Cycle(60000);
  EXPECT_EQ(app.Bool(1), 1);  // waiting for the reply
  ASSERT_FALSE(peer.ReadUdp().empty());
  app.Cycle(600);             // first try timed out
  app.Cycle(0);               // the retry goes out
  EXPECT_EQ(Int(1), 1);
  EXPECT_EQ(app.Bool(1), 1);
  ASSERT_FALSE(peer.ReadUdp().empty());
  app.Cycle(600);             // second try timed out: one bad transaction
  app.Cycle(0);
  EXPECT_EQ(Int(3), 1);
  // The retry count returns to 0 with the end of the transaction, while the bad counter keeps the
  // failure.
  EXPECT_EQ(Int(1), 0);
  // Year, month and day are packed into one number, 0x07EA0C13. The time of day is in
  // milliseconds: 6 hours are 21,600,000.
  EXPECT_EQ(static_cast<uint32_t>(app.Dint(1)), (2026u << 16) | (12u << 8) | 19u);  // the error's date
  EXPECT_EQ(app.Dint(2), 6 * 3600000);
  EXPECT_EQ(app.Dint(3), 0);  // never reset
  app.SetBool(2, true);       // counter reset
  app.Cycle(0);
  EXPECT_EQ(app.Bool(2), 0);
  // The previous cycle cleared the flag and the counter; the variable shows the 0 in this one.
  app.Cycle(0);
  EXPECT_EQ(Int(3), 0);
  app.SetBool(3, true);       // statistics reset
  app.Cycle(0);
  app.Cycle(0);
  EXPECT_EQ(app.Bool(3), 0);
  EXPECT_EQ(app.Dint(1), 0);
  EXPECT_EQ(static_cast<uint32_t>(app.Dint(3)), (2026u << 16) | (12u << 8) | 19u);  // the reset's date
  Z9Clock_StoreSnapshot(ClockSnapshot{});
}

TEST_F(Master, StringMappingsBothWays) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  // For strings the format field is the number of registers: three are read into the string, two
  // are written from it.
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(Req(1, 3, 0, 3)),
                   z9img::EncodeMbRequest(Req(2, 16, 0, 2)), Map(1, 0, Z9TYPE_STRING, str, 19, 3),
                   Map(2, 0, Z9TYPE_STRING, str, 20, 2)}),
            0);
  app.Cycle();
  Frame req = peer.ReadUdp();
  ASSERT_EQ(req[7], 3);
  peer.WriteUdp(MbapReply(req, {3, 6, 'H', 'e', 'l', 'l', 'o', 0}));
  ASSERT_TRUE(CycleUntil([&] { return Req0()->good == 1; }));
  // The string table holds VmMem addresses of 4 bytes. In the string itself the byte at 1 is the
  // length and the text starts at 2. Six bytes were received, but the closing 0 ends the text at
  // five.
  const uint8_t* s = VmMem_As<uint8_t>(z9::LoadLE32(Z9Db_Table(app.Db(), Z9DB_STRPTRS) + 4 * str));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 2), s[1]), "Hello");
  app.Cycle();
  req = peer.ReadUdp();
  ASSERT_EQ(req[7], 16);
  ASSERT_EQ(req.size(), 13u + 4u);
  EXPECT_EQ(std::string(req.begin() + 13, req.end()), "Hell");  // 4 characters in 2 registers
}

TEST_F(Master, Function101ReadsTheChangeListAfterTheChangeWord) {
  ASSERT_TRUE(peer.OpenUdp(addr, kPort));
  auto r = Req(1, 101, 0x200, 1, 0);
  // 14 bytes: the change word and two entries of 6. The mappings take entries 1 and 2, so the
  // numbering starts at 1.
  r.dataSize = 2 + 6 * 2;  // room for two entries only
  ASSERT_EQ(Start({Dev(kPort, "UDP:" + addr), z9img::EncodeMbRequest(r), Map(1, 1, Z9TYPE_DINT, 1, 0),
                   Map(1, 2, Z9TYPE_DINT, 2, 0)}),
            0);
  app.Cycle();
  // The request was sent in the first cycle although its mode is 0 and nothing triggered it.
  Frame req = peer.ReadUdp();
  ASSERT_EQ(req.size(), 13u);  // function 101 with FF 01 00
  EXPECT_EQ(req[7], 101);
  Frame pdu = {101, 96};
  for (int i = 0; i < 16; ++i) {
    // An entry is a two-byte number and a four-byte value, high byte first. Sixteen of them make
    // the 96 bytes announced in the reply, far more than the two that fit.
    Frame e = {0, static_cast<uint8_t>(i + 1), 0, 0, 0, static_cast<uint8_t>(10 + i)};
    pdu.insert(pdu.end(), e.begin(), e.end());
  }
  peer.WriteUdp(MbapReply(req, pdu));
  ASSERT_TRUE(CycleUntil([&] { return Req0()->good == 1; }));
  // The cast keeps the low 32 bits, so the expected value is 10, the value of the first entry.
  EXPECT_EQ(app.Dint(1), static_cast<int32_t>(10 | (uint64_t{1} << 32)));
  // The change word starts at -1 when the table is built; 0 shows that a list has been received.
  EXPECT_EQ(Req0()->change, 0);
  // Nothing beyond the request's data was written: the next request's
  // buffer (none here) and the table end stay intact.
  EXPECT_EQ(Z9MB_RecWord(Req0()->config, z9mbrec::kReqDataSize), 14);
}

// --- Control --------------------------------------------------------------------------------

TEST_F(Master, DisabledPeerRefusesTheOpen) {
  ASSERT_TRUE(peer.ListenTcp(addr, kPort));
  ASSERT_EQ(Start({Dev(kPort, addr, Z9MB_DEV_REOPEN), z9img::EncodeMbRequest(Req(1, 3, 0, 1))}), 0);
  // Filled after Start, because opening the configuration empties the lists. The address goes in
  // as the parsed number, the form in which the list holds it.
  Z9MbPeerList* l = Z9MBM_TcpDisabled();
  Z9SockAddr a{};
  Z9Sock_ParseAddress(&a, addr.c_str(), 0);
  l->address[0] = a.address;
  l->port[0] = kPort;
  l->count = 1;
  Z9MBM_Close(Dev0());
  // Puts the device where a failed connection leaves it. With the reopen flag and no delay the
  // next cycle tries again, and that try must be refused while the pair is listed.
  Dev0()->state = 7;
  app.Cycle();
  EXPECT_EQ(Dev0()->state, 7);
  EXPECT_EQ(Dev0()->error, kZ9MbCommError);
  l->count = 0;
  app.Cycle();
  EXPECT_NE(Dev0()->state, 7);
}

TEST_F(Master, ControlFunctionsOnTheRunningMaster) {
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1)),
                   Dev(kPort, "UDP:" + addr, 0, 0, 0, 2), Dev(kPort, "UDP:" + addr + ":9999", 0, 0, 0, 3)}),
            0);
  // A TCP device and two UDP devices share one address; the third names its own port in the text.
  // No cycle is run in this test, so the states checked below come from the control calls
  // themselves.
  Z9MbDevice* tcp = Z9MB_Device(Rt(), 0);
  Z9MbDevice* udp = Z9MB_Device(Rt(), 1);
  Z9MbDevice* udpOwnPort = Z9MB_Device(Rt(), 2);
  EXPECT_TRUE(Z9MBM_PeerStatus(false, addr.c_str(), kPort));
  EXPECT_TRUE(Z9MBM_PeerDisable(false, addr.c_str(), kPort));
  // Disabling twice must not make two entries, or a single enable would leave the peer blocked.
  EXPECT_TRUE(Z9MBM_PeerDisable(false, addr.c_str(), kPort));
  EXPECT_EQ(Z9MBM_TcpDisabled()->count, 1u);  // listed once
  EXPECT_FALSE(Z9MBM_PeerStatus(false, addr.c_str(), kPort));
  EXPECT_EQ(tcp->state, 7);
  EXPECT_EQ(tcp->error, kZ9MbCommError);
  // The two protocols have separate lists: the same address and port over UDP is not affected.
  EXPECT_NE(udp->state, 7);
  EXPECT_TRUE(Z9MBM_PeerEnable(false, addr.c_str(), kPort));
  EXPECT_TRUE(Z9MBM_PeerStatus(false, addr.c_str(), kPort));
  EXPECT_EQ(Z9MBM_TcpDisabled()->count, 0u);
  // UDP: the connection with its own port in the text never matches.
  Z9MBM_PeerDisable(true, addr.c_str(), kPort);
  EXPECT_EQ(udp->state, 7);
  EXPECT_NE(udpOwnPort->state, 7);
  EXPECT_FALSE(Z9MBM_PeerStatus(true, addr.c_str(), kPort));
  // A pair no connection uses is not listed; unusable texts and ports do nothing.
  Z9MBM_PeerDisable(false, "10.1.2.3", 502);
  EXPECT_TRUE(Z9MBM_PeerStatus(false, "10.1.2.3", 502));
  EXPECT_TRUE(Z9MBM_PeerStatus(false, "255.255.255.255", 502));
  EXPECT_TRUE(Z9MBM_PeerStatus(false, addr.c_str(), 65535));
  // Serial ports.
  EXPECT_TRUE(Z9MBM_SerialStatus(2, false));
  Z9MBM_SerialDisable(2);
  // The second argument is the answer for a port that cannot be looked up; for ports 1 to 4 it has
  // no influence.
  EXPECT_FALSE(Z9MBM_SerialStatus(2, true));
  Z9MBM_SerialEnable(2);
  EXPECT_TRUE(Z9MBM_SerialStatus(2, false));
  EXPECT_FALSE(Z9MBM_SerialStatus(7, false));  // outside 1..4: unchanged
  EXPECT_TRUE(Z9MBM_SerialStatus(7, true));
  // A new open (application start, on-line change) allows everything again.
  Z9MBM_SerialDisable(3);
  app.Stop();
  // The lists belong to the process and not to the table, so the start has to empty them; serial
  // port 3 and the UDP peer were still disabled when the application stopped.
  ASSERT_EQ(Start({Dev(kPort, addr), z9img::EncodeMbRequest(Req(1, 3, 0, 1))}), 0);
  EXPECT_TRUE(Z9MBM_SerialStatus(3, false));
  EXPECT_EQ(Z9MBM_UdpDisabled()->count, 0u);
}

TEST_F(MasterSerial, SerialDisableClosesThePortAndRefusesTheReopen) {
  ASSERT_TRUE(pair.ok());
  // The reopen flag makes the master try again in the next cycle, as no delay is set. This
  // separates a refused reopen from a port that nobody tries to open.
  ASSERT_EQ(Start({Dev(0, "COM2:19200,N,8,1", z9img::kMbSerial | Z9MB_DEV_REOPEN),
                   z9img::EncodeMbRequest(Req(1, 3, 0, 1))}),
            0);
  EXPECT_EQ(Z9MBM_SerialPortOf(Dev0()), 2);
  Z9MBM_SerialDisable(2);
  EXPECT_EQ(Dev0()->state, 7);
  // -1 stands for a device without an open port. The disable call closes it at once, not in the
  // next cycle.
  EXPECT_EQ(Z9MBM_SerialPortOf(Dev0()), -1);
  app.Cycle();
  EXPECT_EQ(Dev0()->state, 7);  // the reopen is refused
  Z9MBM_SerialEnable(2);
  app.Cycle();
  EXPECT_EQ(Z9MBM_SerialPortOf(Dev0()), 2);
}

}  // namespace
