#include "addons/pidblocks.h"

#include <bit>
#include <cmath>

#include "addons/addonpins.h"
#include "kernel/sfc.h"
#include "platform/host/hosttime.h"

namespace {

uint32_t (*g_tick)() = nullptr;
uint32_t Tick() { return g_tick != nullptr ? g_tick() : HostTime_TickMs(); }

float LoadF(const uint8_t* p) { return std::bit_cast<float>(z9::LoadLE32(p)); }
void StoreF(uint8_t* p, float v) { z9::StoreLE32(p, std::bit_cast<uint32_t>(v)); }

// Runs `body` with the instance for a run of at least `pins` operands.
template <typename Body>
void RunBlock(Z9Database* db, VmAddr instance, const uint8_t* ops, uint16_t pins, Body body) {
  if (db == nullptr || instance == 0 || ops == nullptr || z9::LoadLE16(ops - 2) < pins) return;
  body(AddonCall{db, VmMem_As<uint8_t>(instance), ops});
}

// --- PID ------------------------------------------------------------------
// Instance: 0 last run (cycle clock), 4 stored error, 8 integral, 12 saturated.
// Pins: AUTO PV SP XMAN KP TI TD TS XMIN XMAX IEN IHOLD ISET IVAL DEADB FF |
// XOUT ERR PTERM ITERM DTERM QMAX QMIN.
enum PidPin { kAuto, kPv, kSp, kXman, kKp, kTi, kTd, kTs, kXmin, kXmax, kIen, kIhold, kIset, kIval,
              kDeadb, kFf, kXout, kErr, kPterm, kIterm, kDterm, kQmax, kQmin, kPidPins };

void PidRun(const AddonCall& c) {
  uint8_t* in = c.inst;
  uint32_t now = c.Now();
  uint32_t elapsed = Z9VM_DayElapsed(now, z9::LoadLE32(in));
  uint32_t ts = c.Time(kTs);
  if (ts > kPidMaxSampleMs) ts = kPidMaxSampleMs;
  if (elapsed == 0 || elapsed < ts) return;
  float dt = static_cast<float>(elapsed) * 0.001f;
  z9::StoreLE32(in, now);
  float e = c.Real(kSp) - c.Real(kPv);
  float before = LoadF(in + 4), deadb = c.Real(kDeadb);
  float stored = before;
  if (deadb < 0 || e <= stored - deadb || e >= stored + deadb) stored = e;
  StoreF(in + 4, stored);
  c.SetReal(kErr, stored);
  float kp = c.Real(kKp), ti = c.Real(kTi);
  // The derivative gain acts on the error change of one sample.
  float dterm = c.Real(kTd) * kp * (e - before);
  float pterm = kp * stored;
  c.SetReal(kDterm, dterm);
  c.SetReal(kPterm, pterm);
  bool automatic = c.Bool(kAuto);
  float integral = LoadF(in + 8);
  if (c.Bool(kIset)) {
    integral = c.Real(kIval);
  } else if (!c.Bool(kIhold) && in[12] == 0 && automatic && ti != 0) {
    integral += pterm * dt / ti;
  }
  StoreF(in + 8, integral);
  float iterm = c.Bool(kIen) ? integral : 0.0f;
  c.SetReal(kIterm, iterm);
  float out = c.Real(kFf) + (automatic ? iterm + dterm + pterm : c.Real(kXman));
  float xmin = c.Real(kXmin), xmax = c.Real(kXmax);
  bool low = out < xmin, high = !low && out > xmax;
  c.SetReal(kXout, low ? xmin : high ? xmax : out);
  c.SetBool(kQmin, low);
  c.SetBool(kQmax, high);
  in[12] = low || high ? 1 : 0;
}

// --- PID_SIMPLE -------------------------------------------------------------
// Instance: 0 accumulated ms, 4 integral, 8 integral before the last update,
// 12 previous error, 16 tick of the last run (0 = never), 20 previous PV.
// Pins: AUTO PV SP XMAN KP TI TD CYCLE XMIN XMAX | XOUT.
enum SimplePin { sAuto, sPv, sSp, sXman, sKp, sTi, sTd, sCycle, sXmin, sXmax, sXout, kSimplePins };

void SimpleRun(const AddonCall& c) {
  uint8_t* in = c.inst;
  uint32_t now = Tick();
  float pv = c.Real(sPv);
  uint32_t last = z9::LoadLE32(in + 16);
  if (last == 0) {
    // The first run starts the timing: a difference from tick 0 would be the
    // whole uptime and make the integral jump.
    z9::StoreLE32(in + 16, now);
    StoreF(in + 20, pv);
    if (c.Bool(sAuto)) StoreF(in + 12, c.Real(sSp) - pv);
    return;
  }
  uint32_t elapsed = HostTime_TickDiff(now, last), cycle = c.Time(sCycle);
  // Two runs in one millisecond would divide by a zero time.
  if (elapsed == 0 || elapsed < cycle) return;
  z9::StoreLE32(in + 16, now);
  uint64_t accumulated = uint64_t(z9::LoadLE32(in)) + elapsed;
  if (accumulated > 0xFFFFFFFFu) accumulated = 0xFFFFFFFFu;
  z9::StoreLE32(in, static_cast<uint32_t>(accumulated));
  if (pv == LoadF(in + 20) && accumulated < 3 * uint64_t(cycle)) return;
  float dt = static_cast<float>(accumulated) * 0.001f;
  StoreF(in + 20, pv);
  z9::StoreLE32(in, 0);
  float kp = c.Real(sKp), ti = c.Real(sTi), out;
  float integral = LoadF(in + 4), before = LoadF(in + 8);
  if (c.Bool(sAuto)) {
    float e = c.Real(sSp) - pv;
    float de = (e - LoadF(in + 12)) / dt;
    StoreF(in + 12, e);
    if (ti != 0) {
      before = integral;
      integral += e * dt;
      out = kp * (integral / ti + c.Real(sTd) * de + e);
    } else {
      integral = before = 0;
      out = kp * (c.Real(sTd) * de + e);
    }
  } else {
    float xman = c.Real(sXman);
    StoreF(in + 12, xman - pv);
    out = xman;
    integral = kp != 0 ? ti * xman / kp : 0.0f;
    before = integral;
  }
  float xmax = c.Real(sXmax), xmin = c.Real(sXmin);
  if (out > xmax || out < xmin) {
    out = out > xmax ? xmax : xmin;
    integral = before;
  }
  StoreF(in + 4, integral);
  StoreF(in + 8, before);
  c.SetReal(sXout, out);
}

// --- Counters ----------------------------------------------------------------
// Instance: 0 count, 4.. previous states of the edge inputs.

// True on a rising edge of pin k, whose previous state is instance byte at.
bool Rising(const AddonCall& c, int k, int at) {
  bool now = c.Bool(k);
  bool rose = now && c.inst[at] == 0;
  c.inst[at] = now ? 1 : 0;
  return rose;
}

int32_t Count(const AddonCall& c) { return static_cast<int32_t>(z9::LoadLE32(c.inst)); }
void SetCount(const AddonCall& c, int32_t v) { z9::StoreLE32(c.inst, static_cast<uint32_t>(v)); }

// CTUR: CU R PV | Q CV.
void CturRun(const AddonCall& c) {
  bool cu = Rising(c, 0, 4), r = Rising(c, 1, 5);
  int32_t pv = c.Dint(2), cv = Count(c);
  if (r) cv = 0;
  else if (cu && cv < pv) ++cv;
  SetCount(c, cv);
  c.SetBool(3, cv >= pv);
  c.SetDint(4, cv);
}

// CTDR: CD LD PV | Q CV.
void CtdrRun(const AddonCall& c) {
  bool cd = Rising(c, 0, 4), ld = Rising(c, 1, 5);
  int32_t pv = c.Dint(2), cv = Count(c);
  if (ld) cv = pv;
  else if (cd && cv > 0) --cv;
  SetCount(c, cv);
  c.SetBool(3, cv <= 0);
  c.SetDint(4, cv);
}

// CTUDR: CU CD R LD PV | QU QD CV; previous states CU 4, R 5, CD 6, LD 7.
void CtudrRun(const AddonCall& c) {
  bool cu = Rising(c, 0, 4), cd = Rising(c, 1, 6), r = Rising(c, 2, 5), ld = Rising(c, 3, 7);
  int32_t pv = c.Dint(4), cv = Count(c);
  if (r) cv = 0;
  else if (ld) cv = pv;
  else if (cu) { if (cv < pv) ++cv; }
  else if (cd && cv > 0) --cv;
  SetCount(c, cv);
  c.SetBool(5, cv >= pv);
  c.SetBool(6, cv <= 0);
  c.SetDint(7, cv);
}

int32_t Counter(uint16_t command, Z9Database* db, VmAddr instance, const uint8_t* ops, uint16_t pins,
                void (*run)(const AddonCall&)) {
  if (command == Z9FB_CMD_GET_INSTANCE_SIZE) return 8;
  if (command == Z9FB_CMD_RUN) RunBlock(db, instance, ops, pins, run);
  return 0;
}

}  // namespace

