// Instruction families written in the assembler's text form, built into a
// code image and run on the database the kernel builds from it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/lifecycle.h"
#include "kernel/vmstring.h"
#include "support/vmimage.h"
#include "tools/asm/assembler.h"

namespace {

// An application assembled from text and built (without I/O).
class AsmApp {
 public:
  // Assembler diagnostics become test failures, and each early return leaves built_ at 1, so a
  // caller sees an abandoned setup through Built(). When assembly yields no bytes, dbase_ stays
  // null; check that Built() is 0 before calling Run, Value or Events, which all go through it.
  explicit AsmApp(const std::string& text) {
    std::vector<z9asm::Diag> diags;
    std::vector<uint8_t> bytes = z9asm::AssembleImage(text, diags);
    for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
    if (bytes.empty()) return;
    image_ = std::make_unique<z9test::VmImage>(bytes);
    dbase_ = std::make_unique<z9test::VmDatabase>(image_->Code());
    if (dbase_->Result() != 0) return;
    built_ = Z9VM_InitDb(image_->Code(), dbase_->Db(), false);
  }
  uint16_t Built() const { return built_; }
  Z9Database* Db() const { return dbase_->Db(); }
  Z9Status* St() const { return Z9Db_Status(Db()); }
  uint16_t Run(uint16_t program = 1) {
    // Code address and size come from the program table, so a run needs a successful build first.
    // Variables keep their values between runs of the same AsmApp.
    const Z9VMProgram& p = Z9Db_Table<Z9VMProgram>(Db(), Z9DB_PROGRAMS)[program];
    return Z9VM_RunCode(Db(), St(), p.code, p.codeSize, program);
  }
  // Value of variable 1 of a table, widened.
  int64_t Value(int table) const {
    // Element 1 lies one element size into its table, hence the offsets 1, 2, 8 and 4. Each width
    // is sign-extended, also for unsigned types: a USINT of 200 would come back as -56. TIME takes
    // the 32-bit default.
    const uint8_t* p = Z9Db_Table(Db(), table);
    switch (table) {
      case Z9DB_VAR8: return int8_t(p[1]);
      case Z9DB_VAR16: return int16_t(z9::LoadLE16(p + 2));
      case Z9DB_VAR64: return int64_t(z9::LoadLE64(p + 8));
      default: return int32_t(z9::LoadLE32(p + 4));
    }
  }
  std::vector<int16_t> Events() const {
    std::vector<int16_t> codes;
    const auto* q = Z9Db_Table<Z9ErrorEvent>(Db(), Z9DB_ERRORS);
    for (int i = 0; i < St()->errorCount; ++i) codes.push_back(q[i].code);
    return codes;
  }

 private:
  // Members are destroyed in reverse order, so the image outlives the database that was set up
  // from its code. Keep it above dbase_.
  std::unique_ptr<z9test::VmImage> image_;
  std::unique_ptr<z9test::VmDatabase> dbase_;
  // Nonzero until Z9VM_InitDb has answered, so a setup that stopped early cannot pass for a good
  // build.
  uint16_t built_ = 1;
};

struct Case {
  const char* name;
  const char* text;      // declarations and the body of program 1; r is variable 1 of its class
  int table;             // r's table
  int64_t want;          // r afterwards (STRING: see wantText)
  int16_t event = 0;     // the one error event expected, 0 none
  // A division by zero raises its event and still answers 1; the cases that stop on event 32
  // expect 0.
  uint16_t result = 1;   // the run's answer
  // When set, STRING 1 is compared with it, and table and want are ignored.
  const char* wantText = nullptr;
};

// Each case gets its own AsmApp, so no values, locks or events carry over. An ASSERT returns from
// this helper, so a case that does not build also ends the list, while a failed EXPECT lets it go
// on.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    AsmApp app(std::string(c.text));
    ASSERT_EQ(app.Built(), 0) << c.name;
    EXPECT_EQ(app.Run(), c.result) << c.name;
    if (c.wantText) {
      EXPECT_EQ(std::string(Z9VMStr_Chars(app.Db(), 1)), c.wantText) << c.name;
    } else {
      EXPECT_EQ(app.Value(c.table), c.want) << c.name;
    }
    std::vector<int16_t> ev = app.Events();
    if (c.event) {
      ASSERT_EQ(ev.size(), 1u) << c.name;
      EXPECT_EQ(ev[0], c.event) << c.name;
    } else {
      EXPECT_TRUE(ev.empty()) << c.name;
    }
  }
}

// Adjacent string literals are joined by the compiler, so body has to be a literal. The final RET
// is added here; bodies with several branches bring their own RETs to keep one branch from running
// into the next.
#define P(body) "program main\n" body "\n RET\nEND_PROGRAM\n"

