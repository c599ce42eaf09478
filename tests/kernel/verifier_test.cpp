/*
 * Feeds the verifier hand-written bytecode and checks what it refuses. Code is a row of 16-bit
 * words, but offsets and jump distances count in bytes. Z9Verify_Code looks at one block of code
 * and answers a fault with its position, while Z9Verify_Programs answers 0 or an error code for
 * the whole database. Each test builds its own InterpDb.
 */
#include "kernel/verifier.h"

#include <gtest/gtest.h>

#include "interp_fixture.h"
#include "kernel/codeimage.h"

namespace {

using z9test::InterpDb;

constexpr uint16_t RET = 68;

struct Case {
  const char* name;
  std::vector<uint16_t> code;
  Z9VerifyFault fault;
  uint32_t offset;
};

TEST(Verifier, CodeCases) {
  const uint16_t cap = InterpDb::kCap;
  // A relative jump counts from the byte after its own operand: {67, 2, 261, 1, RET} goes to 4 + 2
  // = 6, the operand of 261, and is refused, while 0xFFF8 (-8) in the last case goes from 8 back
  // to 0. A bad opcode is reported where it stands, so 568 as the third word gives offset 4.
  const Case cases[] = {
      {"valid", {261, 1, 67, 0, RET}, Z9VerifyFault::None, 0},
      {"empty", {}, Z9VerifyFault::Empty, 0},
      {"opcode 0", {0}, Z9VerifyFault::BadOpcode, 0},
      {"opcode 568", {261, 1, 568}, Z9VerifyFault::BadOpcode, 4},
      {"unused number 15", {15, RET}, Z9VerifyFault::BadOpcode, 0},
      {"operands leave the code", {8, 1, 2}, Z9VerifyFault::Truncated, 0},
      {"count leaves the code", {408, 1, 20, 'a', RET}, Z9VerifyFault::Truncated, 0},
      {"index at capacity", {261, cap, RET}, Z9VerifyFault::BadIndex, 0},
      {"STRING index", {48, 1, InterpDb::kStrings, RET}, Z9VerifyFault::BadIndex, 0},
      {"list index", {420, 2, 1, InterpDb::kPrograms}, Z9VerifyFault::BadIndex, 0},
      {"CONVERT by its type code", {205, 1, cap, Z9TYPE_DINT, Z9TYPE_LINT, RET},
       Z9VerifyFault::BadIndex, 0},
      {"CONVERT from type code 7 checks nothing", {205, 1, cap, Z9TYPE_DINT, 7, RET},
       Z9VerifyFault::None, 0},
      {"call of a program without code", {423, 5, RET}, Z9VerifyFault::BadIndex, 0},
      {"jump into an operand", {67, 2, 261, 1, RET}, Z9VerifyFault::BadJump, 0},
      {"jump past the end", {67, 4, RET}, Z9VerifyFault::BadJump, 0},
      {"jump backward out", {67, 0xFFF0, RET}, Z9VerifyFault::BadJump, 0},
      {"absolute jump odd", {528, 3, RET}, Z9VerifyFault::BadJump, 0},
      {"CASE target", {543, 1, 2, 0, 99, RET}, Z9VerifyFault::BadJump, 0},
      {"falls off the end", {261, 1}, Z9VerifyFault::RunsOff, 0},
      {"conditional jump last", {65, 1, 0xFFFA}, Z9VerifyFault::RunsOff, 0},
      {"ends with a jump", {261, 1, 67, 0xFFF8}, Z9VerifyFault::None, 0},
  };
  for (const auto& c : cases) {
    InterpDb t;
    // Program 1 needs code so that the list case fails on its second entry and not on this one.
    t.AddProgram(1, {RET});
    t.AddProgram(7, c.code);
    const Z9VMProgram& p = t.Programs()[7];
    Z9VerifyResult r = Z9Verify_Code(t.db, VmMem_As<const uint8_t>(p.code), p.codeSize);
    EXPECT_EQ(r.fault, c.fault) << c.name;
    if (c.fault != Z9VerifyFault::None) {
      EXPECT_EQ(r.offset, c.offset) << c.name;
    }
  }
}

TEST(Verifier, ProgramsRefusedWithTheValidationCode) {
  InterpDb t;
  t.AddProgram(1, {261, 1, RET});
  t.AddProgram(2, {423, 1, RET});
  EXPECT_EQ(Z9Verify_Programs(t.db), 0);
  t.AddProgram(3, {261, 1});
  EXPECT_EQ(Z9Verify_Programs(t.db), Z9_ERR_IMAGE_INVALID);
}

TEST(Verifier, ALockTableSmallerThanAVariableTableIsRefused) {
  InterpDb t;
  t.AddProgram(1, {261, 1, RET});
  EXPECT_EQ(Z9Verify_Programs(t.db), 0);
  // The program stays the same, so the refusal can come from the table sizes alone.
  t.db->table[Z9DB_LOCKS].capacity = InterpDb::kCap - 1;
  EXPECT_EQ(Z9Verify_Programs(t.db), Z9_ERR_IMAGE_INVALID);
}

TEST(Verifier, AReturnAfterTheCodeCountsAsItsEnd) {
  InterpDb t;
  uint8_t* b = t.Table(Z9DB_ONESHOT);
  const uint16_t words[] = {66, 1, 0, 261, 1, RET};  // the code is the first 5 words
  for (int i = 0; i < 6; ++i) z9::StoreLE16(b + 2 * i, words[i]);
  // The distance counts from byte 6, so 4 leads to byte 10, just behind the code.
  z9::StoreLE16(b + 4, 4);  // JMPF to the end mark
  EXPECT_EQ(Z9Verify_Code(t.db, b, 10).fault, Z9VerifyFault::None);
  z9::StoreLE16(b + 10, 261);
  EXPECT_EQ(Z9Verify_Code(t.db, b, 10).fault, Z9VerifyFault::RunsOff);
}

}  // namespace
