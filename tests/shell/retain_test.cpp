// Retain memory: bindings by RETAIN_VAR and RETAIN_ARY in an assembled
// application, the restore in the first cycle, the block writes after each
// cycle and the flag word, on the battery memory file of a fresh data root.
#include "shell/retain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "platform/bytes.h"
#include "platform/host/nebsdk.h"
#include "redundancy/redserver.h"
#include "shell/threads.h"
#include "support/asmapp.h"
#include "support/dataroot.h"

namespace {

std::vector<uint8_t> Battery(uint32_t offset, uint32_t length) {
  std::vector<uint8_t> b(length, 0xEE);
  EXPECT_EQ(neb_ReadMemory(offset, b.data(), length, 0), 1);
  return b;
}
void SetBattery(uint32_t offset, std::vector<uint8_t> bytes) {
  ASSERT_EQ(neb_WriteMemory(offset, bytes.data(), static_cast<uint32_t>(bytes.size()), 0), 1);
}
// Storage width of a type by its name.
size_t Width(const std::string& type) {
  if (type == "BOOL" || type == "SINT") return 1;
  if (type == "INT") return 2;
  if (type == "LINT" || type == "LREAL" || type == "ULINT") return 8;
  return 4;
}
std::vector<uint8_t> LE(uint64_t v, int n) {
  std::vector<uint8_t> b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

class Retain : public ::testing::Test {
 protected:
  void SetUp() override {
    NebHost_CloseMemories();
    root_ = std::make_unique<z9test::TempDataRoot>();
    FirstCycleFlag.store(0);
    RedSwapFlag.store(0);
  }
  void TearDown() override {
    FirstCycleFlag.store(0);
    RedSwapFlag.store(0);
    app_.reset();
    root_.reset();
    NebHost_CloseMemories();
  }

  // A start of the application: the mapping cleared, the first cycle run.
  void Start(const std::string& text) {
    app_ = std::make_unique<z9test::AsmApp>(text);
    ASSERT_TRUE(app_->Ok()) << app_->Error();
    ASSERT_EQ(app_->St()->state & Z9ST_UNRESOLVED, 0);
    Retain_Clear();
    FirstCycleFlag.store(1);
    Cycle();
  }
  // One cycle with the post-cycle save; the first cycle flag ends with it.
  void Cycle() {
    now_ += 10;
    app_->Cycle(now_);
    Retain_SaveChanged(app_->Db());
    FirstCycleFlag.store(0);
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
  }

  std::unique_ptr<z9test::TempDataRoot> root_;
  std::unique_ptr<z9test::AsmApp> app_;
  uint32_t now_ = 1000;
};

// One variable of `type` bound to `slot` by RETAIN_VAR every cycle.
std::string OneVar(const std::string& type, int32_t slot, const std::string& init = "") {
  return "app \"RET\"\nvar v : " + type + init + "\nvar slot : DINT = " + std::to_string(slot) +
         "\nvar ok : BOOL\nfunction RETAIN_VAR\nprogram main\n"
         "        CALL_CF RETAIN_VAR, [" + (type.rfind("STRING", 0) == 0 ? "STRING" : type) +
         ", v, slot, ok], BOOL\n        RET\nEND_PROGRAM\n";
}

struct SlotCase {
  const char* type;
  int32_t slot;
  bool bound;
  uint64_t value;  // raw bits written into the variable
  uint32_t offset;
  std::vector<uint8_t> bytes;  // battery bytes at offset after the save
};

TEST_F(Retain, SlotsByTypeAndWhereTheyAreSaved) {
  const float real = 2.5f;
  const double lreal = -1.5;
  const SlotCase cases[] = {
      {"DINT", 1, true, 0xFFFFFFFEu, 0, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"DINT", 10001, true, 0xFFFFFFFEu, 40000, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"LREAL", 5, false, 0, 0, {}},
      {"LREAL", 12000, true, std::bit_cast<uint64_t>(lreal), 55992, LE(std::bit_cast<uint64_t>(lreal), 8)},
      {"LINT", 10001, true, 0x8000000000000001ull, 40000, LE(0x8000000000000001ull, 8)},
      {"INT", 3, true, 0xFFFF, 8, {0xFF, 0xFF, 0, 0}},
      {"BOOL", 12000, true, 1, 55992, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"SINT", 100, true, 0x80, 396, {0x80, 0, 0, 0}},
      {"REAL", 10000, true, std::bit_cast<uint32_t>(real), 39996, LE(std::bit_cast<uint32_t>(real), 4)},
      {"TIME", 2, true, 5000, 4, LE(5000, 4)},
      {"UDINT", 11000, true, 0xFFFFFFFFu, 47992, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"STRING(10)", 1, false, 0, 0, {}},
      {"DINT", 0, false, 0, 0, {}},
      {"DINT", 12001, false, 0, 0, {}},
      {"DINT", -1, false, 0, 0, {}},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " slot " + std::to_string(c.slot));
    SetBattery(0, std::vector<uint8_t>(56004, 0));
    Start(OneVar(c.type, c.slot));
    EXPECT_EQ(app_->Get<uint8_t>("ok"), c.bound ? 1 : 0);
    if (void* v = app_->Var("v"); v != nullptr && c.bound) std::memcpy(v, &c.value, Width(c.type));
    Cycle();
    EXPECT_EQ(app_->Get<uint8_t>("ok"), 0);  // 1 only in the binding cycle
    if (c.bound) {
      EXPECT_EQ(Battery(c.offset, static_cast<uint32_t>(c.bytes.size())), c.bytes);
    } else {
      EXPECT_EQ(Battery(0, 56000), std::vector<uint8_t>(56000, 0));
      EXPECT_EQ(Retain_State().highest4 + Retain_State().highest8, 0);
    }
  }
}

TEST_F(Retain, IsValidSlotByTypeCode) {
  for (uint16_t t : {1, 2, 3, 4, 10, 11, 14, 15, 16}) {
    EXPECT_TRUE(Retain_IsValidSlot(t, 1)) << t;
    EXPECT_TRUE(Retain_IsValidSlot(t, 12000)) << t;
  }
  for (uint16_t t : {12, 13, 17}) {
    EXPECT_FALSE(Retain_IsValidSlot(t, 10000)) << t;
    EXPECT_TRUE(Retain_IsValidSlot(t, 10001)) << t;
    EXPECT_TRUE(Retain_IsValidSlot(t, 12000)) << t;
    EXPECT_FALSE(Retain_IsValidSlot(t, 12001)) << t;
  }
  for (uint16_t t : {0, 5, 6, 7, 8, 9, 18, 0x21}) EXPECT_FALSE(Retain_IsValidSlot(t, 10001)) << t;
}

struct RestoreCase {
  const char* type;
  int32_t slot;
  std::vector<uint8_t> saved;
  uint64_t expect;  // the variable's raw bits after the first cycle
};

TEST_F(Retain, FirstCycleRestoresTheSavedValue) {
  const RestoreCase cases[] = {
      {"DINT", 7, {0x2A, 0, 0, 0}, 42},
      {"INT", 7, {0x34, 0x12, 0x56, 0x78}, 0x1234},  // the low 16 bits
      {"BOOL", 7, {1, 9, 9, 9}, 1},
      {"TIME", 7, LE(60000, 4), 60000},
      {"REAL", 7, LE(0x7FC00000u, 4), 0},            // a NaN pattern restores 0.0
      {"REAL", 7, LE(std::bit_cast<uint32_t>(3.25f), 4), std::bit_cast<uint32_t>(3.25f)},
      {"LREAL", 10002, LE(0x7FF8000000000001ull, 8), 0},
      {"LREAL", 10002, LE(std::bit_cast<uint64_t>(6.5), 8), std::bit_cast<uint64_t>(6.5)},
      {"ULINT", 10002, LE(0x0102030405060708ull, 8), 0x0102030405060708ull},
      {"DINT", 10002, {5, 0, 0, 0, 9, 9, 9, 9}, 5},  // the low 4 bytes of an 8-byte slot
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " slot " + std::to_string(c.slot));
    SetBattery(c.slot > 10000 ? 40000 + (c.slot - 10001) * 8 : (c.slot - 1) * 4, c.saved);
    Start(OneVar(c.type, c.slot, std::string(c.type) == "BOOL" ? "" : " = 77"));
    EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
    uint64_t got = 0;
    std::memcpy(&got, app_->Var("v"), Width(c.type));
    EXPECT_EQ(got, c.expect);
  }
}

