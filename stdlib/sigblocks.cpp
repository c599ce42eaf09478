// Signal processing blocks. Instance layouts are given above each block;
// all arithmetic is single precision unless a double is named.
#include "stdlib/sigblocks.h"

#include <bit>
#include <cmath>
#include <initializer_list>

namespace {

constexpr int32_t kSlots = 128;

float InstReal(const Z9BlkCall& c, int at) { return std::bit_cast<float>(c.Word(at)); }
void SetInstReal(const Z9BlkCall& c, int at, float v) { c.SetWord(at, std::bit_cast<uint32_t>(v)); }
double InstLreal(const Z9BlkCall& c, int at) { return std::bit_cast<double>(z9::LoadLE64(c.inst + at)); }
void SetInstLreal(const Z9BlkCall& c, int at, double v) { z9::StoreLE64(c.inst + at, std::bit_cast<uint64_t>(v)); }
int32_t InstDint(const Z9BlkCall& c, int at) { return static_cast<int32_t>(c.Word(at)); }
void SetInstDint(const Z9BlkCall& c, int at, int32_t v) { c.SetWord(at, static_cast<uint32_t>(v)); }

int32_t ClampSlots(int32_t n) { return n < 0 ? 0 : n > kSlots ? kSlots : n; }

// STACKINT (524 bytes): 128 DINT slots, top at 512, capacity at 516,
// previous PUSH at 520, previous POP at 521.
// PUSH 0, POP 1, R1 2, IN 3, N 4 -> EMPTY 5, OFLO 6, OUT 7.
constexpr int kStTop = 512, kStCap = 516, kStPush = 520, kStPop = 521;

void StackRun(const Z9BlkCall& c) {
  bool push = c.Bool(0), pop = c.Bool(1);
  // Instance words are kept inside the slot array whatever they hold.
  int32_t cap = ClampSlots(InstDint(c, kStCap));
  int32_t top = InstDint(c, kStTop);
  if (top < 0 || top > cap) top = top < 0 ? 0 : cap;
  if (c.Bool(2)) {
    cap = ClampSlots(c.Dint(4));
    SetInstDint(c, kStCap, cap);
    top = 0;
    c.SetBool(6, false);
  } else if (pop && !c.Byte(kStPop)) {
    if (top > 0) --top;
    c.SetBool(6, false);
  } else if (push && !c.Byte(kStPush)) {
    if (top < cap) {
      c.SetWord(4 * top, static_cast<uint32_t>(c.Dint(3)));
      ++top;
      c.SetBool(6, false);
    } else {
      c.SetBool(6, true);
    }
  }
  SetInstDint(c, kStTop, top);
  c.Byte(kStPush) = push ? 1 : 0;
  c.Byte(kStPop) = pop ? 1 : 0;
  c.SetBool(5, top == 0);
  c.SetDint(7, top > 0 ? InstDint(c, 4 * (top - 1)) : 0);
}

void StackInit(const Z9BlkCall& c) { SetInstDint(c, kStCap, kSlots); }

// AVERAGE (536 bytes): sum double at 0, output REAL at 8, 128 REAL samples
// from 12, position at 524, capacity at 528, held at 532.
// AVERAGEL (1056 bytes): output LREAL at 8, samples from 16, position at
// 1040, capacity at 1044, held at 1048.
// RUN 0, XIN 1, N 2 -> XOUT 3.
struct AvgLayout {
  int samples, pos, cap, held;
};
constexpr AvgLayout kAvgReal{12, 524, 528, 532};
constexpr AvgLayout kAvgLreal{16, 1040, 1044, 1048};

struct RealSample {
  static constexpr const AvgLayout& kAt = kAvgReal;
  static double In(const Z9BlkCall& c) { return c.Real(1); }
  static double Get(const Z9BlkCall& c, int k) { return InstReal(c, kAt.samples + 4 * k); }
  static void Put(const Z9BlkCall& c, int k, double v) { SetInstReal(c, kAt.samples + 4 * k, static_cast<float>(v)); }
  static double Out(const Z9BlkCall& c) { return InstReal(c, 8); }
  static void SetOut(const Z9BlkCall& c, double v) { SetInstReal(c, 8, static_cast<float>(v)); }
  static void Pin(const Z9BlkCall& c, double v) { c.SetReal(3, static_cast<float>(v)); }
};

struct LrealSample {
  static constexpr const AvgLayout& kAt = kAvgLreal;
  static double In(const Z9BlkCall& c) { return c.Lreal(1); }
  static double Get(const Z9BlkCall& c, int k) { return InstLreal(c, kAt.samples + 8 * k); }
  static void Put(const Z9BlkCall& c, int k, double v) { SetInstLreal(c, kAt.samples + 8 * k, v); }
  static double Out(const Z9BlkCall& c) { return InstLreal(c, 8); }
  static void SetOut(const Z9BlkCall& c, double v) { SetInstLreal(c, 8, v); }
  static void Pin(const Z9BlkCall& c, double v) { c.SetLreal(3, v); }
};

template <class S>
void AverageRun(const Z9BlkCall& c) {
  const AvgLayout& at = S::kAt;
  if (!c.Bool(0)) {
    SetInstDint(c, at.cap, ClampSlots(c.Dint(2)));
    SetInstDint(c, at.held, 0);
    SetInstDint(c, at.pos, 0);
    SetInstLreal(c, 0, 0.0);
    S::SetOut(c, 0.0);
  } else {
    int32_t cap = ClampSlots(InstDint(c, at.cap));
    if (cap == 0) {
      S::SetOut(c, 0.0);
    } else {
      int32_t held = InstDint(c, at.held), pos = InstDint(c, at.pos);
      if (held < 0 || held > cap) held = cap;
      if (pos < 0 || pos >= cap) pos = 0;
      double x = S::In(c), sum = InstLreal(c, 0);
      if (held >= cap) sum -= S::Get(c, pos);
      S::Put(c, pos, x);
      sum += S::Get(c, pos);
      if (held < cap) ++held;
      if (++pos == cap) pos = 0;
      // A NaN or infinite sample would stay in a running sum after it left
      // the window; such a sum is taken afresh from the samples held.
      if (!std::isfinite(sum)) {
        sum = 0.0;
        for (int32_t k = 0; k < held; ++k) sum += S::Get(c, k);
      }
      SetInstLreal(c, 0, sum);
      SetInstDint(c, at.held, held);
      SetInstDint(c, at.pos, pos);
      S::SetOut(c, sum / held);
    }
  }
  S::Pin(c, S::Out(c));
}

template <class S>
void AverageInit(const Z9BlkCall& c) { SetInstDint(c, S::kAt.cap, kSlots); }

// HYSTER (1 byte): Q. XIN1 0, XIN2 1, EPS 2 -> Q 3.
void HysterRun(const Z9BlkCall& c) {
  float x1 = c.Real(0), x2 = c.Real(1), eps = c.Real(2);
  uint8_t& q = c.Byte(0);
  if (q && x1 < x2 - eps) q = 0;
  else if (!q && x1 > x2 + eps) q = 1;
  c.SetBool(3, q != 0);
}

// LIM_ALRM (2 bytes): QH, QL. H 0, X 1, L 2, EPS 3 -> QH 4, Q 5, QL 6.
void LimAlrmRun(const Z9BlkCall& c) {
  float h = c.Real(0), x = c.Real(1), l = c.Real(2), eps = c.Real(3);
  uint8_t &qh = c.Byte(0), &ql = c.Byte(1);
  if (qh && x < h - eps) qh = 0;
  else if (!qh && x > h) qh = 1;
  if (ql && x > l + eps) ql = 0;
  else if (!ql && x < l) ql = 1;
  c.SetBool(4, qh != 0);
  c.SetBool(5, qh || ql);
  c.SetBool(6, ql != 0);
}

// HYSTERACC (24 bytes): accumulated deviation double at 0, held REAL at 8,
// stamp at 12, initialised at 16. IN 0, BAND 1, TF 2 -> OUT 3.
void HysterAccRun(const Z9BlkCall& c) {
  float in = c.Real(0), band = c.Real(1), tf = c.Real(2);
  uint32_t now = c.Now();
  bool update;
  if (!c.Byte(16)) {
    c.Byte(16) = 1;
    update = true;
  } else {
    double d = std::fabs(static_cast<double>(in - InstReal(c, 8)));
    update = d > band;
    if (!update) {
      double acc = InstLreal(c, 0) + static_cast<double>(Z9Blk_Elapsed(now, c.Word(12))) * d * 0.001;
      // A NaN input adds nothing: a NaN sum would never again exceed the
      // threshold and the output would no longer follow small deviations.
      if (std::isnan(acc)) acc = InstLreal(c, 0);
      SetInstLreal(c, 0, acc);
      update = acc > static_cast<double>(tf * band);
    }
  }
  if (update) {
    SetInstLreal(c, 0, 0.0);
    SetInstReal(c, 8, in);
  }
  c.SetWord(12, now);
  c.SetReal(3, InstReal(c, 8));
}

// Stamp at 0 of INTEGRAL, DERIVATE and SIG_GEN: the time the application did
// not run is not counted.
void KeepStamp(const Z9BlkCall& c) { c.SetWord(0, c.Now()); }

// INTEGRAL (8 bytes): stamp at 0, integral REAL at 4.
// RUN 0, R1 1, XIN 2, X0 3, CYCLE 4 -> Q 5, XOUT 6.
void IntegralRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  bool reset = c.Bool(1);
  if (c.Word(0) == 0) c.SetWord(0, now);
  if (reset) {
    SetInstReal(c, 4, c.Real(3));
    c.SetWord(0, now);
  } else if (c.Bool(0)) {
    uint32_t dt = Z9Blk_Elapsed(now, c.Word(0));
    if (dt > c.Time(4)) {
      SetInstReal(c, 4, InstReal(c, 4) + c.Real(2) * static_cast<float>(dt));
      c.SetWord(0, now);
    }
  } else {
    c.SetWord(0, now);
  }
  c.SetBool(5, !reset);
  c.SetReal(6, InstReal(c, 4));
}

