// The slave blocks inside cycles of an assembled application: MBSLAVERTU on
// a pty pair, MBSLAVEUDP with CRC framing and MBSLAVEUDPEX on a real
// loopback socket.
#include "modbus/mbslave_blocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "modbus/mbslave.h"
#include "platform/comport.h"
#include "platform/crc16.h"
#include "platform/host/hostsettings.h"
#include "platform/sockets.h"
#include "tests/kernel/life_fixture.h"
#include "tests/support/dataroot.h"
#include "tests/support/loopback.h"
#include "tests/support/ptypair.h"
#include "tools/asm/assembler.h"
#include "tools/imagebuilder/mbrecords.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithCrc(Bytes b) {
  uint16_t c = Crc16_Compute(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(c & 0xFF));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02X", v);
    s += t;
  }
  return s;
}

class SlaveBlocks : public ::testing::Test {
 protected:
  SlaveBlocks() : pair(root.HostPath("dev/line"), root.HostPath("dev/peer")) {
    HostSettings s;
    s.comPorts[3] = root.HostPath("dev/line");
    HostSettings_Set(s);
    Z9MBS_ResetRtuStamps();
  }
  ~SlaveBlocks() override {
    app.Stop();
    HostSettings_Set(HostSettings());
  }

  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    addr = z9test::LoopbackForTest(90);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr.c_str()), 0);
    z9img::MbDevice d;
    d.number = 1;
    d.portOrUnit = 1;
    d.flags = z9img::kMbSlave;
    d.text = "main";
    Bytes config = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const Bytes& r : {z9img::EncodeMbDevice(d), z9img::MbArea(1, 1, 3, 0, 10), z9img::MbArea(2, 1, 1, 0, 16)}) {
      config.insert(config.end(), r.begin(), r.end());
    }
    config.insert(config.end(), 4, 0);
    std::string src = R"(app "BLOCKS"
var on : BOOL = true
var crc : BOOL = true
var ropen : BOOL
var uopen : BOOL
var xopen : BOOL
var unit0 : DINT = 0
var unit5 : DINT = 5
var port : DINT = 15611
var port2 : DINT = 15612
var line : STRING(24) = "COM3:19200,N,8,1"
var nobody : STRING(10) = "nobody"
var tport : DINT = 15613
var topen : BOOL
class MBSLAVETCP
class MBSLAVERTU
class MBSLAVEUDP
class MBSLAVEUDPEX
instance t MBSLAVETCP
instance r MBSLAVERTU
instance u MBSLAVEUDP
instance x MBSLAVEUDPEX
program main
        CALL_FB t, [on, tport, topen]
        CALL_FB r, [on, line, unit0, ropen]
        CALL_FB u, [on, port, unit5, crc, uopen]
        CALL_FB x, [on, port2, unit5, crc, nobody, xopen]
        RET
END_PROGRAM
data ext2 ")" + Hex(config) + "\"\n";
    std::vector<z9asm::Diag> diags;
    Bytes image = z9asm::AssembleImage(src, diags);
    for (const auto& e : diags) ADD_FAILURE() << e.line << ": " << e.message;
    ASSERT_EQ(app.Cold(image), 0);
  }
  void TearDown() override { Z9Sock_SetBindAddress(""); }

  // Cycles until the peer end has an answer (or nothing came in 20 cycles).
  Bytes RtuExchange(const Bytes& request) {
    pair.Send(request);
    Bytes got;
    for (int i = 0; i < 20 && got.empty(); ++i) {
      usleep(5000);
      app.Cycle();
      got = pair.Drain(20);
    }
    return got;
  }
  uint16_t RtuReceived() {
    VmAddr inst = Z9Db_Table<Z9FbInstance>(app.Db(), Z9DB_INSTANCES)[2].instanceData;
    return z9::LoadLE16(VmMem_As<uint8_t>(inst) + 512);
  }

  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  lifetest::App app;
  std::string addr;
};

TEST_F(SlaveBlocks, RtuAnswersAsTheDefinitionsUnitWhenTheUnitInputIsZero) {
  app.Cycle();
  EXPECT_EQ(app.Bool(3), 1);  // port open
  Bytes ans = RtuExchange(WithCrc({1, 6, 0, 2, 0x12, 0x34}));
  EXPECT_EQ(ans, WithCrc({1, 6, 0, 2, 0x12, 0x34}));
  EXPECT_EQ(RtuExchange(WithCrc({1, 3, 0, 2, 0, 1})), WithCrc({1, 3, 2, 0x12, 0x34}));
}

