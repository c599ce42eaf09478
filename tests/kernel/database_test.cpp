/*
 * Checks how a database is sized from a code image, laid out in one memory block and addressed by
 * type code and index. The path is ImageBuilder to VmImage to VmDatabase, and Result() has to be 0
 * before Db() is used, because a refused image leaves no database. Layout tests also work on bare
 * descriptor arrays without an image. The DatabaseVars fixture supplies a small database with its
 * STRINGs already placed, and the last test covers instance memory, where an index leads to an
 * offset instead of a variable.
 */
#include "kernel/database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "io/boardio.h"
#include "platform/bytes.h"
#include "support/sampleimages.h"
#include "support/vmimage.h"

namespace {

using z9img::Bytes;
using z9img::ImageBuilder;
using z9img::VarClass;
using z9test::VmDatabase;
using z9test::VmImage;

// A table's bytes come either from itemSize times capacity or from rawSize; each expected row
// leaves one of the two at 0.
struct Expect {
  int table;
  uint16_t itemSize;
  uint16_t capacity;
  uint32_t rawSize;
};

TEST(DatabaseSizing, RichImageTables) {
  VmImage img(z9test::RichImage());
  VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  const Z9Database* db = d.Db();
  // The sums show where sizes come from. Table Z9DB_EXEC has 112 fixed bytes plus a 256-byte heap.
  // A STRING of capacity c takes c + 3 bytes, so 13 + 7 + 23 matches capacities 10, 4 and 20. The
  // pointer table has 4 entries for these three because index 0 is counted too.
  const Expect expect[] = {
      {Z9DB_STATUS, 248, 1, 0},       {Z9DB_ERRORS, 1, 0, 128},
      {Z9DB_ONESHOT, 1, 1024, 0},     {Z9DB_EXEC, 1, 0, 112 + 256},
      {Z9DB_PROGRAMS, 24, 10, 0},     {Z9DB_LOCKS, 1, 4, 0},
      {Z9DB_VAR8, 1, 3, 0},           {Z9DB_VAR16, 2, 3, 0},
      {Z9DB_VAR32, 4, 4, 0},          {Z9DB_VAR64, 8, 3, 0},
      {Z9DB_TIME, 4, 3, 0},           {Z9DB_TIMERS, 8, 3, 0},
      {Z9DB_INSTANCES, 20, 3, 0},     {Z9DB_FUNCTIONS, 24, 2, 0},
      {Z9DB_STRPTRS, 4, 4, 0},        {Z9DB_STRBUF, 1, 0, 13 + 7 + 23},
      {Z9DB_RESOURCES, 12, 128, 0},   {Z9DB_STEPS, 12, 4, 0},
      {Z9DB_TRANSITIONS, 4, 5, 0},    {Z9DB_UNRESOLVED, 16, 16, 0},
      {Z9DB_TRACE, 960, 1, 0},        {Z9DB_NAMED, 8, 8, 0},
      {Z9DB_CALLSTACK, 4, 27, 0},     {Z9DB_PUBVARS, 36, 8192, 0},
      {Z9DB_INSTMEM, 1, 0, 32},
  };
  for (const Expect& e : expect) {
    const Z9DbTable& t = db->table[e.table];
    EXPECT_EQ(t.itemSize, e.itemSize) << "table " << e.table;
    EXPECT_EQ(t.capacity, e.capacity) << "table " << e.table;
    EXPECT_EQ(t.rawSize, e.rawSize) << "table " << e.table;
    EXPECT_EQ(t.used, 0) << "table " << e.table;
  }
  EXPECT_EQ(db->table[Z9DB_BOARDIO].rawSize, BoardIO_DataSize());
  // These tables take no space for this image, yet they keep their descriptors, and the walk below
  // expects a data address in them as well.
  for (int n : {24, 25, 26, 31, 36, 37, 38, 39}) EXPECT_EQ(Z9Db_TableSize(db->table[n]), 0u) << n;

  // Tables follow each other from byte 640, each at a multiple of 8.
  VmAddr at = Z9Db_Addr(db) + Z9DB_HEADER_SIZE;
  for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
    EXPECT_EQ(db->table[n].data, at) << "table " << n;
    EXPECT_EQ(db->table[n].data % 8, 0u);
    // Rounds the size up to a multiple of 8: the 43 bytes of the STRING buffer advance the address
    // by 48. An empty table adds nothing, so the next one starts at the same address.
    at += (Z9Db_TableSize(db->table[n]) + 7) & ~7u;
  }
  // The walk must end exactly at the block's end, with no gap after the last table.
  EXPECT_EQ(at - Z9Db_Addr(db), d.Size());
  EXPECT_EQ(Z9Db_TotalSize(db->table), d.Size());
  EXPECT_TRUE(Z9Db_FitsBlock(db, d.Size()));
  EXPECT_FALSE(Z9Db_FitsBlock(db, d.Size() - 8));
}

