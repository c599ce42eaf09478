// The slot-bus engine, the module command steps and the data accessors
// against simulated modules on the backplane's internal line, with the fake
// tick advanced by hand (one engine step per simulated cycle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/slotbus.h"
#include "io/slotdata.h"
#include "io/slotmods.h"
#include "io/slotmodule.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"
#include "platform/host/slotline.h"
#include "tools/sim/slotsim.h"
#include "tools/sim/slotsim_line.h"

namespace {

// Runs the slot-bus engine against simulated modules. SimLine_Plug puts a module into a slot,
// SlotBus_AddModule registers the expected type there, and Cycles alternates engine steps with
// time on the fake clock. The module's command log shows what the engine sent, while the SlotData,
// SlotCounter and SlotHart calls show what it made of the replies. The bus has to be opened before
// modules are added, and values that steer the set-up are written before the first cycle. Board
// state, line and clock are global, so the fixture resets them around each test.
class SlotBusTest : public ::testing::Test {
 protected:
  // The clock comes first, so that whatever follows already sees the fake time. Clearing the board
  // state matters because a slot type left from another test would change the counter set-up.
  void SetUp() override {
    HostFakeClock_Install();
    g_boardState = BoardSlotState{};
    BoardIO_Init(nullptr, nullptr, data_);
  }
  void TearDown() override {
    // Null when a test never opened a bus or has closed it and cleared the pointer.
    if (bus_ != nullptr) SlotBus_Close(bus_);
    SlotModule_CloseAll();
    SlotLine_PullAll();
    g_boardState = BoardSlotState{};
    HostFakeClock_Remove();
  }
  SlotBus* Open() {
    // Kept in the member so that Cycles can poll it and TearDown can close it.
    bus_ = SlotBus_Open("COM0:115200,N,8,1");
    return bus_;
  }
  // n cycles of `ms` each: one engine step, then the time passes.
  void Cycles(int n, uint32_t ms = 1) {
    for (int i = 0; i < n; ++i) {
      // The step comes before the time, so each step sees the clock as the previous cycle left it.
      SlotBus_Poll(bus_);
      HostFakeClock_AdvanceMs(ms);
    }
  }
  // Cycles until the module is fresh (at most `limit`); false when it never is.
  bool UntilFresh(SlotBusModule* m, int limit = 400) {
    // Tests for freshness before each cycle, so a module that is already fresh costs no cycle; the
    // default limit amounts to 400 ms.
    for (int i = 0; i < limit; ++i) {
      if (SlotData_IsFresh(m)) return true;
      Cycles(1);
    }
    return SlotData_IsFresh(m);
  }

  uint8_t data_[kBoardIoDataSize] = {};
  SlotBus* bus_ = nullptr;
};

// Follows one module through identification, set-up and reading, and checks both the order of
// commands and the scaled values.
TEST_F(SlotBusTest, AnalogModuleIsIdentifiedSetUpAndRead) {
  SimModule* sim = SimLine_Plug(0, "9105");
  ASSERT_NE(sim, nullptr);
  SimModule_SetRaw(sim, 0, 16384);
  // The raw range is not symmetric: -32768 * 10 / 32767 would be slightly below -10, but the value
  // is held at exactly -10.
  SimModule_SetRaw(sim, 1, -32768);
  SimModule_SetRaw(sim, 7, 32767);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  ASSERT_NE(m, nullptr);
  uint8_t range = 8;
  SlotData_SetRangeCodes(m, 1, &range);
  ASSERT_TRUE(UntilFresh(m));
  // Compared as a whole, so no other status bit may be set.
  EXPECT_EQ(m->status, kSlotBusIdentified | kSlotBusFresh);
  std::vector<std::string> c = SimModule_Commands(sim);
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c[0], "$00M");
  EXPECT_EQ(c[1], "~001");
  EXPECT_EQ(c[2], "$002");
  EXPECT_EQ(c[3], "%000008" "0A" "02");  // type 08, 115200, format 2
  EXPECT_EQ(c[4], "#00");
  float v[8];
  ASSERT_EQ(SlotData_ReadAnalog(m, v, 8), 8u);
  EXPECT_NEAR(v[0], 16384 * 10.0 / 32767, 1e-4);
  EXPECT_FLOAT_EQ(v[1], -10.0f);
  EXPECT_FLOAT_EQ(v[7], 10.0f);
  EXPECT_EQ(bus_->missingReports, 0u);
}