// DERIVATE (20 bytes): stamp at 0 (all ones: not started), x1, x2, x3 at 4,
// 8, 12 (x1 newest), output at 16. RUN 0, XIN 1, CYCLE 2 -> XOUT 3.
constexpr uint32_t kNotStarted = 0xFFFFFFFFu;

void DerivateRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  float x = c.Real(1);
  if (c.Word(0) == kNotStarted) {
    for (int at : {4, 8, 12}) SetInstReal(c, at, x);
    c.SetWord(0, now);
  }
  if (c.Bool(0)) {
    uint32_t dt = Z9Blk_Elapsed(now, c.Word(0));
    if (dt != 0 && dt > c.Time(2)) {
      float x1 = InstReal(c, 4), x2 = InstReal(c, 8), x3 = InstReal(c, 12);
      SetInstReal(c, 16, ((x - x3) * 3.0f + x1 - x2) / (static_cast<float>(dt) * 10.0f));
      SetInstReal(c, 12, x2);
      SetInstReal(c, 8, x1);
      SetInstReal(c, 4, x);
      c.SetWord(0, now);
    }
  }
  c.SetReal(3, InstReal(c, 16));
}

void DerivateInit(const Z9BlkCall& c) { c.SetWord(0, kNotStarted); }

// SIG_GEN (16 bytes): stamp at 0, accumulated time at 4, count at 8, PULSE
// state at 12, started at 13. RUN 0, PERIOD 1, MAXCOUNT 2 -> PULSE 3, UP 4,
// END 5, SINE 6.
void SigGenRun(const Z9BlkCall& c) {
  int32_t maxCount = c.Dint(2);
  if (c.Bool(0)) {
    uint32_t now = c.Now();
    if (!c.Byte(13)) {
      c.Byte(13) = 1;
      c.SetWord(0, now);
    }
    uint32_t acc = Z9Blk_AddSat(c.Word(4), Z9Blk_Elapsed(now, c.Word(0)));
    c.SetWord(0, now);
    if (acc >= c.Time(1)) {
      acc = 0;
      c.Byte(12) = c.Byte(12) ? 0 : 1;
      int32_t n = InstDint(c, 8);
      SetInstDint(c, 8, n < maxCount ? n + 1 : 0);
    }
    c.SetWord(4, acc);
  } else {
    c.Byte(13) = 0;
    c.SetWord(4, 0);
    SetInstDint(c, 8, 0);
    c.Byte(12) = 0;
  }
  int32_t count = InstDint(c, 8);
  c.SetBool(3, c.Byte(12) != 0);
  c.SetDint(4, count);
  c.SetBool(5, count == 0);
  float turn = maxCount == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(maxCount) * 6.2826f;
  c.SetReal(6, static_cast<float>(std::sin(static_cast<double>(turn))));
}

