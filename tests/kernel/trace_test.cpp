// Trace recorder over a running application: set up and controlled by VM
// code (one-shot instructions), sampled by the kernel cycle on a cycle clock
// the test advances, read back through the debugger's items 26 and 27.
#include "kernel/trace.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/debugger.h"
#include "platform/bytes.h"
#include "support/asmapp.h"
#include "support/clockat.h"
#include "tests/kernel/life_fixture.h"

namespace {

constexpr uint16_t kSetupOp = 480, kCtrlOp = 481, kRet = 68;

// Eight traced BOOLs and two triggers (indexes from 1).
constexpr const char* kApp = R"(
var v0 : BOOL
var v1 : BOOL
var v2 : BOOL
var v3 : BOOL
var v4 : BOOL
var v5 : BOOL
var v6 : BOOL
var v7 : BOOL
var go : BOOL
var halt : BOOL
program p
        RET
END_PROGRAM
)";

struct TraceSet {
  uint16_t flags = 0x03;
  uint32_t period = 0;
  bool startTrigger = false, stopTrigger = false;
  uint16_t startDelay = 0, stopDelay = 0;
  int vars = 8;
};

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    z9test::SetClockAt(2026, 12, 18, 10, 30, 0, 500);
    ASSERT_TRUE(text_.Ok()) << text_.Error();
    ASSERT_EQ(app_.Cold(text_.Image()), 0);
    for (int i = 0; i < 8; ++i) var_[i] = text_.Index("v" + std::to_string(i));
    go_ = text_.Index("go");
    halt_ = text_.Index("halt");
    ASSERT_NE(var_[0], 0);
  }
  void TearDown() override { HostFakeClock_Remove(); }

  // The set-up instruction as one-shot code, run by the next cycle.
  std::vector<uint16_t> SetupCode(const TraceSet& s, const std::vector<uint16_t>& vars) {
    std::vector<uint16_t> w = {kSetupOp, 0, s.flags, uint16_t(s.period >> 16), uint16_t(s.period),
                               s.startTrigger ? go_ : uint16_t(0), s.stopTrigger ? halt_ : uint16_t(0),
                               s.startDelay, s.stopDelay, uint16_t(vars.size())};
    w.insert(w.end(), vars.begin(), vars.end());
    return w;
  }
  void SetUpTrace(const TraceSet& s, uint32_t advanceMs = 10) {
    std::vector<uint16_t> vars(var_.begin(), var_.begin() + s.vars);
    std::vector<uint16_t> code = SetupCode(s, vars);
    code.push_back(kRet);
    app_.OneShot(code);
    app_.Cycle(advanceMs);
  }
  void Control(bool on) {
    app_.OneShot({kCtrlOp, uint16_t(on ? 1 : 0), 0, kRet});
    app_.Cycle();
  }

  // Items 26 and 27 through the debugger's multi-item query.
  std::vector<uint8_t> Item(uint8_t code) {
    std::vector<uint8_t> out(1 + kZ9DbgQueryBudget);
    uint8_t q[] = {1, code, 0, 0};
    uint16_t n = Z9Dbg_QueryItems(app_.Db(), q, sizeof q, out.data());
    EXPECT_GT(n, 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], code);
    return {out.begin() + 4, out.begin() + n};
  }
  struct Data {
    uint64_t count;
    uint16_t flags, inBuffer;
    uint32_t date, timeOfDay;
    std::vector<uint8_t> samples;
  };
  Data ReadData() {
    std::vector<uint8_t> d = Item(27);
    EXPECT_EQ(d.size(), 922u);
    EXPECT_EQ(z9::LoadBE16(d.data()), 920);
    return {uint64_t(z9::LoadBE32(d.data() + 2)) << 32 | z9::LoadBE32(d.data() + 6),
            z9::LoadBE16(d.data() + 10), z9::LoadBE16(d.data() + 12), z9::LoadBE32(d.data() + 14),
            z9::LoadBE32(d.data() + 18), {d.begin() + 22, d.end()}};
  }
  uint16_t Flags() const { return Z9Trace_Record(app_.Db())->flags; }
  uint16_t InBuffer() const { return Z9Trace_Record(app_.Db())->position; }

  z9test::AsmApp text_{kApp};
  lifetest::App app_;
  std::array<uint16_t, 8> var_{};
  uint16_t go_ = 0, halt_ = 0;
};