TEST_F(SlotBusTest, MatchingConfigurationSkipsTheWriteStep) {
  SimModule* sim = SimLine_Plug(0, "9105");
  // The simulator already holds what the engine would write (type 08, 0A, format 02), so the
  // fourth command is the read and not the "%" write.
  SimModule_SetConfig(sim, 0x08, 0x0A, 0x02);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  uint8_t range = 8;
  SlotData_SetRangeCodes(m, 1, &range);
  ASSERT_TRUE(UntilFresh(m));
  std::vector<std::string> c = SimModule_Commands(sim);
  EXPECT_EQ(c[3], "#00");
}

// Two modules share one line, so the logs are added up: across both, a single step may send at
// most one command.
TEST_F(SlotBusTest, OneCommandPerCycleAtMost) {
  SimModule* a = SimLine_Plug(0, "9134");
  SimModule* b = SimLine_Plug(1, "9131");
  ASSERT_NE(Open(), nullptr);
  ASSERT_NE(SlotBus_AddModule(bus_, 0, 0x9134), nullptr);
  ASSERT_NE(SlotBus_AddModule(bus_, 1, 0x9131), nullptr);
  size_t before = 0;
  for (int i = 0; i < 200; ++i) {
    SlotBus_Poll(bus_);
    size_t now = SimModule_Commands(a).size() + SimModule_Commands(b).size();
    EXPECT_LE(now - before, 1u);
    before = now;
    HostFakeClock_AdvanceMs(1);
  }
  // Shows that the engine was really working during the loop, since an idle one would pass the
  // limit too.
  EXPECT_GT(before, 10u);
}

TEST_F(SlotBusTest, RefusedModelIsReportedAndRetriedEveryTenSeconds) {
  SimModule* sim = SimLine_Plug(0, "9110");
  SimModule_SetName(sim, "9112AB");  // another model in the slot
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9110);
  Cycles(50);
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(bus_->missingReports, 1u);
  // 900 cycles of 10 ms after the first 50 ms, so still short of the 10 s wait.
  Cycles(9000 / 10, 10);  // 9 s: no new try
  EXPECT_EQ(bus_->missingReports, 1u);
  Cycles(200, 10);  // past 10 s
  EXPECT_EQ(bus_->missingReports, 2u);
  // One identification command for each of the two tries; no set-up step follows a refused name.
  EXPECT_EQ(SimModule_Commands(sim).size(), 2u);
}

TEST_F(SlotBusTest, GarbageIdentificationIsReportedOncePerRetry) {
  SimModule* sim = SimLine_Plug(0, "9105");
  SimModule_SetFault(sim, SimFault::kGarbage);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  // Fifteen seconds hold the first try and one retry, hence two reports.
  Cycles(1500, 10);  // 15 s
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(bus_->missingReports, 2u);
}

TEST_F(SlotBusTest, MissingModuleIsReportedOncePerRetryWhileOthersKeepTheirRhythm) {
  SimModule* present = SimLine_Plug(0, "9131");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* a = SlotBus_AddModule(bus_, 0, 0x9131);
  SlotBusModule* b = SlotBus_AddModule(bus_, 1, 0x9131);  // nothing in slot 1
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(UntilFresh(a));
  Cycles(3000, 10);  // 30 s
  EXPECT_EQ(b->status, 0);
  // Tries fall near 0, 10, 20 and 30 s, and the last may land on either side of the end, so three
  // or four reports are accepted.
  EXPECT_GE(bus_->missingReports, 3u);
  EXPECT_LE(bus_->missingReports, 4u);
  // The module that answers was read all along: many more reads than retries.
  EXPECT_GT(SimModule_Commands(present).size(), 500u);
}

TEST_F(SlotBusTest, LateReplyTimesOutAtTheLineTimeout) {
  SimModule* sim = SimLine_Plug(0, "9131");
  // The line gives up after 40 ms, so a reply after 45 ms is too late and the module is reported
  // missing.
  SimModule_SetLatency(sim, 45);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9131);
  Cycles(60);
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(bus_->missingReports, 1u);
  SimLine_Pull(0);
  sim = SimLine_Plug(0, "9131");
  SimModule_SetLatency(sim, 35);  // inside the 40 ms
  // Passes the 10 s wait in one jump, so the module is identified again without thousands of
  // cycles.
  HostFakeClock_AdvanceMs(10000);
  EXPECT_TRUE(UntilFresh(m, 400));
}