// RAMP (20 bytes): stamp at 0, output at 4, rise at 8, fall at 12, unit
// (milliseconds as REAL) at 16. IN 0, RISE 1, FALL 2, UNIT 3, RST 4 -> OUT 5.
void RampRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  float in = c.Real(0), out = InstReal(c, 4);
  if (c.Bool(4) || c.Word(0) == 0) {
    SetInstReal(c, 8, c.Real(1));
    SetInstReal(c, 12, c.Real(2));
    SetInstReal(c, 16, static_cast<float>(c.Time(3)));
    out = in;
  } else {
    uint32_t dt = Z9Blk_Elapsed(now, c.Word(0));
    float rise = InstReal(c, 8), fall = InstReal(c, 12), unit = InstReal(c, 16);
    float fdt = static_cast<float>(dt);
    if (unit < 0.0f) {
      out = in;
    } else if (in > out && dt != 0 && rise > 0.0f) {
      float m = rise * fdt / unit + out;
      out = m > in ? in : m;
    } else if (in < out && dt != 0 && fall > 0.0f) {
      float m = out - fall * fdt / unit;
      out = m < in ? in : m;
    }
  }
  SetInstReal(c, 4, out);
  c.SetWord(0, now);
  c.SetReal(5, out);
}

constexpr Z9BlkDef kStackInt{14, 524, false, 8, StackRun, StackInit};
constexpr Z9BlkDef kAverage{17, 536, false, 4, AverageRun<RealSample>, AverageInit<RealSample>};
constexpr Z9BlkDef kAverageL{43, 1056, false, 4, AverageRun<LrealSample>, AverageInit<LrealSample>};
constexpr Z9BlkDef kHyster{16, 1, false, 4, HysterRun};
constexpr Z9BlkDef kHysterAcc{54, 24, false, 4, HysterAccRun};
constexpr Z9BlkDef kLimAlrm{18, 2, false, 7, LimAlrmRun};
constexpr Z9BlkDef kIntegral{20, 8, false, 7, IntegralRun, nullptr, KeepStamp};
constexpr Z9BlkDef kDerivate{15, 20, false, 4, DerivateRun, DerivateInit, KeepStamp};
constexpr Z9BlkDef kSigGen{1, 16, false, 7, SigGenRun, nullptr, KeepStamp};
constexpr Z9BlkDef kRamp{27, 20, false, 6, RampRun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_STACKINT) { return Z9Blk_Dispatch(kStackInt, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_AVERAGE) { return Z9Blk_Dispatch(kAverage, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_AVERAGEL) { return Z9Blk_Dispatch(kAverageL, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_HYSTER) { return Z9Blk_Dispatch(kHyster, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_HYSTERACC) { return Z9Blk_Dispatch(kHysterAcc, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_LIM_ALRM) { return Z9Blk_Dispatch(kLimAlrm, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_INTEGRAL) { return Z9Blk_Dispatch(kIntegral, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_DERIVATE) { return Z9Blk_Dispatch(kDerivate, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_SIG_GEN) { return Z9Blk_Dispatch(kSigGen, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_RAMP) { return Z9Blk_Dispatch(kRamp, command, db, instance, operands); }
