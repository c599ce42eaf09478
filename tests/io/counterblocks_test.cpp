// The COUNTER functions over configured counter boards and RS-485 counter
// module instances: values typed by the compiler's type code, presets read
// by their type, start / stop / state, and every way of not finding a
// counter.
#include "io/counterblocks.h"

#include "io/boardregs.h"
#include "io/counterboards.h"
#include "iotest.h"
#include "kernel/database.h"

namespace {

class CounterBlocksTest : public iotest::IoTest {
 protected:
  void SetUp() override {
    counter3 = Model(1, SimIoKind::kCounter3);
    counters = Model(2, SimIoKind::kFreq);
    freq = Model(3, SimIoKind::kFreq);
    port = b.AddDint(0);
    slot = b.AddDint(1);
    model = b.AddDint(9323);
    channel = b.AddDint(0);
    dint = b.AddDint(-7);
    lint = b.AddLint(-7);
    uintv = b.AddUint(40000);
    sint = b.AddSint(-1);
    usint = b.AddUsint(200);
    udint = b.AddUdint(0xFFFFFFFFu);
    out = b.AddBool();
    uint16_t d = b.AddBool();
    b.AddIoRecord({6, d, 1, 0, 3, 0x9323, {3, 3, 3, 0}});
    b.AddIoRecord({6, d, 2, 0, 8, 0x9322C8, {}});
    b.AddIoRecord({6, b.AddReal(), 3, 0, 8, 0x9322F, {}});
    BoardReg_SetPause(drivertest_NoPause);
    Start();
    Cycle();
  }
  void TearDown() override {
    BoardReg_SetPause(nullptr);
    Backplane_PullAll();
    for (SimIoBoard* m : models_) SimIo_Delete(m);
  }
  static void drivertest_NoPause(uint32_t) {}
  SimIoBoard* Model(int s, SimIoKind k) {
    SimIoBoard* m = SimIo_New(k);
    models_.push_back(m);
    SimIo_Insert(s, m);
    return m;
  }
  void Name(int32_t p, int32_t s, int32_t m, int32_t c) {
    app.SetDint(port, p);
    app.SetDint(slot, s);
    app.SetDint(model, m);
    app.SetDint(channel, c);
  }
  using Handler = int32_t (*)(uint16_t, Z9Database*, VmAddr, VmAddr, const uint8_t*);
  bool Call(Handler h, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), static_cast<uint16_t>(ops.size()));
    SetBool(out, true);
    h(0, app.Db(), 0, 0, reinterpret_cast<const uint8_t*>(ops.data() + 1));
    return Bool(out) != 0;
  }
  bool Get(uint16_t type, uint16_t value) { return Call(Z9Blk_COUNTER_GET, {type, port, slot, model, channel, value, out}); }
  bool Reset(uint16_t type, uint16_t value) {
    return Call(Z9Blk_COUNTER_RESET, {type, port, slot, model, channel, value, out});
  }
  bool Start4() { return Call(Z9Blk_COUNTER_START, {port, slot, model, channel, out}); }
  bool Stop4() { return Call(Z9Blk_COUNTER_STOP, {port, slot, model, channel, out}); }
  bool State4() { return Call(Z9Blk_COUNTER_STATE, {port, slot, model, channel, out}); }
  int64_t Lint() const { return static_cast<int64_t>(z9::LoadLE64(Z9Db_Table(app.Db(), Z9DB_VAR64) + 8 * lint)); }

  SimIoBoard *counter3 = nullptr, *counters = nullptr, *freq = nullptr;
  uint16_t port = 0, slot = 0, model = 0, channel = 0, dint = 0, lint = 0, uintv = 0, sint = 0, usint = 0,
           udint = 0, out = 0;

 private:
  std::vector<SimIoBoard*> models_;
};

TEST_F(CounterBlocksTest, CommandsAnswerAsCustomFunctions) {
  EXPECT_EQ(Z9Blk_COUNTER_GET(9, app.Db(), 0, 0, nullptr), 1);
  EXPECT_EQ(Z9Blk_COUNTER_STATE(3, app.Db(), 0, 0, nullptr), 0);
  EXPECT_EQ(Z9Blk_COUNTER_RESET(6, app.Db(), 0, 0, nullptr), 0);
}

TEST_F(CounterBlocksTest, ValueTypedByTheTypeCode) {
  Name(0, 1, 9323, 2);
  CounterTotals_Set(1, 2, 0x100000005ull);
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 5);
  EXPECT_TRUE(Get(Z9TYPE_LINT, lint));
  EXPECT_EQ(Lint(), 0x100000005ll);
  app.SetDint(dint, -7);
  EXPECT_FALSE(Get(Z9TYPE_REAL, dint));
  EXPECT_FALSE(Get(Z9TYPE_INT, uintv));
  EXPECT_EQ(app.Dint(dint), -7);
}

TEST_F(CounterBlocksTest, StartCountsFromWhereTheTotalStoodAndStopHoldsIt) {
  Name(0, 2, 9322, 6);
  SimIo_SetCount(counters, 6, 1000);
  EXPECT_TRUE(Start4());
  EXPECT_TRUE(State4());
  SimIo_AddCount(counters, 6, 25);
  EXPECT_TRUE(Start4());  // a second start keeps the total
  SimIo_AddCount(counters, 6, 5);
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 30);
  EXPECT_TRUE(Stop4());
  EXPECT_FALSE(State4());
  SimIo_AddCount(counters, 6, 100);
  Cycles(300);  // the scans do not count a stopped channel
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 30);
  // The 3-counter board as well, with a count that steps back.
  Name(0, 1, 9323, 1);
  SimIo_SetCount(counter3, 1, 50);
  EXPECT_TRUE(Start4());
  SimIo_AddCount(counter3, 1, -8);
  EXPECT_TRUE(Get(Z9TYPE_LINT, lint));
  EXPECT_EQ(Lint(), -8);
}

