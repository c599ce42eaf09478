// Wire formats of the redundancy link and the backup's data pass receiver:
// every record applied where it belongs, everything out of range refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "platform/bytes.h"
#include "redundancy/redclient.h"
#include "redundancy/redpass.h"
#include "redundancy/redwire.h"
#include "support/sampleimages.h"
#include "support/smalldb.h"

namespace {

// Appends bytes to one vector. Each method returns *this, so a whole record can be written as one
// chain. A chain begun on a temporary Bytes() must be copied or used before its full expression
// ends.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Highest byte first: 0x7F000003 becomes 7F 00 00 03. The shift count is signed, so the loop can
  // end when it drops to -8.
  Bytes& be32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  // Low byte first, unlike be32: 1421 is 0x058D and becomes 8D 05.
  Bytes& le16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // A table record is the table number, the length and the offset (both big-endian), then the
  // data, so 4 data bytes make a 13-byte record. The length comes from the data, so a record cut
  // short has to be spelled out by hand.
  Bytes& piece(int table, uint32_t offset, const std::vector<uint8_t>& data) {
    u8(static_cast<uint8_t>(table)).be32(static_cast<uint32_t>(data.size())).be32(offset);
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // The end record carries a settings block of fixed size; here it is all zeros.
  Bytes& end() { return u8(kRedRecEnd).fill(kRedSettingsSize, 0); }
};

struct Source {
  const std::vector<uint8_t>* b;
  size_t at = 0;
};

// All or nothing: when fewer than n bytes are left it copies nothing and leaves the position
// alone. The subtraction cannot wrap, because the position advances only by amounts that were
// found to fit.
bool ReadSource(void* context, uint8_t* buffer, uint32_t n) {
  auto* s = static_cast<Source*>(context);
  if (s->b->size() - s->at < n) return false;
  std::memcpy(buffer, s->b->data() + s->at, n);
  s->at += n;
  return true;
}

// Collects what the callbacks report. Run() resets the target but not this, so its contents add up
// over several runs in one test.
struct Sink {
  std::vector<int> blocks;
  uint32_t flag = 0;
  int files = 0;
  std::string file;
  bool ended = false;
};

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = z9test::NewSmallDb(0);
    ASSERT_NE(db, nullptr);
    size = Z9Db_TotalSize(db->table);
  }
  void TearDown() override { VmMem_Free(VmMem_Addr(db)); }

  // Starts from a fresh target each time, so the piece count, refusal and settings that a test
  // reads afterwards belong to the last pass. The callbacks capture nothing and reach the sink
  // through the context pointer.
  bool Run(const Bytes& in) {
    Source src{&in.b};
    RedReader reader{&ReadSource, &src};
    t = RedPassTarget{};
    t.db = db;
    t.dbSize = size;
    t.context = &sink;
    t.retainFlag = [](void* c, uint32_t w) { static_cast<Sink*>(c)->flag = w; };
    t.retainBlock = [](void* c, int b, const uint8_t*) { static_cast<Sink*>(c)->blocks.push_back(b); };
    // The comma expression counts the start and then accepts the file by returning true.
    t.fileStart = [](void* c) { return ++static_cast<Sink*>(c)->files, true; };
    t.fileData = [](void* c, const uint8_t* p, uint32_t n) {
      static_cast<Sink*>(c)->file.append(reinterpret_cast<const char*>(p), n);
      return true;
    };
    // The assignment is also the return value, so noting the end accepts it.
    t.fileEnd = [](void* c) { return static_cast<Sink*>(c)->ended = true; };
    return Red_ReceivePass(&reader, &t);
  }

  uint32_t TableBytes(int table) { return Red_ExchangedSize(table, db->table[table]); }

  Z9Database* db = nullptr;
  uint32_t size = 0;
  Sink sink;
  RedPassTarget t{};
};