TEST_F(Trace, RecordsEveryCycleAndReadsBackTheBits) {
  SetUpTrace({});  // flags 0x03, period 0: recording from the set-up cycle on
  EXPECT_EQ(Flags(), 0x503);
  EXPECT_EQ(InBuffer(), 1);
  // Variable i TRUE in cycle k when bit i of k is set.
  for (int k = 1; k < 256; ++k) {
    for (int i = 0; i < 8; ++i) app_.SetBool(var_[i], (k >> i) & 1);
    app_.Cycle();
  }
  Data d = ReadData();
  EXPECT_EQ(d.count, 256u);
  EXPECT_EQ(d.inBuffer, 256);
  EXPECT_EQ(d.flags, 0x503);
  for (int k = 0; k < 256; ++k) ASSERT_EQ(d.samples[k], k) << k;
  // Read while recording: stamped with the date and time now.
  EXPECT_EQ(d.date, 2026u * 65536 + 12 * 256 + 18);
  EXPECT_EQ(d.timeOfDay, (10 * 3600 + 30 * 60) * 1000u + 500);

  std::vector<uint8_t> s = Item(26);
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(z9::LoadBE16(s.data()), 30);
  EXPECT_EQ(z9::LoadBE16(s.data() + 2), 0x503);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(z9::LoadBE16(s.data() + 16 + 2 * i), var_[i]);
}

TEST_F(Trace, WrapsOrStopsWhenFull) {
  // Wrapping (0x03): after 900 samples the position returns to 0, 0x200 stays.
  SetUpTrace({});
  app_.Cycles(899);
  EXPECT_EQ(InBuffer(), 0);
  EXPECT_EQ(Flags(), 0x703);
  app_.Cycles(5);
  EXPECT_EQ(InBuffer(), 5);
  EXPECT_EQ(ReadData().count, 905u);
  EXPECT_EQ(Flags(), 0x703);

  // Stop when full (0x0B): 900 samples, filled, recording off, no stamp.
  SetUpTrace({.flags = 0x0B});
  app_.Cycles(950);
  Data d = ReadData();
  EXPECT_EQ(d.count, 900u);
  EXPECT_EQ(d.inBuffer, 900);
  EXPECT_EQ(d.flags, 0x60B);
  EXPECT_EQ(d.date, 0u);
  EXPECT_EQ(d.timeOfDay, 0u);
}

TEST_F(Trace, StartTriggerWithDelayCountsCycles) {
  SetUpTrace({.flags = 0x01, .startTrigger = true, .startDelay = 3, .vars = 1});
  app_.Cycles(4);
  EXPECT_EQ(Flags(), 0x01);
  app_.SetBool(go_, true);
  app_.Cycle();  // the edge
  EXPECT_EQ(Flags(), 0x401);
  app_.Cycles(2);
  EXPECT_EQ(InBuffer(), 0);
  app_.Cycle();  // the third cycle after the edge takes the first sample
  EXPECT_EQ(Flags(), 0x501);
  EXPECT_EQ(InBuffer(), 1);
}

TEST_F(Trace, EdgesAsTheFlagsAsk) {
  // A falling-edge start: TRUE at set-up, the rise does nothing, the fall starts.
  app_.SetBool(go_, true);
  SetUpTrace({.flags = 0x11, .startTrigger = true});
  app_.Cycle();
  EXPECT_EQ(Flags(), 0x11);
  app_.SetBool(go_, false);
  app_.Cycle();
  EXPECT_EQ(Flags(), 0x511);
  EXPECT_EQ(InBuffer(), 1);
  // Once started, the trigger is no longer looked at.
  app_.SetBool(go_, true);
  app_.Cycle();
  app_.SetBool(go_, false);
  app_.Cycle();
  EXPECT_EQ(InBuffer(), 3);

  // A rising stop edge without delay stops at once and stamps.
  SetUpTrace({.flags = 0x03, .stopTrigger = true});
  app_.SetBool(halt_, true);
  app_.Cycle();
  EXPECT_EQ(Flags(), 0x403);
  EXPECT_EQ(InBuffer(), 2);
  EXPECT_NE(Z9Trace_Record(app_.Db())->date, 0u);
}