TEST_F(SlaveBlocks, RtuBroadcastAndForeignFrames) {
  app.Cycle();
  // A broadcast is executed without an answer.
  EXPECT_TRUE(RtuExchange(WithCrc({0, 5, 0, 3, 0xFF, 0})).empty());
  // Another slave's answer (unit 1 is ours, but it is an answer of byte
  // count 10) and a bad-CRC frame are skipped; the request behind them is
  // answered.
  Bytes foreign = WithCrc({1, 3, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Bytes bad = {1, 3, 0, 0, 0, 1, 0x00, 0x00};
  Bytes stream = foreign;
  stream.insert(stream.end(), bad.begin(), bad.end());
  Bytes good = WithCrc({1, 1, 0, 0, 0, 8});
  stream.insert(stream.end(), good.begin(), good.end());
  EXPECT_EQ(RtuExchange(stream), WithCrc({1, 1, 1, 0x08}));
}

TEST_F(SlaveBlocks, RtuHalfFrameDiscardedAfterFiveSeconds) {
  app.Cycle();
  pair.Send({1, 3, 0});
  for (int i = 0; i < 10 && RtuReceived() < 3; ++i) {
    usleep(5000);
    app.Cycle();
  }
  ASSERT_EQ(RtuReceived(), 3);
  app.Cycle(4000);
  EXPECT_EQ(RtuReceived(), 3);
  app.Cycle(1500);
  EXPECT_EQ(RtuReceived(), 0);
}

// A byte stream through the RTU receive step in the given chunk sizes; after
// each chunk the step runs again without bytes (as the block does every
// cycle) until it neither answers nor takes a held byte. With `fromStart`
// the parse position (instance bytes 518-519) is cleared before every step,
// so that each step examines all held bytes again. Answers the answers and
// the count of bytes still held.
using RtuResult = std::pair<std::vector<Bytes>, uint16_t>;
RtuResult RtuFeed(Z9Database* db, const Bytes& stream, const std::vector<size_t>& cuts, bool fromStart) {
  std::vector<uint8_t> inst(kZ9MbSlaveRtuInstance, 0);
  auto held = [&inst] { return z9::LoadLE16(inst.data() + 512); };
  auto take = [&](size_t at, size_t n) {
    if (fromStart) z9::StoreLE16(inst.data() + 518, 0);
    return Z9MBS_RtuTake(db, inst.data(), stream.data() + at, static_cast<uint16_t>(n), 1, 0, nullptr);
  };
  std::vector<Bytes> answers;
  size_t pos = 0;
  for (size_t cut : cuts) {
    size_t n = std::min(cut, stream.size() - pos);
    uint16_t len = take(pos, n);
    pos += n;
    for (uint16_t before = 0xFFFF; len != 0 || held() != before;) {
      if (len != 0) answers.emplace_back(inst.begin() + 256, inst.begin() + 256 + len);  // the answer bytes
      before = held();
      len = take(pos, 0);
    }
  }
  return {answers, held()};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Whole, byte by byte and in random pieces, the receive step finds the same
// frames as one that examines all held bytes again on every step; where the
// frames do not depend on the cutting (resynchronisation looks at the bytes
// held, so after garbage they may), all cuttings give the same answers, in
// the same order, and leave the same bytes held.
TEST_F(SlaveBlocks, RtuFramesDoNotDependOnHowTheStreamIsCut) {
  const Bytes read = WithCrc({1, 3, 0, 0, 0, 2});
  const Bytes coils = WithCrc({1, 1, 0, 0, 0, 8});
  const Bytes write = WithCrc({1, 6, 0, 2, 0x12, 0x34});
  const Bytes writeMany = WithCrc({1, 16, 0, 4, 0, 2, 4, 0xAB, 0xCD, 0x01, 0x02});
  Bytes writeManyBad = writeMany;
  writeManyBad.back() ^= 0x55;
  const Bytes badCrc = {1, 3, 0, 0, 0, 1, 0, 0};
  const Bytes garbage = {0x55, 0xAA, 0x07, 0x01, 0x99, 0x00, 0x42};
  const Bytes foreign = WithCrc({1, 3, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const Bytes exception = WithCrc({1, 0x83, 2});
  const Bytes broadcast = WithCrc({0, 6, 0, 3, 0, 7});
  const Bytes otherUnit = WithCrc({9, 4, 0x12, 0x34, 0x56, 0x78});
  const Bytes half(coils.begin(), coils.begin() + 5);
  // Long frames: a write of 100 registers, another station's answer of 240
  // bytes, and the same write with its byte count one short.
  Bytes longWrite = {1, 16, 0, 0, 0, 100, 200};
  for (int k = 0; k < 200; ++k) longWrite.push_back(static_cast<uint8_t>(k * 7));
  const Bytes longShort = [&] {
    Bytes b = longWrite;
    b[6] = 199;
    return WithCrc(b);
  }();
  longWrite = WithCrc(longWrite);
  Bytes longAnswer = {1, 3, 240};
  for (int k = 0; k < 240; ++k) longAnswer.push_back(static_cast<uint8_t>(k ^ 0x5A));
  longAnswer = WithCrc(longAnswer);
  struct Case {
    const char* name;
    Bytes stream;
    size_t answers;
    bool anyCut;  // the same frames however it is cut
  };
  const Case cases[] = {
      {"one frame", read, 1, true},
      {"garbage before a frame", Cat({garbage, read}), 1, true},
      {"crc error before a frame", Cat({badCrc, read}), 1, true},
      // Resynchronising inside the long frame lands on starts whose lengths
      // take in the requests behind it: neither is answered.
      {"crc error in a long frame", Cat({writeManyBad, read, read}), 0, true},
      {"back-to-back frames", Cat({write, read, coils, writeMany, read}), 5, true},
      {"other stations' answers", Cat({foreign, exception, read}), 1, true},
      {"broadcast", Cat({broadcast, read}), 1, true},
      {"another unit's request", Cat({otherUnit, coils}), 1, true},
      {"a frame not yet complete", Cat({read, half}), 1, true},
      {"garbage only", garbage, 0, false},
      {"a long write", Cat({longWrite, read}), 2, true},
      {"another station's long answer", Cat({longAnswer, read}), 1, true},
      {"a long write with a short count", Cat({longShort, read}), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> cutting = {{c.stream.size()}, std::vector<size_t>(c.stream.size(), 1)};
    std::mt19937 rng(17);
    for (int k = 0; k < 20; ++k) {
      std::vector<size_t> cuts;
      for (size_t done = 0; done < c.stream.size(); done += cuts.back()) cuts.push_back(1 + rng() % 12);
      cutting.push_back(cuts);
    }
    RtuResult whole = RtuFeed(app.Db(), c.stream, cutting[0], false);
    EXPECT_EQ(whole.first.size(), c.answers);
    for (size_t k = 0; k < cutting.size(); ++k) {
      RtuResult got = RtuFeed(app.Db(), c.stream, cutting[k], false);
      EXPECT_EQ(got, RtuFeed(app.Db(), c.stream, cutting[k], true)) << "cutting " << k;
      if (c.anyCut) {
        EXPECT_EQ(got, whole) << "cutting " << k;
      }
    }
  }
}

// A unit that changes while a frame is half in: the held bytes are examined
// again for the new unit; they are not its frame, so the parser resynchronises
// to the next plausible start inside them (0, 2: a broadcast read).
TEST_F(SlaveBlocks, RtuUnitChangeMidFrameExaminesTheHeldBytesAgain) {
  std::vector<uint8_t> inst(kZ9MbSlaveRtuInstance, 0);
  const Bytes read = WithCrc({1, 3, 0, 0, 0, 2});
  EXPECT_EQ(Z9MBS_RtuTake(app.Db(), inst.data(), read.data(), 4, 1, 1, nullptr), 0);
  EXPECT_EQ(z9::LoadLE16(inst.data() + 512), 4);
  EXPECT_EQ(Z9MBS_RtuTake(app.Db(), inst.data(), read.data() + 4, 4, 2, 2, nullptr), 0);
  EXPECT_EQ(Bytes(inst.begin(), inst.begin() + z9::LoadLE16(inst.data() + 512)), Bytes(read.begin() + 4, read.end()));
}

TEST_F(SlaveBlocks, UdpWithCrcAndUnitOverride) {
  app.Cycle();
  EXPECT_EQ(app.Bool(4), 1);  // MBSLAVEUDP open
  EXPECT_EQ(app.Bool(5), 0);  // MBSLAVEUDPEX names no slave definition: never opens
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(15611);
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  Bytes req = WithCrc({5, 3, 0, 0, 0, 2});
  sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t buf[300];
  ssize_t n = 0;
  for (int i = 0; i < 50 && n <= 0; ++i) {
    app.Cycle();
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) n = recv(s, buf, sizeof buf, 0);
  }
  close(s);
  EXPECT_EQ(Bytes(buf, buf + (n > 0 ? n : 0)), WithCrc({5, 3, 4, 0, 0, 0, 0}));
}

// The block's server carries Modbus TCP only: a workbench frame (here the
// protocol check, which the communication server itself would answer) gets
// nothing, and the connection goes on serving Modbus.
TEST_F(SlaveBlocks, TcpBlockServesModbusOnly) {
  app.Cycle();
  EXPECT_EQ(app.Bool(6), 1);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(15613);
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto exchange = [&](const Bytes& frame) {
    send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
    uint8_t buf[300];
    ssize_t n = 0;
    for (int i = 0; i < 30 && n <= 0; ++i) {
      app.Cycle();
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) n = recv(s, buf, sizeof buf, 0);
    }
    return Bytes(buf, buf + (n > 0 ? n : 0));
  };
  EXPECT_TRUE(exchange({'Z', '9', 0, 3, 21, 0, 1}).empty());
  EXPECT_EQ(exchange({0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}), (Bytes{0, 7, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
  close(s);
}

}  // namespace