TEST_F(PassTest, PiecesRetainAndScheduleFileAreApplied) {
  Bytes in;
  // The piece goes to offset 4, so a receiver that ignored the offset would fail the check below.
  // The four flag bytes are written raw, since they are expected back as a little-endian word,
  // 0x52395A31.
  in.piece(Z9DB_VAR32, 4, {1, 2, 3, 4})
      .u8(kRedRecRetainFlag)
      .b.insert(in.b.end(), {0x31, 0x5A, 0x39, 0x52});
  // Type, block number and 400 data bytes make 402 bytes. Block 139 is accepted here, while 140 is
  // refused in the test of bad records.
  in.u8(kRedRecRetainBlock).u8(139).fill(400, 7);
  // Both length bytes come before the two strings: 19 for the folder, 19 for the name, with no
  // terminators.
  in.u8(kRedRecFileStart).u8(19).u8(19).raw("\\System_Disk\\Orvane").raw("schedule_in_neb.txt");
  in.u8(kRedRecFileData).le16(5).raw("hello").u8(kRedRecFileEnd);
  // The length after the type tells the receiver how far to skip. If it skipped by any other
  // amount, it would misread the end record that follows.
  in.u8(77).le16(3).raw("abc");  // an unknown record is skipped
  in.end();
  ASSERT_TRUE(Run(in)) << t.refusal;
  // The bytes 1, 2, 3, 4 lie in the table in the order they arrived and are not swapped like the
  // big-endian header fields.
  EXPECT_EQ(z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4), 0x04030201u);
  EXPECT_EQ(sink.flag, 0x52395A31u);
  EXPECT_EQ(sink.blocks, std::vector<int>{139});
  EXPECT_EQ(sink.file, "hello");
  EXPECT_TRUE(sink.ended);
  // Counts table pieces alone; the flag, block and file records do not add to it.
  EXPECT_EQ(t.pieces, 1u);
}

TEST_F(PassTest, SettingsBlockArrivesWithTheEnd) {
  Bytes in;
  // Three big-endian words take 12 bytes and the year 2, high byte first: 0x07, 0xEA is 2026. Five
  // single bytes for the rest of the date and time make 19, hence the fill of kRedSettingsSize -
  // 19.
  in.u8(kRedRecEnd).be32(0x7F000003).be32(0xFF000000).be32(0).u8(0x07).u8(0xEA).u8(6).u8(30);
  in.u8(12).u8(0).u8(1).fill(kRedSettingsSize - 19, 0);
  ASSERT_TRUE(Run(in));
  EXPECT_EQ(t.settings.address, 0x7F000003u);
  EXPECT_EQ(t.settings.mask, 0xFF000000u);
  EXPECT_TRUE(RedSettings_ClockValid(t.settings));
  EXPECT_EQ(t.settings.year, 2026);
}

