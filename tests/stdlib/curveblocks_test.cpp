// Curve and step blocks called by assembled applications over cycles on a
// fake cycle clock.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "stdlib/block_fixture.h"
#include "stdlib/curveblocks.h"
#include "support/smalldb.h"

namespace {

using blocktest::Case;
using blocktest::T;

// The tests check blocks that keep state over time and blocks that interpolate in tables. Signal
// playback and the step blocks run in an assembled application, where each table row advances the
// clock, sets the inputs, runs a cycle and compares the outputs, so rows depend on those before
// them. The curve and surface blocks need no cycles and are called directly as handlers on a small
// database, with operand lists built by the Interp fixture. Signal lookup is also tested alone on
// a hand-built point list.
const T B = T::Bool, D = T::Dint, M = T::Time, R = T::Real;

// Signal 1: (0 ms, 0.0), (1000 ms, 10.0); signal 2: one point (0 ms, 5.0).
const char* const kSignals =
    "data ext16 \"000002000c00000020000000\"\n"
    "data ext16 \"020000000000000000000000e803000000002041\"\n"
    "data ext16 \"01000000000000000000a040\"\n";

const std::vector<T> kPlay{B, D, B, M, B, R, M};  // RUN ID RST UPD -> END OUT ET

struct PlayCase {
  const char* name;
  std::vector<blocktest::Step> steps;
};

class SignalPlayer : public ::testing::TestWithParam<PlayCase> {};

// The first four pins are inputs and the other three outputs, so each step lists four values and
// then three. The signals are added to the source as extra data.
TEST_P(SignalPlayer, PlaysOverCycles) {
  blocktest::BlockApp app("SIGPLAY", kPlay, 4, kSignals);
  ASSERT_EQ(app.Start(), 0);
  app.Run(GetParam().steps);
}

// The signal rises by 10 in 1000 ms, so ET 350 gives 3.5. The paused 50 ms are not counted, and
// 350 + 700 is cut to the duration of 1000. In the last case the call with ID -1 uses up its own
// 100 ms, so the first call that finds the signal shows ET 100 and not 200.
INSTANTIATE_TEST_SUITE_P(
    Table, SignalPlayer,
    ::testing::Values(
        // OUT refreshes at most every UPD while ET runs each call; END rises
        // at the duration and OUT holds the last value; RST clears all.
        PlayCase{"Play",
                 {{10, {1, 1, 0, 100}, {0, 0, 0}, "first output"},
                  {50, {1, 1, 0, 100}, {0, 0, 50}, "within UPD"},
                  {50, {1, 1, 0, 100}, {0, 1, 100}},
                  {250, {1, 1, 0, 100}, {0, 3.5, 350}},
                  {50, {0, 1, 0, 100}, {0, 3.5, 350}, "paused"},
                  {700, {1, 1, 0, 100}, {1, 10, 1000}, "end"},
                  {100, {1, 1, 0, 100}, {1, 10, 1000}},
                  {100, {1, 1, 1, 100}, {0, 0, 0}, "reset"}}},
        PlayCase{"OnePointNeverPlays",
                 {{10, {1, 2, 0, 0}, {0, 0, 0}}, {100, {1, 2, 0, 0}, {0, 0, 0}}}},
        PlayCase{"NoSuchSignal",
                 {{10, {1, 3, 0, 0}, {0, 0, 0}}, {100, {1, -1, 0, 0}, {0, 0, 0}},
                  {100, {1, 1, 0, 0}, {0, 1, 100}, "found: the call's time counts"},
                  {100, {1, 1, 0, 0}, {0, 2, 200}}}}),
    [](const ::testing::TestParamInfo<PlayCase>& i) { return std::string(i.param.name); });

// Two points at 1000 ms make a jump, and at that moment the later one counts: 20, not 10. Behind
// the last point its value is held.
TEST(SignalValue, InterpolatesBetweenPoints) {
  // (0, 0), (1000, 10), (1000, 20), (2000, 30)
  std::vector<uint8_t> sig(4 + 8 * 4);
  const uint32_t times[] = {0, 1000, 1000, 2000};
  const float values[] = {0, 10, 20, 30};
  // The layout is a 32-bit point count followed by eight bytes per point, time first and the REAL
  // value four bytes after it.
  z9::StoreLE32(sig.data(), 4);
  for (int k = 0; k < 4; ++k) {
    z9::StoreLE32(sig.data() + 4 + 8 * k, times[k]);
    z9::StoreLE32(sig.data() + 8 + 8 * k, std::bit_cast<uint32_t>(values[k]));
  }
  const std::pair<uint32_t, float> at[] = {{0, 0}, {250, 2.5f}, {1000, 20}, {1500, 25}, {5000, 30}};
  for (auto [t, v] : at) EXPECT_FLOAT_EQ(StdBlock_SignalValueAt(sig.data(), t), v) << t;
  // Only the count changes and the old points stay in the buffer. Interpolating them at 500 would
  // give 5, so the expected 0 shows that the count is obeyed.
  z9::StoreLE32(sig.data(), 1);
  EXPECT_FLOAT_EQ(StdBlock_SignalValueAt(sig.data(), 500), 0);
  z9::StoreLE32(sig.data(), 0);
  EXPECT_FLOAT_EQ(StdBlock_SignalValueAt(sig.data(), 500), 0);
}

class CurveBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(CurveBlocks, FollowTheirStates) {
  blocktest::RunCase(GetParam());
}

// In the steps CMD 1 activates, 0 deactivates, 2 holds and 9 lets the step move on. ON is set from
// the activating cycle, while X follows one cycle later; FIRST and LAST mark the activating and
// the deactivating cycle.
const std::vector<T> kStep{D, B, M, B, B, B};  // CMD -> X T FIRST ON LAST

// The deactivating cycle adds no time: T stays 200 although 100 ms have passed. At the day limit
// 50000000 + 50000000 ms would be 100000000, and T stops at 86400000. The initial step has no
// stamp in its first active cycle, so T is 0 there and starts to count one cycle later.
INSTANTIATE_TEST_SUITE_P(
    Table, CurveBlocks,
    ::testing::Values(
        // Activated, active twice, deactivated, inactive; T runs while active
        // and is kept after.
        Case{"StepCycle", "ISFCSTEP", kStep, 1,
             {{10, {1}, {0, 0, 1, 1, 0}, "activated"},
              {100, {1}, {1, 100, 0, 1, 0}, "active"},
              {100, {1}, {1, 200, 0, 1, 0}, "active"},
              {100, {0}, {0, 200, 0, 0, 1}, "deactivated"},
              {100, {9}, {0, 200, 0, 0, 0}, "inactive"},
              {100, {1}, {0, 0, 1, 1, 0}, "activated again: T from 0"}}},
        // Hold changes nothing, the stamp included: the time held counts at
        // the next continue.
        Case{"StepHold", "ISFCSTEP", kStep, 1,
             {{10, {2}, {0, 0, 0, 0, 0}, "hold while inactive"},
              {10, {1}, {0, 0, 1, 1, 0}},
              {100, {2}, {0, 0, 1, 1, 0}, "hold keeps activated"},
              {100, {9}, {1, 200, 0, 1, 0}, "continue"},
              {50, {0}, {0, 200, 0, 0, 1}},
              {50, {0}, {0, 200, 0, 0, 0}, "deactivate twice"},
              {50, {9}, {0, 200, 0, 0, 0}}}},
        // The active time is held at one day.
        Case{"StepDayLimit", "ISFCSTEP", kStep, 1,
             {{10, {1}, {0, 0, 1, 1, 0}},
              {50000000, {9}, {1, 50000000, 0, 1, 0}},
              {50000000, {9}, {1, 86400000, 0, 1, 0}, "held at one day"},
              {1000, {1}, {1, 86400000, 0, 1, 0}}}},
        // The initial step starts activated.
        Case{"InitialStep", "ISFCINITSTEP", kStep, 1,
             {{10, {2}, {0, 0, 1, 1, 0}, "activated at start"},
              {100, {9}, {1, 0, 0, 1, 0}, "no stamp yet"},
              {100, {9}, {1, 100, 0, 1, 0}},
              {100, {0}, {0, 100, 0, 0, 1}}}}),
    blocktest::CaseName);

using Z9BlkHandler = int32_t (*)(uint16_t, Z9Database*, VmAddr, VmAddr, const uint8_t*);

// The interpolation blocks called directly on a small database: REAL
// variables from index 1 hold the inputs and arrays, Y/Z is variable 15,
// ERR variable 14, OK BOOL variable 1.
class Interp : public ::testing::Test {
 protected:
  void SetUp() override { db_ = z9test::NewSmallDb(0); ASSERT_NE(db_, nullptr); }
  // The database belongs to the fixture and is released through its address, once per test.
  void TearDown() override { VmMem_Free(Z9Db_Addr(db_)); }