// Later cycles neither bind nor restore; the first cycle after an on-line
// change and the cycle after a take-over bind without restoring.
TEST_F(Retain, OnlyTheFirstCycleRestores) {
  SetBattery(0, LE(11, 4));
  Start(OneVar("DINT", 1));
  EXPECT_EQ(app_->Get<int32_t>("v"), 11);
  app_->Set<int32_t>("v", 12);
  SetBattery(0, LE(99, 4));
  Cycle();
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 0);
  EXPECT_EQ(app_->Get<int32_t>("v"), 12);
  EXPECT_EQ(Battery(0, 4), LE(12, 4));

  // A change: bound again on top, no restore.
  SetBattery(0, LE(99, 4));
  app_->St()->options |= Z9OPT_CHANGED;
  Cycle();
  app_->St()->options &= ~Z9OPT_CHANGED;
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
  EXPECT_EQ(app_->Get<int32_t>("v"), 12);
  EXPECT_EQ(Retain_State().slotType[1], Z9TYPE_DINT);

  // A take-over by this controller: bound, no restore.
  SetBattery(0, LE(99, 4));
  Retain_Clear();
  RedSwapFlag.store(1);
  FirstCycleFlag.store(1);
  Cycle();
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
  EXPECT_EQ(app_->Get<int32_t>("v"), 12);
}

