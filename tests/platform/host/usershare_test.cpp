/*
 * Exercises a store of numbered registers through its typed setters and getters, its string
 * registers and the choice of its instance name. The fixture switches to the in-process store
 * before and after the body of a test, so one that opens a named instance does not pass it on to
 * the next. WriteAllTypes and AllTypesReadBack work as a pair: the first fills eleven consecutive
 * registers, the second compares them with the same constants. The two-process test runs that pair
 * in both directions, parent to child and back.
 */
#include "platform/host/usershare.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "hosttest.h"
#include "support/childproc.h"

class UserShareTest : public HostTest {
 protected:
  UserShareTest() { UserShare_UseInProcess(); }
  ~UserShareTest() override { UserShare_UseInProcess(); }
};

namespace {

// Writes one value of every type into consecutive registers from `first`.
void WriteAllTypes(int first) {
  // Many of these values sit at the end of their type's range or depend on the sign: -5 read as
  // unsigned would give 251, and 250 read as signed would give -6. AllTypesReadBack repeats the
  // literals, so change both together.
  UserShare_Set_Coil(first, true);
  UserShare_Set_Char(first + 1, -5);
  UserShare_Set_UChar(first + 2, 250);
  UserShare_Set_Short(first + 3, -32768);
  UserShare_Set_UShort(first + 4, 65535);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so a plain minus sign
  // would act on a wider constant.
  UserShare_Set_Long(first + 5, -2147483647 - 1);
  UserShare_Set_ULong(first + 6, 4294967295u);
  UserShare_Set_Float(first + 7, -1.5f);
  UserShare_Set_Double(first + 8, 3.141592653589793);
  UserShare_Set_Int64(first + 9, std::numeric_limits<int64_t>::min());
  UserShare_Set_UInt64(first + 10, 0xFEDCBA9876543210ull);
}

// True when every value WriteAllTypes wrote reads back unchanged.
bool AllTypesReadBack(int first) {
  // The start values differ from what WriteAllTypes stores, so a getter that leaves its output
  // alone makes the comparison fail.
  bool b = false;
  int8_t c = 0;
  uint8_t uc = 0;
  int16_t s = 0;
  uint16_t us = 0;
  int32_t l = 0;
  uint32_t ul = 0;
  float f = 0;
  double d = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  UserShare_Get_Coil(first, &b);
  UserShare_Get_Char(first + 1, &c);
  UserShare_Get_UChar(first + 2, &uc);
  UserShare_Get_Short(first + 3, &s);
  UserShare_Get_UShort(first + 4, &us);
  UserShare_Get_Long(first + 5, &l);
  UserShare_Get_ULong(first + 6, &ul);
  UserShare_Get_Float(first + 7, &f);
  UserShare_Get_Double(first + 8, &d);
  UserShare_Get_Int64(first + 9, &i64);
  UserShare_Get_UInt64(first + 10, &u64);
  return b && c == -5 && uc == 250 && s == -32768 && us == 65535 && l == -2147483647 - 1 &&
         ul == 4294967295u && f == -1.5f && d == 3.141592653589793 &&
         i64 == std::numeric_limits<int64_t>::min() && u64 == 0xFEDCBA9876543210ull;
}

}  // namespace

TEST_F(UserShareTest, EveryTypeReadsBackUnchanged) {
  WriteAllTypes(1);
  EXPECT_TRUE(AllTypesReadBack(1));
  WriteAllTypes(8203);
  EXPECT_TRUE(AllTypesReadBack(8203));
  // The eleven registers end exactly at kUserShareRegMax, the last number accepted.
  WriteAllTypes(kUserShareRegMax - 10);
  EXPECT_TRUE(AllTypesReadBack(kUserShareRegMax - 10));
  // A narrow write clears the rest of the cell.
  UserShare_Set_Int64(9, -1);
  // The cell held -1, all 64 bits set. Replacing the low 16 bits alone would leave
  // 0xFFFFFFFFFFFF0007, which reads as -65529 and not 7.
  UserShare_Set_Short(9, 7);
  int64_t wide = 0;
  UserShare_Get_Int64(9, &wide);
  EXPECT_EQ(wide, 7);
  float nan = std::numeric_limits<float>::quiet_NaN(), back = 0;
  UserShare_Set_Float(10, nan);
  UserShare_Get_Float(10, &back);
  EXPECT_TRUE(std::isnan(back));
}