  // Stores the values one after another and returns the index of the first, so a vector becomes an
  // array operand. Inputs must end before variable 14, where the results begin.
  uint16_t Put(std::vector<float> v) {
    uint16_t first = next_;
    for (float f : v) z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * next_++, std::bit_cast<uint32_t>(f));
    return first;
  }
  // The operand count is placed in the two bytes before the first operand, and the handler
  // receives a pointer to that operand, not to the count.
  void Call(Z9BlkHandler h, std::vector<uint16_t> ops) {
    std::vector<uint8_t> list(2 + 2 * ops.size());
    z9::StoreLE16(list.data(), static_cast<uint16_t>(ops.size()));
    for (size_t k = 0; k < ops.size(); ++k) z9::StoreLE16(list.data() + 2 + 2 * k, ops[k]);
    h(0, db_, 0, 0, list.data() + 2);
  }
  float Out() const { return std::bit_cast<float>(z9::LoadLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * 15)); }
  int32_t Err() const { return static_cast<int32_t>(z9::LoadLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * 14)); }
  bool Ok() const { return Z9Db_Table(db_, Z9DB_VAR8)[1] != 0; }

  Z9Database* db_ = nullptr;
  uint16_t next_ = 1;
};

struct CurveCase {
  std::vector<float> xs, ys;
  float x, y;
  bool ok;
  int32_t err;
};