// A battery memory lost at its open holds nothing to restore: the start
// keeps the initial value, the flag word tells the application, the first
// save fills the memory and the next start restores from it.
TEST_F(Retain, ALostMemoryKeepsTheInitialValuesUntilItHoldsASave) {
  ASSERT_TRUE(NebHost_OpenMemories());
  ASSERT_TRUE(NebHost_BatteryLost());  // a new data root's memory
  Start(OneVar("DINT", 1, " = 77"));
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
  EXPECT_EQ(app_->Get<int32_t>("v"), 77);
  EXPECT_EQ(Retain_GetFlag(), 0u);
  EXPECT_EQ(Battery(0, 4), LE(77, 4));
  EXPECT_FALSE(NebHost_BatteryLost());
  app_->Set<int32_t>("v", 78);
  Cycle();
  Start(OneVar("DINT", 1, " = 77"));
  EXPECT_EQ(app_->Get<int32_t>("v"), 78);
}

TEST_F(Retain, AnUnchangedVariableIsNotWrittenAgain) {
  Start(OneVar("DINT", 150));  // block 1
  app_->Set<int32_t>("v", 5);
  Cycle();
  EXPECT_EQ(Battery(596, 4), LE(5, 4));
  RetainImage& r = Retain_State();
  EXPECT_EQ(r.blockInUse[1], 1);
  EXPECT_EQ(r.blockInUse[0], 0);
  r.blockToSend[1].store(0);
  SetBattery(596, LE(1234, 4));  // a write would overwrite this
  Cycles(3);
  EXPECT_EQ(Battery(596, 4), LE(1234, 4));
  EXPECT_EQ(r.blockToSend[1].load(), 0);
  app_->Set<int32_t>("v", 6);
  Cycle();
  EXPECT_EQ(Battery(596, 4), LE(6, 4));
  EXPECT_EQ(r.blockToSend[1].load(), 1);
  // The whole block goes out: the slots beside the bound one are the image's.
  EXPECT_EQ(Battery(400, 4), LE(0, 4));
}