// Each hostile pass is refused before it writes outside its table, and
// nothing of the database outside the tables changes.
TEST_F(PassTest, OutOfRangeRecordsAreRefused) {
  struct Case {
    const char* name;
    Bytes in;
  };
  // The limit is taken from the live table, so the cases sit right at its edge: offset var32 is
  // the first byte outside, and 3 bytes from var32 - 2 run over by one.
  uint32_t var32 = TableBytes(Z9DB_VAR32);
  std::vector<Case> cases;
  cases.push_back({"length 0", Bytes().piece(Z9DB_VAR32, 0, {})});
  cases.push_back({"offset past the table", Bytes().piece(Z9DB_VAR32, var32, {1})});
  cases.push_back({"piece runs past the table", Bytes().piece(Z9DB_VAR32, var32 - 2, {1, 2, 3})});
  // In 32 bits 0xFFFFFFFF + 2 is 1, so a check that simply added offset and length would let this
  // piece through.
  cases.push_back({"offset wraps", Bytes().piece(Z9DB_VAR32, 0xFFFFFFFFu, {1, 2})});
  cases.push_back({"table not exchanged", Bytes().piece(Z9DB_EXEC, 0, {1})});
  cases.push_back({"string pointers not exchanged", Bytes().piece(Z9DB_STRPTRS, 0, {1})});
  Bytes longPiece;
  longPiece.u8(Z9DB_VAR8).be32(1441).be32(0).fill(1441, 0);
  cases.push_back({"length above 1440", longPiece});
  cases.push_back({"retain block 140", Bytes().u8(kRedRecRetainBlock).u8(140).fill(400, 0)});
  // The stated lengths are true (19 + 3 = 22 for the folder), so the refusal has to come from the
  // path itself and not from a misread record.
  cases.push_back({"file folder with ..", Bytes()
                                              .u8(kRedRecFileStart)
                                              .u8(22)
                                              .u8(19)
                                              .raw("\\System_Disk\\Orvane\\..")
                                              .raw("schedule_in_neb.txt")});
  cases.push_back({"other file name",
                   Bytes().u8(kRedRecFileStart).u8(19).u8(6).raw("\\System_Disk\\Orvane").raw("z9.cod")});
  cases.push_back({"name with ..", Bytes()
                                       .u8(kRedRecFileStart)
                                       .u8(19)
                                       .u8(22)
                                       .raw("\\System_Disk\\Orvane")
                                       .raw("..\\schedule_in_neb.txt")});
  cases.push_back({"file data without a start", Bytes().u8(kRedRecFileData).le16(1).raw("x")});
  cases.push_back({"file data too long", Bytes().u8(kRedRecFileData).le16(1421).fill(1421, 0)});
  cases.push_back({"unknown record too long", Bytes().u8(41).le16(1421).fill(1421, 0)});
  // The header promises 4 bytes and one follows, so the source runs dry inside the data.
  cases.push_back({"cut in a piece", Bytes().u8(Z9DB_VAR32).be32(4).be32(0).u8(1)});
  cases.push_back({"cut in the settings", Bytes().u8(kRedRecEnd).fill(100, 0)});
  // Copies the whole database block, not just the tables. The cases share one database, so a stray
  // write by any of them shows in the comparison at the end.
  std::vector<uint8_t> before(VmMem_As<uint8_t>(VmMem_Addr(db)), VmMem_As<uint8_t>(VmMem_Addr(db)) + size);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Run(c.in));
    EXPECT_NE(t.refusal, nullptr);
    EXPECT_EQ(t.pieces, 0u);
  }
  std::vector<uint8_t> after(VmMem_As<uint8_t>(VmMem_Addr(db)), VmMem_As<uint8_t>(VmMem_Addr(db)) + size);
  EXPECT_EQ(before, after);
}

// A pass cut short after good pieces fails: the backup does not count it as
// received (its pieces stay, to be overwritten by the next full pass).
TEST_F(PassTest, APassWithoutItsEndFails) {
  // The temporary lives until the full expression ends, so the source can point into it for the
  // whole of Run(). The piece itself is good; the failure comes from the input ending where
  // another record should start.
  EXPECT_FALSE(Run(Bytes().piece(Z9DB_VAR32, 0, {1})));
  EXPECT_EQ(t.pieces, 1u);
}

TEST_F(PassTest, ThePieceAtTheVeryEndOfATableFits) {
  uint32_t n = TableBytes(Z9DB_TIME);
  // n is unsigned, so n - 8 below would wrap to a huge offset if the table were smaller than 8
  // bytes.
  ASSERT_GE(n, 8u);
  // n - 8 plus 8 ends exactly at n and fits; starting one byte later ends at n + 1 and does not. A
  // null database and table number 40 are refused as well.
  EXPECT_TRUE(Red_PieceFits(db, size, Z9DB_TIME, n - 8, 8));
  EXPECT_FALSE(Red_PieceFits(db, size, Z9DB_TIME, n - 7, 8));
  EXPECT_FALSE(Red_PieceFits(nullptr, size, Z9DB_TIME, 0, 8));
  EXPECT_FALSE(Red_PieceFits(db, size, 40, 0, 8));
}

// ---- frames and blocks -----------------------------------------------------

