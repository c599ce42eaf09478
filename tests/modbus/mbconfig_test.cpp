/*
 * Feeds hand-made Modbus records to an application start and checks the runtime table built from
 * them. The return value of Start tells whether the configuration was taken or refused; after a
 * success, Rt gives the table, in which devices, requests, mappings and statistics refer to one
 * another by VmMem address. Record order matters: a request needs its device in front of it, and
 * the requests of one device have to stand together. The last test measures an existing table
 * against a changed image, the step that tells whether the table can stay.
 */
#include "modbus/mbconfig.h"

#include "tests/modbus/mb_fixture.h"

namespace {

using namespace mbtest;
using Config = MbApp;

TEST_F(Config, NoConfigurationIsAHeaderOnly) {
  ASSERT_EQ(Start({}), 0);
  // 36 is the fixed header in the sums of the next test. A lower bound leaves room for rounding
  // the size up.
  EXPECT_GE(Rt()->tableSize, 36u);
  EXPECT_EQ(Rt()->deviceCount, 0);
}

TEST_F(Config, SizeRuleAndStoredMinimum) {
  // device 372 + holding area 10 regs on a slave (40 + 20 + 20) + mapping 28.
  std::vector<Bytes> recs = {Device(1, 1, z9img::kMbSlave, "s"), Area(1, 1, 3, 0, 10), MapVar(1, 0, Z9TYPE_INT, 1)};
  ASSERT_EQ(Start(recs), 0);
  // Adding 7 before the division rounds up to a multiple of 8: 36 + 372 + 80 + 28 = 516 becomes
  // 520.
  EXPECT_EQ(Rt()->tableSize, (36u + 372 + 80 + 28 + 7) / 8 * 8);
  // The same area on a master device takes 20 bytes of data.
  ASSERT_EQ(Start({Device(1, 502, 0, "127.0.0.1"), Area(1, 1, 3, 0, 10)}), 0);
  // 36 + 372 + 60 = 468 becomes 472. The 60 are 40 bytes for the entry and a single block of 20,
  // where the slave has two.
  EXPECT_EQ(Rt()->tableSize, (36u + 372 + 60 + 7) / 8 * 8);
  // The second argument is a minimum for the table: the records need 520 bytes, so 4096 wins.
  ASSERT_EQ(Start(recs, 4096), 0);
  EXPECT_EQ(Rt()->tableSize, 4096u);
}

TEST_F(Config, EntriesAndLinks) {
  std::vector<Bytes> recs = {Area(9, 1, 3, 0, 4),  // before its device: dropped
                             MapVar(9, 0, Z9TYPE_INT, 1),
                             Device(1, 502, 0, "127.0.0.1"),
                             z9img::EncodeMbStats(1, 5),
                             Area(1, 1, 3, 0, 4),
                             Device(2, 3, z9img::kMbSlave, "first"),
                             Device(3, 4, z9img::kMbSlave, "second"),
                             Area(2, 2, 1, 0, 16),
                             z9img::EncodeMbStats(8, 1),  // missing device: entry of none
                             MapVar(2, 3, Z9TYPE_BOOL, 1)};
  // Position 4 is right behind the statistics record of device 1, unit 5. Device 1 so gets two
  // requests in a row, 7 and 1, and request 7 has a statistics entry to link to.
  recs.insert(recs.begin() + 4, [] {
    z9img::MbRequest r;
    r.number = 7;
    r.device = 1;
    r.unit = 5;
    r.function = 101;
    r.mode = 1;
    r.dataSize = 8;
    return z9img::EncodeMbRequest(r);
  }());
  ASSERT_EQ(Start(recs), 0);
  Z9MbRuntime* rt = Rt();
  EXPECT_EQ(rt->deviceCount, 3);
  // Requests 7, 1 and 2 remain. The mapping onto request 9 falls with that request, while the
  // statistics record of the missing device 8 still counts.
  EXPECT_EQ(rt->requestCount, 3);
  EXPECT_EQ(rt->mappingCount, 1);
  EXPECT_EQ(rt->statsCount, 2);
  // Device 3 is a slave too; the first one in record order becomes the default.
  EXPECT_EQ(rt->defaultSlave, VmMem_Addr(Z9MB_FindDevice(rt, 2)));
  EXPECT_EQ(Z9MB_FindRequest(rt, 9), nullptr);
  Z9MbRequest* fc101 = Z9MB_FindRequest(rt, 7);
  ASSERT_NE(fc101, nullptr);
  EXPECT_EQ(fc101->change, -1);
  EXPECT_EQ(fc101->send, 1);
  EXPECT_EQ(fc101->noData, 1);
  EXPECT_EQ(fc101->stats, VmMem_Addr(Z9MB_FindStats(Z9MB_FindDevice(rt, 1), 5)));
  Z9MbRequest* coils = Z9MB_FindRequest(rt, 2);
  EXPECT_EQ(coils->slave, 1);
  EXPECT_EQ(coils->noData, 0);
  EXPECT_EQ(Z9MB_FindDevice(rt, 1)->requestCount, 2);
  Z9MbMapping* m = Z9MB_Mapping(rt, 0);
  EXPECT_EQ(m->bitFlag, 1);
  // Position 3 of a BOOL mapping is a bit number, so the mask is 8. Variable 1 of the 8-bit table
  // lies one byte behind its start.
  EXPECT_EQ(m->mask, 1u << 3);
  EXPECT_EQ(m->lockMask, Z9LOCK_8BIT);
  EXPECT_EQ(m->variable, VmMem_Addr(Z9Db_Table(app.Db(), Z9DB_VAR8) + 1));
}

// Configurations that do not fit are refused at the start.
TEST_F(Config, NumbersCheckedAgainstTables) {
  // One slave, one area and at most one mapping, so a refused case has a single cause.
  auto slave = [](Bytes area, Bytes mapping = {}) {
    std::vector<Bytes> r = {Device(1, 1, z9img::kMbSlave, "s"), area};
    if (!mapping.empty()) r.push_back(mapping);
    return r;
  };
  Bytes truncated = Device(1, 1, z9img::kMbSlave, "s");
  truncated[0] = static_cast<uint8_t>(truncated.size() + 200);  // runs past the section
  // Cutting two bytes and overwriting the new last one leaves the text unterminated. The length
  // byte is set again, so the missing NUL is the fault that remains.
  Bytes noNul = Device(1, 1, z9img::kMbSlave, "abc");
  noNul.resize(noNul.size() - 2);
  noNul[noNul.size() - 1] = 'x';
  noNul[0] = static_cast<uint8_t>(noNul.size());
  Bytes shortReq = Area(1, 1, 3, 0, 1);
  shortReq.resize(20);
  shortReq[0] = 20;
  // The numbers sit just past a limit: 10 registers need 20 bytes, not 19; 10 registers from 65530
  // end at 65539; a 32-bit value at position 3 would also need position 4 of an area holding 0 to
  // 3.
  struct Case {
    const char* what;
    std::vector<Bytes> recs;
  } cases[] = {
      {"device text without NUL", {noNul}},
      {"short request record", slave(shortReq)},
      {"data size below the count", slave(Area(1, 1, 3, 0, 10, 19))},
      {"area past address 65535", slave(Area(1, 1, 3, 65530, 10))},
      {"area kind 7 on a slave", slave(Area(1, 1, 7, 0, 1, 2))},
      {"mapping past the area", slave(Area(1, 1, 3, 0, 4), MapVar(1, 4, Z9TYPE_INT, 1))},
      {"32-bit mapping on the last register", slave(Area(1, 1, 3, 0, 4), MapVar(1, 3, Z9TYPE_DINT, 1, 0, 2))},
      {"bit mapping past the area", slave(Area(1, 1, 1, 0, 8), MapVar(1, 8, Z9TYPE_BOOL, 1))},
      {"variable beyond its table", slave(Area(1, 1, 3, 0, 4), MapVar(1, 0, Z9TYPE_INT, 900))},
  };
  // Past the image: the image check or this one refuses it.
  EXPECT_NE(Start({truncated}), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(Start(c.recs), Z9_ERR_MODBUS_CONFIG) << c.what;
  }
  // A status mapping names no data position; a type with bit 0x80 no variable.
  EXPECT_EQ(Start(slave(Area(1, 1, 3, 0, 4), MapVar(1, 900, Z9TYPE_INT, 1, 2))), 0);
  EXPECT_EQ(Start(slave(Area(1, 1, 3, 0, 4), MapVar(1, 0, 0x80 | Z9TYPE_INT, 900))), 0);
}

TEST_F(Config, InterleavedDevicesRefused) {
  // The areas belong to devices 1, 2 and 1 again, so the requests of device 1 are split by one of
  // device 2.
  std::vector<Bytes> recs = {Device(1, 1, z9img::kMbSlave, "a"), Device(2, 2, z9img::kMbSlave, "b"),
                             Area(1, 1, 3, 0, 1), Area(2, 2, 3, 0, 1), Area(3, 1, 3, 1, 1)};
  EXPECT_EQ(Start(recs), Z9_ERR_MODBUS_CONFIG);
}

TEST_F(Config, CheckSizeOfAChange) {
  ASSERT_EQ(Start({Device(1, 1, z9img::kMbSlave, "s"), Area(1, 1, 3, 0, 10)}), 0);
  uint8_t* table = Z9Db_Table(app.Db(), Z9DB_MODBUS);
  uint32_t size = Z9Db_TableSize(app.Db()->table[Z9DB_MODBUS]);
  // True means that a new table is needed: not for the configuration the table was built from, but
  // without a table or, further down, for a larger area.
  EXPECT_FALSE(Z9MB_CheckSize(app.Code(), table, size));
  EXPECT_TRUE(Z9MB_CheckSize(app.Code(), nullptr, size));
  // A saved table's own size word reaches no further than its table.
  reinterpret_cast<Z9MbRuntime*>(table)->tableSize = 1u << 30;
  EXPECT_EQ(Z9MB_Rebuild(app.Code(), table, size), 0);
  EXPECT_EQ(reinterpret_cast<Z9MbRuntime*>(table)->tableSize, size);
  z9img::ImageBuilder b;
  b.AddProgram({lifetest::op::kRet});
  b.SetModbusConfig(0, {Device(1, 1, z9img::kMbSlave, "s"), Area(1, 1, 3, 0, 100)});
  Bytes bigger = b.Build();
  VmAddr img = VmMem_Alloc(static_cast<uint32_t>(bigger.size()));
  std::memcpy(VmMem_Ptr(img), bigger.data(), bigger.size());
  // By the size rule above, 100 registers need 36 + 372 + 40 + 200 + 200 = 848 bytes, against 488
  // for the 10 registers of the running table.
  EXPECT_TRUE(Z9MB_CheckSize(VmMem_As<Z9CodeImage>(img), table, size));
  VmMem_Free(img);
}

}  // namespace