TEST_F(SlotBusTest, OneMissedReplyKeepsIdentificationTwoDropIt) {
  SimModule* sim = SimLine_Plug(0, "9131");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9131);
  ASSERT_TRUE(UntilFresh(m));
  // One read unanswered, then answers again.
  SimModule_SetFault(sim, SimFault::kNoReply);
  // With the log emptied, the first new entry marks a read sent while the fault is on. The fault
  // is lifted right then, so exactly one read goes unanswered.
  SimModule_ClearCommands(sim);
  while (SimModule_Commands(sim).empty()) Cycles(1);
  SimModule_SetFault(sim, SimFault::kNone);
  uint8_t most = 0;
  for (int i = 0; i < 100; ++i) {
    Cycles(1);
    // Keeps the highest count seen: it must reach 1 for the missed reply and be back at 0 after
    // the next good one.
    most = std::max(most, m->timeouts);
    ASSERT_NE(m->status & kSlotBusIdentified, 0);
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(m->timeouts, 0);
  // Two in a row: dropped, reported, identified again after 10 s with its
  // set-up steps.
  SimModule_SetFault(sim, SimFault::kNoReply);
  // Enough for two timeouts of 40 ms in a row.
  Cycles(100);
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(bus_->missingReports, 1u);
  SimModule_SetFault(sim, SimFault::kNone);
  SimModule_ClearCommands(sim);
  Cycles(1000, 10);
  EXPECT_TRUE(UntilFresh(m));
  std::vector<std::string> c = SimModule_Commands(sim);
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "$00M");
  EXPECT_EQ(c[1], "~001");
}

// A refusal is a reply, so no timeout occurs, but repeated refusals must still end the module's
// fresh state and lead to a report.
TEST_F(SlotBusTest, ModuleThatOnlyRefusesItsReadsIsDropped) {
  SimModule* sim = SimLine_Plug(0, "9105");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  ASSERT_TRUE(UntilFresh(m));
  SimModule_SetFault(sim, SimFault::kRefuse);
  Cycles(100);
  EXPECT_EQ(m->status, 0);
  EXPECT_FALSE(SlotData_IsFresh(m));
  EXPECT_EQ(bus_->missingReports, 1u);
}

// One way of spoiling a reply, with the name used for the test instance and in failure messages.
struct BadReply {
  const char* name;
  SimFault fault;
};

class SlotBusBadReplyTest : public SlotBusTest, public ::testing::WithParamInterface<BadReply> {};

// The channels hold 1000 before the fault and the simulator 2000 after it, so any 2000 would mean
// that part of a bad reply was stored.
TEST_P(SlotBusBadReplyTest, ChangesNoChannel) {
  SimModule* sim = SimLine_Plug(0, "9105");
  for (uint32_t i = 0; i < 8; ++i) SimModule_SetRaw(sim, i, 1000);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  ASSERT_TRUE(UntilFresh(m));
  Cycles(20);
  for (uint32_t i = 0; i < 8; ++i) SimModule_SetRaw(sim, i, 2000);
  SimModule_SetFault(sim, GetParam().fault);
  Cycles(300);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(m->data.raw[i], 1000) << GetParam().name << " channel " << i;
}

INSTANTIATE_TEST_SUITE_P(Faults, SlotBusBadReplyTest,
                         ::testing::Values(BadReply{"no CR", SimFault::kNoCr},
                                           BadReply{"wrong lead", SimFault::kWrongLead},
                                           BadReply{"garbage", SimFault::kGarbage},
                                           BadReply{"refused", SimFault::kRefuse},
                                           BadReply{"late", SimFault::kLate}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "no CR" becomes "no_CR".
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

TEST_F(SlotBusTest, WrongChannelCountFailsTheRead) {
  SimModule* sim = SimLine_Plug(0, "9109");  // 10 channels answered
  SimModule_SetRaw(sim, 0, 500);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);  // expects 8
  // Set before the first cycle, so identification sees the expected name and only the reply with
  // its ten channels is wrong. Channel 0 must keep 0 and not take the 500.
  SimModule_SetName(sim, "9105A");
  Cycles(300);
  EXPECT_FALSE(SlotData_IsFresh(m));
  EXPECT_EQ(m->data.raw[0], 0);
}

TEST_F(SlotBusTest, TrailingBytesAfterACompleteReplyAreIgnored) {
  SimModule* sim = SimLine_Plug(0, "9105");
  SimModule_SetRaw(sim, 2, 300);
  // With the simulator's piece setting at 1, channel 2 must still arrive as 300.
  SimModule_SetPieces(sim, 1);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105);
  ASSERT_TRUE(UntilFresh(m));
  EXPECT_EQ(m->data.raw[2], 300);
}