TEST_F(Interp, CurveLinAnswersEachCase) {
  // At 15 the result is halfway from 100 to 50, so 75. Outside the axis the end value is still
  // delivered, but with OK false and error 4 below or 5 above. The axis 0,10,10 is refused
  // although 5 lies in its valid first part, so the order of the whole axis matters.
  const CurveCase cases[] = {
      {{0, 10, 20}, {0, 100, 50}, 15, 75, true, 0},
      {{0, 10, 20}, {0, 100, 50}, 10, 100, true, 0},
      {{0, 10, 20}, {0, 100, 50}, -1, 0, false, 4},
      {{0, 10, 20}, {0, 100, 50}, 25, 50, false, 5},
      {{0, 10, 10}, {0, 100, 50}, 5, 0, false, 2},
      {{0, 10, 20}, {0, 100}, 5, 0, false, 1},
      {{0}, {7}, 0, 0, false, 1},
  };
  for (const CurveCase& k : cases) {
    // Restarting at 1 reuses the same variables for each case and keeps the inputs clear of the
    // results.
    next_ = 1;
    uint16_t x = Put({k.x}), xa = Put(k.xs), ya = Put(k.ys);
    Call(&Z9Blk_CURVELIN, {x, xa, static_cast<uint16_t>(k.xs.size()), ya, static_cast<uint16_t>(k.ys.size()), 15, 1, 14});
    EXPECT_FLOAT_EQ(Out(), k.y) << k.x;
    EXPECT_EQ(Ok(), k.ok) << k.x;
    EXPECT_EQ(Err(), k.err) << k.x;
  }
}