TEST_F(CounterBlocksTest, ABoardThatComesBackKeepsItsTotals) {
  Name(0, 2, 9322, 6);
  EXPECT_TRUE(Start4());
  SimIo_AddCount(counters, 6, 10);
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 10);
  Backplane_Pull(2);
  Cycle();  // the presence check misses it
  EXPECT_FALSE(Get(Z9TYPE_DINT, dint));
  SimIo_Insert(2, counters);
  Cycle();  // back: configured again with the same type, the hardware count restarted
  EXPECT_EQ(SimIo_Count(counters, 6), 0u);
  SimIo_AddCount(counters, 6, 5);
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 15);
}

TEST_F(CounterBlocksTest, PresetsAreReadByTheirType) {
  Name(0, 1, 9323, 0);
  struct Case { uint16_t type, var; int64_t want; };
  for (Case c : {Case{Z9TYPE_UINT, uintv, 40000}, Case{Z9TYPE_SINT, sint, -1}, Case{Z9TYPE_USINT, usint, 200},
                 Case{Z9TYPE_UDINT, udint, 0xFFFFFFFFll}, Case{Z9TYPE_DINT, dint, -7}, Case{Z9TYPE_LINT, lint, -7}}) {
    EXPECT_TRUE(Reset(c.type, c.var)) << c.type;
    uint64_t total = 0;
    ASSERT_TRUE(CounterTotals_Get(1, 0, &total));
    EXPECT_EQ(static_cast<int64_t>(total), c.want) << c.type;
  }
  EXPECT_FALSE(Reset(Z9TYPE_REAL, dint));
  uint64_t total = 0;
  CounterTotals_Get(1, 0, &total);
  EXPECT_EQ(static_cast<int64_t>(total), -7);  // untouched
  // A reset restarts the hardware count: the total goes on from the preset.
  Name(0, 2, 9322, 3);
  SimIo_SetCount(counters, 3, 777);
  EXPECT_TRUE(Start4());
  EXPECT_TRUE(Reset(Z9TYPE_UINT, uintv));
  EXPECT_EQ(SimIo_Count(counters, 3), 0u);
  SimIo_AddCount(counters, 3, 3);
  EXPECT_TRUE(Get(Z9TYPE_DINT, dint));
  EXPECT_EQ(app.Dint(dint), 40003);
}

TEST_F(CounterBlocksTest, CountersThatAreNotThere) {
  struct Case { int32_t port, slot, model, channel; };
  for (Case c : {Case{0, 3, 9322, 0},      // frequency mode
                 Case{2, 2, 9322, 0},      // a board model on an RS-485 port
                 Case{0, 2, 9322, 8},      // channel 8 of eight
                 Case{0, 1, 9323, 3},      // three counters
                 Case{0, 4, 9323, 0},      // no board configured there
                 Case{0, 9, 9323, 0},      // no such slot
                 Case{0, 1, 1234, 0},      // unknown model
                 Case{0, 1, 9144, 0},      // no slot module there
                 Case{5, 10, 9238, 0}}) {  // RS-485 port without a module
    Name(c.port, c.slot, c.model, c.channel);
    app.SetDint(dint, -7);
    EXPECT_FALSE(Get(Z9TYPE_DINT, dint)) << c.port << " " << c.slot << " " << c.model;
    EXPECT_EQ(app.Dint(dint), -7);
    EXPECT_FALSE(Start4());
    EXPECT_FALSE(State4());
  }
}

TEST_F(CounterBlocksTest, RemoteCounterModulesByTheirInstance) {
  // An RS-485 line on COM 4 (port index 0) with a 9238 block at address 12.
  RemotePortMap[4] = 0;
  VmAddr inst = VmMem_Alloc(56);
  uint8_t* p = VmMem_As<uint8_t>(inst);
  std::memset(p, 0, 56);
  z9::StoreLE32(p + 4, 9238);
  z9::StoreLE64(p + 8 + 8 * 2, 0x200000001ull);
  RemoteCounterTable[0][12] = inst;
  Name(4, 12, 9238, 2);
  EXPECT_TRUE(Get(Z9TYPE_ULINT, lint));
  EXPECT_EQ(Lint(), 0x200000001ll);
  EXPECT_TRUE(Start4());
  EXPECT_EQ(p[44 + 2], 1);
  EXPECT_TRUE(State4());
  EXPECT_TRUE(Reset(Z9TYPE_INT, uintv));  // INT: 40000 read as -25536
  EXPECT_EQ(static_cast<int64_t>(z9::LoadLE64(p + 24)), -25536);
  EXPECT_TRUE(Stop4());
  EXPECT_EQ(p[46], 0);
  Name(4, 12, 9238, 3);  // three channels
  EXPECT_FALSE(Get(Z9TYPE_DINT, dint));
  Name(4, 12, 9145, 0);  // the instance carries another model code
  EXPECT_FALSE(Get(Z9TYPE_DINT, dint));
  RemoteCounterTable[0][12] = 0;
  RemotePortMap[4] = kRemotePortNone;
  VmMem_Free(inst);
}

}  // namespace
