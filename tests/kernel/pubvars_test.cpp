// Value events of table 32 into the event server's queues of one client slot
// (its socket is one end of a socket pair: connected, never polled).
#include "kernel/pubvars.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "addons/timeschedule.h"
#include "tools/imagebuilder/imagebuilder.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/evtsrv.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"
#include "shell/threads.h"
#include "support/loopback.h"
#include "support/smalldb.h"
#include "support/vmimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Queued {
  uint8_t cls, sub;
  Bytes data;
};

class PubVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = z9test::LoopbackForTest(49);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
    Z9EventServerConfig cfg{{1024, 1024, 200, 1024}, {0, 0, 0, 0}, 9000};
    block_ = std::calloc(1, Z9EvtSrv_GetMemSize(&cfg));
    srv_ = static_cast<Z9EventServer*>(block_);
    ASSERT_EQ(Z9EvtSrv_Open(srv_, &cfg), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    client_ = Z9EvtSrv_Client(srv_, 2);  // slot 3
    client_->socket = static_cast<Z9Socket>(fds[0]);
    client_->mask = 0x04;
    db_ = z9test::NewSmallDb(64);
  }
  void TearDown() override {
    Z9EvtSrv_Close(srv_);
    std::free(block_);
    close(peer_);
    VmMem_Free(Z9Db_Addr(db_));
    Z9Sock_SetBindAddress(nullptr);
  }
  // Takes the records of the slot's value queue.
  std::vector<Queued> Take() {
    std::vector<Queued> out;
    Z9EventQueue& q = client_->queue[2];
    for (uint32_t p = 0; p + 12 <= q.fill; p += 12 + q.buffer[p + 2]) {
      out.push_back({q.buffer[p], q.buffer[p + 1], Bytes(q.buffer + p + 12, q.buffer + p + 12 + q.buffer[p + 2])});
    }
    q.fill = 0;
    q.empty = 1;
    return out;
  }
  template <typename T = int32_t>
  T* Var(uint16_t type, uint16_t i) { return static_cast<T*>(Z9Db_GetVarPtr(db_, type, i, nullptr, nullptr)); }
  int32_t* Dint(uint16_t i) { return Var(Z9TYPE_DINT, i); }

  // One cycle of the public variables: the first (write mode) or a later one.
  void Cycle(bool first = false) {
    FirstCycleFlag.store(first ? 1 : 0);
    Z9Pub_Cycle(db_, srv_);
    FirstCycleFlag.store(0);
  }

  std::string addr_;
  void* block_ = nullptr;
  Z9EventServer* srv_ = nullptr;
  Z9EventClient* client_ = nullptr;
  int peer_ = -1;
  Z9Database* db_ = nullptr;
};

TEST_F(PubVarsTest, SubscriptionSendsChangesOnly) {
  *Dint(1) = 0x01020304;
  ASSERT_EQ(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 1, 0, 0), 1);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cls, 4);
  EXPECT_EQ(got[0].sub, 2);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 2, 0, 1, 1, 2, 3, 4}));
  Z9Pub_Cycle(db_, srv_);
  EXPECT_TRUE(Take().empty());
  *Dint(1) = 5;
  Z9Pub_Cycle(db_, srv_);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 2, 0, 1, 0, 0, 0, 5}));
}

TEST_F(PubVarsTest, LongStringGoesAsTwoEvents) {
  VmAddr buf = VmMem_Alloc(260);
  uint8_t* s = VmMem_As<uint8_t>(buf);
  s[0] = 255, s[1] = 230;
  std::memset(s + 2, 'q', 230);
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_STRPTRS) + 4, buf);
  client_->queue[2].capacity = 1024;
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_STRING, 1, 0, 0), 0);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cls, 132);
  EXPECT_EQ(got[0].data, Bytes(230, 'q'));
  EXPECT_EQ(got[1].cls, 4);
  EXPECT_EQ(got[1].data, (Bytes{0, 1, 5, 0, 1, 0}));
  s[10] = 'r';  // same length, other characters: changed by its CRC
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Take().size(), 2u);
  VmMem_Free(buf);
}

