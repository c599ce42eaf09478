// Edge, bistable, counter, compare and bit blocks, called by assembled
// applications over cycles.
#include <gtest/gtest.h>

#include "stdlib/block_fixture.h"

namespace {

using blocktest::BlockApp;
using blocktest::Case;
using blocktest::Step;
using blocktest::T;

class LogicBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(LogicBlocks, FollowTheirSteps) {
  blocktest::RunCase(GetParam());
}

const T B = T::Bool, D = T::Dint;

INSTANTIATE_TEST_SUITE_P(
    Table, LogicBlocks,
    ::testing::Values(
        // CLK TRUE in the first cycle is an edge (option 0x80 clear).
        Case{"RTrig", "R_TRIG", {B, B}, 1,
             {{10, {1}, {1}}, {10, {1}, {0}}, {10, {0}, {0}}, {10, {1}, {1}}, {10, {1}, {0}}}},
        Case{"FTrig", "F_TRIG", {B, B}, 1,
             {{10, {0}, {0}}, {10, {1}, {0}}, {10, {0}, {1}}, {10, {0}, {0}}}},
        // Reset dominant.
        Case{"RS", "RS", {B, B, B}, 2,
             {{10, {1, 0}, {1}}, {10, {0, 0}, {1}}, {10, {1, 1}, {0}}, {10, {0, 1}, {0}}}},
        // Set dominant.
        Case{"SR", "SR", {B, B, B}, 2,
             {{10, {1, 0}, {1}}, {10, {1, 1}, {1}}, {10, {0, 1}, {0}}, {10, {0, 0}, {0}}}},
        // CU held for 10 cycles with PV 3: CV 1, 2, 3 and stays; Q from the third call.
        Case{"CtuLevel", "CTU", {B, B, D, B, D}, 3,
             {{10, {1, 0, 3}, {0, 1}}, {10, {1, 0, 3}, {0, 2}}, {10, {1, 0, 3}, {1, 3}},
              {10, {1, 0, 3}, {1, 3}}, {10, {1, 0, 3}, {1, 3}}, {10, {1, 0, 3}, {1, 3}},
              {10, {1, 0, 3}, {1, 3}}, {10, {1, 0, 3}, {1, 3}}, {10, {1, 0, 3}, {1, 3}},
              {10, {1, 0, 3}, {1, 3}}, {10, {1, 1, 3}, {0, 0}}}},
        // A negative PV is reached at once; LOAD sets CV to it.
        Case{"CtdLoadNegative", "CTD", {B, B, D, B, D}, 3,
             {{10, {0, 1, -5}, {1, -5}}, {10, {1, 0, -5}, {1, -5}}, {10, {0, 1, 2}, {0, 2}},
              {10, {1, 0, 2}, {0, 1}}, {10, {1, 0, 2}, {1, 0}}, {10, {1, 0, 2}, {1, 0}}}},
        // Up wins over down; at CV = PV with CU and CD nothing happens; RESET
        // wins over LOAD.
        Case{"Ctud", "CTUD", {B, B, B, B, D, B, B, D}, 5,
             {{10, {1, 1, 0, 0, 2}, {0, 0, 1}}, {10, {1, 1, 0, 0, 2}, {1, 0, 2}},
              {10, {1, 1, 0, 0, 2}, {1, 0, 2}}, {10, {0, 1, 0, 0, 2}, {0, 0, 1}},
              {10, {0, 1, 0, 0, 2}, {0, 1, 0}}, {10, {0, 1, 0, 0, 2}, {0, 1, 0}},
              {10, {0, 0, 0, 1, 2}, {1, 0, 2}}, {10, {0, 0, 1, 1, 2}, {0, 1, 0}}}},
        Case{"Cmp", "CMP", {D, D, B, B, B}, 2,
             {{10, {1, 2}, {1, 0, 0}}, {10, {-7, -7}, {0, 1, 0}}, {10, {2147483647, -2147483647 - 1}, {0, 0, 1}}}},
        // The claim that takes the semaphore answers FALSE, later ones TRUE.
        Case{"Sema", "SEMA", {B, B, B}, 2,
             {{10, {1, 0}, {0}}, {10, {1, 0}, {1}}, {10, {0, 0}, {1}}, {10, {0, 1}, {0}}, {10, {1, 1}, {0}}}},
        // IN with RESET: Q stays FALSE and the next call with IN still TRUE toggles.
        Case{"FlipFlop", "FLIPFLOP", {B, B, B}, 2,
             {{10, {1, 0}, {1}}, {10, {1, 0}, {1}}, {10, {0, 0}, {1}}, {10, {1, 0}, {0}},
              {10, {1, 1}, {0}}, {10, {1, 0}, {1}}}},
        Case{"Unpack8", "UNPACK8", {T::Usint, B, B, B, B, B, B, B, B}, 1,
             {{10, {0xA5}, {1, 0, 1, 0, 0, 1, 0, 1}}, {10, {0x80}, {0, 0, 0, 0, 0, 0, 0, 1}}}}),
    blocktest::CaseName);

// Option 0x80: a CLK already TRUE in the first cycle gives no edge.
TEST(RTrig, InitialiseOptionSuppressesTheFirstEdge) {
  BlockApp app("R_TRIG", {B, B}, 1, "initoptions 2\n");
  ASSERT_EQ(app.Start(), 0);
  ASSERT_NE(app.App().St()->options & Z9OPT_INIT_BIT1, 0u);
  app.Run({{10, {1}, {0}}, {10, {0}, {0}}, {10, {1}, {1}}});
}

// Two callers of one SEMA in the same cycle: the first gets FALSE, the second TRUE.
TEST(Sema, TwoClaimsInOneCycle) {
  std::string src =
      "app \"SEMA2\"\nvar claim : BOOL = true\nvar rel : BOOL\nvar busy1 : BOOL\nvar busy2 : BOOL\n"
      "class SEMA\ninstance s SEMA\nprogram main\n  CALL_FB s, [claim, rel, busy1]\n"
      "  CALL_FB s, [claim, rel, busy2]\n  RET\nEND_PROGRAM\n";
  lifetest::App app;
  ASSERT_EQ(app.Cold(blocktest::Assemble(src)), 0);
  app.Cycle();
  EXPECT_EQ(app.Bool(3), 0);
  EXPECT_EQ(app.Bool(4), 1);
}

// A locked output keeps its value while the block's state moves underneath.
TEST(Locks, LockedOutputKeepsItsValueWhileTheCounterCounts) {
  BlockApp app("CTU", {B, B, D, B, D}, 3);
  ASSERT_EQ(app.Start(), 0);
  app.Run({{10, {1, 0, 5}, {0, 1}}});
  Z9Db_Table(app.App().Db(), Z9DB_LOCKS)[app.Index(4)] |= Z9LOCK_32BIT;
  app.Run({{10, {1, 0, 5}, {0, 1}}, {10, {1, 0, 5}, {0, 1}}});
  Z9Db_Table(app.App().Db(), Z9DB_LOCKS)[app.Index(4)] = 0;
  app.Run({{10, {0, 0, 5}, {0, 3}}});
}

}  // namespace

namespace {

// Block operands come unchecked from the code: a call with fewer operands
// than the block has pins leaves it alone, and an index outside its table
// reads as 0 and is never written.
TEST(Operands, ShortListsAndOutOfRangeIndexesAreHarmless) {
  std::string src =
      "app \"OPS\"\nvar b : BOOL = true\nvar q : BOOL\nvar q2 : BOOL\nvar cv : DINT = 77\n"
      "class CTU\ninstance c1 CTU\ninstance c2 CTU\nprogram main\n  CALL_FB c1, [b, b]\n"
      "  CALL_FB c2, [b, #0, #60000, q2, #60001]\n  RET\nEND_PROGRAM\n";
  lifetest::App app;
  ASSERT_EQ(app.Cold(blocktest::Assemble(src)), 0);
  app.Cycles(2);
  EXPECT_EQ(app.Bool(2), 0);   // q: c1 never ran
  EXPECT_EQ(app.Bool(3), 1);   // q2: PV read as 0, so CV >= PV
  EXPECT_EQ(app.Dint(1), 77);  // cv untouched
}

}  // namespace
