// Timer and calendar blocks, called by assembled applications over cycles on
// a fake cycle clock and a fake kernel clock.
#include <gtest/gtest.h>

#include "stdlib/block_fixture.h"
#include "support/clockat.h"

namespace {

using blocktest::BlockApp;
using blocktest::Case;
using blocktest::Step;
using blocktest::T;

class TimerBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(TimerBlocks, FollowTheirPhases) {
  blocktest::RunCase(GetParam());
}

const T B = T::Bool, D = T::Dint, M = T::Time;

INSTANTIATE_TEST_SUITE_P(
    Table, TimerBlocks,
    ::testing::Values(
        Case{"Ton", "TON", {B, M, B, M}, 2,
             {{10, {1, 100}, {0, 0}}, {50, {1, 100}, {0, 50}}, {49, {1, 100}, {0, 99}},
              {1, {1, 100}, {1, 100}}, {30, {1, 100}, {1, 100}}, {10, {0, 100}, {0, 0}},
              {10, {1, 100}, {0, 0}, "restarts"}}},
        Case{"TonZeroPreset", "TON", {B, M, B, M}, 2, {{10, {1, 0}, {1, 0}}, {10, {1, 0}, {1, 0}}}},
        // IN falling and rising again before PT: Q never drops, ET back to 0.
        Case{"Tof", "TOF", {B, M, B, M}, 2,
             {{10, {0, 100}, {0, 0}}, {10, {1, 100}, {1, 0}}, {10, {0, 100}, {1, 0}},
              {60, {0, 100}, {1, 60}}, {10, {1, 100}, {1, 0}}, {10, {0, 100}, {1, 0}},
              {99, {0, 100}, {1, 99}}, {1, {0, 100}, {0, 100}}, {50, {0, 100}, {0, 100}}}},
        // IN held longer than PT: one pulse; ET stays PT until IN falls.
        Case{"Tp", "TP", {B, M, B, M}, 2,
             {{10, {1, 100}, {1, 0}}, {60, {1, 100}, {1, 60}}, {40, {1, 100}, {0, 100}},
              {500, {1, 100}, {0, 100}}, {10, {0, 100}, {0, 0}}, {10, {1, 100}, {1, 0}, "new pulse"},
              {10, {0, 100}, {1, 10}, "falls during the pulse"}, {90, {0, 100}, {0, 0}}}},
        Case{"Tofr", "TOFR", {B, M, B, B, M}, 3,
             {{10, {1, 100, 0}, {1, 0}}, {10, {0, 100, 0}, {1, 0}}, {50, {0, 100, 0}, {1, 50}},
              {10, {0, 100, 1}, {0, 0}, "reset"}, {200, {0, 100, 0}, {0, 0}}}},
        Case{"Tpr", "TPR", {B, M, B, B, M}, 3,
             {{10, {1, 100, 0}, {1, 0}}, {30, {1, 100, 0}, {1, 30}}, {10, {1, 100, 1}, {0, 0}, "reset"},
              {10, {1, 100, 0}, {1, 0}, "reset clears started"}, {100, {1, 100, 0}, {0, 100}}}},
        // TRUE for one call once per CYCLE.
        Case{"Pls", "PLS", {B, M, B}, 2,
             {{10, {1, 100}, {0}}, {60, {1, 100}, {0}}, {40, {1, 100}, {1}}, {10, {1, 100}, {0}},
              {80, {1, 100}, {0}, "the pulse call counts"}, {10, {1, 100}, {1}}, {10, {0, 100}, {0}}}},
        // CYCLE 1 s: toggles after each 500 ms accumulated; the excess is dropped.
        Case{"Blink", "BLINK", {B, M, B}, 2,
             {{10, {1, 1000}, {0}}, {300, {1, 1000}, {0}}, {300, {1, 1000}, {1}},
              {300, {1, 1000}, {1}}, {199, {1, 1000}, {1}}, {1, {1, 1000}, {0}},
              {10, {0, 1000}, {0}}}},
        // TM0 = FALSE phase, TM1 = TRUE phase.
        Case{"BlinkA", "BLINKA", {B, M, M, B}, 3,
             {{10, {1, 200, 50}, {0}}, {200, {1, 200, 50}, {1}}, {40, {1, 200, 50}, {1}},
              {10, {1, 200, 50}, {0}}, {199, {1, 200, 50}, {0}}, {1, {1, 200, 50}, {1}}}},
        // Accumulates only in calls with IN TRUE; never exceeds PT; Q until RST.
        Case{"Tmu", "TMU", {B, B, M, B, M}, 3,
             {{10, {1, 0, 100}, {0, 0}}, {30, {1, 0, 100}, {0, 30}}, {500, {0, 0, 100}, {0, 30}},
              {40, {1, 0, 100}, {0, 70}}, {500, {1, 0, 100}, {1, 100}}, {10, {0, 0, 100}, {1, 100}},
              {10, {0, 1, 100}, {0, 0}, "reset"}}},
        // Without an RST first the first call with IN TRUE sets Q.
        Case{"TmdWithoutReset", "TMD", {B, B, M, B, M}, 3, {{10, {1, 0, 100}, {1, 0}}}},
        Case{"Tmd", "TMD", {B, B, M, B, M}, 3,
             {{10, {0, 1, 100}, {0, 100}}, {10, {1, 0, 100}, {0, 90}}, {30, {1, 0, 100}, {0, 60}},
              {300, {0, 0, 100}, {0, 60}}, {59, {1, 0, 100}, {0, 1}}, {1, {1, 0, 100}, {1, 0}}}},
        // RUN rising pulses at once; then every DAYS days + TM.
        Case{"DtEvery", "DTEVERY", {B, D, M, B}, 3,
             {{10, {1, 0, 100}, {1}}, {10, {1, 0, 100}, {0}}, {60, {1, 0, 100}, {0}},
              {40, {1, 0, 100}, {1}}, {10, {1, 0, 100}, {0}}, {10, {0, 0, 100}, {0}},
              {10, {1, 0, 100}, {1}, "RUN rising again"}}}),
    blocktest::CaseName);

// TMUSEC counts the run-time seconds of the status record with plain
// differences; PT and ET are DINT seconds and a negative PT is never reached.
TEST(TmuSec, CountsRunSeconds) {
  BlockApp app("TMUSEC", {B, B, D, B, D}, 3);
  ASSERT_EQ(app.Start(), 0);
  struct Row {
    uint32_t seconds;
    std::vector<blocktest::Num> in, out;
  };
  const Row rows[] = {{100, {1, 0, 3}, {0, 0}}, {101, {1, 0, 3}, {0, 1}}, {103, {1, 0, 3}, {1, 3}},
                      {110, {1, 0, 3}, {1, 3}}, {111, {0, 1, -1}, {0, 0}}, {112, {1, 0, -1}, {0, 1}},
                      {200, {1, 0, -1}, {0, 89}}};
  for (const Row& r : rows) {
    app.App().St()->runSeconds = r.seconds;
    app.Run({{0, r.in, r.out}});
  }
}

// The cycle clock wraps at midnight: a TON started at 23:59:59.500 with PT =
// 1 s is done at 00:00:00.500.
TEST(TonMidnight, ElapsedTimeIsTakenModuloOneDay) {
  BlockApp app("TON", {B, M, B, M}, 2);
  ASSERT_EQ(app.Start(), 0);
  app.App().SetNow(86399500 - 10);
  app.Run({{10, {1, 1000}, {0, 0}}});
  app.App().SetNow(0);
  app.Run({{400, {1, 1000}, {0, 900}}, {100, {1, 1000}, {1, 1000}}});
}

// DTEVERY over days: DAYS 1 and TM 0 pulse again one day after the first.
TEST(DtEvery, PulsesAfterWholeDays) {
  BlockApp app("DTEVERY", {B, D, M, B}, 3);
  ASSERT_EQ(app.Start(), 0);
  app.Run({{10, {1, 1, 0}, {1}}, {10, {1, 1, 0}, {0}}});
  for (int h = 0; h < 23; ++h) app.Run({{3600000, {1, 1, 0}, {0}}});
  app.Run({{3599990 - 10, {1, 1, 0}, {0}}, {20, {1, 1, 0}, {1}}, {10, {1, 1, 0}, {0}}});
}

// After a hot start a running TON continues from its ET without the time the
// application did not run.
TEST(TonHotStart, ContinuesFromItsElapsedTime) {
  BlockApp app("TON", {B, M, B, M}, 2);
  ASSERT_EQ(app.Start(), 0);
  app.Run({{10, {1, 1000}, {0, 0}}, {300, {1, 1000}, {0, 300}}});
  std::vector<uint8_t> saved = app.App().SaveImage();
  app.App().Stop();
  app.App().SetNow(app.App().Now() + 50000);  // down time
  ASSERT_EQ(app.App().Hot(app.Image(), saved), 0);
  app.Run({{100, {1, 1000}, {0, 400}}, {600, {1, 1000}, {1, 1000}}});
}

// --- Calendar blocks on the kernel clock ---------------------------------------

class Calendar : public ::testing::Test {
 protected:
  void TearDown() override { HostFakeClock_Remove(); }
};

TEST_F(Calendar, CurrentDateTimeSplitsOneReading) {
  z9test::SetClockAt(2024, 3, 15, 13, 5, 9, 250);
  BlockApp app("DTCURDATETIME", {B, D, D, D, D, D, D, D, M, B}, 1);
  ASSERT_EQ(app.Start(), 0);
  app.Run({{10, {0}, {2024, 3, 15, 13, 5, 9, 250, 47109250, 0}}});
  // Across midnight at a month's end.
  z9test::SetClockAt(2024, 2, 29, 23, 59, 59, 999);
  app.Run({{10, {1}, {2024, 2, 29, 23, 59, 59, 999, 86399999, 0}}});
  z9test::SetClockAt(2024, 3, 1, 0, 0, 0, 0);
  app.Run({{10, {1}, {2024, 3, 1, 0, 0, 0, 0, 0, 0}}});
}

// YEAR, MONTH, DAY, TM, RST -> QPULSE, QDONE.
struct DtAtCase {
  const char* name;
  int32_t year, month, day;
  uint32_t tm;
  std::vector<std::array<int, 7>> clock;  // y, m, d, h, min, s, ms per cycle
  std::vector<std::pair<int, int>> expect;  // QPULSE, QDONE per cycle
};

class DtAt : public Calendar, public ::testing::WithParamInterface<DtAtCase> {};

TEST_P(DtAt, FiresOnceOnOrAfterItsTarget) {
  const DtAtCase& c = GetParam();
  BlockApp app("DTAT", {D, D, D, M, B, B, B}, 5);
  ASSERT_EQ(app.Start(), 0);
  ASSERT_EQ(c.clock.size(), c.expect.size());
  for (size_t k = 0; k < c.clock.size(); ++k) {
    const auto& t = c.clock[k];
    z9test::SetClockAt(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    app.Run({{10, {c.year, c.month, c.day, c.tm, 0}, {c.expect[k].first, c.expect[k].second}}});
  }
}

constexpr uint32_t k8h = 8 * 3600000;

INSTANTIATE_TEST_SUITE_P(
    Table, DtAt,
    ::testing::Values(
        // Only a day: the first call on or after the 15th at or after 08:00.
        DtAtCase{"DayOnly", 0, 0, 15, k8h,
                 {{2024, 5, 14, 23, 0, 0, 0}, {2024, 5, 14, 23, 59, 59, 999}, {2024, 5, 15, 7, 59, 59, 999},
                  {2024, 5, 15, 8, 0, 0, 0}, {2024, 5, 15, 9, 0, 0, 0}, {2024, 6, 1, 9, 0, 0, 0}},
                 {{0, 0}, {0, 0}, {0, 0}, {1, 1}, {0, 1}, {0, 1}}},
        // A later day of the month fires at once (at or after the time).
        DtAtCase{"DayOnlyLaterDay", 0, 0, 15, k8h,
                 {{2024, 5, 20, 7, 0, 0, 0}, {2024, 5, 20, 7, 0, 0, 0}, {2024, 5, 20, 8, 0, 0, 0}},
                 {{0, 0}, {0, 0}, {1, 1}}},
        // Month and day across a month's end.
        DtAtCase{"MonthDay", 0, 3, 1, 0,
                 {{2024, 2, 28, 12, 0, 0, 0}, {2024, 2, 29, 23, 59, 59, 999}, {2024, 3, 1, 0, 0, 0, 0}},
                 {{0, 0}, {0, 0}, {1, 1}}},
        // A full date at a month's end.
        DtAtCase{"FullDate", 2024, 3, 1, 0,
                 {{2024, 2, 29, 0, 0, 0, 0}, {2024, 2, 29, 23, 59, 59, 999}, {2024, 3, 1, 0, 0, 0, 1},
                  {2024, 3, 1, 0, 0, 1, 0}},
                 {{0, 0}, {0, 0}, {1, 1}, {0, 1}}},
        // All zero: the date test always passes.
        DtAtCase{"NoDate", 0, 0, 0, 12 * 3600000,
                 {{2024, 1, 1, 0, 0, 0, 0}, {2024, 1, 1, 11, 0, 0, 0}, {2024, 1, 1, 12, 0, 0, 0}},
                 {{0, 0}, {0, 0}, {1, 1}}}),
    [](const ::testing::TestParamInfo<DtAtCase>& i) { return std::string(i.param.name); });

TEST_F(Calendar, DtAtResetLoadsANewTarget) {
  BlockApp app("DTAT", {D, D, D, M, B, B, B}, 5);
  ASSERT_EQ(app.Start(), 0);
  z9test::SetClockAt(2024, 5, 20, 10, 0, 0, 0);
  app.Run({{10, {0, 0, 0, 0, 0}, {0, 0}}, {10, {0, 0, 0, 0, 0}, {1, 1}}, {10, {0, 0, 0, 0, 0}, {0, 1}}});
  app.Run({{10, {0, 0, 21, 0, 1}, {0, 0}, "reset"}, {10, {0, 0, 21, 0, 0}, {0, 0}}});
  z9test::SetClockAt(2024, 5, 21, 0, 0, 0, 0);
  app.Run({{10, {0, 0, 21, 0, 0}, {1, 1}}});
}

}  // namespace