TEST_F(Trace, FallingStopEdgeWithDelayTakesTwoMoreSamples) {
  app_.SetBool(halt_, true);
  SetUpTrace({.flags = 0x23, .stopTrigger = true, .stopDelay = 2});
  app_.Cycles(3);
  EXPECT_EQ(InBuffer(), 4);
  app_.SetBool(halt_, false);
  app_.Cycle();  // the edge's own sample
  EXPECT_EQ(InBuffer(), 5);
  z9test::SetClockAt(2026, 12, 18, 11, 0, 0, 0);
  app_.Cycles(2);
  EXPECT_EQ(InBuffer(), 7);
  EXPECT_EQ(Flags(), 0x423);
  app_.Cycles(3);
  Data d = ReadData();
  EXPECT_EQ(d.inBuffer, 7);
  EXPECT_EQ(d.timeOfDay, 11 * 3600 * 1000u);  // the stop's stamp, not the read's
}

TEST_F(Trace, PeriodSamplesByTimeAndDelaysInPeriods) {
  // Period 100 ms on a 10 ms cycle: one sample per ten cycles.
  SetUpTrace({.flags = 0x03, .period = 100});
  EXPECT_EQ(InBuffer(), 0);
  app_.Cycles(100);
  EXPECT_EQ(InBuffer(), 10);
  EXPECT_EQ(ReadData().count, 10u);

  // Start delay 5: recording from 500 ms after the edge, first sample one
  // period later.
  SetUpTrace({.flags = 0x01, .period = 100, .startTrigger = true, .startDelay = 5});
  app_.SetBool(go_, true);
  app_.Cycle();  // the edge
  app_.Cycles(49);
  EXPECT_EQ(Flags(), 0x401);
  app_.Cycle();
  EXPECT_EQ(Flags(), 0x501);
  EXPECT_EQ(InBuffer(), 0);
  app_.Cycles(10);
  EXPECT_EQ(InBuffer(), 1);

  // Stop delay 2 with a period: two further samples after the edge's own.
  SetUpTrace({.flags = 0x03, .period = 100, .stopTrigger = true, .stopDelay = 2});
  app_.Cycles(10);
  EXPECT_EQ(InBuffer(), 1);
  app_.SetBool(halt_, true);
  app_.Cycles(10);
  EXPECT_EQ(InBuffer(), 2);
  app_.Cycles(40);
  EXPECT_EQ(InBuffer(), 4);
  EXPECT_EQ(Flags(), 0x403);

  // The tick's wrap does not stall the period.
  app_.SetNow(UINT32_MAX - 45);
  SetUpTrace({.flags = 0x03, .period = 100});
  app_.Cycles(20);
  EXPECT_EQ(InBuffer(), 2);
}

TEST_F(Trace, ControlStartsOnceAndStops) {
  SetUpTrace({.flags = 0x01});
  app_.Cycles(3);
  EXPECT_EQ(InBuffer(), 0);
  Control(true);
  EXPECT_EQ(Flags(), 0x501);
  EXPECT_EQ(InBuffer(), 1);
  Control(false);
  EXPECT_EQ(Flags(), 0x401);
  EXPECT_NE(Z9Trace_Record(app_.Db())->date, 0u);
  Control(true);  // started already: stays off
  EXPECT_EQ(Flags(), 0x401);
  EXPECT_EQ(InBuffer(), 1);

  // Without a set-up, control does nothing; a set-up without flag 0x01 never records.
  SetUpTrace({.flags = 0x02});
  Control(true);
  app_.Cycles(3);
  EXPECT_EQ(Flags(), 0x02);
  EXPECT_EQ(InBuffer(), 0);
}