TEST_F(UserShareTest, RegistersOutsideTheRangesAreIgnored) {
  for (int reg : {0, -1, kUserShareRegMax + 1, 100000}) {
    EXPECT_FALSE(UserShare_Set_Long(reg, 42)) << reg;
    // The 99 shows that a refused read still overwrites its output, with 0, so a caller does not
    // go on with an old value.
    int32_t v = 99;
    EXPECT_FALSE(UserShare_Get_Long(reg, &v)) << reg;
    EXPECT_EQ(v, 0) << reg;
    bool b = true;
    UserShare_Get_Coil(reg, &b);
    EXPECT_FALSE(b);
  }
  for (int reg : {0, kUserShareStrMax + 1}) {
    EXPECT_FALSE(UserSetReg_Str_Orvane(reg, "abc", 3));
    // With no zeros to begin with, the buffer proves that a refused read clears all four bytes
    // asked for, not just the first.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(UserGetReg_Str_Orvane(reg, buf, 4));
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    EXPECT_FALSE(UserGetReg_Str_flag_for_Lumora(reg));
  }
}

TEST_F(UserShareTest, StringRegistersClampLengths) {
  std::string longText(300, 'q');
  // A string register holds 256 bytes. The set still succeeds with 300, so the excess is cut off
  // and not treated as an error.
  ASSERT_TRUE(UserSetReg_Str_Orvane(1024, longText.c_str(), 300));
  char buf[300];
  memset(buf, '-', sizeof buf);
  ASSERT_TRUE(UserGetReg_Str_Orvane(1024, buf, 300));
  EXPECT_EQ(std::string(buf, 256), std::string(256, 'q'));
  EXPECT_EQ(buf[256], '-');  // nothing past the register
  // The 6 counts the five letters and the closing zero, which the reader needs to get a C string
  // back.
  ASSERT_TRUE(UserSetReg_Str_Orvane(1, "hello", 6));
  ASSERT_TRUE(UserGetReg_Str_Orvane(1, buf, 6));
  EXPECT_STREQ(buf, "hello");
  // A length that is too long is clamped, but a negative one is refused.
  EXPECT_FALSE(UserSetReg_Str_Orvane(1, "x", -1));
  EXPECT_FALSE(UserGetReg_Str_flag_for_Lumora(1));
  // The flag is separate from the text: storing "hello" left it clear, and it takes this call to
  // raise it.
  UserShareHost_SetHeld(1, true);
  EXPECT_TRUE(UserGetReg_Str_flag_for_Lumora(1));
}

TEST_F(UserShareTest, RegistersAreSharedWithAnotherProcess) {
  // The process id keeps test runs that overlap from sharing one instance.
  std::string instance = "test-" + std::to_string(getpid());
  ASSERT_TRUE(UserShare_Open(instance.c_str()));
  WriteAllTypes(100);
  UserSetReg_Str_Orvane(5, "from parent", 12);
  // The child's exit code names the step that failed: 2 for the open, 3 for the numbers, 4 for the
  // string.
  int status = z9test::RunInChild([&] {
    // A separate mapping of the same segment, as the HMI program has.
    if (!UserShare_Open(instance.c_str())) _exit(2);
    if (!AllTypesReadBack(100)) _exit(3);
    char buf[12];
    UserGetReg_Str_Orvane(5, buf, 12);
    if (strcmp(buf, "from parent") != 0) _exit(4);
    WriteAllTypes(8203);
    UserSetReg_Str_Orvane(6, "from child", 11);
    UserShareHost_SetHeld(6, true);
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
  // The parent has not reopened anything, so finding the child's values here shows that writes
  // also travel back.
  EXPECT_TRUE(AllTypesReadBack(8203));
  char buf[11];
  UserGetReg_Str_Orvane(6, buf, 11);
  EXPECT_STREQ(buf, "from child");
  EXPECT_TRUE(UserGetReg_Str_flag_for_Lumora(6));
  UserShare_Unlink(instance.c_str());
}

TEST_F(UserShareTest, DefaultInstanceFollowsTheSettings) {
  std::string derived = UserShare_DefaultInstance();
  EXPECT_EQ(derived.size(), 8u);
  // Without the setting the name is derived and eight characters long; with it, the configured
  // text is used as it stands.
  WriteSettings("hmi_instance = rig7\n");
  EXPECT_STREQ(UserShare_DefaultInstance(), "rig7");
  EXPECT_FALSE(UserShare_Open("a/b"));
}