// Slots 0 to 2 take one module each. Slot 3, a slot already taken and an unknown type give null,
// and the refused calls use up no record: three modules are counted after five calls.
TEST_F(SlotBusTest, ModuleRecordsAreLimited) {
  SimLine_Plug(0, "9105");
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(SlotBus_AddModule(bus_, 3, 0x9105), nullptr);
  EXPECT_NE(SlotBus_AddModule(bus_, 0, 0x9105), nullptr);
  EXPECT_EQ(SlotBus_AddModule(bus_, 0, 0x9131), nullptr);  // slot taken
  EXPECT_NE(SlotBus_AddModule(bus_, 1, 0x9131), nullptr);
  EXPECT_NE(SlotBus_AddModule(bus_, 2, 0x9134), nullptr);
  EXPECT_EQ(bus_->moduleCount, 3);
  EXPECT_EQ(SlotBus_AddModule(bus_, 2, 0x9134), nullptr);
  EXPECT_EQ(SlotBus_AddModule(bus_, 1, 0x12345), nullptr);
}

TEST_F(SlotBusTest, OtherPortTakesNoModule) {
  // COM0 is the line only; a bus on another port has no module array.
  SlotBus bus{};
  bus.modules = nullptr;
  EXPECT_EQ(SlotBus_AddModule(&bus, 0, 0x9105), nullptr);
}

// In this mode the module delivers 20 channels, so channel numbers need two hex digits: 19 is sent
// as 13. Reading channel 19 back shows that the longer reply is taken to its end.
TEST_F(SlotBusTest, WideModeChangesReadLengthAndChannelDigits) {
  SimModule* sim = SimLine_Plug(0, "9109");
  SimModule_SetMode(sim, 1);
  SimModule_SetRaw(sim, 19, 1234);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9105fa);
  ASSERT_TRUE(UntilFresh(m, 800));
  EXPECT_EQ(m->data.raw[19], 1234);
  std::vector<std::string> c = SimModule_Commands(sim);
  bool twoDigit = false;
  for (const std::string& s : c)
    if (s == "$007C13R08") twoDigit = true;  // channel 19, two hex digits
  EXPECT_TRUE(twoDigit);
}

TEST_F(SlotBusTest, CounterModeOneSkipsTriggerLevels) {
  SimModule* sim = SimLine_Plug(0, "9144");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9144fa);
  // Set between adding the module and the first cycle, because the set-up steps look at it to
  // decide which commands to send.
  m->data.counterMode = 1;
  ASSERT_TRUE(UntilFresh(m));
  for (const std::string& s : SimModule_Commands(sim)) {
    EXPECT_NE(s.substr(0, 5), "$001H");
    EXPECT_NE(s.substr(0, 5), "$001L");
  }
}

TEST_F(SlotBusTest, CounterSetUpIsLeftOutWhenTheSlotHasAType) {
  // A type already recorded for the slot counts as set up before, so the "$00B" commands are
  // skipped and the running counter is left as it is.
  BoardIO_SetSlotType(0, 0, 0x9144fa);  // as after a hot start
  SimModule* sim = SimLine_Plug(0, "9144");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9144fa);
  ASSERT_TRUE(UntilFresh(m));
  for (const std::string& s : SimModule_Commands(sim)) EXPECT_NE(s.substr(0, 4), "$00B");
}

// The module counts in 32 bits and the engine adds up the differences in 64. From FFFFFFF0 hex to
// 16 is 16 steps to the wrap and 16 beyond it, 32 in total.
TEST_F(SlotBusTest, SlotCounterAccumulatesAcrossTheWrap) {
  SimModule* sim = SimLine_Plug(0, "9144");
  SimModule_SetCounter(sim, 1, 0xFFFFFFF0u);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9144cb);
  ASSERT_TRUE(UntilFresh(m));
  EXPECT_EQ(SlotCounter_Start(m, 1), 1);
  // A second start answers 0 and does not take a new starting count; otherwise counts since the
  // last read would be lost.
  EXPECT_EQ(SlotCounter_Start(m, 1), 0);  // already running: last count kept
  SimModule_SetCounter(sim, 1, 16);
  Cycles(100);
  EXPECT_EQ(SlotCounter_Read(m, 1), 32u);
  EXPECT_EQ(SlotCounter_IsRunning(m, 1), 1);
  // The preset comes as low word 5 and high word 1, and replaces the 32 counted so far.
  EXPECT_EQ(SlotCounter_Preset(m, 1, 5, 1), 1);
  EXPECT_EQ(SlotCounter_Read(m, 1), (1ull << 32) + 5);
  // Stop requests a clear of the module's counter.
  EXPECT_EQ(SlotCounter_Stop(m, 1), 0);
  // Stopping only leaves a request; the clear command goes out in one of the following engine
  // steps.
  Cycles(200);
  EXPECT_EQ(SimModule_Counter(sim, 1), 0u);
  EXPECT_EQ(SlotCounter_IsRunning(m, 1), 0);
  // Other families and channels answer 0.
  EXPECT_EQ(SlotCounter_Start(m, 2), 0);
  EXPECT_EQ(SlotModule_CounterRead(5, 0), 0u);
}