TEST_F(PubVarsTest, InstanceOffsetIsAppended) {
  uint8_t* im = Z9Db_Table(db_, Z9DB_INSTMEM);
  z9::StoreLE16(im + 8, 0xBEEF);
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_UINT, 0, 0, 8), 0);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 15, 0, 0, 0xBE, 0xEF, 0, 0, 0, 8}));
}

// A full queue keeps the value due and sends it the next cycle; a slot whose
// client went loses the subscription before a new client could inherit it.
TEST_F(PubVarsTest, RefusedValueIsRetriedAndAGoneClientLosesItsEntries) {
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 2, 0, 0), 0);
  client_->queue[2].fill = client_->queue[2].capacity;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Z9Pub_ClientState(Z9Db_Table<Z9PubVar>(db_, Z9DB_PUBVARS), 3), 2);
  client_->queue[2].fill = 0;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Take().size(), 1u);
  srv_->goneClients = 1u << 2;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 0);
  EXPECT_TRUE(Take().empty());
}

TEST_F(PubVarsTest, OpenAndCloseEmptyTheTable) {
  client_->mask = 0x05;
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 2, 0, 0), 0);
  Z9Pub_Cycle(db_, srv_);
  Z9Pub_Close(db_, srv_);
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 0);
  EXPECT_EQ(client_->queue[2].fill, 0u);
  Z9Pub_Open(nullptr, db_, srv_);
  Z9EventQueue& q = client_->queue[0];
  ASSERT_EQ(q.fill, 24u);
  EXPECT_EQ(q.buffer[1], 9);
  EXPECT_EQ(q.buffer[13], 8);
}

// --- HMI registers -----------------------------------------------------------

class PubHmiTest : public PubVarsTest {
 protected:
  void SetUp() override {
    PubVarsTest::SetUp();
    UserShare_UseInProcess();
    ScheduleOutputs = ScheduleOutputsRec{};
  }
  void TearDown() override {
    UserShare_UseInProcess();
    PubVarsTest::TearDown();
  }
  static int32_t Long(int reg) {
    int32_t v = 0;
    UserShare_Get_Long(reg, &v);
    return v;
  }
};

// The first cycle writes the register; later the application's change goes
// to the register, the HMI program's change into the variable (and wins when
// both changed), and each new value reaches the client as a value event
// keyed by the public ID.
TEST_F(PubHmiTest, PublishedDintMirroredBothWays) {
  *Dint(4) = 7;
  ASSERT_EQ(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 4, 10, 0), 1);
  Cycle(true);
  EXPECT_EQ(Long(10), 7);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sub, 255);
  EXPECT_EQ(got[0].data, (Bytes{0, 10, 2, 0, 4, 0, 0, 0, 7}));

  *Dint(4) = 8;  // the application
  Cycle();
  EXPECT_EQ(Long(10), 8);
  EXPECT_EQ(Take().size(), 1u);

  UserShare_Set_Long(10, 99);  // the HMI program
  Cycle();
  EXPECT_EQ(*Dint(4), 99);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 10, 2, 0, 4, 0, 0, 0, 99}));

  *Dint(4) = 5;
  UserShare_Set_Long(10, 6);  // both: the HMI program wins
  Cycle();
  EXPECT_EQ(*Dint(4), 6);
  EXPECT_EQ(Long(10), 6);
  Take();
  Cycle();  // settled: nothing moves, nothing is sent
  EXPECT_EQ(*Dint(4), 6);
  EXPECT_TRUE(Take().empty());
}

