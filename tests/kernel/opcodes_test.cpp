/*
 * Checks the opcode table by walking its rows for unique mnemonics that can be looked up, and by
 * probing chosen opcodes for range limits, instruction lengths and lock attributes.
 */
#include "kernel/opcodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Opcodes, MnemonicsAreUniqueAndFound) {
  std::set<std::string> seen;
  // Starts at 1 because 0 is what the lookup answers for an unknown name.
  for (uint16_t op = 1; op < kZ9Op_TableSize; ++op) {
    if (!kZ9Ops[op].valid()) continue;
    EXPECT_TRUE(seen.insert(kZ9Ops[op].mnemonic).second) << kZ9Ops[op].mnemonic;
    EXPECT_EQ(Z9Op_Find(kZ9Ops[op].mnemonic), op);
  }
  EXPECT_EQ(Z9Op_Find("NO_SUCH"), 0);
}

TEST(Opcodes, ValidRangeEnds) {
  EXPECT_EQ(Z9Op_Info(0), nullptr);
  ASSERT_NE(Z9Op_Info(567), nullptr);
  EXPECT_STREQ(Z9Op_Info(567)->mnemonic, "IM_STORE2");
  EXPECT_EQ(Z9Op_Info(568), nullptr);
  // 15 and 556 are gaps inside the range, so a bounds check alone cannot validate an opcode.
  EXPECT_EQ(Z9Op_Info(15), nullptr);
  EXPECT_EQ(Z9Op_Info(556), nullptr);
}

TEST(Opcodes, LengthsAndLockForms) {
  const Z9OpInfo& ldi = kZ9Ops[271];  // d, high, low
  EXPECT_EQ(ldi.length(0), 4);
  const Z9OpInfo& lk = kZ9Ops[280];   // lock-testing TIME immediate
  EXPECT_TRUE(lk.flags & kZ9OpF_LockTest);
  EXPECT_EQ(lk.twin, 279);
  EXPECT_EQ(lk.lockClass, Z9Class::Time);
  EXPECT_EQ(lk.length(0), 4);
  const Z9OpInfo& stx = kZ9Ops[167];
  EXPECT_TRUE(stx.flags & kZ9OpF_LockIndexed);
  EXPECT_EQ(stx.lockClass, Z9Class::B32);
  const Z9OpInfo& cf = kZ9Ops[286];   // function, count, n operands, type code
  EXPECT_EQ(cf.length(3), 1 + 2 + 3 + 1);
  const Z9OpInfo& tr = kZ9Ops[480];   // w1, 8-word record, k variables
  // Word 1 is w1 and words 2 to 9 the record, so the count sits in the record's last word; two
  // variables give 12 words.
  EXPECT_EQ(tr.wordOf(tr.countAt), 9);
  EXPECT_EQ(tr.length(2), 1 + 9 + 2);
  EXPECT_EQ(kZ9Ops[543].wordOf(2), 2);
}

}  // namespace