void Pid_SetTickSource(uint32_t (*tick)()) { g_tick = tick; }

int32_t Z9Pid_Pid(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  switch (command) {
    case Z9FB_CMD_GET_INSTANCE_SIZE: return 16;
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_INIT_INSTANCE:
    case Z9FB_CMD_KEEP_INSTANCE:
      if (db != nullptr && instance != 0) z9::StoreLE32(VmMem_As<uint8_t>(instance), Z9Db_Status(db)->cycleClock);
      return 0;
    case Z9FB_CMD_RUN: RunBlock(db, instance, ops, kPidPins, PidRun); return 0;
    default: return 0;
  }
}

int32_t Z9Pid_Simple(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  switch (command) {
    case Z9FB_CMD_GET_INSTANCE_SIZE: return 28;
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_INIT_INSTANCE:
      if (instance != 0) {
        uint8_t* in = VmMem_As<uint8_t>(instance);
        for (int at : {0, 4, 8, 12}) z9::StoreLE32(in + at, 0);
      }
      return 0;
    case Z9FB_CMD_RUN: RunBlock(db, instance, ops, kSimplePins, SimpleRun); return 0;
    default: return 0;
  }
}

int32_t Z9Pid_CTUR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return Counter(command, db, instance, ops, 5, CturRun);
}
int32_t Z9Pid_CTDR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return Counter(command, db, instance, ops, 5, CtdrRun);
}
int32_t Z9Pid_CTUDR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return Counter(command, db, instance, ops, 8, CtudrRun);
}
