// Timer instance (12 bytes): ET u32 at 0, stamp u32 at 4, the started (or
// previous-input) flag at 8 and Q at 9; TP and TPR keep Q at 10.
#include "stdlib/timers.h"

#include <cstring>

namespace {

constexpr int kEt = 0, kStamp = 4, kStarted = 8;

struct Timer {
  const Z9BlkCall& c;
  int qAt;

  uint32_t Et() const { return c.Word(kEt); }
  void SetEt(uint32_t v) const { c.SetWord(kEt, v); }
  uint8_t& Started() const { return c.Byte(kStarted); }
  uint8_t& Q() const { return c.Byte(qAt); }
  void Start() const {
    if (!Started()) {
      Started() = 1;
      c.SetWord(kStamp, c.Now());
    }
  }
  // ET := ET + elapsed since the stamp, stamp := now.
  void Add() const {
    uint32_t now = c.Now();
    SetEt(Z9Blk_AddSat(Et(), Z9Blk_Elapsed(now, c.Word(kStamp))));
    c.SetWord(kStamp, now);
  }
  // Q and ET to the pins at k and k + 1.
  void Out(int k) const {
    c.SetBool(k, Q());
    c.SetTime(k + 1, Et());
  }
};

// The time the application did not run is not counted.
void KeepTick(const Z9BlkCall& c) { c.SetWord(kStamp, c.Now()); }
void KeepSeconds(const Z9BlkCall& c) { c.SetWord(kStamp, c.RunSeconds()); }

// IN 0, PT 1 -> Q 2, ET 3 (TON, TOF, TP); with RST 2 -> Q 3, ET 4.
void TonStep(const Timer& t, bool in, uint32_t pt) {
  if (in) {
    t.Start();
    if (!t.Q()) {
      t.Add();
      if (t.Et() >= pt) {
        t.SetEt(pt);
        t.Q() = 1;
      }
    }
  } else {
    t.SetEt(0);
    t.Started() = 0;
    t.Q() = 0;
  }
}

void TofStep(const Timer& t, bool in, uint32_t pt) {
  if (in) {
    t.SetEt(0);
    t.Started() = 1;
    t.Q() = 1;
    return;
  }
  if (t.Started()) {
    t.Started() = 0;
    t.c.SetWord(kStamp, t.c.Now());
  }
  if (t.Q()) {
    t.Add();
    if (t.Et() >= pt) {
      t.SetEt(pt);
      t.Q() = 0;
    }
  }
}

// A new pulse needs IN FALSE after the previous pulse ended.
void TpStep(const Timer& t, bool in, uint32_t pt) {
  if (in && !t.Started()) {
    t.Q() = 1;
    t.c.SetWord(kStamp, t.c.Now());
    t.Started() = 1;
  }
  if (t.Q()) {
    t.Add();
    if (t.Et() >= pt) {
      t.SetEt(pt);
      t.Q() = 0;
    }
  }
  if (!t.Q() && !in) {
    t.SetEt(0);
    t.Started() = 0;
  }
}

void TonRun(const Z9BlkCall& c) {
  Timer t{c, 9};
  TonStep(t, c.Bool(0), c.Time(1));
  t.Out(2);
}

void TofRun(const Z9BlkCall& c) {
  Timer t{c, 9};
  TofStep(t, c.Bool(0), c.Time(1));
  t.Out(2);
}

void TpRun(const Z9BlkCall& c) {
  Timer t{c, 10};
  TpStep(t, c.Bool(0), c.Time(1));
  t.Out(2);
}

// RST clears ET, the stamp and every flag.
template <int QAt, void (*Step)(const Timer&, bool, uint32_t)>
void WithReset(const Z9BlkCall& c) {
  Timer t{c, QAt};
  if (c.Bool(2)) std::memset(c.inst, 0, 12);
  else Step(t, c.Bool(0), c.Time(1));
  t.Out(3);
}

// RUN 0, CYCLE 1 -> Q 2: TRUE for one call once per CYCLE.
void PlsRun(const Z9BlkCall& c) {
  Timer t{c, 9};
  if (!c.Bool(0)) {
    t.Started() = 0;
    t.Q() = 0;
    t.SetEt(0);
  } else if (t.Q()) {
    t.Q() = 0;
  } else {
    t.Start();
    t.Add();
    if (t.Et() >= c.Time(1)) {
      t.Q() = 1;
      t.SetEt(0);
    }
  }
  c.SetBool(2, t.Q());
}

// RUN 0 and the lengths of the FALSE and TRUE phases -> Q at `q`. The excess
// over a phase is dropped at each change.
void BlinkStep(const Z9BlkCall& c, uint32_t low, uint32_t high, int q) {
  Timer t{c, 9};
  if (c.Bool(0)) {
    t.Start();
    t.Add();
    if (t.Et() >= (t.Q() ? high : low)) {
      t.SetEt(0);
      t.Q() = !t.Q();
    }
  } else {
    t.SetEt(0);
    t.Started() = 0;
    t.Q() = 0;
  }
  c.SetBool(q, t.Q());
}

void BlinkRun(const Z9BlkCall& c) {
  uint32_t half = c.Time(1) / 2;
  BlinkStep(c, half, half, 2);
}

void BlinkARun(const Z9BlkCall& c) { BlinkStep(c, c.Time(1), c.Time(2), 3); }

constexpr uint32_t PlainDiff(uint32_t now, uint32_t stamp) { return now - stamp; }

// IN 0, RST 1, PT 2 -> Q 3, ET 4. The stamp follows every call, so only
// calls with IN TRUE add time; Q holds until RST.
void AccumulateUp(const Z9BlkCall& c, uint32_t now, uint32_t pt, uint32_t (*diff)(uint32_t, uint32_t)) {
  Timer t{c, 9};
  if (c.Bool(1)) {
    t.SetEt(0);
    t.Q() = 0;
  } else if (c.Bool(0) && !t.Q()) {
    uint32_t stamp = c.Word(kStamp) == 0 ? now : c.Word(kStamp);
    t.SetEt(Z9Blk_AddSat(t.Et(), diff(now, stamp)));
    if (t.Et() >= pt) {
      t.SetEt(pt);
      t.Q() = 1;
    }
  }
  c.SetWord(kStamp, now);
}

void TmuRun(const Z9BlkCall& c) {
  AccumulateUp(c, c.Now(), c.Time(2), Z9Blk_Elapsed);
  Timer{c, 9}.Out(3);
}

// Run-time seconds with plain differences; PT and ET are DINT seconds (a
// negative preset is never reached).
void TmuSecRun(const Z9BlkCall& c) {
  AccumulateUp(c, c.RunSeconds(), static_cast<uint32_t>(c.Dint(2)), PlainDiff);
  c.SetBool(3, c.Byte(9));
  c.SetDint(4, static_cast<int32_t>(c.Word(kEt)));
}

// Count-down: RST loads PT; without one ET starts at 0 and the first call
// with IN TRUE sets Q.
void TmdRun(const Z9BlkCall& c) {
  Timer t{c, 9};
  uint32_t now = c.Now();
  if (c.Bool(1)) {
    t.SetEt(c.Time(2));
    t.Q() = 0;
  } else if (c.Bool(0) && !t.Q()) {
    uint32_t stamp = c.Word(kStamp) == 0 ? now : c.Word(kStamp);
    uint32_t d = Z9Blk_Elapsed(now, stamp);
    if (d < t.Et()) {
      t.SetEt(t.Et() - d);
    } else {
      t.SetEt(0);
      t.Q() = 1;
    }
  }
  c.SetWord(kStamp, now);
  t.Out(3);
}

constexpr Z9BlkDef kTon{9, 12, false, 4, TonRun, nullptr, KeepTick};
constexpr Z9BlkDef kTof{10, 12, false, 4, TofRun, nullptr, KeepTick};
constexpr Z9BlkDef kTp{11, 12, false, 4, TpRun, nullptr, KeepTick};
constexpr Z9BlkDef kTofr{23, 12, false, 5, WithReset<9, TofStep>, nullptr, KeepTick};
constexpr Z9BlkDef kTpr{24, 12, false, 5, WithReset<10, TpStep>, nullptr, KeepTick};
constexpr Z9BlkDef kPls{25, 12, false, 3, PlsRun, nullptr, KeepTick};
constexpr Z9BlkDef kBlink{19, 12, false, 3, BlinkRun, nullptr, KeepTick};
constexpr Z9BlkDef kBlinkA{28, 12, false, 4, BlinkARun, nullptr, KeepTick};
constexpr Z9BlkDef kTmu{36, 12, false, 5, TmuRun, nullptr, KeepTick};
constexpr Z9BlkDef kTmd{37, 12, false, 5, TmdRun, nullptr, KeepTick};
constexpr Z9BlkDef kTmuSec{52, 12, false, 5, TmuSecRun, nullptr, KeepSeconds};

}  // namespace

Z9BLK_HANDLER(Z9Blk_TON) { return Z9Blk_Dispatch(kTon, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TOF) { return Z9Blk_Dispatch(kTof, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TP) { return Z9Blk_Dispatch(kTp, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TOFR) { return Z9Blk_Dispatch(kTofr, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TPR) { return Z9Blk_Dispatch(kTpr, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_PLS) { return Z9Blk_Dispatch(kPls, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_Blink) { return Z9Blk_Dispatch(kBlink, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_BlinkA) { return Z9Blk_Dispatch(kBlinkA, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TMU) { return Z9Blk_Dispatch(kTmu, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TMD) { return Z9Blk_Dispatch(kTmd, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_TMUSEC) { return Z9Blk_Dispatch(kTmuSec, command, db, instance, operands); }