// Without a heap only the 112 fixed bytes remain, and two programs need three slots because slot 0
// is counted.
TEST(DatabaseSizing, NoHeapNoReserve) {
  ImageBuilder b;
  b.AddProgram({0});
  b.AddProgram({0});
  VmImage img(b.Build());
  VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  EXPECT_EQ(Z9Db_TableSize(d.Db()->table[Z9DB_EXEC]), 112u);
  EXPECT_EQ(d.Db()->table[Z9DB_PROGRAMS].capacity, 3);
  // A negative heap size word is a pool: table 3 stays 112 bytes.
  ImageBuilder pool;
  pool.SetHeapSize(-4096);
  VmImage pimg(pool.Build());
  VmDatabase pd(pimg.Code());
  ASSERT_EQ(pd.Result(), 0);
  EXPECT_EQ(Z9Db_TableSize(pd.Db()->table[Z9DB_EXEC]), 112u);
}

// One lock byte serves the same index in every variable class, so the table must reach the highest
// index of the largest class. Here 40 variables of 16 bits plus index 0 give 41, more than the 17
// set for 64-bit variables or the few STRINGs.
TEST(DatabaseSizing, LockTableCoversTheLargestClass) {
  ImageBuilder b;
  b.AddVars(VarClass::Bit16, 40);
  b.AddVars(VarClass::String, 3);
  b.SetCapacity(VarClass::Bit64, 17);
  VmImage img(b.Build());
  VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  EXPECT_EQ(d.Db()->table[Z9DB_LOCKS].capacity, 41);
  EXPECT_EQ(d.Db()->table[Z9DB_VAR64].capacity, 17);
}

