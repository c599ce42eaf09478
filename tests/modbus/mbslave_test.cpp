/*
 * Feeds Modbus requests straight into the slave's answer functions, with no socket or line
 * between, and compares the answers byte by byte. The fixture starts a standard application for
 * every test, and the requests run against that application's Modbus table. Writes and reads share
 * the table, so a write is proved by reading it back and the order of requests within a test
 * matters. The exchange tests add cycles, which move values between the table and the
 * application's variables in both directions.
 */
#include "modbus/mbslave.h"

#include "modbus/mbexchange.h"
#include "modbus/mbslave_entry.h"
#include "tests/modbus/mb_fixture.h"

namespace {

using namespace mbtest;
using Bytes = std::vector<uint8_t>;

class Slave : public MbApp {
 protected:
  void SetUp() override { ASSERT_EQ(StartStandard(), 0); }
  // A bare request (no CRC) to the default slave.
  Bytes Ask(const Bytes& req, uint8_t unit = 0) {
    uint8_t ans[kZ9MbsFrameRoom] = {};
    // A length of 0 means no answer and gives an empty vector. The last argument can be a name, as
    // UnitsAndFraming shows; null is answered as well.
    uint16_t n = Z9MBS_Answer(Table(), req.data(), static_cast<uint16_t>(req.size()), ans, false, unit, nullptr);
    return {ans, ans + n};
  }
  uint8_t* Table() { return Z9Db_Table(app.Db(), Z9DB_MODBUS); }
};

// Exception answer of unit 17: the function code with its top bit set, then the code. Ex(16, 3) is
// 17, 0x90, 3.
Bytes Ex(uint8_t fn, uint8_t code) { return {17, static_cast<uint8_t>(fn | 0x80), code}; }

TEST_F(Slave, ReadLimitsAndRanges) {
  // The size is that of the whole answer: 100 coils pack into 13 bytes, which with unit, function
  // and byte count make 16; 50 registers take 100 bytes and make 103.
  struct Case {
    Bytes req;
    Bytes head;  // expected answer start
    size_t size;
  } cases[] = {
      {{17, 1, 0, 0, 0, 100}, {17, 1, 13}, 16},
      {{17, 1, 0, 0, 0x07, 0xD0}, {17, 0x81, 2}, 3},     // 2000 coils: beyond the area
      {{17, 1, 0, 0, 0x07, 0xD1}, {17, 0x81, 2}, 3},     // 2001
      {{17, 3, 0, 0, 0, 50}, {17, 3, 100}, 103},
      {{17, 3, 0, 0, 0, 126}, {17, 0x83, 2}, 3},
      {{17, 3, 0, 0, 0, 0}, {17, 3, 0}, 3},              // quantity 0 inside the area
      {{17, 3, 0, 205, 0, 10}, {17, 0x83, 2}, 3},        // straddles two adjacent areas
      {{17, 4, 0x03, 0xE8, 0, 10}, {17, 4, 20}, 23},
      {{17, 2, 0, 100, 0, 16}, {17, 2, 2}, 5},
      {{17, 2, 0, 0, 0, 1}, {17, 0x82, 2}, 3},
      {{17, 7, 0, 0, 0, 1}, {17, 0x87, 1}, 3},
      {{17, 3, 0, 0}, {17, 0x83, 3}, 3},                 // short frame
      {{17}, {17, 0x80, 3}, 3},
  };
  for (const Case& c : cases) {
    Bytes a = Ask(c.req);
    ASSERT_EQ(a.size(), c.size) << int(c.req.size() > 1 ? c.req[1] : 0);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), a.begin()));
  }
}

