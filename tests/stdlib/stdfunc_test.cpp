// The standard function call: dispatch by number, empty and unavailable
// numbers, the no-ops, the conditional halt and locked outputs, through
// assembled applications run over cycles.
#include "stdlib/stdfunc.h"

#include <gtest/gtest.h>

#include <set>

#include "stdlib/sf_fixture.h"

namespace {

using sftest::SfApp;

// DINT count (32-bit index 1) counts the cycles in which the program got past
// the call; d (index 2) is the call's only operand.
const char* kCounting = "var count : DINT\nvar d : DINT = 77\nvar one : DINT = 1\n";
std::string CallThenCount(const std::string& call) { return "  " + call + "\n  ADD_DINT count, count, one\n"; }

class Missing : public ::testing::TestWithParam<int> {};

// Numbers beyond the table, empty entries and the unavailable handler all
// raise 17 with the number and stop the program.
TEST_P(Missing, RaisesSeventeenAndStops) {
  int number = GetParam();
  SfApp app(kCounting, CallThenCount("CALL_SF " + std::to_string(number) + ", [d]"));
  app.Cycle();
  ASSERT_EQ(app.App().ErrorCount(), 1);
  Z9ErrorEvent e = app.App().Error(0);
  EXPECT_EQ(e.code, 17);
  EXPECT_EQ(e.argument, static_cast<int16_t>(number));
  EXPECT_EQ(e.value, 0);
  EXPECT_TRUE(app.Stopped());
  EXPECT_EQ(app.App().Dint(1), 0);
  EXPECT_EQ(app.App().Dint(2), 77);
  app.Cycle();
  EXPECT_EQ(app.App().Dint(1), 0);
  EXPECT_EQ(app.App().ErrorCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Numbers, Missing, ::testing::Values(222, 500, 65535, 0, 16, 221, 13, 220, 127, 199));

TEST(StdFunctionCall, NoOpsSucceedAndWriteNothing) {
  for (int number : {216, 217}) {
    SfApp app(kCounting, CallThenCount("CALL_SF " + std::to_string(number) + ", [d]"));
    app.Cycle();
    app.Cycle();
    EXPECT_EQ(app.App().ErrorCount(), 0) << number;
    EXPECT_EQ(app.App().Dint(1), 2) << number;
    EXPECT_EQ(app.App().Dint(2), 77) << number;
  }
}

// HALT_IF: FALSE writes FALSE and goes on; TRUE stops the program without an
// error event and leaves the output as it was.
TEST(StdFunctionCall, HaltIfStopsSilentlyWhenTrue) {
  SfApp app(std::string(kCounting) + "var q : BOOL = TRUE\nvar halt : BOOL\n",
            CallThenCount("CALL_SF 135, [q, halt]"));
  app.Cycle();
  EXPECT_EQ(app.App().Bool(1), 0);
  EXPECT_EQ(app.App().Dint(1), 1);
  EXPECT_FALSE(app.Stopped());

  app.App().SetBool(1, true);
  app.App().SetBool(2, true);
  app.Cycle();
  EXPECT_TRUE(app.Stopped());
  EXPECT_EQ(app.App().ErrorCount(), 0);
  EXPECT_EQ(app.App().Bool(1), 1);
  EXPECT_EQ(app.App().Dint(1), 1);
  app.Cycle();
  EXPECT_EQ(app.App().Dint(1), 1);
}

// A locked output is left as it was and the call succeeds.
TEST(StdFunctionCall, LockedOutputStaysAndTheCallSucceeds) {
  SfApp app(std::string(kCounting) + "var r : REAL = 5.0\nvar x : REAL = 16.0\nvar q : BOOL = TRUE\nvar h : BOOL\n",
            "  CALL_SF 9, [r, x]\n  CALL_SF 135, [q, h]\n  ADD_DINT count, count, one\n");
  app.Lock(4, Z9LOCK_32BIT);  // r
  app.Lock(1, Z9LOCK_8BIT);   // q
  app.Cycle();
  EXPECT_EQ(app.Real(4), 5.0f);
  EXPECT_EQ(app.App().Bool(1), 1);
  EXPECT_EQ(app.App().Dint(1), 1);
  EXPECT_EQ(app.App().ErrorCount(), 0);
  // The lock bit of another class does not hold the output.
  Z9Db_Table(app.Db(), Z9DB_LOCKS)[4] = Z9LOCK_8BIT;
  app.Cycle();
  EXPECT_EQ(app.Real(4), 4.0f);
}

// A call with fewer operands than the function's list is refused with 17
// instead of reading the words after the instruction.
TEST(StdFunctionCall, TooFewOperandsRaiseSeventeen) {
  SfApp app(kCounting, CallThenCount("CALL_SF 12, [d, d]"));
  app.Cycle();
  ASSERT_EQ(app.App().ErrorCount(), 1);
  EXPECT_EQ(app.App().Error(0).code, 17);
  EXPECT_EQ(app.App().Error(0).argument, 12);
  EXPECT_TRUE(app.Stopped());
}

// Operand indexes come from the code image: one beyond its table reads as 0
// and is not written.
TEST(StdFunctionCall, OperandBeyondItsTableIsNotTouched) {
  SfApp app(std::string(kCounting) + "var r : REAL = 3.0\n", CallThenCount("CALL_SF 9, [60000, 60001]") +
                                                                  "  CALL_SF 9, [r, 60002]\n");
  app.Cycle();
  EXPECT_EQ(app.App().ErrorCount(), 0);
  EXPECT_EQ(app.App().Dint(1), 1);
  EXPECT_EQ(app.Real(4), 0.0f);
}

// The table's layout: 25 empty numbers, 30 unavailable, the no-ops and halt.
TEST(StdFunctionTable, EmptyAndUnavailableNumbers) {
  std::set<int> empty = {0, 16, 17, 18, 19, 37, 38, 39, 221};
  for (int n = 50; n <= 59; ++n) empty.insert(n);
  for (int n = 64; n <= 69; ++n) empty.insert(n);
  ASSERT_EQ(empty.size(), 25u);
  std::set<int> unavailable = {13, 199, 220};
  for (auto [a, b] : {std::pair{127, 131}, {143, 147}, {187, 195}, {206, 213}})
    for (int n = a; n <= b; ++n) unavailable.insert(n);
  ASSERT_EQ(unavailable.size(), 30u);
  for (int n = 0; n < Z9VMSF_COUNT; ++n) {
    const Z9VMSf_Entry& e = Z9VMSf_Table[n];
    if (empty.count(n)) {
      EXPECT_EQ(e.handler, nullptr) << n;
    } else if (unavailable.count(n)) {
      EXPECT_EQ(e.handler, &Z9VMSf_Unavailable) << n;
    } else if (e.handler != nullptr) {
      EXPECT_NE(e.name, nullptr) << n;
    }
  }
  EXPECT_STREQ(Z9VMSf_Table[135].name, "HALT_IF");
  EXPECT_STREQ(Z9VMSf_Table[216].name, "NOP_216");
  EXPECT_STREQ(Z9VMSf_Table[217].name, "NOP_217");
}

}  // namespace