// Each case spoils an otherwise default image in one respect and names the exact code expected.
// Capacities must fit 16 bits, and the total size must fit 32 bits.
TEST(DatabaseSizing, RefusedImages) {
  struct Case {
    const char* what;
    // Applied to a new builder before the image is built.
    std::function<void(ImageBuilder&)> set;
    uint16_t result;
  } cases[] = {
      {"signature", [](ImageBuilder& b) { b.SetSignatureText("NOPE"); }, 1},
      {"capacity 65536 of a class",
       [](ImageBuilder& b) { b.SetTypeRowWord(0, 0, 0xFFFF); }, Z9_ERR_IMAGE_INVALID},
      {"65536 timers", [](ImageBuilder& b) { b.SetTimerCount(0x10000); }, Z9_ERR_IMAGE_INVALID},
      {"65536 instances", [](ImageBuilder& b) { b.SetInstanceCapacity(0x10000); }, Z9_ERR_IMAGE_INVALID},
      {"program table beyond 16 bits",
       [](ImageBuilder& b) { b.SetExtensionLevel(17).SetProgramReserve(0x10000); }, Z9_ERR_IMAGE_INVALID},
      {"65535 programs + 1",
       [](ImageBuilder& b) { b.SetProgramTotal(0x10000); }, Z9_ERR_IMAGE_INVALID},
      {"call stack beyond 16 bits",
       [](ImageBuilder& b) {
         // The depth itself still fits 16 bits; the call stack capacity worked out for this image
         // does not.
         b.SetCallDepth(0x8000);
         b.AddProgram({0}, 0);
         b.AddProgram({0}, 0);
       },
       Z9_ERR_IMAGE_INVALID},
      {"heap and instance memory wrap the total",
       [](ImageBuilder& b) { b.SetHeapSize(0x7FFFFFFF).SetInstanceMemory(0xFFFFFF00u, 0); },
       Z9_ERR_IMAGE_INVALID},
      {"STRING buffer minimum wraps the total",
       [](ImageBuilder& b) { b.SetStringBufferMin(0xFFFFFFF0u); }, Z9_ERR_IMAGE_INVALID},
      {"capacity list shorter than the STRINGs in use",
       [](ImageBuilder& b) {
         // Two STRINGs are in use but the list below gives a capacity for one, so the second would
         // have no size.
         b.AddString(5);
         b.AddString(5);
         b.SetStringCapacities({5});
       },
       Z9_ERR_IMAGE_INVALID},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    c.set(b);
    VmImage img(b.Build());
    Z9DbTable desc[Z9DB_TABLE_COUNT];
    // Sizing alone must already refuse the image; creating the database must then pass on the same
    // code and leave no pointer.
    EXPECT_EQ(Z9Db_SizeTables(img.Code(), desc), c.result) << c.what;
    VmDatabase d(img.Code());
    EXPECT_EQ(d.Result(), c.result) << c.what;
    EXPECT_EQ(d.Db(), nullptr) << c.what;
  }
}

// Uses hand-made descriptors so that the arithmetic shows: 5 raw bytes take 8, and 3 items of 4
// bytes make 12, which take 16. With the 640-byte header the block is 664 bytes.
TEST(DatabaseLayout, PaddingAndEmptyTables) {
  Z9DbTable desc[Z9DB_TABLE_COUNT];
  // Tables that are not set below must count as empty, so the whole array starts at zero.
  std::memset(desc, 0, sizeof desc);
  EXPECT_EQ(Z9Db_TotalSize(desc), 640u);
  desc[0].rawSize = 5;
  desc[0].itemSize = 1;
  desc[2].itemSize = 4;
  desc[2].capacity = 3;
  EXPECT_EQ(Z9Db_TotalSize(desc), 640u + 8 + 16);
  VmAddr block = VmMem_Alloc(Z9Db_TotalSize(desc));
  ASSERT_NE(block, 0u);
  Z9Database* db = VmMem_As<Z9Database>(block);
  // Fills in the data addresses, which the descriptors do not carry before this call.
  Z9Db_Install(db, desc);
  EXPECT_EQ(db->table[0].data, block + 640);
  EXPECT_EQ(db->table[1].data, block + 648);  // 5 bytes take 8
  EXPECT_EQ(db->table[2].data, block + 648);  // the empty table shares it
  EXPECT_EQ(db->table[3].data, block + 664);
  VmMem_Free(block);
  // A descriptor set whose sum does not fit 32 bits answers 0.
  for (int n = 0; n < 3; ++n) desc[n].rawSize = 0x7FFFFFF8;
  // Three times 0x7FFFFFF8 is 6442450920, beyond the 32-bit limit of 4294967295. The answer 0
  // cannot be mistaken for a real size, as even an empty set takes 640 bytes.
  EXPECT_EQ(Z9Db_TotalSize(desc), 0u);
}

// --- Variable access ---------------------------------------------------------

