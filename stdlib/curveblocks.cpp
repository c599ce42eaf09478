// Curve and step blocks.
#include "stdlib/curveblocks.h"

namespace {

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

constexpr Z9BlkDef kSfcStep{41, 12, false, 6, StepRun, nullptr, KeepStamp};
constexpr Z9BlkDef kSfcInitStep{42, 12, false, 6, StepRun, InitialStep, KeepStamp};

}  // namespace

Z9BLK_HANDLER(Z9Blk_ISFCSTEP) { return Z9Blk_Dispatch(kSfcStep, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ISFCINITSTEP) { return Z9Blk_Dispatch(kSfcInitStep, command, db, instance, operands); }