// With port 9000 taken, the runtime's event server has no listener; the
// HMI registers are exchanged through it all the same.
TEST_F(PubHmiTest, ExchangeRunsWithoutTheEventPort) {
  Z9EventServerConfig cfg{{1024, 1024, 200, 1024}, {0, 0, 0, 0}, 9000};
  void* block = std::calloc(1, Z9EvtSrv_GetMemSize(&cfg));
  auto* other = static_cast<Z9EventServer*>(block);
  ASSERT_EQ(Z9EvtSrv_Open(other, &cfg), 2);  // srv_ holds the port
  *Dint(4) = 7;
  ASSERT_EQ(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 4, 10, 0), 1);
  FirstCycleFlag.store(1);
  Z9Pub_Cycle(db_, other);
  FirstCycleFlag.store(0);
  EXPECT_EQ(Long(10), 7);
  UserShare_Set_Long(10, 99);
  Z9Pub_Cycle(db_, other);
  EXPECT_EQ(*Dint(4), 99);
  Z9EvtSrv_Close(other);
  std::free(block);
}

// Each type with a register type travels through its typed register; a
// STRING and an ID outside 1 to 8192 have no register.
TEST_F(PubHmiTest, EveryTypeUsesItsRegisterType) {
  struct Case {
    uint16_t type, id;
    uint64_t value;
    uint64_t (*read)(int reg);
  };
  const Case cases[] = {
      {Z9TYPE_BOOL, 1, 1, [](int r) { bool v = false; UserShare_Get_Coil(r, &v); return uint64_t{v}; }},
      {Z9TYPE_SINT, 2, 0xFE, [](int r) { int8_t v = 0; UserShare_Get_Char(r, &v); return uint64_t(uint8_t(v)); }},
      {Z9TYPE_USINT, 3, 200, [](int r) { uint8_t v = 0; UserShare_Get_UChar(r, &v); return uint64_t{v}; }},
      {Z9TYPE_INT, 4, 0x8001, [](int r) { int16_t v = 0; UserShare_Get_Short(r, &v); return uint64_t(uint16_t(v)); }},
      {Z9TYPE_UINT, 5, 65000, [](int r) { uint16_t v = 0; UserShare_Get_UShort(r, &v); return uint64_t{v}; }},
      {Z9TYPE_TIME, 6, 86400000, [](int r) { uint32_t v = 0; UserShare_Get_ULong(r, &v); return uint64_t{v}; }},
      {Z9TYPE_UDINT, 7, 0xF0000001, [](int r) { uint32_t v = 0; UserShare_Get_ULong(r, &v); return uint64_t{v}; }},
      {Z9TYPE_REAL, 8, 0x3FC00000, [](int r) { float v = 0; UserShare_Get_Float(r, &v); uint32_t b; std::memcpy(&b, &v, 4); return uint64_t{b}; }},
      {Z9TYPE_LINT, 9, 0x8000000000000001, [](int r) { int64_t v = 0; UserShare_Get_Int64(r, &v); return uint64_t(v); }},
      {Z9TYPE_ULINT, 8192, 0xFFFFFFFFFFFFFFFE, [](int r) { uint64_t v = 0; UserShare_Get_UInt64(r, &v); return v; }},
      {Z9TYPE_LREAL, 12, 0x400C000000000000, [](int r) { double v = 0; UserShare_Get_Double(r, &v); uint64_t b; std::memcpy(&b, &v, 8); return b; }},
  };
  for (const Case& c : cases) {
    db_->table[Z9DB_PUBVARS].used = 0;
    void* v = Z9Db_GetVarPtr(db_, c.type, 3, nullptr, nullptr);
    uint32_t size = 0;
    Z9Db_GetVarPtr(db_, c.type, 3, nullptr, &size);
    uint8_t bytes[8];
    z9::StoreLE64(bytes, c.value);
    std::memcpy(v, bytes, size);
    ASSERT_NE(Z9Pub_Subscribe(db_, 0, c.type, 3, c.id, 0), 0) << c.type;
    Cycle(true);
    EXPECT_EQ(c.read(c.id), c.value) << "type " << c.type;
  }
  db_->table[Z9DB_PUBVARS].used = 0;
  UserShare_UseInProcess();
  *Dint(1) = 3;
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 1, 8193, 0), 0);
  Cycle(true);
  for (int reg : {8193, 8192, 1}) EXPECT_EQ(Long(reg), 0) << reg;
}