// Slots of a block in use that nothing is bound to keep what the battery
// memory holds (an earlier version of the application saved them).
TEST_F(Retain, UnboundSlotsOfABlockInUseKeepTheirValues) {
  SetBattery(400, LE(777, 4));  // slot 101, block 1, bound by nothing now
  SetBattery(596, LE(5, 4));    // slot 150
  Start(OneVar("DINT", 150));
  EXPECT_EQ(app_->Get<int32_t>("v"), 5);
  app_->Set<int32_t>("v", 6);
  Cycle();
  EXPECT_EQ(Battery(596, 4), LE(6, 4));
  EXPECT_EQ(Battery(400, 4), LE(777, 4));
  const RetainImage& r = Retain_State();
  EXPECT_EQ(z9::LoadLE32(r.written + 400), 777u) << "the image sent to a partner holds it too";
}

// After an on-line change, a slot the new code no longer binds is unbound by
// the save after the change's first cycle: it no longer follows the variable
// that now sits at the old index, and its saved value stays.
TEST_F(Retain, AChangeDropsBindingsTheNewCodeNoLongerMakes) {
  Start("app \"RET2\"\nvar a : DINT\nvar b : DINT\nvar sa : DINT = 1\nvar sb : DINT = 2\n"
        "var ok : BOOL\nfunction RETAIN_VAR\nprogram main\n"
        "        CALL_CF RETAIN_VAR, [DINT, a, sa, ok], BOOL\n"
        "        CALL_CF RETAIN_VAR, [DINT, b, sb, ok], BOOL\n        RET\nEND_PROGRAM\n");
  app_->Set<int32_t>("a", 10);
  app_->Set<int32_t>("b", 20);
  Cycle();
  ASSERT_EQ(Battery(4, 4), LE(20, 4));
  app_->Set<int32_t>("sb", 0);  // the new code binds slot 2 no more
  Retain_BeginChange();
  app_->St()->options |= Z9OPT_CHANGED;
  Cycle();
  app_->St()->options &= ~Z9OPT_CHANGED;
  EXPECT_EQ(Retain_State().slotType[1], Z9TYPE_DINT);
  EXPECT_EQ(Retain_State().slotType[2], 0);
  app_->Set<int32_t>("a", 11);
  app_->Set<int32_t>("b", 21);
  Cycle();
  EXPECT_EQ(Battery(0, 4), LE(11, 4));
  EXPECT_EQ(Battery(4, 4), LE(20, 4));
}

const char* kArrayApp = R"(app "RETARY"
var a : DINT[10]
var l : LREAL[4]
var first : DINT = 9995
var count : DINT = 10
var lfirst : DINT = 11999
var lcount : DINT = 2
var ok : BOOL
var lok : BOOL
function RETAIN_ARY
program main
        CALL_CF RETAIN_ARY, [DINT, a, 10, first, count, ok], BOOL
        CALL_CF RETAIN_ARY, [LREAL, l, 4, lfirst, lcount, lok], BOOL
        RET
END_PROGRAM
)";