TEST_F(Slave, WritesSetDataAndMarks) {
  EXPECT_EQ(Ask({17, 5, 0, 7, 0x12, 0x34}), (Bytes{17, 5, 0, 7, 0x12, 0x34}));  // any nonzero is ON
  EXPECT_EQ(Ask({17, 1, 0, 7, 0, 1}), (Bytes{17, 1, 1, 1}));
  EXPECT_EQ(Ask({17, 6, 0, 10, 0xAB, 0xCD}), (Bytes{17, 6, 0, 10, 0xAB, 0xCD}));
  EXPECT_EQ(Ask({17, 3, 0, 10, 0, 1}), (Bytes{17, 3, 2, 0xAB, 0xCD}));
  EXPECT_EQ(Ask({17, 16, 0, 20, 0, 2, 4, 1, 2, 3, 4}), (Bytes{17, 16, 0, 20, 0, 2}));
  EXPECT_EQ(Ask({17, 3, 0, 20, 0, 2}), (Bytes{17, 3, 4, 1, 2, 3, 4}));
  // Ten coils from 10: 0xFF sets 10 to 17, 0x01 sets 18 and clears 19. Read from coil 8, the first
  // byte has bits 2 to 7 set (0xFC), the second bits 0 to 2 (0x07).
  EXPECT_EQ(Ask({17, 15, 0, 10, 0, 10, 2, 0xFF, 0x01}), (Bytes{17, 15, 0, 10, 0, 10}));
  EXPECT_EQ(Ask({17, 1, 0, 8, 0, 16}), (Bytes{17, 1, 2, 0xFC, 0x07}));
  // Frames shorter than their quantity, or whose byte count disagrees, write nothing.
  EXPECT_EQ(Ask({17, 16, 0, 30, 0, 2, 4, 9, 9}), Ex(16, 3));
  EXPECT_EQ(Ask({17, 16, 0, 30, 0, 2, 2, 9, 9, 9, 9}), Ex(16, 3));
  EXPECT_EQ(Ask({17, 15, 0, 0, 0, 9, 1, 0xFF}), Ex(15, 3));
  EXPECT_EQ(Ask({17, 16, 0, 30, 0, 2}), Ex(16, 3));
  EXPECT_EQ(Ask({17, 3, 0, 30, 0, 2}), (Bytes{17, 3, 4, 0, 0, 0, 0}));
  // Registers 48 to 50 end one past the area, and coil 100 lies just behind the coils. The frames
  // themselves are complete, so the exception is 2, not 3.
  EXPECT_EQ(Ask({17, 16, 0, 48, 0, 3, 6, 1, 2, 3, 4, 5, 6}), Ex(16, 2));
  EXPECT_EQ(Ask({17, 5, 0, 100, 0xFF, 0}), Ex(5, 2));
}