// Some codes take the raw word as signed, others as unsigned. With code 07, -1 is FFFF hex and
// gives 20, the top of the range, while 0 gives 0 and not the 4 of the scale's low end. Code 08 is
// signed, and -32768 gives -10. Codes without a scale give 0.
TEST(SlotDataTest, RawToValue) {
  struct Case {
    int16_t raw;
    uint8_t code;
    float value;
  };
  const Case cases[] = {
      {0, 0x07, 0.0f},          {0, 0x08, 0.0f},          {32767, 0x08, 10.0f},
      {-32768, 0x08, -10.0f},   {32767, 0x0F, 9999.9f},   {-32768, 0x20, 9999.9f},
      {-1, 0x07, 20.0f},        {-1, 0x1A, 20.0f},        {0, 0x60, 0.0f},
      {1000, 0x99, 0.0f},       {16383, 0x05, 16383 * (2.5f / 32767)},
  };
  for (const Case& c : cases) EXPECT_NEAR(SlotData_RawToValue(c.raw, c.code), c.value, 1e-3) << c.raw << " " << int(c.code);
  // Unsigned current codes: mid-scale is mid-range, not an end.
  EXPECT_NEAR(SlotData_RawToValue(32767, 0x07), 12.0f, 0.01f);
  // As unsigned words 32767 and 32768 lie side by side in the middle, so both give about 4 + 16 /
  // 2 = 12.
  EXPECT_NEAR(SlotData_RawToValue(-32768, 0x07), 12.0f, 0.01f);
  EXPECT_NEAR(SlotData_RawToValue(32767, 0x1A), 10.0f, 0.01f);
}

// The range character picks the scale and the kind of code. '3' is signed: -10 becomes -32767,
// that is 8001 hex. '0' is unsigned and reaches FFFF at 20. With '1' the scale starts at 4, which
// gives 0.
TEST(SlotDataTest, OutputCodesOfThe9119) {
  EXPECT_EQ(SlotData_OutputCode(-10.0f, '3'), 0x8001);
  EXPECT_EQ(SlotData_OutputCode(10.0f, '3'), 32767);
  EXPECT_EQ(SlotData_OutputCode(20.0f, '0'), 0xFFFF);
  EXPECT_EQ(SlotData_OutputCode(4.0f, '1'), 0);
  EXPECT_EQ(SlotData_OutputCode(5.0f, '4'), 0xFFFF);
  EXPECT_EQ(SlotData_OutputCode(1.0f, 'x'), 0);
  // NaN and unknown ranges give 0, while the infinities are held at the ends of the range.
  EXPECT_EQ(SlotData_OutputCode(NAN, '3'), 0);
  EXPECT_EQ(SlotData_OutputCode(INFINITY, '2'), 0xFFFF);
  EXPECT_EQ(SlotData_OutputCode(-INFINITY, '5'), static_cast<uint16_t>(-32767));
}

TEST(SlotDataTest, ScalingSetNumbersAreTwoBcdDigits) {
  EXPECT_EQ(BoardCfg_BcdNumber(0x12), 12u);
  EXPECT_EQ(BoardCfg_BcdNumber(0x29), 29u);
  // Each half of the byte must be a decimal digit; a digit above 9 in either place makes the
  // number 0.
  EXPECT_EQ(BoardCfg_BcdNumber(0x1A), 0u);
  EXPECT_EQ(BoardCfg_BcdNumber(0xA1), 0u);
}

TEST_F(SlotBusTest, OutputModuleWritesItsImage) {
  SimModule* sim = SimLine_Plug(2, "9134");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 2, 0x9134);
  uint8_t bits[16] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Written before the module is identified; the image is kept and goes out once the set-up is
  // done. Bits 0, 2 and 15 make 1 + 4 + 8000 hex = 8005 hex.
  SlotData_WriteBits(m, bits, 16);
  ASSERT_TRUE(UntilFresh(m));
  Cycles(10);
  EXPECT_EQ(SimModule_Outputs(sim), 0x8005u);
  // The serial line stays switched to the slot of the module that was addressed last, here the
  // only one.
  EXPECT_EQ(NebHost_SerialSlot(), 2);
}

