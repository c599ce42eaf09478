// On-line change: the check's refusals and an applied change that keeps the
// running values and initialises the new variables.
#include "kernel/onlinechange.h"

#include "kernel/scheduler.h"
#include "tests/kernel/life_fixture.h"

using lifetest::Add;
using lifetest::App;
using lifetest::Cat;
namespace op = lifetest::op;

namespace {

// An image in VM memory for the duration of a test.
class Image {
 public:
  explicit Image(const std::vector<uint8_t>& bytes) : addr_(VmMem_Alloc(uint32_t(bytes.size()))) {
    std::memcpy(VmMem_Ptr(addr_), bytes.data(), bytes.size());
  }
  ~Image() { VmMem_Free(addr_); }
  const Z9CodeImage* Code() const { return VmMem_As<const Z9CodeImage>(addr_); }

 private:
  VmAddr addr_;
};

constexpr uint16_t kNoInstruction = 15;  // an opcode number that names nothing

// Version 1 and 2 of an application: 2 adds a BOOL (initially TRUE) within
// the same 8-bit capacity; both count their cycles. `head` goes before the
// count, `programs` programs run it.
z9img::ImageBuilder Version(int v, std::vector<uint16_t> head = {}, int programs = 1) {
  z9img::ImageBuilder b;
  b.AddBool(false);
  if (v == 2) b.AddBool(true);
  b.SetCapacity(z9img::VarClass::Bit8, 4).SetHighestKept(z9img::VarClass::Bit8, 1);
  uint16_t count = b.AddDint(0), one = b.AddDint(1);
  for (int p = 0; p < programs; ++p) b.AddProgram(Cat({head, Add(count, one), {op::kRet}}));
  return b;
}

class Change : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app.Cold(Version(1).Build()), 0);
    app.Cycles(3);
    app.SetBool(1, true);
  }
  uint16_t Check(z9img::ImageBuilder b) {
    Image next(b.Build());
    return Z9VM_CanChangeOnLine(next.Code(), app.Db());
  }
  App app;
};

TEST_F(Change, SameCodeKeepsEveryValue) {
  Image next(Version(1).Build());
  ASSERT_EQ(Z9VM_CanChangeOnLine(next.Code(), app.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(next.Code(), app.Db(), nullptr, "APP", app.Now()), 0);
  EXPECT_TRUE(app.St()->options & Z9OPT_CHANGED);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 4);
  EXPECT_EQ(app.Bool(1), 1);
  EXPECT_FALSE(app.St()->options & Z9OPT_CHANGED) << "cleared after the cycle's programs";
}

TEST_F(Change, ANewVariableGetsItsInitialValue) {
  Image next(Version(2).Build());
  ASSERT_EQ(Z9VM_CanChangeOnLine(next.Code(), app.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(next.Code(), app.Db(), nullptr, "APP", app.Now()), 0);
  EXPECT_EQ(app.Bool(1), 1);
  EXPECT_EQ(app.Bool(2), 1);
  EXPECT_EQ(app.Db()->table[Z9DB_VAR8].used, 3);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 4);
}

TEST_F(Change, Refusals) {
  auto capacity = Version(1);
  capacity.SetCapacity(z9img::VarClass::Bit8, 5);
  EXPECT_EQ(Check(capacity), 53);
  auto renamed = Version(1);
  renamed.SetName("OTHER");
  EXPECT_EQ(Check(renamed), 44);
  EXPECT_EQ(app.Error(app.ErrorCount() - 1).code, 1);
  auto identity = Version(1);
  identity.SetIdentity(2, 0);
  EXPECT_EQ(Check(identity), 26);
  auto instances = Version(1);
  instances.SetFixedInstanceSize(64);
  EXPECT_EQ(Check(instances), 64);
  auto signature = Version(1);
  signature.SetVersionWord(0x12);
  EXPECT_EQ(Check(signature), 43);
}

// A named check answers its code even when the new code would also fail
// the verifier: the verifier comes last.
TEST_F(Change, NamedChecksComeBeforeTheVerifier) {
  auto capacity = Version(2, {kNoInstruction});
  capacity.SetCapacity(z9img::VarClass::Bit8, 5);
  EXPECT_EQ(Check(capacity), 53);
  auto identity = Version(2, {kNoInstruction});
  identity.SetIdentity(2, 0);
  EXPECT_EQ(Check(identity), 26);
  auto lists = Version(2, {kNoInstruction});
  for (int i = 0; i < 9; ++i) lists.AddProgramList("L" + std::to_string(i), {1});
  EXPECT_EQ(Check(lists), 49);
}