TEST(RedWire, CodeInfoBlockRoundTripsAndClampsTheMonitorList) {
  RedCodeInfo info{};
  info.mode = 'M';
  info.crc = 0x12345678;
  info.size = 536;
  info.monitorEnabled = 1;
  info.monitor[0][0] = 2;
  info.monitor[0][1] = 30;
  info.portCodes[4][0] = 8;
  info.scheduleSize = 99;
  info.scheduleCrc = 0xBEEF;
  uint8_t block[kRedInfoSize];
  RedInfo_Encode(info, block);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 4), "{M1}");
  // The schedule crc is stored low byte first: 0xBEEF gives EF, then BE.
  EXPECT_EQ(block[209], 0xEF);
  EXPECT_EQ(block[210], 0xBE);
  block[15] = 9;   // entry 1: COM 9 is not a monitored line
  block[16] = 200; // its timeout
  RedCodeInfo back{};
  ASSERT_TRUE(RedInfo_Decode(block, &back));
  EXPECT_EQ(back.crc, info.crc);
  EXPECT_EQ(back.size, 536u);
  EXPECT_EQ(back.monitor[0][0], 2);
  EXPECT_EQ(back.monitor[0][1], 30);
  EXPECT_EQ(back.monitor[1][0], 0);
  EXPECT_EQ(back.monitor[1][1], 60);
  EXPECT_EQ(back.portCodes[4][0], 8);
  EXPECT_EQ(back.scheduleSize, 99u);
  EXPECT_EQ(back.scheduleCrc, 0xBEEF);
  // Byte 2 is the '1' of "{M1}"; with another digit there the block is not decoded.
  block[2] = '2';
  EXPECT_FALSE(RedInfo_Decode(block, &back));
}

// Most rows change one part of a good date. The last four mark the border around midnight: 0:00:19
// and 23:59:41 are refused, 0:00:20 and 23:59:40 accepted, so a clock less than 20 s from midnight
// does not count as valid.
TEST(RedWire, ClockValidity) {
  struct Case {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    bool valid;
  } cases[] = {
      {2026, 6, 30, 12, 0, 1, true},   {1999, 6, 30, 12, 0, 1, false}, {3000, 6, 30, 12, 0, 1, false},
      {2026, 13, 30, 12, 0, 1, false}, {2026, 6, 0, 12, 0, 1, false},  {2026, 6, 30, 24, 0, 1, false},
      {2026, 6, 30, 0, 0, 19, false},  {2026, 6, 30, 0, 0, 20, true},  {2026, 6, 30, 23, 59, 41, false},
      {2026, 6, 30, 23, 59, 40, true},
  };
  for (const Case& c : cases) {
    RedSettings s{};
    s.hasClock = true;
    s.year = c.year;
    s.month = c.month;
    s.day = c.day;
    s.hour = c.hour;
    s.minute = c.minute;
    s.second = c.second;
    // The casts matter for the message: a uint8_t would be streamed as a character.
    EXPECT_EQ(RedSettings_ClockValid(s), c.valid) << c.year << "-" << int(c.month) << "-" << int(c.day) << " "
                                                  << int(c.hour) << ":" << int(c.minute) << ":" << int(c.second);
  }
}

// A table record that would not fit flushes the buffer first, and so does
// every other record: no buffer ever holds more than 1440 bytes.
TEST(RedWire, PackerFlushesBeforeAnyRecordThatWouldNotFit) {
  struct Out {
    std::vector<uint32_t> sizes;
  } out;
  RedPacker p;
  RedPack_Init(&p, [](void* c, const uint8_t*, uint32_t n) {
    static_cast<Out*>(c)->sizes.push_back(n);
    return true;
  }, &out);
  std::vector<uint8_t> retain(402, 0xFE);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(RedPack_Append(&p, retain.data(), 402));
  std::vector<uint8_t> piece(1440, 1);
  ASSERT_TRUE(RedPack_Append(&p, piece.data(), 1440));
  ASSERT_TRUE(RedPack_Flush(&p));
  // Three records of 402 make 1206; a fourth would make 1608, so 1206 goes out first. The 402 left
  // over goes out before the full 1440, which leaves with the explicit flush.
  EXPECT_EQ(out.sizes, (std::vector<uint32_t>{1206, 402, 1440}));
  EXPECT_EQ(p.total, 4u * 402 + 1440);
  // 1441 bytes would not fit even an empty buffer, so flushing cannot help and the record is
  // refused.
  EXPECT_FALSE(RedPack_Append(&p, piece.data(), 1441));
}