TEST_F(Slave, DiagnosticsAndIdentification) {
  EXPECT_EQ(Ask({17, 8, 0, 0, 0xA5, 0x37}), (Bytes{17, 8, 0, 0, 0xA5, 0x37}));
  EXPECT_EQ(Ask({17, 8, 0, 1, 0, 0}), Ex(8, 1));
  Bytes basic = Ask({17, 0x2B, 0x0E, 1, 1});
  Bytes want = {17, 0x2B, 0x0E, 1, 1, 0, 0, 2, 1, 2, 'Z', '9', 2, 10};
  for (char c : std::string("8.6.131128")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(basic, want);
  EXPECT_EQ(Ask({17, 0x2B, 0x0E, 1, 3}), Ex(0x2B, 2));
  EXPECT_EQ(Ask({17, 0x2B, 0x0D, 1, 0}), Ex(0x2B, 1));
  EXPECT_EQ(Ask({17, 0x2B, 0x0E, 2, 0}), Ex(0x2B, 3));
  int16_t words[8] = {0, 0, 0, 0, 0, 0x1234, 0, 0};
  std::string longVendor(60, 'v');
  Z9MBS_SetDeviceId(longVendor.c_str(), "", "", words, 8);
  // Object 0x85 is word 5 of the array (0x80 + 5), sent high byte first.
  EXPECT_EQ(Ask({17, 0x2B, 0x0E, 4, 0x85}), (Bytes{17, 0x2B, 0x0E, 4, 0x83, 0, 0, 1, 0x85, 2, 0x12, 0x34}));
  Bytes v = Ask({17, 0x2B, 0x0E, 1, 0});
  // Byte 9 is the length of object 0: the 60 characters are cut to 51.
  EXPECT_EQ(v[9], 51);
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
  EXPECT_STREQ(Z9MBS_DeviceIdText(0), "Dravex");
  EXPECT_EQ(Z9MBS_DeviceIdWord(5), 0);
}

TEST_F(Slave, UnitsAndFraming) {
  EXPECT_TRUE(Ask({18, 3, 0, 0, 0, 1}).empty());          // foreign unit
  EXPECT_TRUE(Ask({0, 5, 0, 1, 0xFF, 0}).empty());        // broadcast: executed, not answered
  EXPECT_EQ(Ask({17, 1, 0, 1, 0, 1}), (Bytes{17, 1, 1, 1}));
  EXPECT_EQ(Ask({9, 3, 0, 0, 0, 1}, 9).size(), 5u);       // unit override
  // MBAP: transaction id copied, unit 0 answered.
  uint8_t tcp[] = {0x12, 0x34, 0, 0, 0, 6, 0, 3, 0, 0, 0, 1};
  uint8_t ans[kZ9MbsFrameRoom];
  // The 11 bytes are the 6 before the unit, then unit, function, byte count and one register; the
  // length field counts the last 5.
  ASSERT_EQ(Z9MBS_ServeFrame(Table(), tcp, sizeof tcp, ans, true), 11);
  EXPECT_EQ((Bytes{ans, ans + 7}), (Bytes{0x12, 0x34, 0, 0, 0, 5, 0}));
  // RTU as the server collected it: the CRC is not part of the request.
  uint8_t rtu[] = {17, 3, 0, 0, 0, 1, 0xAA, 0xBB};
  EXPECT_EQ(Z9MBS_ServeFrame(Table(), rtu, sizeof rtu, ans, false), 5);
  EXPECT_EQ(Z9MBS_Answer(Table(), rtu, 6, ans, false, 0, "nobody"), 0);
  EXPECT_EQ(Z9MBS_Answer(Table(), rtu, 6, ans, false, 0, "main"), 5);
}

// A hot start rebuilds table 30 over the saved database at its new address.
TEST_F(Slave, HotStartServesAgain) {
  Ask({17, 6, 0, 0, 0, 9});
  // A master's write reaches its variable in a cycle, so one runs before the image is saved;
  // register and variable then both hold 9.
  app.Cycle();
  app.Stop();
  std::vector<uint8_t> saved = app.SaveImage();
  ASSERT_EQ(app.Hot(image, saved), 0);
  app.Cycle();
  EXPECT_EQ(Ask({17, 3, 0, 0, 0, 1}), (Bytes{17, 3, 2, 0, 9}));
}

TEST_F(Slave, NothingAnsweredAfterAnErrorStop) {
  uint8_t tcp[] = {0, 1, 0, 0, 0, 6, 17, 3, 0, 0, 0, 1};
  uint8_t ans[kZ9MbsFrameRoom];
  EXPECT_EQ(Z9VM_ServeModbusFrame(app.Db(), 17, tcp, sizeof tcp, ans), 11);
  app.St()->state |= Z9ST_ERROR_STOP;
  EXPECT_EQ(Z9VM_ServeModbusFrame(app.Db(), 17, tcp, sizeof tcp, ans), 0);
}

TEST_F(Slave, ExchangeBothWays) {
  app.Cycle();
  // The application's values are in the holding registers and the input register.
  EXPECT_EQ(Ask({17, 3, 0, 0, 0, 4}), (Bytes{17, 3, 8, 0, 7, 0, 0, 0x12, 0x34, 0x56, 0x78}));
  // -2 is 0xFFFE in two's complement; input register 1000 (0x03E8) shows it after the next cycle.
  SetInt(2, -2);
  app.Cycle();
  EXPECT_EQ(Ask({17, 4, 0x03, 0xE8, 0, 1}), (Bytes{17, 4, 2, 0xFF, 0xFE}));
  // A master's writes reach the variables in the next cycle and stay.
  Ask({17, 6, 0, 0, 0x01, 0x02});
  Ask({17, 16, 0, 2, 0, 2, 4, 0xCA, 0xFE, 0xBA, 0xBE});
  Ask({17, 5, 0, 5, 0xFF, 0});
  app.Cycle();
  EXPECT_EQ(Int(1), 0x0102);
  EXPECT_EQ(static_cast<uint32_t>(app.Dint(1)), 0xCAFEBABEu);
  EXPECT_EQ(app.Bool(1), 1);
  app.Cycle();
  EXPECT_EQ(Int(1), 0x0102);
  // The exchange also runs the other way for coil 5: the variable the application changes
  // overwrites the 1 the master wrote.
  app.SetBool(1, false);
  app.Cycle();
  EXPECT_EQ(Ask({17, 1, 0, 5, 0, 1}), (Bytes{17, 1, 1, 0}));
}

TEST_F(Slave, AWriteOfOnlyTheSecondRegisterOfA32BitMappingKeepsTheFirst) {
  app.Cycle();
  // Holding 2..3 hold the DINT high word first; a master writes register 3 alone.
  Ask({17, 6, 0, 3, 0xAB, 0xCD});
  app.Cycle();
  // This is 0x12345678 with only its low word replaced: the untouched register 2 still supplies
  // 0x1234.
  EXPECT_EQ(static_cast<uint32_t>(app.Dint(1)), 0x1234ABCDu);
  EXPECT_EQ(Ask({17, 3, 0, 2, 0, 2}), (Bytes{17, 3, 4, 0x12, 0x34, 0xAB, 0xCD}));
}

}  // namespace