TEST_F(SlotBusTest, AnalogIoModuleWritesCodesAndReadsInputs) {
  SimModule* sim = SimLine_Plug(0, "9119");
  // A5 hex has bits 0, 2, 5 and 7 set, so inputs 0 and 7 read 1 and input 1 reads 0.
  SimModule_SetInputs(sim, 0xA5);
  SimModule_SetRaw(sim, 0, 8192);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9148e1);
  // With this output's range -10 becomes the code 8001 hex, the same as in the conversion test
  // above.
  SlotData_WriteAnalog(m, 1, -10.0f);
  ASSERT_TRUE(UntilFresh(m, 800));
  Cycles(100);
  EXPECT_EQ(SimModule_AnalogCode(sim, 1), 0x8001);
  uint8_t bits[8];
  SlotData_ReadBits(m, bits, 8);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[7], 1);
  float v[6];
  ASSERT_EQ(SlotData_ReadAnalog(m, v, 6), 6u);
  EXPECT_NEAR(v[0], 8192 * 10.0 / 32767, 1e-3);
}

// Takes one request through sending, waiting and reading, and checks the answers for calls made
// too early or with bad arguments: not fresh -6, too few preambles -3, channel above 7 -2, no
// record -4, request already running -5.
TEST_F(SlotBusTest, HartRequestAndReply) {
  SimModule* sim = SimLine_Plug(1, "9146");
  SimModule_SetHartReply(sim, {0x86, 1, 2, 3, 4, 5, 0x00, 3, 0xAA, 0xBB, 0xCC}, 5, 2);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 1, 0x9146);
  SlotHartRecord req{};
  req.preambles = 5;
  req.delimiter = 0x82;
  for (int i = 0; i < 5; ++i) req.address[i] = static_cast<uint8_t>(0x10 + i);
  req.command = 0;
  req.count = 1;
  req.data[0] = 0x42;
  EXPECT_EQ(SlotHart_Send(m, 3, &req), -6);  // not fresh yet
  ASSERT_TRUE(UntilFresh(m));
  SlotHartRecord bad = req;
  bad.preambles = 3;
  EXPECT_EQ(SlotHart_Send(m, 3, &bad), -3);
  EXPECT_EQ(SlotHart_Send(m, 8, &req), -2);
  EXPECT_EQ(SlotHart_Send(m, 3, nullptr), -4);
  EXPECT_EQ(SlotHart_Send(m, 3, &req), 1);
  EXPECT_EQ(SlotHart_Send(m, 3, &req), -5);
  SlotHartRecord reply{};
  // The read has its own codes: here -3 means that no reply has arrived yet.
  EXPECT_EQ(SlotHart_Read(m, &reply), -3);
  for (int i = 0; i < 400 && SlotHart_Status(m) != 4; ++i) Cycles(1);
  // In hex: channel 03, preambles 05, delimiter 82, address 10 to 14, command 00, data 42. The
  // data count is not part of the string.
  EXPECT_EQ(SimModule_LastHartRequest(sim), "03058210111213140042");
  ASSERT_EQ(SlotHart_Read(m, &reply), 1);
  EXPECT_EQ(reply.preambles, 5);
  EXPECT_EQ(reply.delimiter, 0x86);
  EXPECT_EQ(reply.address[4], 5);
  EXPECT_EQ(reply.count, 3);
  EXPECT_EQ(reply.data[2], 0xCC);
  // Reading the reply ends the request, so the status goes from 4 back to 0.
  EXPECT_EQ(SlotHart_Status(m), 0);
  EXPECT_EQ(SlotHart_Status(nullptr), -101);
}

TEST_F(SlotBusTest, HartRequestWithoutReplyEndsOnceAfterFiveSeconds) {
  SimModule* sim = SimLine_Plug(0, "9146");
  // The reply delay is far longer than the test runs, so the engine has to give up by itself.
  SimModule_SetHartReply(sim, {0x06, 1, 0, 0}, 5, 1000000);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9146);
  ASSERT_TRUE(UntilFresh(m));
  SlotHartRecord req{};
  req.preambles = 5;
  ASSERT_EQ(SlotHart_Send(m, 0, &req), 1);
  // Six seconds, just past the limit of five.
  Cycles(600, 10);
  EXPECT_EQ(SlotHart_Status(m), -1);
  // Asking for the status also clears a finished failure, so -1 is reported once and then 0.
  EXPECT_EQ(SlotHart_Status(m), 0);
}

