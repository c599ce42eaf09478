// Curve and step blocks called by assembled applications over cycles on a
// fake cycle clock.
#include <gtest/gtest.h>

#include "stdlib/block_fixture.h"
#include "stdlib/curveblocks.h"

namespace {

using blocktest::Case;
using blocktest::T;

const T B = T::Bool, D = T::Dint, M = T::Time;

class CurveBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(CurveBlocks, FollowTheirStates) {
  blocktest::RunCase(GetParam());
}

const std::vector<T> kStep{D, B, M, B, B, B};  // CMD -> X T FIRST ON LAST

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

}  // namespace
