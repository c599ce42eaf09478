#include "stdlib/mathfn.h"

#include <bit>
#include <cmath>

#include "kernel/database.h"
#include "stdlib/blockpins.h"

// Results must not depend on whether the target fuses a multiply and an add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Degrees mode factors.
const float kDegReal = std::bit_cast<float>(0x3C8EFA35u);  // 0.017453292 in single precision
constexpr double kTanDegReal = 0.01745329237161969;
constexpr double kInvDegReal = 57.29578;
constexpr double kDegLreal = 0.017453292519944;
constexpr double kInvDegLreal = 57.29577951308;

// Substitutes for values outside a function's domain.
const float kBigReal = std::bit_cast<float>(0x7CF0BDC2u);  // the REAL nearest to 1e37
constexpr double kBigLreal = 1e307;
constexpr double kTiny = 1e-307;

bool Degrees(const Z9BlkCall& c) { return (Z9Db_Status(c.db)->state & Z9ST_DEGREES) != 0; }

using Fn = double (*)(double);
double Cos(double x) { return std::cos(x); }
double Sin(double x) { return std::sin(x); }
double Atan(double x) { return std::atan(x); }
double Acos(double x) { return x >= -1.0 && x <= 1.0 ? std::acos(x) : 0.0; }
double Asin(double x) { return x >= -1.0 && x <= 1.0 ? std::asin(x) : 0.0; }
double Exp(double x) { return std::exp(x); }
double Sqrt(double x) { return x <= 0.0 ? 0.0 : std::sqrt(x); }
double Abs(double x) { return x >= 0.0 ? x : -x; }
double Trunc(double x) { return x >= 0.0 ? std::floor(x) : std::ceil(x); }
// Logarithms of non-positive values: -1e37 for REAL, -1e307 for LREAL.
double LnReal(double x) { return x <= 0.0 ? -1e37 : std::log(x); }
double LogReal(double x) { return x <= 0.0 ? -1e37 : std::log10(x); }
double LnLreal(double x) { return x <= 0.0 ? -kBigLreal : std::log(x); }
double LogLreal(double x) { return x <= 0.0 ? -kBigLreal : std::log10(x); }

using Fn2 = double (*)(double, double);
double Pow(double x, double y) { return x == 0.0 && y == 0.0 ? 0.0 : std::pow(x, y); }
double Atan2(double y, double x) { return y == 0.0 && x == 0.0 ? 0.0 : std::atan2(y, x); }
double Mod(double x, double y) { return y <= 0.0 ? -1.0 : std::fmod(x, y); }

// The tangent, or `big` where the cosine vanishes.
double Tan(double x, double big) {
  double c = std::cos(x);
  return c > -kTiny && c < kTiny ? big : std::tan(x);
}

// --- REAL: computed in double, rounded to REAL -------------------------------------

template <Fn f>
Z9VMSF_HANDLER(RealOf) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetReal(0, static_cast<float>(f(c.Real(1))));
  return 1;
}

template <Fn2 f>
Z9VMSF_HANDLER(RealOf2) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetReal(0, static_cast<float>(f(c.Real(1), c.Real(2))));
  return 1;
}

// Cosine and sine: in degrees mode the angle is converted in single precision.
template <Fn f>
Z9VMSF_HANDLER(RealTrig) {
  Z9BlkCall c{db, nullptr, operands};
  float x = c.Real(1);
  if (Degrees(c)) x *= kDegReal;
  c.SetReal(0, static_cast<float>(f(x)));
  return 1;
}

// Inverse functions: the REAL result is widened again before the degrees factor.
float RealAngle(const Z9BlkCall& c, double radians) {
  float r = static_cast<float>(radians);
  return Degrees(c) ? static_cast<float>(static_cast<double>(r) * kInvDegReal) : r;
}

template <Fn f>
Z9VMSF_HANDLER(RealInverse) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetReal(0, RealAngle(c, f(c.Real(1))));
  return 1;
}

Z9VMSF_HANDLER(Atan2Real) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetReal(0, RealAngle(c, Atan2(c.Real(1), c.Real(2))));
  return 1;
}

Z9VMSF_HANDLER(TanReal) {
  Z9BlkCall c{db, nullptr, operands};
  double x = c.Real(1);
  if (Degrees(c)) x *= kTanDegReal;
  c.SetReal(0, static_cast<float>(Tan(x, kBigReal)));
  return 1;
}

// base ** m for base >= 0 (or NaN) by squaring: at most 31 squarings and 32
// multiplications, whatever m is.
double PowerBySquaring(double base, uint32_t m) {
  double p = 1.0;
  while (m != 0) {
    if ((m & 1) != 0) p *= base;
    m >>= 1;
    if (m != 0) base *= base;
  }
  return p;
}

// IN1 to the integer power IN2, kept within +-1e307 and, for a negative
// power, away from zero by 1e-307. The sign follows the parity of the power.
double IntegerPower(double v, int32_t n) {
  if (n == 0) return 1.0;
  if (n < 0 && v == 0.0) return kBigLreal;
  uint32_t m = n > 0 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(-static_cast<int64_t>(n));
  double p = PowerBySquaring(std::fabs(v), m);
  double u = n > 0 ? p : 1.0 / p;
  if (std::signbit(v) && (m & 1) != 0) u = -u;
  if (u > kBigLreal) return kBigLreal;
  if (u < -kBigLreal) return -kBigLreal;
  if (n < 0 && u > 0.0 && u < kTiny) return kTiny;
  if (n < 0 && u < 0.0 && u > -kTiny) return -kTiny;
  return u;
}