// REAL registers compare as numbers: a NaN the application wrote does not
// keep its later values out of the register.
TEST_F(PubHmiTest, RealNanDoesNotHoldTheVariable) {
  float* r = Var<float>(Z9TYPE_REAL, 2);
  *r = std::numeric_limits<float>::quiet_NaN();
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_REAL, 2, 20, 0), 0);
  Cycle(true);
  Cycle();
  *r = 1.5f;
  Cycle();
  float reg = 0;
  UserShare_Get_Float(20, &reg);
  EXPECT_EQ(reg, 1.5f);
  EXPECT_EQ(*r, 1.5f);
}

// With published events off (state 0x200) the exchange goes on both ways
// and the value is sent once events are on again.
TEST_F(PubHmiTest, ExchangeWithoutPublishedEvents) {
  Z9Db_Status(db_)->state |= Z9ST_NO_PUBLISH;
  *Dint(2) = 1;
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 2, 30, 0), 0);
  Cycle(true);
  *Dint(2) = 2;
  Cycle();
  EXPECT_EQ(Long(30), 2);
  *Dint(2) = 3;
  Cycle();
  EXPECT_EQ(Long(30), 3);
  UserShare_Set_Long(30, 4);
  Cycle();
  EXPECT_EQ(*Dint(2), 4);
  EXPECT_TRUE(Take().empty());
  Z9Db_Status(db_)->state &= static_cast<uint16_t>(~Z9ST_NO_PUBLISH);
  Cycle();
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 30, 2, 0, 2, 0, 0, 0, 4}));
}

// The write pass binds the schedules' outputs to the BOOL, DINT and REAL at
// 5001 + 3n .. 5003 + 3n; a wrong type leaves the output unbound, and a
// later pass (no write mode) binds nothing.
TEST_F(PubHmiTest, ScheduleOutputsBoundInTheWritePass) {
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_BOOL, 1, 5001, 0), 0);
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 1, 5002, 0), 0);
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_REAL, 1, 5003, 0), 0);
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_DINT, 2, 5004, 0), 0);   // BOOL slot of schedule 1
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_REAL, 2, 5030, 0), 0);
  ASSERT_NE(Z9Pub_Subscribe(db_, 0, Z9TYPE_BOOL, 2, 5031, 0), 0);   // beyond the schedules
  Cycle();
  EXPECT_EQ(ScheduleOutputs.boolOut[0], 0u);
  Cycle(true);
  EXPECT_EQ(ScheduleOutputs.boolOut[0], VmMem_Addr(Var<uint8_t>(Z9TYPE_BOOL, 1)));
  EXPECT_EQ(ScheduleOutputs.dintOut[0], VmMem_Addr(Dint(1)));
  EXPECT_EQ(ScheduleOutputs.realOut[0], VmMem_Addr(Var<float>(Z9TYPE_REAL, 1)));
  EXPECT_EQ(ScheduleOutputs.realOut[9], VmMem_Addr(Var<float>(Z9TYPE_REAL, 2)));
  EXPECT_EQ(ScheduleOutputs.boolOut[1], 0u);
  EXPECT_EQ(ScheduleOutputs.dintOut[1], 0u);
}

// --- The code's list ----------------------------------------------------------

using z9img::ImageBuilder;
using z9img::VarClass;

