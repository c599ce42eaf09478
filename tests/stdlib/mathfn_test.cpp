// REAL and LREAL mathematics called by an assembled application, compared
// with the C library over tables of arguments (zero, negatives, domain ends,
// NaN and infinities) with the degrees mode off and on, and the documented
// substitutes at the domain edges.
#include "stdlib/mathfn.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>

#include "stdlib/sf_fixture.h"

namespace {

using sftest::SfApp;

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
const float kNanF = std::numeric_limits<float>::quiet_NaN();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Degrees factors and substitutes as the functions define them.
constexpr float kDegF = 0.017453292f;
// The REAL tangent has a factor of its own because its reference multiplies in double, while
// RealIn multiplies in float by kDegF.
constexpr double kTanDeg = 0.01745329237161969, kInvDegF = 57.29578;
constexpr double kDegL = 0.017453292519944, kInvDegL = 57.29577951308;
// Largest substitute of the REAL logarithms, 1e37 rounded to float. With the sign bit set it
// becomes 0xFCF0BDC2, the value LogZero and LnNegative expect.
const float kBigF = std::bit_cast<float>(0x7CF0BDC2u);

TEST(MathConstants, BitPatterns) {
  EXPECT_EQ(std::bit_cast<uint32_t>(kDegF), 0x3C8EFA35u);
  EXPECT_EQ(kBigF, static_cast<float>(1e37));
}

// Expected results from the C library. REAL references take and give
// REAL values (widened), LREAL ones double.
using Ref = double (*)(double a, double b, bool deg);

// Rounds twice, in this order: the C library's double goes to REAL first, is widened and scaled in
// double, then goes to REAL again. Scaling the double directly could differ in the last bit, which
// Same would reject. For acos(-1) in degrees this gives 3.1415927f * 57.29578.
float RealAngle(double r, bool deg) {
  float f = static_cast<float>(r);
  return deg ? static_cast<float>(static_cast<double>(f) * kInvDegF) : f;
}
// The degrees product is formed in float, so it is already rounded to REAL before the cosine or
// sine sees it: 60 degrees becomes 60.0f * kDegF.
float RealIn(double a, bool deg) { return deg ? static_cast<float>(a) * kDegF : static_cast<float>(a); }
// False for NaN as well, since both comparisons fail, so the ACOS and ASIN references expect the
// substitute 0 for a NaN argument.
bool InUnit(double a) { return a >= -1.0 && a <= 1.0; }
double LAngle(double r, bool deg) { return deg ? r * kInvDegL : r; }
double LIn(double a, bool deg) { return deg ? a * kDegL : a; }

// One row drives both the assembled program and its expectation: number goes into the CALL_SF
// line, lreal picks the variable type and binary adds the second input. ref may be null when a
// test brings its own expected value, because MathApp does not use it.
struct MathCase {
  const char* name;
  int number;
  bool lreal;
  bool binary;
  Ref ref;
};

// Turns an expression into a captureless lambda, which converts to the plain pointer type Ref. F
// rounds the result to float before widening it, as a REAL output would hold it; without that the
// bit comparison would fail on nearly every inexact result. The void casts keep unused parameters
// quiet.
#define F(expr) [](double a, double b, bool deg) -> double { (void)a; (void)b; (void)deg; return static_cast<float>(expr); }
#define L(expr) [](double a, double b, bool deg) -> double { (void)a; (void)b; (void)deg; return (expr); }

// The conditions decide the substitutes and need care with special values. A test such as a <= 0
// is true for -0.0, so SQRT of -0.0 expects +0.0, but false for NaN, which therefore goes on to
// the C library. ABS returns a zero unchanged and so keeps the sign of -0.0. Zero to the power
// zero expects 0, where pow alone would give 1.
const MathCase kCases[] = {
    {"ABS_REAL", 1, false, false, F(a == 0 ? a : std::fabs(a))},
    {"ACOS_REAL", 2, false, false, F(RealAngle(InUnit(a) ? std::acos(a) : 0.0, deg))},
    {"ASIN_REAL", 3, false, false, F(RealAngle(InUnit(a) ? std::asin(a) : 0.0, deg))},
    {"ATAN_REAL", 4, false, false, F(RealAngle(std::atan(a), deg))},
    {"COS_REAL", 5, false, false, F(std::cos(static_cast<double>(RealIn(a, deg))))},
    {"LOG_REAL", 7, false, false, F(a <= 0 ? -1e37 : std::log10(a))},
    {"SIN_REAL", 8, false, false, F(std::sin(static_cast<double>(RealIn(a, deg))))},
    {"SQRT_REAL", 9, false, false, F(a <= 0 ? 0.0 : std::sqrt(a))},
    {"TAN_REAL", 10, false, false, F(std::tan(deg ? a * kTanDeg : a))},
    {"TRUNC_REAL", 11, false, false, F(std::trunc(a))},
    {"EXPT_REAL", 12, false, true, F(a == 0 && b == 0 ? 0.0 : std::pow(a, b))},
    {"ATAN2_REAL", 92, false, true, F(RealAngle(a == 0 && b == 0 ? 0.0 : std::atan2(a, b), deg))},
    {"MOD_REAL", 132, false, true, F(b <= 0 ? -1.0 : std::fmod(a, b))},
    {"LN_REAL", 200, false, false, F(a <= 0 ? -1e37 : std::log(a))},
    {"EXP_REAL", 201, false, false, F(std::exp(a))},
    {"COS_LREAL", 106, true, false, L(std::cos(LIn(a, deg)))},
    {"SIN_LREAL", 107, true, false, L(std::sin(LIn(a, deg)))},
    {"TAN_LREAL", 108, true, false, L(std::tan(LIn(a, deg)))},
    {"ACOS_LREAL", 109, true, false, L(LAngle(InUnit(a) ? std::acos(a) : 0.0, deg))},
    {"ASIN_LREAL", 110, true, false, L(LAngle(InUnit(a) ? std::asin(a) : 0.0, deg))},
    {"ATAN_LREAL", 111, true, false, L(LAngle(std::atan(a), deg))},
    {"ATAN2_LREAL", 112, true, true, L(LAngle(a == 0 && b == 0 ? 0.0 : std::atan2(a, b), deg))},
    {"EXPT_LREAL", 114, true, true, L(a == 0 && b == 0 ? 0.0 : std::pow(a, b))},
    {"SQRT_LREAL", 115, true, false, L(a <= 0 ? 0.0 : std::sqrt(a))},
    {"ABS_LREAL", 116, true, false, L(a == 0 ? a : std::fabs(a))},
    {"TRUNC_LREAL", 117, true, false, L(std::trunc(a))},
    {"MOD_LREAL", 133, true, true, L(b <= 0 ? -1.0 : std::fmod(a, b))},
    {"LN_LREAL", 202, true, false, L(a <= 0 ? -1e307 : std::log(a))},
    {"EXP_LREAL", 203, true, false, L(std::exp(a))},
    {"LOG_LREAL", 204, true, false, L(a <= 0 ? -1e307 : std::log10(a))},
};

#undef F
#undef L

// Chosen around the limits: 1.0000001192092896 is the next REAL above 1 and just leaves the arc
// functions' domain, 1e-40 is subnormal as a REAL, and 88.7 and 89.0 lie on either side of the
// point where EXP_REAL overflows (about 88.72).
const double kUnary[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.0000001192092896, -1.0000001192092896, 2.0, -4.0,
                         3.1415927410125732, 45.0, 90.0, 180.0, -720.0, 1e10, 1e-10, 1e38, 1e-40, 88.7, 89.0,
                         kInf, -kInf, kNan};
// Used for both inputs, so the 12 values make 144 pairs, each run with the degrees mode off and
// on.
const double kBinary[] = {0.0, -0.0, 1.0, -1.0, 2.0, 7.5, -7.0, 0.5, 1e30, kInf, -kInf, kNan};

// One application per function: the first call sets the degrees mode from
// `deg`, the second is the function with its output and inputs.
class MathApp : public SfApp {
 public:
  // Variables are numbered from 1 within their own table: out, a and b are 1, 2 and 3, was and deg
  // are BOOL 1 and 2. Function 91 is called first so that the mode already holds for the function
  // under test in the same cycle. The text is built from c.lreal and not lreal_, because the base
  // class is constructed before the member.
  explicit MathApp(const MathCase& c)
      : SfApp(std::string(c.lreal ? "var out : LREAL\nvar a : LREAL\nvar b : LREAL\n"
                                  : "var out : REAL\nvar a : REAL\nvar b : REAL\n") +
                  "var was : BOOL\nvar deg : BOOL\n",
              "  CALL_SF 91, [was, deg]\n  CALL_SF " + std::to_string(c.number) +
                  (c.binary ? ", [out, a, b]\n" : ", [out, a]\n")),
        lreal_(c.lreal) {}