TEST_F(Retain, ArrayAcrossTheTwoSlotKinds) {
  for (int k = 0; k < 10; ++k) SetBattery(k < 6 ? (9994 + k) * 4 : 40000 + (k - 6) * 8, LE(100 + k, 4));
  SetBattery(55984, LE(std::bit_cast<uint64_t>(0.25), 8));
  SetBattery(55992, LE(0xFFF8000000000000ull, 8));  // NaN
  Start(kArrayApp);
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
  EXPECT_EQ(app_->Get<uint8_t>("lok"), 1);
  RetainImage& r = Retain_State();
  EXPECT_EQ(r.highest4, 10000);
  EXPECT_EQ(r.highest8, 12000);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(app_->Get<int32_t>("a", static_cast<uint16_t>(k)), 100 + k) << k;
    EXPECT_EQ(r.slotType[9995 + k], Z9TYPE_DINT | kRetainArrayBit);
    EXPECT_EQ(r.arrayPos[9995 + k], k);
  }
  EXPECT_EQ(app_->Get<double>("l", 0), 0.25);
  EXPECT_EQ(app_->Get<double>("l", 1), 0.0);
  EXPECT_EQ(app_->Get<double>("l", 2), 0.0);  // not bound: keeps its value

  for (int k = 0; k < 10; ++k) app_->Set<int32_t>("a", -k, static_cast<uint16_t>(k));
  app_->Set<double>("l", 8.0, 1);
  Cycle();
  EXPECT_EQ(Battery(39996, 4), LE(uint32_t(-5), 4));
  EXPECT_EQ(Battery(40000, 8), (std::vector<uint8_t>{0xFA, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(Battery(40024, 8), (std::vector<uint8_t>{0xF7, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(Battery(55992, 8), LE(std::bit_cast<uint64_t>(8.0), 8));
}

TEST_F(Retain, ArrayOfTenFrom9995SetsBothHighestSlots) {
  std::string text = kArrayApp;
  text.replace(text.find("lcount : DINT = 2"), 17, "lcount : DINT = 0");
  Start(text);
  EXPECT_EQ(app_->Get<uint8_t>("lok"), 0);
  EXPECT_EQ(Retain_State().highest4, 10000);
  EXPECT_EQ(Retain_State().highest8, 10004);
}

struct AryRefusal {
  int32_t first, count;
};

TEST_F(Retain, ArrayRangesThatAreRefused) {
  const AryRefusal cases[] = {{1, 0}, {1, -1}, {1, 11}, {11995, 10}, {0, 5}, {12000, 2}, {-3, 5},
                              {2147483647, 2}};
  for (const AryRefusal& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " count " + std::to_string(c.count));
    std::string text = kArrayApp;
    text.replace(text.find("first : DINT = 9995"), 19, "first : DINT = " + std::to_string(c.first));
    text.replace(text.find("count : DINT = 10"), 17, "count : DINT = " + std::to_string(c.count));
    Start(text);
    EXPECT_EQ(app_->Get<uint8_t>("ok"), 0);
    for (int s = 1; s <= 10000; ++s) ASSERT_EQ(Retain_State().slotType[s], 0) << s;
  }
  // 8-byte slots only for LREAL: a range starting at 10,000 is refused.
  std::string text = kArrayApp;
  text.replace(text.find("lfirst : DINT = 11999"), 21, "lfirst : DINT = 10000");
  Start(text);
  EXPECT_EQ(app_->Get<uint8_t>("lok"), 0);
}

// A range wholly above 10,000 of a 32-bit type raises the highest 8-byte
// slot, so that its values are saved.
TEST_F(Retain, ArrayWhollyInTheEightByteSlots) {
  std::string text = kArrayApp;
  text.replace(text.find("first : DINT = 9995"), 19, "first : DINT = 10101");
  text.replace(text.find("count : DINT = 10"), 17, "count : DINT = 3");
  Start(text);
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 1);
  EXPECT_EQ(Retain_State().highest4, 0);
  EXPECT_EQ(Retain_State().highest8, 12000);
  app_->Set<int32_t>("a", 77, 2);
  Cycle();
  EXPECT_EQ(Battery(40000 + 102 * 8, 4), LE(77, 4));
}

// Variable indexes outside their tables bind nothing: a scalar index past
// its table, an array whose bound elements run past it.
TEST_F(Retain, OperandsOutsideTheVariableTables) {
  Start(R"(app "RETBAD"
var a : DINT[3]
var slot : DINT = 1
var count : DINT = 5000
var ok : BOOL
var ok2 : BOOL
function RETAIN_VAR
function RETAIN_ARY
program main
        CALL_CF RETAIN_VAR, [DINT, 4000, slot, ok], BOOL
        CALL_CF RETAIN_ARY, [DINT, a, 60000, slot, count, ok2], BOOL
        RET
END_PROGRAM
)");
  EXPECT_EQ(app_->Get<uint8_t>("ok"), 0);
  EXPECT_EQ(app_->Get<uint8_t>("ok2"), 0);
  EXPECT_EQ(Retain_State().highest4, 0);
}

const char* kFlagApp = R"(app "RETFLAG"
var doSet : BOOL
var doClr : BOOL
var qSet : BOOL
var qClr : BOOL
var qGet : BOOL
function RETAIN_FLAG_SET
function RETAIN_FLAG_CLR
function RETAIN_FLAG_GET
program main
        JMPF doSet, l1
        CALL_CF RETAIN_FLAG_SET, [qSet], BOOL
l1:     JMPF doClr, l2
        CALL_CF RETAIN_FLAG_CLR, [qClr], BOOL
l2:     CALL_CF RETAIN_FLAG_GET, [qGet], BOOL
        RET
END_PROGRAM
)";

TEST_F(Retain, FlagWordSetReadAndCleared) {
  Start(kFlagApp);
  EXPECT_EQ(RetainFlagChanged.load(), 1);  // by the start's clear
  EXPECT_EQ(app_->Get<uint8_t>("qGet"), 0);
  RetainFlagChanged.store(0);
  app_->Set<uint8_t>("doSet", 1);
  Cycle();
  EXPECT_EQ(app_->Get<uint8_t>("qSet"), 1);
  EXPECT_EQ(app_->Get<uint8_t>("qGet"), 1);
  EXPECT_EQ(Retain_GetFlag(), kRetainFlagMarker);
  EXPECT_EQ(Battery(56000, 4), LE(kRetainFlagMarker, 4));
  EXPECT_EQ(RetainFlagChanged.load(), 1);
  RetainFlagChanged.store(0);
  app_->Set<uint8_t>("doSet", 0);
  app_->Set<uint8_t>("doClr", 1);
  Cycle();
  EXPECT_EQ(app_->Get<uint8_t>("qClr"), 1);
  EXPECT_EQ(app_->Get<uint8_t>("qGet"), 0);
  EXPECT_EQ(RetainFlagChanged.load(), 1);
  app_->Set<uint8_t>("doClr", 0);
  Cycles(2);
  EXPECT_EQ(app_->Get<uint8_t>("qGet"), 0);  // until the next set
  EXPECT_EQ(Retain_GetFlag(), 0u);
  Retain_SetFlag(kRetainFlagMarker + 1);
  Cycle();
  EXPECT_EQ(app_->Get<uint8_t>("qGet"), 0);  // only the marker counts
}

TEST_F(Retain, BlocksForTheBackup) {
  std::vector<uint8_t> block(400);
  for (int i = 0; i < 400; ++i) block[i] = static_cast<uint8_t>(i);
  Retain_WriteBlock(139, block.data());
  EXPECT_EQ(Battery(55600, 400), block);
  SetBattery(0, std::vector<uint8_t>(400, 0));
  Retain_WriteBlock(140, block.data());
  Retain_WriteBlock(-1, block.data());
  EXPECT_EQ(Battery(56000, 4), LE(0, 4));
  EXPECT_EQ(Battery(0, 400), std::vector<uint8_t>(400, 0));

  Start(OneVar("DINT", 401));  // block 4
  RetainImage& r = Retain_State();
  for (auto& f : r.blockToSend) f.store(0);
  Retain_MarkAllDirty();
  for (int b = 0; b < kRetainBlocks; ++b) EXPECT_EQ(r.blockToSend[b].load(), b == 4 ? 1 : 0) << b;
}

TEST(RetainCommands, AnswerTheTypeCheckOnly) {
  for (auto h : {&Z9Retain_Var, &Z9Retain_Ary, &Z9Retain_FlagSet, &Z9Retain_FlagClr, &Z9Retain_FlagGet}) {
    EXPECT_EQ(h(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
    EXPECT_EQ(h(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(h(Z9FB_CMD_RUN, nullptr, 0, 0, nullptr), 0);
  }
}

}  // namespace