// An image whose layout does not hold together (its program list points past
// its end) is refused with the invalid-image code by the check and by the
// apply, and the running application goes on.
TEST_F(Change, ImageWithABrokenLayoutIsInvalid) {
  std::vector<uint8_t> bytes = Version(2).Build();
  z9::StoreLE32(bytes.data() + Z9CODE_HDR_PROGLIST, static_cast<uint32_t>(bytes.size() + 64));
  Image next(bytes);
  EXPECT_EQ(Z9VM_CanChangeOnLine(next.Code(), app.Db()), Z9_ERR_IMAGE_INVALID);
  EXPECT_EQ(Z9VM_ApplyChangeOnLine(next.Code(), app.Db(), app.Now()), Z9_ERR_IMAGE_INVALID);
  app.Cycle();
  EXPECT_EQ(app.Dint(1), 4);
}

TEST_F(Change, CodeTheVerifierRefusesLeavesTheApplicationRunning) {
  Image next(Version(2, {kNoInstruction}).Build());
  EXPECT_EQ(Z9VM_CanChangeOnLine(next.Code(), app.Db()), Z9_ERR_IMAGE_INVALID);
  EXPECT_EQ(app.Error(app.ErrorCount() - 1).code, Z9_ERR_IMAGE_INVALID);
  // Nothing was switched: the old code goes on counting over the old tables.
  EXPECT_EQ(app.Db()->table[Z9DB_VAR8].used, 2);
  app.Cycles(2);
  EXPECT_EQ(app.Dint(1), 5);
  EXPECT_EQ(app.Bool(1), 1);
}

TEST_F(Change, ProgramsTheNewCodeDropsLeaveNoEntry) {
  App two;
  ASSERT_EQ(two.Cold(Version(1, {}, 2).Build()), 0);
  two.Cycle();
  ASSERT_NE(two.Prog(2).code, 0u);
  Image next(Version(1).Build());
  ASSERT_EQ(Z9VM_CanChangeOnLine(next.Code(), two.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(next.Code(), two.Db(), nullptr, "APP", two.Now()), 0);
  EXPECT_EQ(two.Prog(2).code, 0u) << "it pointed into the old image";
  EXPECT_EQ(two.Db()->table[Z9DB_PROGRAMS].used, 1);
  two.Cycle();
  EXPECT_EQ(two.Dint(1), 3);
}

// Counts of the new code's type rows beyond the running tables: the change
// would lay out or initialise variables past the tables' ends.
TEST_F(Change, AddedProgramsStartAfresh) {
  App one;
  ASSERT_EQ(one.Cold(Version(1).SetProgramTotal(3).Build()), 0);
  one.Prog(2).resume = 7;  // a stale entry past the running count
  one.Prog(2).savedDepth = 3;
  Image next(Version(1, {}, 2).SetProgramTotal(3).Build());
  ASSERT_EQ(Z9VM_CanChangeOnLine(next.Code(), one.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(next.Code(), one.Db(), nullptr, "APP", one.Now()), 0);
  EXPECT_EQ(one.Prog(2).resume, 0u);
  EXPECT_EQ(one.Prog(2).savedDepth, 0);
  one.Cycle();
  EXPECT_EQ(one.Dint(1), 2);  // both programs count
}

TEST_F(Change, RowCountsBeyondTheTablesAreRefused) {
  struct Case {
    const char* what;
    int word;
    uint16_t value;
  } cases[] = {
      {"highest used at the capacity", 1, 4},
      {"highest used far beyond it", 1, 0xFFF0},
      {"highest kept beyond it", 2, 0xFFF0},
  };
  for (const Case& c : cases) {
    auto next = Version(2);
    next.SetTypeRowWord(int(z9img::VarClass::Bit8), c.word, c.value);
    EXPECT_EQ(Check(next), 53) << c.what;
  }
  // A well-formed image whose variables outnumber the running 8-bit table.
  auto more = Version(2);
  for (int k = 0; k < 4; ++k) more.AddBool(true);
  EXPECT_EQ(Check(more), 53);
  app.Cycles(2);
  EXPECT_EQ(app.Dint(1), 5);
}

TEST_F(Change, RefusedWhileDebugging) {
  Z9VM_SetBreakpoint(app.Db(), 1, 0, Z9_BP_BREAK);
  EXPECT_EQ(Check(Version(1)), 72);
  Z9VM_SetBreakpoint(app.Db(), 0, 0, Z9_BP_FREE);
  app.Prog(1).resume = 2;
  EXPECT_EQ(Check(Version(1)), 73);
}

}  // namespace