TEST_F(SlotBusTest, HartRefusalEndsTheRequest) {
  SimModule* sim = SimLine_Plug(0, "9146");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9146);
  ASSERT_TRUE(UntilFresh(m));
  SimModule_SetHartRefusal(sim, 12);
  SlotHartRecord req{};
  req.preambles = 5;
  ASSERT_EQ(SlotHart_Send(m, 0, &req), 1);
  Cycles(200);
  // The module's refusal number comes back negated as the status.
  EXPECT_EQ(SlotHart_Status(m), -12);
  EXPECT_EQ(SlotHart_Send(m, 0, &req), 1);  // a new request may follow
}

// Searches the whole command log for an exact match, so a command with the same start but other
// digits does not count.
bool Sent(SimModule* sim, const std::string& command) {
  for (const std::string& s : SimModule_Commands(sim))
    if (s == command) return true;
  return false;
}

TEST_F(SlotBusTest, TickPastHalfItsRangeAndAcrossTheWrap) {
  // Above 80000000 hex a tick read as a signed number is negative, which would upset comparisons
  // not made on differences.
  HostTime_SetTickStart(0x90000000u);
  SimModule* sim = SimLine_Plug(0, "9131");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9131);
  EXPECT_TRUE(UntilFresh(m));
  SlotBus_Close(bus_);
  bus_ = nullptr;
  SlotLine_PullAll();
  // A missing module near the wrap is retried 10 s later, across it.
  HostTime_SetTickStart(0xFFFFFFFFu - 3000);
  sim = SimLine_Plug(1, "9131");
  ASSERT_NE(Open(), nullptr);
  SlotBus_AddModule(bus_, 0, 0x9131);  // slot 0 is empty now
  // The tick wraps after about three seconds and the retry falls due ten seconds in. Two reports
  // mean that the wait neither ended early nor got stuck.
  Cycles(1500, 10);                     // 15 s
  EXPECT_EQ(bus_->missingReports, 2u);
  (void)sim;
}

TEST_F(SlotBusTest, StrainGaugeWritesItsAnalogValueAndOutputs) {
  SimModule* sim = SimLine_Plug(0, "9104");
  SimModule_SetInputs(sim, 0x02);
  SimModule_SetRaw(sim, 1, 3000);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x91041);
  ASSERT_TRUE(UntilFresh(m, 800));
  SlotData_WriteAnalog(m, 0, 2.5f);
  // Output 3 alone is set, which makes 08 hex in the module's outputs.
  uint8_t bits[8] = {0, 0, 0, 1};
  SlotData_WriteBits(m, bits, 8);
  Cycles(200);
  EXPECT_DOUBLE_EQ(SimModule_AnalogOut(sim, 0), 2.5);
  EXPECT_EQ(SimModule_Outputs(sim), 0x08u);
  EXPECT_TRUE(Sent(sim, "~00D11"));
  EXPECT_TRUE(Sent(sim, "$00503"));
  EXPECT_TRUE(Sent(sim, "@00CA"));
  uint8_t in[8];
  SlotData_ReadBits(m, in, 8);
  EXPECT_EQ(in[1], 1);
  EXPECT_EQ(m->data.raw[3], 3000);  // after the two leading words
  float v[2];
  ASSERT_EQ(SlotData_ReadAnalog(m, v, 2), 2u);
  // Channel 1 comes out of raw word 3 and is scaled to 2.5, so 3000 gives about 0.229.
  EXPECT_NEAR(v[1], 3000 * 2.5 / 32767, 1e-4);
}

TEST_F(SlotBusTest, CounterFrequencyModuleSetUpReadAndClear) {
  SimModule* sim = SimLine_Plug(0, "9145");
  SimModule_SetCounter(sim, 5, 777);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9145ca);
  // Must be in place before the set-up, which sends it with five digits: "01200" at the end of
  // "$000201200".
  m->data.preset[1] = 1200;
  ASSERT_TRUE(UntilFresh(m, 800));
  EXPECT_TRUE(Sent(sim, "$007C7R50"));
  EXPECT_TRUE(Sent(sim, "$000201200"));
  EXPECT_TRUE(Sent(sim, "@00SC00"));
  // The set-up and the first reads must leave the line's reply timeout at its usual value.
  EXPECT_EQ(bus_->replyTimeout, kSlotBusTimeoutMs);
  EXPECT_EQ(m->data.counter[5], 777u);
  ASSERT_EQ(SlotCounter_Start(m, 5), 1);
  SimModule_SetCounter(sim, 5, 800);
  Cycles(20);
  // The total starts at 0 when the counter is started at 777, so 800 gives 23.
  EXPECT_EQ(SlotCounter_Read(m, 5), 23u);
  SlotCounter_Stop(m, 5);
  Cycles(50);
  EXPECT_TRUE(Sent(sim, "$0065"));
  EXPECT_EQ(SimModule_Counter(sim, 5), 0u);
  // The pending mark has to go once "$0065" has cleared channel 5.
  EXPECT_EQ(m->data.clearPending, 0);
}