// Indexes, counts and positions from the code or a saved record.
TEST_F(Trace, ChecksIndexesCountsAndPosition) {
  uint16_t capacity = app_.Db()->table[Z9DB_VAR8].capacity;
  Z9Database* db = app_.Db();
  // Twelve variables given: eight taken; an index past the 8-bit table is
  // taken as 0 (the list's end), a trigger past it as none.
  std::vector<uint16_t> w = {0x03, 0, 0, capacity, uint16_t(capacity + 7), 0, 0, 12,
                             var_[0], var_[1], 0xFFFF, var_[3], 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<uint8_t> op(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) z9::StoreLE16(op.data() + 2 * i, w[i]);
  Z9Trace_Setup(db, op.data());
  Z9TraceRec* r = Z9Trace_Record(db);
  EXPECT_EQ(r->startTrigger, 0);
  EXPECT_EQ(r->stopTrigger, 0);
  EXPECT_EQ(r->vars[2], 0);
  EXPECT_EQ(r->vars[3], var_[3]);
  app_.SetBool(var_[0], true);
  app_.SetBool(var_[3], true);  // after the list's end: not sampled
  app_.Cycle();
  EXPECT_EQ(r->samples[0], 0x01);

  // A record whose position and indexes were spoiled (a saved image, a raw
  // write) neither writes past the buffer nor reads past the table.
  r->position = 0xFFFF;
  r->vars[0] = 0xFFFF;
  app_.Cycle();
  EXPECT_EQ(r->position, 1);
  EXPECT_EQ(r->samples[0], 0);

  // Null operand: cleared.
  Z9Trace_Setup(db, nullptr);
  EXPECT_EQ(r->flags, 0);
  EXPECT_EQ(ReadData().count, 0u);
}

TEST_F(Trace, KeptInTheHotRestartImage) {
  SetUpTrace({});
  app_.Cycles(4);
  std::vector<uint8_t> saved = app_.SaveImage();
  app_.Stop();
  lifetest::App again;
  ASSERT_EQ(again.Hot(text_.Image(), saved), 0);
  EXPECT_EQ(Z9Trace_Record(again.Db())->position, 5);
  again.Cycles(2);
  EXPECT_EQ(Z9Trace_Record(again.Db())->position, 7);
}

TEST(TraceNoDb, AnswersKeepTheirSize) {
  std::array<uint8_t, 922> out{};
  EXPECT_EQ(Z9Trace_GetSettings(nullptr, out.data()), 32);
  EXPECT_EQ(out[1], 30);
  EXPECT_EQ(Z9Trace_GetData(nullptr, out.data()), 922);
  EXPECT_EQ(z9::LoadBE16(out.data()), 920);
  EXPECT_EQ(Z9Trace_Sample(nullptr, 0), 0);
  Z9Trace_Setup(nullptr, nullptr);
  Z9Trace_Control(nullptr, true);
}

}  // namespace

namespace {

// Set up by the application's begin list, in the text form: a sample every
// cycle from the first cycle on; stopped by a program's TRACE_CTRL.
TEST(TraceFromCode, BeginListSetsUpAndAProgramStops) {
  z9test::AsmApp text(R"(
var v0 : BOOL = TRUE
var v1 : BOOL
var go : BOOL
var off : BOOL
program p
        JMPF off, done
        TRACE_CTRL 0, 0
done:   RET
END_PROGRAM
program init
        TRACE_SETUP 0, 3, 0, #0, #0, 0, 0, [v0, v1]
        RET
END_PROGRAM
list MAIN p
list @@B init
)");
  ASSERT_TRUE(text.Ok()) << text.Error();
  lifetest::App app;
  ASSERT_EQ(app.Cold(text.Image()), 0);
  Z9TraceRec* r = Z9Trace_Record(app.Db());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags, 0);
  app.Cycle();  // the begin list runs before the first cycle's programs
  EXPECT_EQ(r->flags, 0x503);
  EXPECT_EQ(r->position, 1);
  app.Cycles(2);
  EXPECT_EQ(r->position, 3);
  EXPECT_EQ(r->samples[2], 0x01);
  app.SetBool(text.Index("off"), true);
  app.Cycles(2);
  EXPECT_EQ(r->flags, 0x403);
  EXPECT_EQ(r->position, 3);
}

}  // namespace