// Division by zero yields the largest signed value of the width, also for unsigned types: UINT 7/0
// gives 32767, not 65535. MIN divided by -1 stays MIN without an event, and a TIME difference
// below zero becomes 0.
TEST(InterpAsm, Arithmetic) {
  RunCases({
      {"DINT add", "var r:DINT\nvar a:DINT=40\nvar b:DINT=2\n" P(" ADD_DINT r, a, b"), Z9DB_VAR32, 42},
      {"DINT 7/0", "var r:DINT\nvar a:DINT=7\nvar z:DINT=0\n" P(" DIV_DINT r, a, z"), Z9DB_VAR32,
       2147483647, 12},
      {"DINT MIN/-1", "var r:DINT\nvar a:DINT=-2147483648\nvar m:DINT=-1\n" P(" DIV_DINT r, a, m"),
       Z9DB_VAR32, -2147483647LL - 1},
      {"UINT 7/0", "var r:UINT\nvar a:UINT=7\nvar z:UINT=0\n" P(" DIV_UINT r, a, z"), Z9DB_VAR16,
       32767, 22},
      {"USINT 7/0", "var r:USINT\nvar a:USINT=7\nvar z:USINT=0\n" P(" DIV_USINT r, a, z"), Z9DB_VAR8,
       127, 21},
      {"INT 32767+1", "var r:INT\nvar a:INT=32767\nvar b:INT=1\n" P(" ADD_INT r, a, b"), Z9DB_VAR16,
       -32768},
      {"LINT 7/0", "var r:LINT\nvar a:LINT=7\nvar z:LINT=0\n" P(" DIV_LINT r, a, z"), Z9DB_VAR64,
       9223372036854775807LL, 18},
      {"TIME 5-7", "var r:TIME\nvar a:TIME=5\nvar b:TIME=7\n" P(" SUB_TIME r, a, b"), Z9DB_TIME, 0},
      {"TIME 7-5", "var r:TIME\nvar a:TIME=7\nvar b:TIME=5\n" P(" SUB_TIME r, a, b"), Z9DB_TIME, 2},
      {"SINT negate", "var r:SINT\nvar a:SINT=-128\n" P(" NEG_SINT r, a"), Z9DB_VAR8, -128},
  });
}

// The UDINT case fails if compared as signed, because 4000000000 would then be -294967296. Indexes
// count from 0, so arr[2] is 30; index 100 leaves r at 1 and ends the run with answer 0.
TEST(InterpAsm, ComparesMovesAndIndexes) {
  RunCases({
      {"AB > A", "var r:BOOL\nvar a:STRING(4)=\"AB\"\nvar b:STRING(4)=\"A\"\n" P(" GT_STRING r, a, b"),
       Z9DB_VAR8, 1},
      {"A > a", "var r:BOOL\nvar a:STRING(4)=\"A\"\nvar b:STRING(4)=\"a\"\n" P(" GT_STRING r, a, b"),
       Z9DB_VAR8, 0},
      {"empty = empty", "var r:BOOL\nvar a:STRING(4)\nvar b:STRING(4)\n" P(" EQ_STRING r, a, b"),
       Z9DB_VAR8, 1},
      {"REAL >=", "var r:BOOL\nvar a:REAL=2.5\nvar b:REAL=2.5\n" P(" GE_REAL r, a, b"), Z9DB_VAR8, 1},
      {"UDINT > unsigned", "var r:BOOL\nvar a:UDINT=4000000000\nvar b:UDINT=1\n" P(" GT_UDINT r, a, b"),
       Z9DB_VAR8, 1},
      {"move", "var r:DINT\nvar a:DINT=-9\n" P(" MOV_DINT r, a"), Z9DB_VAR32, -9},
      {"indexed read", "var r:DINT\nvar arr:DINT[4]={10,20,30,40}\nvar i:DINT=2\n" P(" LDX_DINT r, arr, i"),
       Z9DB_VAR32, 30},
      {"indexed write", "var r:DINT\nvar v:DINT=5\nvar i:DINT=0\n" P(" STX_DINT r, i, v"), Z9DB_VAR32,
       5},
      {"indexed read out of range",
       "var r:DINT=1\nvar arr:DINT[2]\nvar i:DINT=100\n" P(" LDX_DINT r, arr, i"), Z9DB_VAR32, 1, 32, 0},
  });
}