Z9VMSF_HANDLER(ExptRealDint) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetReal(0, static_cast<float>(IntegerPower(c.Real(1), c.Dint(2))));
  return 1;
}

// In single precision, in the order written.
Z9VMSF_HANDLER(LinearInterpolate) {
  Z9BlkCall c{db, nullptr, operands};
  float in = c.Real(1), x1 = c.Real(2), x2 = c.Real(3), y1 = c.Real(4), y2 = c.Real(5);
  float out;
  if (x1 >= x2) {
    out = in;
  } else if (in < x1) {
    out = y1;
  } else if (in > x2) {
    out = y2;
  } else {
    float h = x2 - x1;
    float a = (y1 * x2 - y2 * x1) / h;
    float b = ((y2 - y1) * in) / h;
    out = a + b;
  }
  c.SetReal(0, out);
  return 1;
}

// --- LREAL -------------------------------------------------------------------------

template <Fn f>
Z9VMSF_HANDLER(LrealOf) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetLreal(0, f(c.Lreal(1)));
  return 1;
}

template <Fn2 f>
Z9VMSF_HANDLER(LrealOf2) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetLreal(0, f(c.Lreal(1), c.Lreal(2)));
  return 1;
}

template <Fn f>
Z9VMSF_HANDLER(LrealTrig) {
  Z9BlkCall c{db, nullptr, operands};
  double x = c.Lreal(1);
  if (Degrees(c)) x *= kDegLreal;
  c.SetLreal(0, f(x));
  return 1;
}

double LrealAngle(const Z9BlkCall& c, double radians) { return Degrees(c) ? radians * kInvDegLreal : radians; }

template <Fn f>
Z9VMSF_HANDLER(LrealInverse) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetLreal(0, LrealAngle(c, f(c.Lreal(1))));
  return 1;
}

Z9VMSF_HANDLER(Atan2Lreal) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetLreal(0, LrealAngle(c, Atan2(c.Lreal(1), c.Lreal(2))));
  return 1;
}

double TanLreal(double x) { return Tan(x, kBigLreal); }

// Output: the mode before the call (when not locked); the mode follows IN.
Z9VMSF_HANDLER(SetDegreesMode) {
  Z9BlkCall c{db, nullptr, operands};
  Z9Status* st = Z9Db_Status(db);
  bool was = (st->state & Z9ST_DEGREES) != 0;
  bool on = c.Bool(1);
  c.SetBool(0, was);
  st->state = static_cast<uint16_t>(on ? st->state | Z9ST_DEGREES : st->state & ~Z9ST_DEGREES);
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {1, "ABS_REAL", 2, &RealOf<Abs>},
    {2, "ACOS_REAL", 2, &RealInverse<Acos>},
    {3, "ASIN_REAL", 2, &RealInverse<Asin>},
    {4, "ATAN_REAL", 2, &RealInverse<Atan>},
    {5, "COS_REAL", 2, &RealTrig<Cos>},
    {6, "EXPT_REAL_DINT", 3, &ExptRealDint},
    {7, "LOG_REAL", 2, &RealOf<LogReal>},
    {8, "SIN_REAL", 2, &RealTrig<Sin>},
    {9, "SQRT_REAL", 2, &RealOf<Sqrt>},
    {10, "TAN_REAL", 2, &TanReal},
    {11, "TRUNC_REAL", 2, &RealOf<Trunc>},
    {12, "EXPT_REAL", 3, &RealOf2<Pow>},
    {91, "SET_DEGREES_MODE", 2, &SetDegreesMode},
    {92, "ATAN2_REAL", 3, &Atan2Real},
    {106, "COS_LREAL", 2, &LrealTrig<Cos>},
    {107, "SIN_LREAL", 2, &LrealTrig<Sin>},
    {108, "TAN_LREAL", 2, &LrealTrig<TanLreal>},
    {109, "ACOS_LREAL", 2, &LrealInverse<Acos>},
    {110, "ASIN_LREAL", 2, &LrealInverse<Asin>},
    {111, "ATAN_LREAL", 2, &LrealInverse<Atan>},
    {112, "ATAN2_LREAL", 3, &Atan2Lreal},
    {114, "EXPT_LREAL", 3, &LrealOf2<Pow>},
    {115, "SQRT_LREAL", 2, &LrealOf<Sqrt>},
    {116, "ABS_LREAL", 2, &LrealOf<Abs>},
    {117, "TRUNC_LREAL", 2, &LrealOf<Trunc>},
    {132, "MOD_REAL", 3, &RealOf2<Mod>},
    {133, "MOD_LREAL", 3, &LrealOf2<Mod>},
    {157, "LINEAR_INTERPOLATE", 6, &LinearInterpolate},
    {200, "LN_REAL", 2, &RealOf<LnReal>},
    {201, "EXP_REAL", 2, &RealOf<Exp>},
    {202, "LN_LREAL", 2, &LrealOf<LnLreal>},
    {203, "EXP_LREAL", 2, &LrealOf<Exp>},
    {204, "LOG_LREAL", 2, &LrealOf<LogLreal>},
};
static_assert(sizeof kRows / sizeof kRows[0] == 33);

}  // namespace

std::span<const Z9VMSf_Row> Z9Math_Rows() { return kRows; }