TEST_F(Interp, ArraysReachingPastTheirTableAreRefused) {
  uint16_t x = Put({1}), ya = Put({0, 1, 2});
  // The array would cover variables 14, 15 and 16, so ERR is moved to 13, outside the operand
  // being tested.
  Call(&Z9Blk_CURVELIN, {x, 14, 3, ya, 3, 15, 1, 13});
  EXPECT_EQ(static_cast<int32_t>(z9::LoadLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * 13)), 1);
  Call(&Z9Blk_CURVELIN, {x, 60000, 3, ya, 3, 15, 1, 13});
  EXPECT_EQ(static_cast<int32_t>(z9::LoadLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * 13)), 1);
  EXPECT_FALSE(Ok());
}

struct SurfCase {
  float x, y, z;
  bool ok;
  int32_t err;
};

TEST_F(Interp, SurfLinInterpolatesAndClamps) {
  // Rows of XAXIS (0, 10), columns of YAXIS (0, 100, 200).
  uint16_t x = Put({0}), y = Put({0});
  // The table is stored row by row, three Y values for each X. These arrays with x and y fill
  // variables 1 to 13, the last free place before ERR.
  uint16_t xa = Put({0, 10}), ya = Put({0, 100, 200}), zt = Put({0, 10, 20, 100, 110, 120});
  // For 5, 50 the rows give 5 and 105, so the result is 55. An input outside its axis is clamped;
  // with both outside, as in -5, 300, the error of X is reported.
  const SurfCase cases[] = {
      {5, 50, 55, true, 0},
      {10, 200, 120, true, 0},
      {5, 300, 70, false, 5},
      {-5, 300, 20, false, 4},
      {20, 150, 115, false, 4},
  };
  for (const SurfCase& k : cases) {
    // The inputs are overwritten in place, because further Put calls would run into the result
    // variables.
    z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * x, std::bit_cast<uint32_t>(k.x));
    z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * y, std::bit_cast<uint32_t>(k.y));
    Call(&Z9Blk_SURFLIN, {x, y, xa, 2, ya, 3, zt, 6, 15, 1, 14});
    EXPECT_FLOAT_EQ(Out(), k.z) << k.x << " " << k.y;
    EXPECT_EQ(Ok(), k.ok) << k.x << " " << k.y;
    EXPECT_EQ(Err(), k.err) << k.x << " " << k.y;
  }
  Call(&Z9Blk_SURFLIN, {x, y, xa, 2, ya, 3, zt, 5, 15, 1, 14});
  EXPECT_EQ(Err(), 1) << "table count differs";
  // The table count 2 matches two rows of one column, so the error comes from the short axis and
  // not from the size.
  Call(&Z9Blk_SURFLIN, {x, y, xa, 2, xa, 1, zt, 2, 15, 1, 14});
  EXPECT_EQ(Err(), 1) << "one column";
  // X and Y both 5 as an axis of two equal elements.
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * x, std::bit_cast<uint32_t>(5.0f));
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * y, std::bit_cast<uint32_t>(5.0f));
  // x and y are neighbours, so x with count 2 is the axis 5,5. The table count is 4 to match 2 by
  // 2, which lets the call get as far as the order check.
  Call(&Z9Blk_SURFLIN, {x, y, xa, 2, x, 2, zt, 4, 15, 1, 14});
  EXPECT_EQ(Err(), 3) << "YAXIS not increasing";
  Call(&Z9Blk_SURFLIN, {x, y, x, 2, ya, 3, zt, 6, 15, 1, 14});
  EXPECT_EQ(Err(), 2) << "XAXIS not increasing";
}

}  // namespace