TEST(RedWire, AFailedFlushSticks) {
  RedPacker p;
  RedPack_Init(&p, [](void*, const uint8_t*, uint32_t) { return false; }, nullptr);
  std::vector<uint8_t> rec(1000, 0);
  EXPECT_TRUE(RedPack_Append(&p, rec.data(), 1000));
  EXPECT_FALSE(RedPack_Append(&p, rec.data(), 1000));
  // One byte would fit beside the 1000 already held, so this failure comes from the remembered
  // error and not from a lack of room.
  EXPECT_FALSE(RedPack_Append(&p, rec.data(), 1));
  EXPECT_FALSE(RedPack_Flush(&p));
}

TEST(RedWire, ExchangedTables) {
  const int exchanged[] = {0, 4, 5, 6, 7, 8, 9, 10, 14, 15, 18, 20, 21, 23, 35, 39};
  int n = 0;
  for (int t = 0; t < 40; ++t) n += Red_IsExchangedTable(t);
  // The count is what rules out extra tables: with 16 in total and the 16 listed ones all present,
  // no other number below 40 can be exchanged.
  EXPECT_EQ(n, 16);
  for (int t : exchanged) EXPECT_TRUE(Red_IsExchangedTable(t)) << t;
  Z9DbTable d{};
  d.itemSize = 4;
  d.capacity = 3;
  // 4 * 3 is 12 bytes, which rounds up to 16. Table 3 is not exchanged, so the same description
  // gives 0.
  EXPECT_EQ(Red_ExchangedSize(8, d), 16u);  // rounded up to 8
  EXPECT_EQ(Red_ExchangedSize(3, d), 0u);
}

TEST(RedWire, ScheduleNameIgnoresCaseOnly) {
  auto ok = [](const char* f, const char* n) {
    return Red_ScheduleNameOk(reinterpret_cast<const uint8_t*>(f), std::strlen(f),
                              reinterpret_cast<const uint8_t*>(n), std::strlen(n));
  };
  EXPECT_TRUE(ok("\\System_Disk\\Orvane", "schedule_in_neb.txt"));
  EXPECT_TRUE(ok("\\SYSTEM_DISK\\orvane", "Schedule_In_NEB.TXT"));
  EXPECT_FALSE(ok("\\System_Disk", "schedule_in_neb.txt"));
  // One extra character at the end fails, so a match on the leading part of the name is not
  // enough.
  EXPECT_FALSE(ok("\\System_Disk\\Orvane", "schedule_in_neb.txt2"));
  EXPECT_FALSE(ok("\\System_Disk\\Orvane", ""));
}

// The backup saves the partner's code image only when it holds every byte its
// header declares.
TEST(RedCode, AnImageShorterThanItsDeclaredSizeIsRefused) {
  const std::vector<uint8_t> exact = z9test::OnePastABlockLine(z9test::RichImage());
  const uint32_t size = static_cast<uint32_t>(exact.size());
  for (uint32_t missing : {0u, 1u, 15u, 16u}) {
    std::vector<uint8_t> image = exact;
    z9test::SetDeclaredSize(image, size + missing);
    // Read after the declared size was changed, from the last four bytes really held, so the crc
    // passed in is the altered image's own.
    const uint32_t crc = z9::LoadLE32(image.data() + size - 4);
    EXPECT_EQ(Red_CodeImageAcceptable(image.data(), size, size, crc), missing == 0)
        << missing << " bytes missing";
  }
}

}  // namespace