// A plain load ignores locks: in the locked TIME case the _LK form leaves 4 alone and the plain
// LDI_TIME then writes 7, which also shows that decoding resumed at the right word. CONVERT keeps
// the low byte, 300 - 256 = 44.
TEST(InterpAsm, ImmediatesLocksEdgesStrings) {
  RunCases({
      {"DINT immediate", "var r:DINT\n" P(" LDI_32 r, 123456"), Z9DB_VAR32, 123456},
      {"LINT immediate", "var r:LINT\n" P(" LDI_64 r, -5000000000"), Z9DB_VAR64, -5000000000LL},
      {"locked destination skips", "var r:DINT=3\nvar a:DINT=1\n" P(" LOCK_32 r\n ADD_DINT_LK r, a, a"),
       Z9DB_VAR32, 3},
      {"unlocked destination runs", "var r:DINT=3\nvar a:DINT=1\n" P(" ADD_DINT_LK r, a, a"),
       Z9DB_VAR32, 2},
      {"locked TIME immediate continues after it",
       "var r:TIME=4\n" P(" LOCK_TIME r\n LDI_TIME_LK r, 99\n LDI_TIME r, 7"), Z9DB_TIME, 7},
      {"locked element of an indexed write",
       "var r:DINT\nvar arr:DINT[3]\nvar i:DINT=1\nvar v:DINT=8\n"
       P(" LOCK_32 arr[1]\n STX_DINT_LK arr, i, v\n LDX_DINT r, arr, i"), Z9DB_VAR32, 0},
      {"rising edge", "var r:BOOL\nvar x:BOOL=true\nvar m:BOOL\n" P(" R_EDGE r, x, m"), Z9DB_VAR8, 1},
      {"string immediate truncates", "var r:STRING(5)\n" P(" LDI_STRING r, \"hello world\""), Z9DB_STRPTRS,
       0, 0, 1, "hello"},
      {"concat truncates", "var r:STRING(6)\nvar a:STRING(4)=\"abcd\"\n" P(" CONCAT r, a, a"),
       Z9DB_STRPTRS, 0, 0, 1, "abcdab"},
      {"CONVERT", "var r:USINT\nvar a:DINT=300\n" P(" CONVERT r, a, USINT, DINT"), Z9DB_VAR8, 44},
  });
}

// CASE labels count from 0, so 1 selects b, and a selector without a label falls through to the
// next instruction. In the loop case g stays 1, so the loop ends only through the guard, after
// 1000000 passes, with no event and answer 1.
TEST(InterpAsm, ControlFlow) {
  RunCases({
      {"CASE -1 takes the default",
       "var r:DINT\nvar sel:DINT=-1\n" P(" CASE sel, [a, b]\n LDI_32 r, 3\n RET\na: LDI_32 r, 1\n RET\n"
                                          "b: LDI_32 r, 2"),
       Z9DB_VAR32, 3},
      {"CASE 1", "var r:DINT\nvar sel:DINT=1\n" P(" CASE sel, [a, b]\n LDI_32 r, 3\n RET\na: LDI_32 r, 1\n"
                                                  " RET\nb: LDI_32 r, 2"),
       Z9DB_VAR32, 2},
      {"range check", "var r:DINT=50\n" P(" RANGE r, 0, 10"), Z9DB_VAR32, 50, 32, 0},
      {"loop guard", "var r:DINT\nvar g:DINT=1\nvar one:DINT=1\n"
                     P(" LOOP\nl: ADD_DINT r, r, one\n LOOP_BACK g"), Z9DB_VAR32, 1000000},
  });
}

// Each entry into main adds 1 to r before calling again. The first entry plus 16 nested calls make
// 17; the next CALL is refused with event 38 and the run answers 0.
TEST(InterpAsm, SelfCallReachesTheDefaultDepthLimitInsideTheCallStack) {
  AsmApp app(
      "var r:DINT\nvar one:DINT=1\n"
      "program main\n ADD_DINT r, r, one\n CALL main\n RET\nEND_PROGRAM\n"
      "program other\n RET\nEND_PROGRAM\n");
  ASSERT_EQ(app.Built(), 0);
  // Held by reference, so cs.used further down shows the state after the run.
  const Z9DbTable& cs = app.Db()->table[Z9DB_CALLSTACK];
  EXPECT_EQ(cs.capacity, 17 * 3) << "working area and two segments of limit + 1 frames";
  const auto* frames = Z9Db_Table<Z9CallFrame>(app.Db(), Z9DB_CALLSTACK);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.Value(Z9DB_VAR32), 17);
  ASSERT_EQ(app.Events().size(), 1u);
  EXPECT_EQ(app.Events()[0], 38);
  EXPECT_EQ(cs.used, 16);
  // Entries 0 to 16 are the working area. A nonzero program beyond them would mean that the
  // recursion had written into the segments behind it.
  for (int i = 17; i < cs.capacity; ++i) EXPECT_EQ(frames[i].program, 0) << "segment entry " << i;
}

}  // namespace
