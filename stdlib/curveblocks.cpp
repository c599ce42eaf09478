// Curve and step blocks.
#include "stdlib/curveblocks.h"

#include <bit>

#include "stdlib/strfn.h"

namespace {

// A REAL array operand pair (first, count) of the call, read only inside
// its table; `whole` is false when the pair reaches past the table's end.
struct RealArray {
  const uint8_t* data;
  uint32_t count;
  bool whole;
  float operator[](uint32_t k) const { return std::bit_cast<float>(z9::LoadLE32(data + 4 * k)); }
};

RealArray ArrayPin(const Z9BlkCall& c, int k) {
  uint16_t count = c.Op(k + 1);
  Z9Str_Array a = Z9Str_ArrayOf(c.db, c.Op(k), count, Z9DB_VAR32, 4);
  return {a.data, a.count, a.data != nullptr && a.count == count};
}

bool Increasing(const RealArray& a) {
  for (uint32_t j = 1; j < a.count; ++j)
    if (!(a[j] > a[j - 1])) return false;
  return true;
}

// The first j with a[j] <= v <= a[j + 1], 0 when none.
uint32_t Segment(const RealArray& a, float v) {
  for (uint32_t j = 0; j + 1 < a.count; ++j)
    if (a[j] <= v && v <= a[j + 1]) return j;
  return 0;
}

// CURVELIN: X 0, XAXIS 1 2, YAXIS 3 4 -> Y 5, OK 6, ERR 7.
void CurveRun(const Z9BlkCall& c) {
  float x = c.Real(0);
  RealArray xa = ArrayPin(c, 1), ya = ArrayPin(c, 3);
  float y = 0;
  bool ok = false;
  int32_t err = -1;
  uint32_t n = xa.count;
  if (!xa.whole || !ya.whole || n <= 1 || ya.count != n) {
    err = 1;
  } else if (!Increasing(xa)) {
    err = 2;
  } else if (x < xa[0]) {
    y = ya[0];
    err = 4;
  } else {
    y = ya[n - 1];
    err = 5;
    for (uint32_t j = 1; j < n; ++j) {
      if (xa[j - 1] <= x && x <= xa[j]) {
        y = (ya[j] - ya[j - 1]) / (xa[j] - xa[j - 1]) * (x - xa[j - 1]) + ya[j - 1];
        ok = true;
        err = 0;
        break;
      }
    }
  }
  c.SetReal(5, y);
  c.SetBool(6, ok);
  c.SetDint(7, err);
}

// SURFLIN: X 0, Y 1, XAXIS 2 3, YAXIS 4 5, ZTAB 6 7 -> Z 8, OK 9, ERR 10.
void SurfaceRun(const Z9BlkCall& c) {
  float x = c.Real(0), y = c.Real(1);
  RealArray xa = ArrayPin(c, 2), ya = ArrayPin(c, 4), zt = ArrayPin(c, 6);
  float z = 0;
  bool ok = false;
  int32_t err = -1;
  uint32_t nx = xa.count, ny = ya.count;
  if (!xa.whole || !ya.whole || !zt.whole || nx <= 1 || ny <= 1 || uint64_t{nx} * ny != zt.count) {
    err = 1;
  } else if (!Increasing(xa)) {
    err = 2;
  } else if (!Increasing(ya)) {
    err = 3;
  } else {
    float g = x < xa[0] ? xa[0] : x > xa[nx - 1] ? xa[nx - 1] : x;
    float h = y < ya[0] ? ya[0] : y > ya[ny - 1] ? ya[ny - 1] : y;
    bool xClamped = x < xa[0] || x > xa[nx - 1], yClamped = y < ya[0] || y > ya[ny - 1];
    err = xClamped ? 4 : yClamped ? 5 : 0;
    ok = err == 0;
    uint32_t k = Segment(xa, g), l = Segment(ya, h);
    auto row = [&](uint32_t i) {
      float a = zt[i * ny + l], b = zt[i * ny + l + 1];
      return a + (b - a) / (ya[l + 1] - ya[l]) * (h - ya[l]);
    };
    float u = row(k), v = row(k + 1);
    z = (v - u) / (xa[k + 1] - xa[k]) * (g - xa[k]) + u;
  }
  c.SetReal(8, z);
  c.SetBool(9, ok);
  c.SetDint(10, err);
}

// SFC step (12 bytes): active time T at 0, stamp at 4, state at 8.
// CMD 0 -> X 1, T 2, FIRST 3, ON 4, LAST 5.
constexpr int kStepT = 0, kStepStamp = 4, kStepState = 8;
enum : uint8_t { kInactive = 0, kActivated = 1, kActive = 2, kDeactivated = 3 };

// Adds the time since the stamp (none while the stamp is 0), held at one day.
void AddTime(const Z9BlkCall& c, uint32_t now) {
  uint32_t stamp = c.Word(kStepStamp);
  if (stamp == 0) return;
  uint32_t t = Z9Blk_AddSat(c.Word(kStepT), Z9Blk_Elapsed(now, stamp));
  c.SetWord(kStepT, t > kZ9Blk_DayMs ? kZ9Blk_DayMs : t);
}

void StepRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  uint8_t& state = c.Byte(kStepState);
  // A state byte outside the four states counts as inactive.
  if (state > kDeactivated) state = kInactive;
  switch (c.Dint(0)) {
    case 0:
      state = state == kActive ? kDeactivated : kInactive;
      c.SetWord(kStepStamp, now);
      break;
    case 1:
      if (state == kActivated || state == kActive) {
        state = kActive;
        AddTime(c, now);
      } else {
        state = kActivated;
        c.SetWord(kStepT, 0);
      }
      c.SetWord(kStepStamp, now);
      break;
    case 2:
      break;
    default:
      if (state == kActivated) state = kActive;
      else if (state == kDeactivated) state = kInactive;
      if (state == kActive) AddTime(c, now);
      c.SetWord(kStepStamp, now);
      break;
  }
  c.SetBool(1, state == kActive);
  c.SetTime(2, c.Word(kStepT));
  c.SetBool(3, state == kActivated);
  c.SetBool(4, state == kActivated || state == kActive);
  c.SetBool(5, state == kDeactivated);
}

void InitialStep(const Z9BlkCall& c) { c.Byte(kStepState) = kActivated; }
void KeepStamp(const Z9BlkCall& c) { c.SetWord(kStepStamp, c.Now()); }

constexpr Z9BlkDef kCurveLin{44, 0, true, 8, CurveRun};
constexpr Z9BlkDef kSurfLin{45, 0, true, 11, SurfaceRun};
constexpr Z9BlkDef kSfcStep{41, 12, false, 6, StepRun, nullptr, KeepStamp};
constexpr Z9BlkDef kSfcInitStep{42, 12, false, 6, StepRun, InitialStep, KeepStamp};

}  // namespace

Z9BLK_HANDLER(Z9Blk_ISFCSTEP) { return Z9Blk_Dispatch(kSfcStep, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ISFCINITSTEP) { return Z9Blk_Dispatch(kSfcInitStep, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_CURVELIN) { return Z9Blk_Dispatch(kCurveLin, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_SURFLIN) { return Z9Blk_Dispatch(kSurfLin, command, db, instance, operands); }
