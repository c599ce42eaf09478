// Code the verifier refuses never runs: a cold start and a hot start of an
// application with such a program answer the validation code 80, for every
// kind of fixed operand index (variable classes, programs, steps,
// transitions, instances, custom functions), for bad opcodes and for jumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/refusal.h"
#include "life_fixture.h"
#include "tools/asm/assembler.h"

namespace {

std::vector<uint8_t> Assemble(const std::string& text) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> bytes = z9asm::AssembleImage(text, diags);
  for (const z9asm::Diag& d : diags) ADD_FAILURE() << d.line << ": " << d.message << "\n" << text;
  return bytes;
}

// The application: one step and one transition, no block instance or custom
// function (their tables hold only index 0); program "main" holds `line`
// between a counter step and its return.
std::string App(const std::string& line) {
  return "app \"VERIFY\"\n"
         "var n:DINT\nvar one:DINT=1\nvar d:DINT\nvar b:BOOL\nvar i:INT\nvar l:LINT\nvar t:TIME\nvar s:STRING(4)\n"
         "step s1\ntransition t1\n"
         "program main\n ADD_DINT n, n, one\n" +
         line +
         "\n RET\nEND_PROGRAM\n"
         "program other\n RET\nEND_PROGRAM\n";
}

struct Case {
  const char* what;
  const char* good;  // the operand in range
  const char* bad;   // the same instruction past its table
};

const Case kCases[] = {
    {"8-bit variable", " MOV_BOOL b, b", " MOV_BOOL b, #200"},
    {"16-bit variable", " MOV_INT i, i", " MOV_INT #200, i"},
    {"32-bit variable", " MOV_DINT d, one", " MOV_DINT d, #200"},
    {"64-bit variable", " MOV_LINT l, l", " MOV_LINT l, #200"},
    {"TIME variable", " MOV_TIME t, t", " MOV_TIME #200, t"},
    {"STRING variable", " MOV_STRING s, s", " MOV_STRING s, #200"},
    {"program", " PRG_START other", " PRG_START #200"},
    {"program as a second operand", " PRG_STATUS d, other", " PRG_STATUS d, #200"},
    {"program in a list", " SFC_END [other]", " SFC_END [other, #200]"},
    {"step", " STEP_ACTIVE b, s1", " STEP_ACTIVE b, #200"},
    {"transition", " SFC_COND t1, b", " SFC_COND #200, b"},
    {"instance", " NOP", " CALL_FB #200, []"},
    {"custom function", " NOP", " CHECK_CF #200"},
    {"invalid opcode", " NOP", " word 568"},
    {"jump into an operand", " word 67, 0\n MOV_BOOL b, b", " word 67, 2\n MOV_BOOL b, b"},
    {"jump past the end", " word 67, 0", " word 67, 200"},
};

TEST(VerifyStart, ColdStartRefusesCodeTheVerifierRefuses) {
  for (const Case& c : kCases) {
    {
      lifetest::App app;
      ASSERT_EQ(app.Cold(Assemble(App(c.good))), 0) << c.what << ": in range";
      app.Cycle();
      EXPECT_EQ(app.Dint(1), 1) << c.what << ": the accepted code runs";
      app.Stop();
    }
    lifetest::App app;
    EXPECT_EQ(app.Cold(Assemble(App(c.bad))), Z9_ERR_IMAGE_INVALID) << c.what;
  }
}

// The refusal names the program, the fault and where it lies, for the
// start-up report.
TEST(VerifyStart, TheRefusalSaysWhatTheVerifierFound) {
  const struct {
    const char* line;
    const char* detail;
  } cases[] = {
      {" word 568", "program 1: an opcode that names no instruction at byte 8 (opcode 0x0238)"},
      {" MOV_DINT d, #200", "program 1: an operand index beyond its table at byte 8"},
      {" word 67, 200", "program 1: a jump outside the code or into an instruction at byte 8"},
  };
  for (const auto& c : cases) {
    lifetest::App app;
    Z9Refusal_Clear();
    EXPECT_EQ(app.Cold(Assemble(App(c.line))), Z9_ERR_IMAGE_INVALID) << c.line;
    EXPECT_EQ(std::string(Z9Refusal_Detail()).rfind(c.detail, 0), 0u) << Z9Refusal_Detail();
  }
}

TEST(VerifyStart, HotStartRefusesCodeTheVerifierRefuses) {
  for (const Case& c : kCases) {
    lifetest::App app;
    const std::vector<uint8_t> good = Assemble(App(c.good));
    ASSERT_EQ(app.Cold(good), 0) << c.what;
    app.Cycles(3);
    app.Stop();
    const std::vector<uint8_t> saved = app.SaveImage();
    ASSERT_EQ(app.Hot(good, saved), 0) << c.what << ": the same code starts hot";
    EXPECT_EQ(app.Dint(1), 3) << c.what;
    app.Stop();
    // The same application whose stored code was replaced by refused code.
    EXPECT_EQ(app.Hot(Assemble(App(c.bad)), saved), Z9_ERR_IMAGE_INVALID) << c.what;
  }
}

}  // namespace