  // Inputs must be stored before Cycle, since that one cycle runs both calls. A REAL result is
  // widened to double, which is exact, so its bits can still be compared.
  double Run(double a, double b, bool deg) {
    App().SetBool(2, deg);
    Set(2, a);
    Set(3, b);
    Cycle();
    return lreal_ ? Lreal(1) : Real(1);
  }

 private:
  void Set(uint16_t i, double v) {
    if (lreal_) SetLreal(i, v);
    else SetReal(i, static_cast<float>(v));
  }
  bool lreal_;
};

// Same bits, or both NaN.
::testing::AssertionResult Same(double got, double want) {
  // NaN is settled first because its sign and payload may differ. Comparing bits instead of using
  // == makes +0.0 and -0.0 different, which several rows rely on.
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

class MathTable : public ::testing::TestWithParam<MathCase> {};

TEST_P(MathTable, MatchesTheCLibrary) {
  const MathCase& c = GetParam();
  MathApp app(c);
  // Rounds the argument just as MathApp::Set does, so the reference starts from the value the
  // function receives. 1e-10, for example, has no exact REAL form.
  auto args = [&](double v) { return c.lreal ? v : static_cast<double>(static_cast<float>(v)); };
  for (bool deg : {false, true}) {
    if (c.binary) {
      for (double a : kBinary)
        for (double b : kBinary)
          EXPECT_TRUE(Same(app.Run(a, b, deg), c.ref(args(a), args(b), deg))) << a << ", " << b << " deg " << deg;
    } else {
      for (double a : kUnary) EXPECT_TRUE(Same(app.Run(a, 0, deg), c.ref(args(a), 0, deg))) << a << " deg " << deg;
    }
  }
  // Arguments outside the domain, NaN and infinities must not raise the application's error count
  // either.
  EXPECT_EQ(app.App().ErrorCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Functions, MathTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MathCase>& i) { return std::string(i.param.name); });

// The edge values the functions document, one application each.
struct Edge {
  // Serves as the test's name too, so it has to be unique in the table and made of characters
  // gtest accepts in a name.
  const char* note;
  int number;
  bool lreal;
  bool deg;
  double a, b;
  // Given in double; for a REAL function it is rounded to float before the comparison.
  double want;
};

// Printed by its note, so test names and logs stay the same from run to run.
void PrintTo(const Edge& e, std::ostream* os) { *os << e.note; }
// gtest finds these printers by argument-dependent lookup, so they must stay in the namespace of
// their types. Its fallback would dump the raw bytes, pointers included.
void PrintTo(const MathCase& c, std::ostream* os) { *os << c.name; }

class MathEdges : public ::testing::TestWithParam<Edge> {};

TEST_P(MathEdges, GiveTheirValue) {
  const Edge& e = GetParam();
  // Each edge is assembled with two inputs, so one-argument functions also get b as a further
  // operand. Those rows leave b at 0 and their expected values do not depend on it.
  MathApp app(MathCase{e.note, e.number, e.lreal, true, nullptr});
  double got = app.Run(e.a, e.b, e.deg);
  EXPECT_TRUE(Same(got, e.lreal ? e.want : static_cast<float>(e.want))) << e.note;
}

// Zeros are compared with their sign: AbsMinusZero wants -0.0 back, while PowerLrealZeroZero takes
// -0.0 and wants +0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, MathEdges,
    ::testing::Values(Edge{"AcosOne", 2, false, false, 1.0, 0, 0.0},
                      Edge{"AcosJustAboveOne", 2, false, false, 1.0000001192092896, 0, 0.0},
                      Edge{"AcosMinusOneDegrees", 2, false, true, -1.0, 0,
                           static_cast<float>(static_cast<double>(3.1415927f) * 57.29578)},
                      Edge{"SqrtZero", 9, false, false, 0.0, 0, 0.0}, Edge{"SqrtNegative", 9, false, false, -4.0, 0, 0.0},
                      Edge{"ModByZero", 132, false, false, 7, 0, -1.0}, Edge{"ModByNegative", 132, false, false, 7, -2, -1.0},
                      Edge{"ModHalf", 132, false, false, 7.5, 2, 1.5},
                      Edge{"LogZero", 7, false, false, 0, 0, std::bit_cast<float>(0xFCF0BDC2u)},
                      Edge{"LnNegative", 200, false, false, -1, 0, std::bit_cast<float>(0xFCF0BDC2u)},
                      Edge{"LnLrealZero", 202, true, false, 0, 0, -1e307},
                      Edge{"LogLrealNegative", 204, true, false, -0.0, 0, -1e307},
                      Edge{"TruncNegative", 11, false, false, -2.7, 0, -2.0},
                      Edge{"AbsMinusZero", 1, false, false, -0.0, 0, -0.0},
                      Edge{"AbsNaNFlipsItsSign", 116, true, false, kNan, 0, -kNan},
                      Edge{"PowerZeroZero", 12, false, false, 0, 0, 0.0},
                      Edge{"PowerLrealZeroZero", 114, true, false, -0.0, 0, 0.0},
                      Edge{"Atan2ZeroZero", 92, false, true, 0, -0.0, 0.0},
                      Edge{"Atan2DegreesQuarter", 112, true, true, 1, 0, std::atan2(1.0, 0.0) * 57.29577951308},
                      Edge{"CosDegrees60", 5, false, true, 60, 0, std::cos(static_cast<double>(60.0f * kDegF))}),
    [](const ::testing::TestParamInfo<Edge>& i) { return std::string(i.param.note); });

// The tangent of 90 degrees is that of 90 x 0.017453292519944: the cosine
// there is far from zero, so no substitute.
TEST(MathEdges, TanLrealNinetyDegreesIsLargeAndNegative) {
  MathApp app(MathCase{"", 108, true, false, nullptr});
  double t = app.Run(90, 0, true);
  // The rounded factor makes the angle 1.57079632679496, about 6.3e-14 beyond pi/2, so the tangent
  // is near -1 / 6.3e-14, or -1.58e13.
  EXPECT_LT(t, -1.5e13);
  EXPECT_GT(t, -1.7e13);
  EXPECT_EQ(t, std::tan(90 * kDegL));
}

// IN1 ** IN2 (DINT) within +-1e307 and 1e-307.
TEST(MathEdges, IntegerPower) {
  // Function 6 takes a DINT exponent although b is declared REAL. Both types live in the 32-bit
  // table, so SetDint(3, ...) writes the integer into the slot that is passed as the third
  // operand.
  MathApp app(MathCase{"", 6, false, true, nullptr});
  struct P { double v; int32_t n; float want; };
  // Limits of 1e307 and 1e-307 lie far outside REAL, so a held result shows up as infinity or zero
  // once rounded. 0.99999994 to the power 2147483647 is about e^-128, or 3e-56, and also rounds to
  // 0. The lowest DINT is even, hence -1 raised to it gives 1; it is written as a subtraction
  // because 2147483648 does not fit an int.
  const P cases[] = {
      {0, -1, kInfF},            // 1e307 rounds to infinity
      {-0.0, -3, kInfF},
      {2, 0, 1},
      {kNanF, 0, 1},
      {10, -400, 0},             // stops at 1e-307, rounds to 0
      {-10, -401, -0.0f},        // -1e-401 held at -1e-307, rounds to -0
      {2, 10, 1024},
      {2, -2, 0.25},
      {-2, 3, -8},
      {3, -1, static_cast<float>(1.0 / 3.0)},
      {10, 400, kInfF},          // held at 1e307
      {-10, 401, -kInfF},        // an odd power keeps the sign: held at -1e307
      {-10, 400, kInfF},
      {1.0000001192092896f, 2147483647, kInfF},   // about 1.5e111
      {1.0000001192092896f, -2147483647 - 1, 0},
      {0.99999994039535522f, 2147483647, 0},
      {-0.99999994039535522f, -2147483647, -kInfF},
      {-10, 3, -1000},
      {1, 2147483647, 1},
      {-1, 2147483647, -1},
      {-1, -2147483647 - 1, 1},
      {0.5f, 2147483647, 0},
      {-0.5f, 2147483647, -0.0f},
      {1e-20f, -40, kInfF},
      {kInfF, -2, 0},            // 1 / inf = 0 ends the steps; 0 is not raised to 1e-307
      {-kInfF, 3, -kInfF},
      {1.5f, 2, 2.25f},
  };
  for (const P& p : cases) {
    app.SetReal(2, static_cast<float>(p.v));
    app.App().SetDint(3, p.n);
    app.Cycle();
    // Bits are compared to tell 0 from -0. A NaN result has no single bit pattern, so that case
    // follows the loop with isnan.
    EXPECT_EQ(std::bit_cast<uint32_t>(app.Real(1)), std::bit_cast<uint32_t>(p.want)) << p.v << " ** " << p.n;
  }
  app.SetReal(2, kNanF);
  app.App().SetDint(3, 5);
  app.Cycle();
  EXPECT_TRUE(std::isnan(app.Real(1)));
}

// Powers against the C library's pow over bases and exponents whose result
// lies inside the REAL range.
TEST(MathEdges, IntegerPowerMatchesPow) {
  MathApp app(MathCase{"", 6, false, true, nullptr});
  const float bases[] = {1.0000001192092896f, 0.99999994039535522f, 1.001f, -1.001f, 0.75f, -3.25f, 10.0f, 1.0e-3f};
  const int32_t powers[] = {1, 2, 3, 7, 12, 31, 64, 99, 1000, 65537, -1, -2, -5, -33, -1000, -65537};
  for (float v : bases) {
    for (int32_t n : powers) {
      double want = std::pow(static_cast<double>(v), static_cast<double>(n));
      // Skips pairs whose result would overflow or come near the subnormal REALs: 10 ** 31 is
      // tested, 10 ** 64 is not.
      if (!(std::fabs(want) < 1e38 && std::fabs(want) > 1e-37)) continue;
      app.SetReal(2, v);
      app.App().SetDint(3, n);
      app.Cycle();
      // Allows 4 units in the last place, since a different way of computing the power may round
      // differently from pow.
      EXPECT_FLOAT_EQ(app.Real(1), static_cast<float>(want)) << v << " ** " << n;
    }
  }
  // Bases near 1 with the largest exponents: each result is reached at once.
  for (int k = 1; k <= 200; ++k) {
    // 5.9604645e-8 is 2^-24, the spacing of REALs just below 1, so k walks through the 200 nearest
    // neighbours. The largest result, for k = 1, is about e^-128 and already rounds to 0.
    app.SetReal(2, 1.0f - static_cast<float>(k) * 5.9604645e-8f);
    app.App().SetDint(3, 2147483647);
    app.Cycle();
    EXPECT_EQ(app.Real(1), 0.0f) << k;
  }
}

TEST(MathEdges, LinearInterpolate) {
  SfApp app("var out : REAL\nvar in : REAL\nvar x1 : REAL\nvar x2 : REAL\nvar y1 : REAL\nvar y2 : REAL\n",
            "  CALL_SF 157, [out, in, x1, x2, y1, y2]\n");
  struct C { float in, x1, x2, y1, y2, want; };
  // Inside the range the value is interpolated: 2.5 in 0..10 onto -10..30 gives -10 + 0.25 * 40 =
  // 0. Outside it the nearer end's y is returned, also for infinity. When x1 is not below x2 the
  // input itself comes back, as 3 and 7 do, and NaN passes through.
  const C cases[] = {
      {5, 0, 10, 0, 100, 50},  {-1, 0, 10, 0, 100, 0},   {11, 0, 10, 0, 100, 100},
      {3, 5, 5, 1, 2, 3},      {7, 10, 0, 1, 2, 7},      {0, 0, 10, 20, 40, 20},
      {10, 0, 10, 20, 40, 40},  {2.5f, 0, 10, -10, 30, 0},
      {kNanF, 0, 1, 0, 1, kNanF}, {kInfF, 0, 1, 5, 6, 6},
  };
  for (const C& c : cases) {
    // Must keep the order of the declarations, because element k goes to REAL variable 2 + k.
    const float v[] = {c.in, c.x1, c.x2, c.y1, c.y2};
    for (int k = 0; k < 5; ++k) app.SetReal(static_cast<uint16_t>(2 + k), v[k]);
    app.Cycle();
    EXPECT_TRUE(Same(app.Real(1), c.want)) << c.in << " in " << c.x1 << ".." << c.x2;
  }
}

// SET_DEGREES_MODE answers the mode before the call; a locked output stays
// as it was and the mode still follows IN.
TEST(MathEdges, SetDegreesMode) {
  SfApp app("var was : BOOL\nvar on : BOOL\n", "  CALL_SF 91, [was, on]\n");
  // Each step holds IN and the expected answer, which is the IN of the step before; the first
  // expects FALSE because the mode starts off.
  const bool steps[][2] = {{true, false}, {true, true}, {false, true}, {false, false}};
  for (const auto& s : steps) {
    app.App().SetBool(2, s[0]);
    app.Cycle();
    EXPECT_EQ(app.App().Bool(1), s[1] ? 1 : 0);
    EXPECT_EQ((app.App().St()->state & Z9ST_DEGREES) != 0, s[0]);
  }
  // The mode is off here, so an unlocked output would be written FALSE by the next cycle.
  // Presetting TRUE makes the lock's effect visible.
  app.App().SetBool(1, true);
  app.Lock(1, Z9LOCK_8BIT);
  app.App().SetBool(2, true);
  app.Cycle();
  EXPECT_EQ(app.App().Bool(1), 1);
  EXPECT_NE(app.App().St()->state & Z9ST_DEGREES, 0);
  app.App().SetBool(2, false);
  app.Cycle();
  EXPECT_EQ(app.App().Bool(1), 1);
  EXPECT_EQ(app.App().St()->state & Z9ST_DEGREES, 0);
}

// A locked REAL or LREAL output is not written.
TEST(MathEdges, LockedOutputs) {
  SfApp app("var r : REAL = 9.0\nvar x : REAL = 4.0\nvar l : LREAL = 9.0\nvar y : LREAL = 4.0\n",
            "  CALL_SF 9, [r, x]\n  CALL_SF 115, [l, y]\n");
  app.Lock(1, Z9LOCK_32BIT);
  app.Lock(1, Z9LOCK_64BIT);
  app.Cycle();
  EXPECT_EQ(app.Real(1), 9.0f);
  EXPECT_EQ(app.Lreal(1), 9.0);
  // Variables with the same index in different tables share one lock byte, with a flag for each
  // width. Clearing byte 1 therefore releases both r and l, and the next cycle writes the square
  // root of 4 to both.
  Z9Db_Table(app.Db(), Z9DB_LOCKS)[1] = 0;
  app.Cycle();
  EXPECT_EQ(app.Real(1), 2.0f);
  EXPECT_EQ(app.Lreal(1), 2.0);
}

// Every function of the family is in the table under its number.
TEST(MathRows, InTheTable) {
  for (const Z9VMSf_Row& r : Z9Math_Rows()) {
    EXPECT_EQ(Z9VMSf_Table[r.number].handler, r.handler) << r.name;
    EXPECT_STREQ(Z9VMSf_Table[r.number].name, r.name);
  }
  // Has to change whenever a function joins or leaves the family. kCases lists 30, and 6, 91 and
  // 157 have tests of their own, which also makes 33.
  EXPECT_EQ(Z9Math_Rows().size(), 33u);
}

}  // namespace