Bytes Record(uint8_t type, uint8_t flags, uint16_t index, uint16_t id, std::vector<uint16_t> words,
             uint32_t offset = 0) {
  Bytes r{type, flags, uint8_t(index), uint8_t(index >> 8), uint8_t(id), uint8_t(id >> 8),
          uint8_t(words.size()), uint8_t(words.size() >> 8)};
  for (uint16_t w : words) r.insert(r.end(), {uint8_t(w), uint8_t(w >> 8)});
  if (flags & 0x80) r.insert(r.end(), {uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)});
  return r;
}

// Every record is added through a publish; records whose type has no value
// size, whose index lies outside its table or whose offset lies outside the
// instance memory are refused (answer 1) and the others stay.
TEST(PubLoadFromCode, RecordsCheckedAgainstTheTables) {
  ImageBuilder b;
  b.AddVars(VarClass::Bit32, 4);
  b.AddVars(VarClass::Bit16, 2);
  b.SetInstanceMemory(16, 0);
  Bytes list;
  for (const Bytes& r : {Record(Z9TYPE_DINT, 0, 2, 10, {7, 8, 9}), Record(6, 0, 1, 11, {}),
                         Record(Z9TYPE_DINT, 0, 4000, 12, {}), Record(Z9TYPE_UINT, 0x80, 0, 13, {1}, 14),
                         Record(Z9TYPE_UINT, 0x80, 0, 14, {}, 15), Record(Z9TYPE_REAL, 0, 1, 15, {})}) {
    list.insert(list.end(), r.begin(), r.end());
  }
  list.push_back(0);
  b.SetPublicVarList(list);
  z9test::VmImage img(b.Build());
  ASSERT_EQ(Z9Code_CheckImage(img.Code()), 0);
  z9test::VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  Z9Database* db = d.Db();
  EXPECT_EQ(Z9Pub_Open(img.Code(), db, nullptr), 1);
  ASSERT_EQ(db->table[Z9DB_PUBVARS].used, 3);
  const Z9PubVar* e = Z9Db_Table<Z9PubVar>(db, Z9DB_PUBVARS);
  EXPECT_EQ(e[0].publicId, 10);
  EXPECT_EQ(e[0].index, 2);
  EXPECT_EQ(e[0].flags, Z9PUB_PUBLISHED | Z9PUB_PENDING);
  EXPECT_EQ(e[1].publicId, 13);
  EXPECT_EQ(e[1].instanceOffset, 14u);
  EXPECT_EQ(e[2].publicId, 15);

  // Subscriptions stay when the published entries are dropped.
  ASSERT_NE(Z9Pub_Subscribe(db, 3, Z9TYPE_DINT, 1, 0, 0), 0);
  Z9Pub_DropCodeEntries(db);
  ASSERT_EQ(db->table[Z9DB_PUBVARS].used, 1);
  EXPECT_EQ(e[0].publicId, 0);
}

// A list that runs past the image (not validated) is cut there: records
// before it stay, the answer is 1.
TEST(PubLoadFromCode, ListRunningPastTheImageEnds) {
  ImageBuilder b;
  b.AddVars(VarClass::Bit32, 4);
  Bytes list = Record(Z9TYPE_DINT, 0, 1, 10, {});
  Bytes second = Record(Z9TYPE_DINT, 0, 2, 11, {});
  list.insert(list.end(), second.begin(), second.end());
  list.push_back(0);
  b.SetPublicVarList(list);
  z9test::VmImage img(b.Build());
  z9test::VmDatabase d(img.Code());
  ASSERT_EQ(d.Result(), 0);
  uint8_t* second8 = const_cast<uint8_t*>(Z9Code_PublicVarList(img.Code())) + 8;
  z9::StoreLE16(second8 + 6, 0xFFFF);  // 131070 bytes of words
  EXPECT_EQ(Z9Pub_LoadFromCode(img.Code(), d.Db()), 1);
  EXPECT_EQ(d.Db()->table[Z9DB_PUBVARS].used, 1);
}

// --- String registers -------------------------------------------------------------

class PubStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostFakeClock_Install();
    UserShare_UseInProcess();
    PubStringList_Clear();
    db_ = z9test::NewSmallDb(0);
    str_ = VmMem_Alloc(kCap + 3);
    uint8_t* s = VmMem_As<uint8_t>(str_);
    s[0] = kCap;
    Set("pump on");
    PubStringList_Add(7, str_, Crc16_Compute(s + 2, kCap));
  }
  void TearDown() override {
    PubStringList_Clear();
    VmMem_Free(str_);
    VmMem_Free(Z9Db_Addr(db_));
    UserShare_UseInProcess();
    HostFakeClock_Remove();
  }
  void Set(const std::string& text) {
    uint8_t* s = VmMem_As<uint8_t>(str_);
    std::memset(s + 2, 0, kCap + 1u);
    std::memcpy(s + 2, text.data(), text.size());
    s[1] = static_cast<uint8_t>(text.size());
  }
  std::string Text() const {
    const uint8_t* s = VmMem_As<uint8_t>(str_);
    return std::string(reinterpret_cast<const char*>(s + 2), s[1]);
  }
  static std::string Reg(int reg) {
    char buf[kCap + 1] = {};
    UserGetReg_Str_Orvane(reg, buf, kCap);
    return buf;
  }
  static void SetReg(int reg, const std::string& text) {
    char buf[kCap] = {};
    std::memcpy(buf, text.data(), text.size());
    UserSetReg_Str_Orvane(reg, buf, kCap);
  }
  void Sync(bool first = false) {
    HostFakeClock_AdvanceMs(100);
    FirstCycleFlag.store(first ? 1 : 0);
    Z9Pub_SyncHmiStrings(db_);
    FirstCycleFlag.store(0);
  }
  static constexpr uint8_t kCap = 20;
  Z9Database* db_ = nullptr;
  VmAddr str_ = 0;
};

// The first run writes the register; afterwards it follows the variable,
// and a text the HMI program wrote goes into the variable (its length up to
// the first NUL); less than 100 ms after the last run nothing happens.
TEST_F(PubStringTest, RegisterFollowsItsStringBothWays) {
  Sync(true);
  EXPECT_EQ(Reg(7), "pump on");
  Set("pump off");
  HostFakeClock_AdvanceMs(50);
  Z9Pub_SyncHmiStrings(db_);
  Sync();
  EXPECT_EQ(Reg(7), "pump off");
  Set("pump off");
  SetReg(7, "valve");
  HostFakeClock_AdvanceMs(99);
  Z9Pub_SyncHmiStrings(db_);
  EXPECT_EQ(Text(), "pump off");
  HostFakeClock_AdvanceMs(1);
  Z9Pub_SyncHmiStrings(db_);
  EXPECT_EQ(Text(), "valve");
  EXPECT_EQ(VmMem_As<uint8_t>(str_)[1], 5);
  Sync();
  EXPECT_EQ(Text(), "valve");
  EXPECT_EQ(Reg(7), "valve");
}

// A register the HMI program holds is left alone both ways; a register
// number outside 1 to 1024 is skipped.
TEST_F(PubStringTest, HeldRegisterIsLeftAlone) {
  Sync(true);
  UserShareHost_SetHeld(7, true);
  Set("changed");
  Sync();
  EXPECT_EQ(Reg(7), "pump on");
  SetReg(7, "hmi text");
  Sync();
  EXPECT_EQ(Text(), "changed");
  UserShareHost_SetHeld(7, false);
  Sync();
  EXPECT_EQ(Text(), "hmi text");  // the HMI program's change wins once released

  PubStringList_Clear();
  PubStringList_Add(0, str_, 0);
  PubStringList_Add(1025, str_, 0);
  Sync(true);
  EXPECT_EQ(Reg(1), "");
  EXPECT_EQ(Reg(1024), "");
}

}  // namespace