class DatabaseVars : public ::testing::Test {
 protected:
  // Gives every class three variables, usable at indexes 1 to 3, and two STRINGs of capacities 10
  // and 7. A failed assertion here keeps the test body from running with a null db_.
  void SetUp() override {
    ImageBuilder b;
    b.AddVars(VarClass::Bit8, 3);
    b.AddVars(VarClass::Bit16, 3);
    b.AddVars(VarClass::Bit32, 3);
    b.AddVars(VarClass::Bit64, 3);
    b.AddVars(VarClass::Time, 3);
    b.AddString(10);
    b.AddString(7);
    img_ = std::make_unique<VmImage>(b.Build());
    d_ = std::make_unique<VmDatabase>(img_->Code());
    ASSERT_EQ(d_->Result(), 0);
    db_ = d_->Db();
    // STRING layout as the cold start makes it: index 1 at the buffer's
    // start, index 2 after it.
    uint8_t* buf = Z9Db_Table(db_, Z9DB_STRBUF);
    // The first byte of a STRING is its capacity. The second STRING starts at 13 because the first
    // takes 10 + 3 bytes.
    buf[0] = 10;
    buf[13] = 7;
    // Pointer entries are 4 bytes wide, so index 1 lies at byte 4 and index 2 at byte 8. Entry 0
    // is left alone, and index 0 must answer null.
    z9::StoreLE32(Z9Db_Table(db_, Z9DB_STRPTRS) + 4, VmMem_Addr(buf));
    z9::StoreLE32(Z9Db_Table(db_, Z9DB_STRPTRS) + 8, VmMem_Addr(buf + 13));
  }
  std::unique_ptr<VmImage> img_;
  // Declared after img_, so it is destroyed before the image it was built from.
  std::unique_ptr<VmDatabase> d_;
  // Borrowed from d_, which owns the database; never freed here.
  Z9Database* db_ = nullptr;
};

// Checks address, size and lock bit for every type code except STRING, whose address comes from
// the pointer table and has its own test.
TEST_F(DatabaseVars, EveryTypeCode) {
  struct Case {
    uint16_t type;
    int table;
    uint32_t size;
    uint8_t lockBit;
  } cases[] = {
      {Z9TYPE_BOOL, Z9DB_VAR8, 1, Z9LOCK_8BIT},     {Z9TYPE_SINT, Z9DB_VAR8, 1, Z9LOCK_8BIT},
      {Z9TYPE_USINT, Z9DB_VAR8, 1, Z9LOCK_8BIT},    {Z9TYPE_INT, Z9DB_VAR16, 2, Z9LOCK_16BIT},
      {Z9TYPE_UINT, Z9DB_VAR16, 2, Z9LOCK_16BIT},   {Z9TYPE_DINT, Z9DB_VAR32, 4, Z9LOCK_32BIT},
      {Z9TYPE_REAL, Z9DB_VAR32, 4, Z9LOCK_32BIT},   {Z9TYPE_UDINT, Z9DB_VAR32, 4, Z9LOCK_32BIT},
      {Z9TYPE_LINT, Z9DB_VAR64, 8, Z9LOCK_64BIT},   {Z9TYPE_LREAL, Z9DB_VAR64, 8, Z9LOCK_64BIT},
      {Z9TYPE_ULINT, Z9DB_VAR64, 8, Z9LOCK_64BIT},  {Z9TYPE_TIME, Z9DB_TIME, 4, Z9LOCK_TIME},
  };
  uint8_t* locks = Z9Db_Table(db_, Z9DB_LOCKS);
  for (const Case& c : cases) {
    // Starts as true so that the false expected below proves the call wrote it.
    bool locked = true;
    uint32_t size = 0;
    void* p = Z9Db_GetVarPtr(db_, c.type, 2, &locked, &size);
    EXPECT_EQ(p, Z9Db_Table(db_, c.table) + 2 * c.size) << "type " << c.type;
    EXPECT_EQ(size, c.size) << "type " << c.type;
    EXPECT_FALSE(locked) << "type " << c.type;
    // Only the class's own bit locks it.
    locks[2] = static_cast<uint8_t>(0x3F & ~c.lockBit);
    Z9Db_GetVarPtr(db_, c.type, 2, &locked, nullptr);
    EXPECT_FALSE(locked) << "type " << c.type;
    locks[2] = c.lockBit;
    Z9Db_GetVarPtr(db_, c.type, 2, &locked, nullptr);
    EXPECT_TRUE(locked) << "type " << c.type;
    // The lock byte at index 2 is shared by all classes, so a bit left set would spoil the first
    // check of a later row.
    locks[2] = 0;
    // This image sets no instance memory, so both functions lead to the variable itself.
    EXPECT_EQ(Z9Db_GetVarAddr(db_, c.type, 2), p);
  }
  // Codes that name no variable type give null from both functions, even for a valid index.
  for (uint16_t none : {0, 6, 7, 8, 9, 18, 0xFFFF}) {
    EXPECT_EQ(Z9Db_GetVarPtr(db_, none, 1, nullptr, nullptr), nullptr) << none;
    EXPECT_EQ(Z9Db_GetVarAddr(db_, none, 1), nullptr) << none;
  }
  // The byte offset is index times item size, so index 2 lies at 2, 4, 8, 8 and 16.
  EXPECT_EQ(Z9Db_Get8BitPtr(db_, 2), Z9Db_Table(db_, Z9DB_VAR8) + 2);
  EXPECT_EQ(Z9Db_Get16BitPtr(db_, 2), Z9Db_Table(db_, Z9DB_VAR16) + 4);
  EXPECT_EQ(Z9Db_Get32BitPtr(db_, 2), Z9Db_Table(db_, Z9DB_VAR32) + 8);
  EXPECT_EQ(Z9Db_GetTimePtr(db_, 2), Z9Db_Table(db_, Z9DB_TIME) + 8);
  EXPECT_EQ(Z9Db_Get64BitPtr(db_, 2), Z9Db_Table(db_, Z9DB_VAR64) + 16);
}

