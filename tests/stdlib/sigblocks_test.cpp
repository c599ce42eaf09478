// Signal processing blocks called by assembled applications over cycles on a
// fake cycle clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stdlib/block_fixture.h"
#include "stdlib/sigblocks.h"

namespace {

using blocktest::BlockApp;
using blocktest::Case;
using blocktest::Step;
using blocktest::T;

const T B = T::Bool, D = T::Dint, R = T::Real, L = T::Lreal, M = T::Time;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class SignalBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(SignalBlocks, FollowTheirPhases) {
  blocktest::RunCase(GetParam());
}

// sin(count / MAXCOUNT x 6.2826) as the block rounds it.
double Sine(int count, int maxCount) {
  return static_cast<float>(std::sin(static_cast<double>(static_cast<float>(count) / maxCount * 6.2826f)));
}

const std::vector<T> kStack{B, B, B, D, D, B, B, D};  // PUSH POP R1 IN N -> EMPTY OFLO OUT
const std::vector<T> kAvg{B, R, D, R};
const std::vector<T> kAvgL{B, L, D, L};
const std::vector<T> kSigGen{B, M, D, B, D, B, R};
const std::vector<T> kRamp{R, R, R, M, B, R};

INSTANTIATE_TEST_SUITE_P(
    Table, SignalBlocks,
    ::testing::Values(
        // R1 with N = 5: the sixth push sets OFLO and is lost; a pop edge in
        // the same call as a push edge wins.
        Case{"StackLimit", "STACKINT", kStack, 5,
             {{10, {0, 0, 1, 0, 5}, {1, 0, 0}},
              {10, {1, 0, 0, 11, 5}, {0, 0, 11}}, {10, {0, 0, 0, 0, 5}, {0, 0, 11}},
              {10, {1, 0, 0, 12, 5}, {0, 0, 12}}, {10, {1, 0, 0, 99, 5}, {0, 0, 12}, "no edge"},
              {10, {0, 0, 0, 0, 5}, {0, 0, 12}}, {10, {1, 0, 0, 13, 5}, {0, 0, 13}},
              {10, {0, 0, 0, 0, 5}, {0, 0, 13}}, {10, {1, 0, 0, 14, 5}, {0, 0, 14}},
              {10, {0, 0, 0, 0, 5}, {0, 0, 14}}, {10, {1, 0, 0, 15, 5}, {0, 0, 15}},
              {10, {0, 0, 0, 0, 5}, {0, 0, 15}}, {10, {1, 0, 0, 16, 5}, {0, 1, 15}, "sixth push"},
              {10, {0, 0, 0, 0, 5}, {0, 1, 15}}, {10, {0, 1, 0, 0, 5}, {0, 0, 14}, "pop"},
              {10, {0, 0, 0, 0, 5}, {0, 0, 14}}, {10, {1, 1, 0, 77, 5}, {0, 0, 13}, "pop wins"},
              {10, {0, 0, 1, 0, 5}, {1, 0, 0}, "reset"}}},
        // N = 0 (and negative): every push overflows; a pop of the empty
        // stack keeps it empty and clears OFLO.
        Case{"StackZeroCapacity", "STACKINT", kStack, 5,
             {{10, {0, 0, 1, 0, -3}, {1, 0, 0}}, {10, {1, 0, 0, 5, -3}, {1, 1, 0}},
              {10, {0, 1, 0, 0, -3}, {1, 0, 0}}, {10, {0, 0, 0, 0, -3}, {1, 0, 0}},
              {10, {0, 1, 0, 0, -3}, {1, 0, 0}}}},
        Case{"AverageFour", "AVERAGE", kAvg, 3,
             {{10, {0, 0, 4}, {0}}, {10, {1, 1, 4}, {1}}, {10, {1, 2, 4}, {1.5}}, {10, {1, 3, 4}, {2}},
              {10, {1, 4, 4}, {2.5}}, {10, {1, 5, 4}, {3.5}},
              {10, {1, 6, 2}, {4.5}, "N is read only while RUN is FALSE"},
              {10, {0, 6, 2}, {0}}, {10, {1, 6, 2}, {6}}, {10, {1, 8, 2}, {7}}, {10, {1, 2, 2}, {5}}}},
        // After creation the capacity is 128 without a RUN FALSE call.
        Case{"AverageFromCreation", "AVERAGE", kAvg, 3, {{10, {1, 7, 0}, {7}}, {10, {1, 9, 0}, {8}}}},
        Case{"AverageNegativeN", "AVERAGE", kAvg, 3,
             {{10, {0, 0, -1}, {0}}, {10, {1, 5, -1}, {0}}, {10, {1, 6, -1}, {0}}}},
        // A NaN or infinite sample counts while it is in the window only.
        Case{"AverageNonFinite", "AVERAGE", kAvg, 3,
             {{10, {0, 0, 2}, {0}}, {10, {1, 1, 2}, {1}}, {10, {1, kNaN, 2}, {kNaN}},
              {10, {1, 3, 2}, {kNaN}}, {10, {1, 5, 2}, {4}, "NaN left the window"},
              {10, {1, INFINITY, 2}, {INFINITY}}, {10, {1, -INFINITY, 2}, {kNaN}},
              {10, {1, 1, 2}, {-INFINITY}}, {10, {1, 2, 2}, {1.5}}}},
        Case{"AverageLFour", "AVERAGEL", kAvgL, 3,
             {{10, {0, 0, 4}, {0}}, {10, {1, 1, 4}, {1}}, {10, {1, 2, 4}, {1.5}}, {10, {1, 3, 4}, {2}},
              {10, {1, 4, 4}, {2.5}}, {10, {1, 5, 4}, {3.5}}, {10, {1, 1e-300, 4}, {3.0}},
              {10, {0, 0, 4}, {0}}}},
        Case{"AverageLNonFinite", "AVERAGEL", kAvgL, 3,
             {{10, {0, 0, 1}, {0}}, {10, {1, kNaN, 1}, {kNaN}}, {10, {1, 2.5, 1}, {2.5}}}},
        // Q rises above XIN2 + EPS and falls below XIN2 - EPS.
        Case{"Hyster", "HYSTER", {R, R, R, B}, 3,
             {{10, {10, 10, 1}, {0}}, {10, {11, 10, 1}, {0}, "at 11"}, {10, {11.5, 10, 1}, {1}},
              {10, {9, 10, 1}, {1}, "at 9"}, {10, {8.9, 10, 1}, {0}}, {10, {11, 10, 1}, {0}},
              {10, {kNaN, 10, 1}, {0}, "NaN keeps the state"}}},
        // H 100, L 0, EPS 5: QH from above 100 until below 95, QL from below 0
        // until above 5.
        Case{"LimAlrm", "LIM_ALRM", {R, R, R, R, B, B, B}, 4,
             {{10, {100, 50, 0, 5}, {0, 0, 0}}, {10, {100, 100, 0, 5}, {0, 0, 0}},
              {10, {100, 101, 0, 5}, {1, 1, 0}}, {10, {100, 95, 0, 5}, {1, 1, 0}},
              {10, {100, 94.9f, 0, 5}, {0, 0, 0}}, {10, {100, 0, 0, 5}, {0, 0, 0}},
              {10, {100, -1, 0, 5}, {0, 1, 1}}, {10, {100, 5, 0, 5}, {0, 1, 1}},
              {10, {100, 5.1f, 0, 5}, {0, 0, 0}}}},
        // BAND 2, TF 3: deviations above 2 follow at once, smaller ones once
        // their value-seconds exceed 6.
        Case{"HysterAcc", "HYSTERACC", {R, R, R, R}, 3,
             {{10, {10, 2, 3}, {10}}, {1000, {13, 2, 3}, {13}, "above BAND"},
              {1000, {14, 2, 3}, {13}}, {1000, {14, 2, 3}, {13}}, {1000, {14, 2, 3}, {13}},
              {1000, {14, 2, 3}, {13}}, {1000, {14, 2, 3}, {13}}, {1000, {14, 2, 3}, {13}, "6 not above 6"},
              {1000, {14, 2, 3}, {14}}, {1000, {12, 2, 3}, {14}, "2 is not above BAND"},
              {1000, {12, 2, 3}, {14}}, {1000, {12, 2, 3}, {14}}, {1000, {12, 2, 3}, {12}}}},
        // A NaN input neither updates nor spoils the accumulated deviation.
        Case{"HysterAccNaN", "HYSTERACC", {R, R, R, R}, 3,
             {{10, {10, 2, 3}, {10}}, {1000, {11, 2, 3}, {10}}, {1000, {kNaN, 2, 3}, {10}},
              {3000, {11, 2, 3}, {10}, "4 value-seconds"}, {2000, {11, 2, 3}, {10}, "6"},
              {1000, {11, 2, 3}, {11}}}},
        Case{"HysterAccZeroBand", "HYSTERACC", {R, R, R, R}, 3,
             {{10, {1, 0, 5}, {1}}, {0, {1.5, 0, 5}, {1.5}}, {0, {1.5, 0, 5}, {1.5}}}},
        // The integral in input units times milliseconds; R1 loads X0; RUN
        // FALSE restarts the time without adding.
        Case{"Integral", "INTEGRAL", {B, B, R, R, M, B, R}, 5,
             {{10, {0, 1, 1, 5, 0}, {0, 5}}, {100, {1, 0, 1, 5, 0}, {1, 105}}, {100, {1, 0, 1, 5, 0}, {1, 205}},
              {500, {0, 0, 1, 5, 0}, {1, 205}}, {100, {1, 0, 1, 5, 0}, {1, 305}},
              {100, {1, 0, 2, 5, 150}, {1, 305}, "not past CYCLE"}, {100, {1, 0, 2, 5, 150}, {1, 705}},
              {100, {1, 0, -3, 5, 0}, {1, 405}}, {10, {1, 1, 1, -2, 0}, {0, -2}}}},
        // Per millisecond: XIN rising by 1 each 100 ms settles at 0.01.
        Case{"DerivateRamp", "DERIVATE", {B, R, M, R}, 3,
             {{10, {1, 0, 0}, {0}}, {100, {1, 1, 0}, {0.003}}, {100, {1, 2, 0}, {0.007}},
              {100, {1, 3, 0}, {0.01}}, {100, {1, 4, 0}, {0.01}}, {100, {0, 9, 0}, {0.01}, "held"},
              {50, {1, 5, 100}, {10 / 1500.0}, "the time since the last update"},
              {100, {1, 5, 100}, {10 / 1500.0}, "not past CYCLE"}, {10, {1, 6, 100}, {10 / 1100.0}}}},
        Case{"DerivateConstant", "DERIVATE", {B, R, M, R}, 3,
             {{10, {1, 5, 0}, {0}}, {100, {1, 5, 0}, {0}}, {100, {1, 5, 0}, {0}}, {0, {1, 7, 0}, {0}, "dt 0"}}},
        // MAXCOUNT 0: UP stays 0, END TRUE, SINE 0, PULSE toggles each PERIOD.
        Case{"SigGenZeroCount", "SIG_GEN", kSigGen, 3,
             {{10, {1, 100, 0}, {0, 0, 1, 0}}, {100, {1, 100, 0}, {1, 0, 1, 0}}, {50, {1, 100, 0}, {1, 0, 1, 0}},
              {50, {1, 100, 0}, {0, 0, 1, 0}}, {100, {1, 100, 0}, {1, 0, 1, 0}}}},
        Case{"SigGenCounts", "SIG_GEN", kSigGen, 3,
             {{10, {1, 100, 4}, {0, 0, 1, 0}}, {100, {1, 100, 4}, {1, 1, 0, Sine(1, 4)}},
              {100, {1, 100, 4}, {0, 2, 0, Sine(2, 4)}}, {100, {1, 100, 4}, {1, 3, 0, Sine(3, 4)}},
              {100, {1, 100, 4}, {0, 4, 0, Sine(4, 4)}}, {100, {1, 100, 4}, {1, 0, 1, 0}},
              {250, {1, 100, 4}, {0, 1, 0, Sine(1, 4)}, "the excess is dropped"},
              {90, {1, 100, 4}, {0, 1, 0, Sine(1, 4)}}, {10, {1, 100, 4}, {1, 2, 0, Sine(2, 4)}},
              {10, {0, 100, 4}, {0, 0, 1, 0}, "stop"}, {500, {1, 100, 4}, {0, 0, 1, 0}, "restart"}}},
        // PERIOD 0 steps in every call.
        Case{"SigGenZeroPeriod", "SIG_GEN", kSigGen, 3,
             {{10, {1, 0, 2}, {1, 1, 0, Sine(1, 2)}}, {0, {1, 0, 2}, {0, 2, 0, Sine(2, 2)}},
              {0, {1, 0, 2}, {1, 0, 1, 0}}}},
        // RISE 10 per 1000 ms toward a higher IN, never past it; new rates
        // count only after RST.
        Case{"RampRise", "RAMP", kRamp, 5,
             {{10, {0, 10, 20, 1000, 0}, {0}}, {500, {25, 10, 20, 1000, 0}, {5}}, {500, {25, 10, 20, 1000, 0}, {10}},
              {1000, {25, 10, 20, 1000, 0}, {20}}, {1000, {25, 10, 20, 1000, 0}, {25}, "no overshoot"},
              {1000, {50, 100, 20, 1000, 0}, {35}, "old rate"}, {10, {50, 100, 20, 1000, 1}, {50}, "RST"},
              {1000, {0, 100, 20, 1000, 0}, {30}}, {1000, {0, 100, 20, 1000, 0}, {10}},
              {1000, {0, 100, 20, 1000, 0}, {0}, "no undershoot"}}},
        // A rate of 0 stops movement its way; UNIT 0 jumps to IN.
        Case{"RampZeroRateAndUnit", "RAMP", kRamp, 5,
             {{10, {5, 0, 10, 1000, 0}, {5}}, {1000, {9, 0, 10, 1000, 0}, {5}}, {1000, {0, 0, 10, 1000, 0}, {0}},
              {10, {0, 1, 1, 0, 1}, {0}, "RST with UNIT 0"}, {10, {7, 1, 1, 0, 0}, {7}}, {10, {-3, 1, 1, 0, 0}, {-3}},
              {0, {4, 1, 1, 0, 0}, {-3}, "dt 0"}}}),
    blocktest::CaseName);

// After creation the stack holds 128 values; the next push overflows.
TEST(StackInt, HoldsAFullStackFromCreation) {
  BlockApp app("STACKINT", kStack, 5);
  ASSERT_EQ(app.Start(), 0);
  for (int v = 1; v <= 129; ++v) {
    app.Cycle(10, {1, 0, 0, 1000.0 + v, 0});
    app.Cycle(10, {0, 0, 0, 0, 0});
  }
  EXPECT_EQ(app.Get(5), 0);
  EXPECT_EQ(app.Get(6), 1);
  EXPECT_EQ(app.Get(7), 1128);
  for (int v = 0; v < 127; ++v) {
    app.Cycle(10, {0, 1, 0, 0, 0});
    app.Cycle(10, {0, 0, 0, 0, 0});
  }
  EXPECT_EQ(app.Get(6), 0);
  EXPECT_EQ(app.Get(7), 1001);
}

// N = 200 averages over the last 128 samples.
TEST(Average, LongWindowHolds128Samples) {
  for (const char* block : {"AVERAGE", "AVERAGEL"}) {
    BlockApp app(block, std::string(block) == "AVERAGE" ? kAvg : kAvgL, 3);
  ASSERT_EQ(app.Start(), 0);
    app.Cycle(10, {0, 0, 200});
    for (int v = 1; v <= 200; ++v) app.Cycle(10, {1, static_cast<double>(v), 200});
    EXPECT_DOUBLE_EQ(app.Get(3), (73 + 200) / 2.0) << block;
  }
}

// XIN = 1 over one second of 10 ms cycles integrates to 1000.
TEST(Integral, OneSecondOfOne) {
  BlockApp app("INTEGRAL", {B, B, R, R, M, B, R}, 5);
  ASSERT_EQ(app.Start(), 0);
  app.Cycle(10, {1, 0, 1, 0, 0});
  for (int i = 0; i < 100; ++i) app.Cycle(10, {1, 0, 1, 0, 0});
  EXPECT_NEAR(app.Get(6), 1000.0, 1e-3);
}

// Elapsed times are taken modulo one day: a cycle across midnight counts its
// few milliseconds.
TEST(Ramp, AcrossMidnight) {
  BlockApp app("RAMP", kRamp, 5);
  ASSERT_EQ(app.Start(), 0);
  app.App().SetNow(Z9_DAY_MS - 510);
  app.Cycle(10, {0, 10, 10, 1000, 1});
  app.Cycle(1000, {100, 10, 10, 1000, 0});
  EXPECT_NEAR(app.Get(5), 10.0, 1e-4);
}

// Class identifiers and instance sizes the registry asks for.
TEST(SignalBlocksRegistry, ClassIdsAndSizes) {
  struct Row {
    BlockHandler h;
    int32_t id, size;
  };
  const Row rows[] = {{&Z9Blk_STACKINT, 14, 524}, {&Z9Blk_AVERAGE, 17, 536}, {&Z9Blk_AVERAGEL, 43, 1056},
                      {&Z9Blk_HYSTER, 16, 1},     {&Z9Blk_HYSTERACC, 54, 24}, {&Z9Blk_LIM_ALRM, 18, 2},
                      {&Z9Blk_INTEGRAL, 20, 8},   {&Z9Blk_DERIVATE, 15, 20},  {&Z9Blk_SIG_GEN, 1, 16},
                      {&Z9Blk_RAMP, 27, 20}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.h(Z9FB_CMD_GET_CLASS_ID, nullptr, 0, 0, nullptr), r.id);
    EXPECT_EQ(r.h(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), r.size) << r.id;
  }
}

}  // namespace