TEST_F(SlotBusTest, RangedAnalogOutputsWriteEveryPendingChannel) {
  SimModule* sim = SimLine_Plug(1, "9121");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 1, 0x9147);
  ASSERT_TRUE(UntilFresh(m, 800));
  EXPECT_TRUE(Sent(sim, "$00972" "0"));  // output 7, range 2
  // Eight different values, 1 to 8, are written at once. They go out over several steps, and the
  // pending mask must be empty only after each output has its own value.
  for (uint32_t i = 0; i < 8; ++i) SlotData_WriteAnalog(m, i, 1.0f + static_cast<float>(i));
  Cycles(200);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(SimModule_AnalogOut(sim, i), 1.0 + i) << i;
  EXPECT_EQ(m->data.aoPending, 0);
}

TEST_F(SlotBusTest, Module9101WritesItsOutputsWhenTheyChange) {
  SimModule* sim = SimLine_Plug(0, "9101");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x91011);
  ASSERT_TRUE(UntilFresh(m, 800));
  Cycles(50);
  // As long as the image has not changed nothing is written, not even zeros; setting two bits then
  // sends 03.
  EXPECT_FALSE(Sent(sim, "@00DO00"));
  uint8_t bits[8] = {1, 1};
  SlotData_WriteBits(m, bits, 8);
  Cycles(50);
  EXPECT_EQ(SimModule_Outputs(sim), 0x03u);
}

TEST_F(SlotBusTest, OldFirmwareSkipsTheCounterInputSetUp) {
  SimModule* sim = SimLine_Plug(0, "9144");
  // Firmware 2.3 is queried with "$00F" and then not sent "~00D00". The module plugged in
  // afterwards keeps the simulator's own firmware setting and does get the command.
  SimModule_SetFirmware(sim, 'A', "2.3");
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9144cb);
  ASSERT_TRUE(UntilFresh(m, 800));
  EXPECT_TRUE(Sent(sim, "$00F"));
  EXPECT_FALSE(Sent(sim, "~00D00"));
  SimLine_Pull(0);
  // The pointer is replaced by the next Open, so TearDown closes just the new bus.
  SlotBus_Close(bus_);
  sim = SimLine_Plug(0, "9144");
  ASSERT_NE(Open(), nullptr);
  m = SlotBus_AddModule(bus_, 0, 0x9144cb);
  ASSERT_TRUE(UntilFresh(m, 800));
  EXPECT_TRUE(Sent(sim, "~00D00"));
}

TEST_F(SlotBusTest, HartLongReplyInManyPieces) {
  SimModule* sim = SimLine_Plug(0, "9146");
  SimModule_SetPieces(sim, 5);
  // Delimiter 06 goes with a single address byte: address 1, command 3 and a count of 40 follow,
  // then the data, 44 bytes in all.
  std::vector<uint8_t> payload = {0x06, 0x01, 0x03, 40};
  for (int i = 0; i < 40; ++i) payload.push_back(static_cast<uint8_t>(i));
  SimModule_SetHartReply(sim, payload, 7, 0);
  ASSERT_NE(Open(), nullptr);
  SlotBusModule* m = SlotBus_AddModule(bus_, 0, 0x9146);
  ASSERT_TRUE(UntilFresh(m));
  SlotHartRecord req{};
  req.preambles = 20;
  ASSERT_EQ(SlotHart_Send(m, 7, &req), 1);
  // Waits on the state itself rather than on SlotHart_Status, which would clear a failure while
  // asking.
  for (int i = 0; i < 400 && m->data.hartState != 4; ++i) Cycles(1);
  SlotHartRecord reply{};
  ASSERT_EQ(SlotHart_Read(m, &reply), 1);
  EXPECT_EQ(reply.preambles, 7);
  EXPECT_EQ(reply.count, 40);
  // The last data byte shows that the reply was put together completely and in order.
  EXPECT_EQ(reply.data[39], 39);
  // After the long reply the line must be back at its usual reply timeout, on which the other
  // modules rely.
  EXPECT_EQ(bus_->replyTimeout, kSlotBusTimeoutMs);
}

}  // namespace