// The pointer leads to the capacity byte, not to the text, and the size counts the whole slot: 10
// + 3 = 13 and 7 + 3 = 10.
TEST_F(DatabaseVars, StringAnswersItsCapacityByte) {
  uint32_t size = 0;
  bool locked = true;
  uint8_t* buf = Z9Db_Table(db_, Z9DB_STRBUF);
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_STRING, 1, &locked, &size), buf);
  EXPECT_EQ(size, 13u);
  EXPECT_FALSE(locked);
  Z9Db_Table(db_, Z9DB_LOCKS)[2] = Z9LOCK_STRING;
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_STRING, 2, &locked, &size), buf + 13);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(locked);
  // Index 0 has no STRING behind it.
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_STRING, 0, nullptr, nullptr), nullptr);
}

// Three variables give a capacity of 4, which makes 3 the last valid index. TIME has one slot
// more, so its limit lies one higher; two STRINGs end at index 2.
TEST_F(DatabaseVars, IndexAtCapacityIsRefused) {
  EXPECT_NE(Z9Db_GetVarPtr(db_, Z9TYPE_DINT, 3, nullptr, nullptr), nullptr);
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_DINT, 4, nullptr, nullptr), nullptr);
  EXPECT_NE(Z9Db_GetVarPtr(db_, Z9TYPE_TIME, 4, nullptr, nullptr), nullptr);  // the reserved slot
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_TIME, 5, nullptr, nullptr), nullptr);
  EXPECT_EQ(Z9Db_GetVarPtr(db_, Z9TYPE_STRING, 3, nullptr, nullptr), nullptr);
  EXPECT_EQ(Z9Db_GetVarAddr(db_, Z9TYPE_BOOL, 0xFFFF), nullptr);
}

