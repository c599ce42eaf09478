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
  // The index is not checked: callers first make sure the array is whole and then stay below
  // count.
  float operator[](uint32_t k) const { return std::bit_cast<float>(z9::LoadLE32(data + 4 * k)); }
};

RealArray ArrayPin(const Z9BlkCall& c, int k) {
  uint16_t count = c.Op(k + 1);
  Z9Str_Array a = Z9Str_ArrayOf(c.db, c.Op(k), count, Z9DB_VAR32, 4);
  // Comparing with the count asked for shows whether Z9Str_ArrayOf gave fewer elements than the
  // call named.
  return {a.data, a.count, a.data != nullptr && a.count == count};
}

bool Increasing(const RealArray& a) {
  // Equal neighbours are refused because the interpolation divides by their difference. The
  // negated test also refuses NaN, for which every comparison is false.
  for (uint32_t j = 1; j < a.count; ++j)
    if (!(a[j] > a[j - 1])) return false;
  return true;
}

// The first j with a[j] <= v <= a[j + 1], 0 when none.
uint32_t Segment(const RealArray& a, float v) {
  // Both ends belong to a segment, so an inner axis point falls to the earlier one: on 0, 10, 20
  // the value 10 gives 0. The result is at most count - 2, so j + 1 stays a valid index.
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
    // This is the answer for an x beyond the last axis point; the loop replaces it once a segment
    // holds x.
    y = ya[n - 1];
    err = 5;
    for (uint32_t j = 1; j < n; ++j) {
      if (xa[j - 1] <= x && x <= xa[j]) {
        // With points (0, 0) and (10, 50), x = 4 gives 50 / 10 * 4 + 0 = 20.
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
  // ZTAB must hold exactly one value per axis pair: 3 X points and 4 Y points need 12.
  if (!xa.whole || !ya.whole || !zt.whole || nx <= 1 || ny <= 1 || uint64_t{nx} * ny != zt.count) {
    err = 1;
  } else if (!Increasing(xa)) {
    err = 2;
  } else if (!Increasing(ya)) {
    err = 3;
  } else {
    // Outside an axis the nearest edge is used, so Z still gets a value while OK is FALSE. On an X
    // axis from 0 to 10, x = 12 is computed as 10 with ERR 4; X is reported before Y when both are
    // outside.
    float g = x < xa[0] ? xa[0] : x > xa[nx - 1] ? xa[nx - 1] : x;
    float h = y < ya[0] ? ya[0] : y > ya[ny - 1] ? ya[ny - 1] : y;
    bool xClamped = x < xa[0] || x > xa[nx - 1], yClamped = y < ya[0] || y > ya[ny - 1];
    err = xClamped ? 4 : yClamped ? 5 : 0;
    ok = err == 0;
    uint32_t k = Segment(xa, g), l = Segment(ya, h);
    // Interpolates along Y within the row of X point i. Rows are ny values long: with ny = 4, i =
    // 2 and l = 1 it reads elements 9 and 10.
    auto row = [&](uint32_t i) {
      float a = zt[i * ny + l], b = zt[i * ny + l + 1];
      return a + (b - a) / (ya[l + 1] - ya[l]) * (h - ya[l]);
    };
    float u = row(k), v = row(k + 1);
    // The second interpolation runs along X, between the results of the two neighbouring rows.
    z = (v - u) / (xa[k + 1] - xa[k]) * (g - xa[k]) + u;
  }
  c.SetReal(8, z);
  c.SetBool(9, ok);
  c.SetDint(10, err);
}

// A signal is a u32 point count followed by pairs of time and value, 8 bytes each: point 2 has its
// time at byte 20 and its value at 24.
float PointValue(const uint8_t* sig, uint32_t j) { return std::bit_cast<float>(z9::LoadLE32(sig + 8 + 8 * j)); }
uint32_t PointTime(const uint8_t* sig, uint32_t j) { return z9::LoadLE32(sig + 4 + 8 * j); }

// SIGPLAY (32 bytes): signal address 0, output 4, number 8, ET 12, stamp 16,
// last update 20 (0 = none), duration 24, END 28.
// RUN 0, ID 1, RST 2, UPD 3 -> END 4, OUT 5, ET 6.
constexpr int kSpSig = 0, kSpOut = 4, kSpId = 8, kSpEt = 12, kSpStamp = 16, kSpUpd = 20, kSpDur = 24,
              kSpEnd = 28;

// Looks the recorded signal up again; the address kept in the instance is
// never followed itself, so a stale or damaged one reads nothing.
const uint8_t* PlaySignal(const Z9BlkCall& c) {
  uint32_t dur = 0;
  const uint8_t* sig = StdBlock_FindSignal(c.db, static_cast<int32_t>(c.Word(kSpId)), &dur);
  c.SetWord(kSpSig, sig ? VmMem_Addr(sig) : 0);
  c.SetWord(kSpDur, dur);
  return sig;
}

void PlayRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  bool rst = c.Bool(2);
  int32_t id = c.Dint(1);
  // A new number changes the signal but not ET or END, so playing goes on at the time reached; RST
  // starts from 0.
  if (!rst && static_cast<uint32_t>(id) != c.Word(kSpId)) c.SetWord(kSpId, static_cast<uint32_t>(id));
  const uint8_t* sig = rst ? nullptr : PlaySignal(c);
  if (rst) {
    // Clears the kept number too; the first call without RST stores ID again.
    for (int k = 0; k < 32; ++k) c.Byte(k) = 0;
  } else if (c.Bool(0) && !c.Byte(kSpEnd) && sig) {
    uint32_t stamp = c.Word(kSpStamp);
    // Without a stamp no time has passed yet, so the first call plays at ET 0.
    uint32_t dt = stamp ? Z9Blk_Elapsed(now, stamp) : 0;
    uint32_t dur = c.Word(kSpDur);
    if (dt != 0) {
      c.SetWord(kSpEt, Z9Blk_AddSat(c.Word(kSpEt), dt));
      // The end is accepted only after some value has been put out; until then the update below
      // comes first.
      if (c.Word(kSpEt) >= dur && c.Word(kSpUpd) != 0) {
        c.SetWord(kSpEt, dur);
        c.Byte(kSpEnd) = 1;
        c.SetWord(kSpOut, std::bit_cast<uint32_t>(StdBlock_SignalValueAt(sig, dur)));
        c.SetWord(kSpUpd, now);
      }
    }
    uint32_t upd = c.Word(kSpUpd);
    // ET advances in every running call, but OUT holds its value between updates: with UPD 100 ms
    // and a 10 ms cycle it changes about every tenth call.
    if (upd == 0 || Z9Blk_Elapsed(now, upd) >= c.Time(3)) {
      c.SetWord(kSpOut, std::bit_cast<uint32_t>(StdBlock_SignalValueAt(sig, c.Word(kSpEt))));
      c.SetWord(kSpUpd, now);
    }
  }
  // Stamped even while RUN is FALSE, so a pause is not added to ET when playing resumes.
  c.SetWord(kSpStamp, now);
  c.SetBool(4, c.Byte(kSpEnd) != 0);
  c.SetReal(5, std::bit_cast<float>(c.Word(kSpOut)));
  c.SetTime(6, c.Word(kSpEt));
}

void PlayKeep(const Z9BlkCall& c) {
  // With no last update, the next running call refreshes OUT at once instead of waiting for UPD.
  c.SetWord(kSpUpd, 0);
  c.SetWord(kSpStamp, c.Now());
  PlaySignal(c);
}

// SFC step (12 bytes): active time T at 0, stamp at 4, state at 8.
// CMD 0 -> X 1, T 2, FIRST 3, ON 4, LAST 5.
constexpr int kStepT = 0, kStepStamp = 4, kStepState = 8;
// kActivated and kDeactivated are the passing states behind FIRST and LAST; the next evolving call
// moves them on to kActive and kInactive.
enum : uint8_t { kInactive = 0, kActivated = 1, kActive = 2, kDeactivated = 3 };

// Adds the time since the stamp (none while the stamp is 0), held at one day.
void AddTime(const Z9BlkCall& c, uint32_t now) {
  uint32_t stamp = c.Word(kStepStamp);
  if (stamp == 0) return;
  uint32_t t = Z9Blk_AddSat(c.Word(kStepT), Z9Blk_Elapsed(now, stamp));
  c.SetWord(kStepT, t > kZ9Blk_DayMs ? kZ9Blk_DayMs : t);
}

// CMD 0 deactivates the step, 1 activates it, 2 only reads it, and any other value lets the state
// evolve by one call.
void StepRun(const Z9BlkCall& c) {
  uint32_t now = c.Now();
  uint8_t& state = c.Byte(kStepState);
  // A state byte outside the four states counts as inactive.
  if (state > kDeactivated) state = kInactive;
  switch (c.Dint(0)) {
    case 0:
      // Only a step that reached kActive reports LAST; one still in kActivated goes straight to
      // inactive.
      state = state == kActive ? kDeactivated : kInactive;
      c.SetWord(kStepStamp, now);
      break;
    case 1:
      if (state == kActivated || state == kActive) {
        state = kActive;
        AddTime(c, now);
      } else {
        state = kActivated;
        // T is cleared at a new activation, not at the end, so the last active time stays readable
        // afterwards.
        c.SetWord(kStepT, 0);
      }
      c.SetWord(kStepStamp, now);
      break;
    case 2:
      // The stamp stays as it was, so a later call still counts the time across this one.
      break;
    default:
      if (state == kActivated) state = kActive;
      else if (state == kDeactivated) state = kInactive;
      // Runs after the state change, so the call that leaves kActivated already counts the time
      // since activation.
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
// Restarts the time measurement, so the gap before this command is not counted as active time.
void KeepStamp(const Z9BlkCall& c) { c.SetWord(kStepStamp, c.Now()); }

constexpr Z9BlkDef kSigPlay{40, 32, false, 7, PlayRun, nullptr, PlayKeep};
constexpr Z9BlkDef kCurveLin{44, 0, true, 8, CurveRun};
constexpr Z9BlkDef kSurfLin{45, 0, true, 11, SurfaceRun};
constexpr Z9BlkDef kSfcStep{41, 12, false, 6, StepRun, nullptr, KeepStamp};
constexpr Z9BlkDef kSfcInitStep{42, 12, false, 6, StepRun, InitialStep, KeepStamp};

}  // namespace

const uint8_t* StdBlock_FindSignal(const Z9Database* db, int32_t number, uint32_t* duration) {
  *duration = 0;
  if (db == nullptr || number <= 0 || number > 0xFFFF) return nullptr;
  VmAddr code = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code;
  if (code == 0) return nullptr;
  const Z9CodeImage* image = VmMem_As<const Z9CodeImage>(code);
  const uint8_t* sig = Z9Code_SignalTable(image, static_cast<uint32_t>(number));
  if (sig == nullptr) return nullptr;
  // The signal and all its points lie inside the image.
  uint64_t off = static_cast<uint64_t>(sig - VmMem_As<const uint8_t>(code));
  uint64_t size = Z9Code_ImageExtent(image);
  // The count itself must lie inside the image before it is read.
  if (off + 4 > size) return nullptr;
  uint32_t n = z9::LoadLE32(sig);
  // The product is 64-bit because a large count would wrap in 32 bits: 0x20000000 points times 8
  // would give 0 and pass.
  if (n < 2 || off + 4 + 8ull * n > size) return nullptr;
  *duration = PointTime(sig, n - 1);
  return sig;
}

// Times up to the first point give its value, and times from the last point on give the last
// value. Nothing is checked against the image here, so sig must have come through
// StdBlock_FindSignal.
float StdBlock_SignalValueAt(const uint8_t* sig, uint32_t t) {
  uint32_t n = z9::LoadLE32(sig);
  if (n == 0) return 0;
  if (n == 1 || t <= PointTime(sig, 0)) return PointValue(sig, 0);
  // The search ends at the last point not later than t; where two points share a time the later
  // one counts, which makes a step.
  uint32_t j = 0;
  while (j + 1 < n && PointTime(sig, j + 1) <= t) ++j;
  if (PointTime(sig, j) == t || j + 1 == n) return PointValue(sig, j);
  uint32_t tj = PointTime(sig, j), tk = PointTime(sig, j + 1);
  float vj = PointValue(sig, j), vk = PointValue(sig, j + 1);
  if (tk <= tj) return vj;
  // Between (0 ms, 1.0) and (100 ms, 3.0), t = 25 gives 1 + 25 * 2 / 100 = 1.5.
  return vj + (static_cast<float>(t - tj) * (vk - vj)) / static_cast<float>(tk - tj);
}

Z9BLK_HANDLER(Z9Blk_SIGPLAY) { return Z9Blk_Dispatch(kSigPlay, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ISFCSTEP) { return Z9Blk_Dispatch(kSfcStep, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ISFCINITSTEP) { return Z9Blk_Dispatch(kSfcInitStep, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_CURVELIN) { return Z9Blk_Dispatch(kCurveLin, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_SURFLIN) { return Z9Blk_Dispatch(kSurfLin, command, db, instance, operands); }