TEST_F(DatabaseVars, ClassAccessorsRefuseIndexOutsideTheirTable) {
  struct Case {
    int table;
    // The accessors share one signature, so a single loop can try them all.
    void* (*get)(const Z9Database*, uint16_t);
  };
  const Case cases[] = {{Z9DB_VAR8, Z9Db_Get8BitPtr},   {Z9DB_VAR16, Z9Db_Get16BitPtr},
                        {Z9DB_VAR32, Z9Db_Get32BitPtr}, {Z9DB_TIME, Z9Db_GetTimePtr},
                        {Z9DB_VAR64, Z9Db_Get64BitPtr}};
  for (const Case& c : cases) {
    // Taken from the descriptor because TIME has a larger capacity than the other classes in this
    // fixture.
    uint16_t cap = static_cast<uint16_t>(db_->table[c.table].capacity);
    ASSERT_GT(cap, 0u) << c.table;
    EXPECT_NE(c.get(db_, cap - 1), nullptr) << c.table;
    EXPECT_EQ(c.get(db_, cap), nullptr) << c.table;
    EXPECT_EQ(c.get(db_, 60000), nullptr) << c.table;
  }
}

// Once the image has instance memory, the class accessors and Z9Db_GetVarAddr read the 32-bit
// variable at the index and use its value as a byte offset into that memory. Z9Db_GetVarPtr does
// not take this detour.
TEST(DatabaseInstanceMemory, IndexNamesAnOffset) {
  ImageBuilder b;
  b.AddVars(VarClass::Bit32, 4);
  b.SetInstanceMemory(64, 0);
  VmImage img(b.Build());
  VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  Z9Database* db = d.Db();
  uint8_t* im = Z9Db_Table(db, Z9DB_INSTMEM);
  uint8_t* v32 = Z9Db_Table(db, Z9DB_VAR32);
  // Variables 1, 2 and 3 hold the offsets 12, 60 and 64 into a memory of 64 bytes: well inside,
  // the last 4 bytes, and just past the end.
  z9::StoreLE32(v32 + 4, 12);
  z9::StoreLE32(v32 + 8, 60);
  z9::StoreLE32(v32 + 12, 64);
  EXPECT_EQ(Z9Db_Get32BitPtr(db, 1), im + 12);
  // The offset still comes from the 32-bit table, whichever class is asked for, so all these calls
  // give the same address.
  EXPECT_EQ(Z9Db_Get8BitPtr(db, 1), im + 12);
  EXPECT_EQ(Z9Db_Get64BitPtr(db, 1), im + 12);
  EXPECT_EQ(Z9Db_GetVarAddr(db, Z9TYPE_STRING, 1), im + 12);
  EXPECT_EQ(Z9Db_GetVarAddr(db, Z9TYPE_BOOL, 1), im + 12);
  // The value must fit inside table 35.
  EXPECT_EQ(Z9Db_Get32BitPtr(db, 2), im + 60);
  // 60 + 4 = 64 just fits, but 60 + 8 = 68 passes the end.
  EXPECT_EQ(Z9Db_Get64BitPtr(db, 2), nullptr);
  // Offset 64 leaves no room even for a single byte.
  EXPECT_EQ(Z9Db_Get8BitPtr(db, 3), nullptr);
  EXPECT_EQ(Z9Db_GetVarAddr(db, Z9TYPE_DINT, 3), nullptr);
  // An index outside the 32-bit table names no offset.
  uint16_t cap = static_cast<uint16_t>(db->table[Z9DB_VAR32].capacity);
  // The limit is the capacity of the 32-bit table, even for the 8-bit accessor, because the offset
  // is read from there.
  EXPECT_EQ(Z9Db_Get8BitPtr(db, cap), nullptr);
  EXPECT_EQ(Z9Db_Get32BitPtr(db, 60000), nullptr);
  // The plain access keeps addressing the variable itself.
  EXPECT_EQ(Z9Db_GetVarPtr(db, Z9TYPE_DINT, 1, nullptr, nullptr), v32 + 4);
}

}  // namespace
