/*
 * Runs one I/O cycle between the boards and the variable database. BoardIO_Exchange first looks
 * for lost and returned boards, lets BoardIO_Configure set up what came back, scans the inputs and
 * polls the buses, and then walks the records. ExchangeRecord sends each record whose slot is OK
 * to the routine for its type. The reappeared flags link these steps: BoardIO_CheckBoards sets
 * them, the configuration and the Fresh test read them, and they are cleared only after the last
 * record.
 */
#include "io/boardexch.h"

#include <cstring>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardsvc.h"
#include "io/remoteio.h"
#include "platform/bytes.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"
#include "platform/hwaccess.h"
#include "kernel/sysflags.h"

namespace {

// First cycle, or the record's slot reappeared: outputs are all written and
// averaging starts over.
bool Fresh(const IoRec& r) {
  // The flags stay set until the end of BoardIO_Exchange, so a slot set up again in this cycle
  // also gets its outputs written in this cycle.
  return FirstCycleFlag.load() != 0 || (r.head.slot < kBoardNumbers && g_boardState.reappeared[r.head.slot]);
}

float Clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

void ExchangeSlotStatus(const IoRec& r, Z9Database* db) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 8);
  for (uint32_t i = 0; i < ch.count; ++i) {
    // The channel number is the slot number here; the slot of the record itself plays no part. A
    // slot with no expected ID reads false, a serial module is asked through its own service, and
    // any other board has its ID read afresh.
    uint8_t id = g_boardState.expectedId[i];
    bool v = id == 0 ? false
             : id == kBoardIdSerial ? BoardSvc_SlotModuleIsAlive(static_cast<int>(i))
                                    : Board_ReadId(static_cast<int>(i)) == id;
    ch.SetBool(i, v);
  }
}

void ExchangeRs485(const IoRec& r, Z9Database* db) {
  int32_t com = r.Param(0);
  // The map entry is tested against kRemotePorts before it is used as an index into g_remotePort;
  // without a valid port the channel keeps its value.
  if (com < 1 || com >= kRemotePortMapSize || RemotePortMap[com] >= kRemotePorts) return;
  BoardIO_BoolChannels(db, r, 1).SetBool(0, g_remotePort[RemotePortMap[com]].open != 0);
}

void ExchangeSchedule(const IoRec& r, Z9Database* db) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 10);
  for (uint32_t k = 0; k < ch.count; ++k) ch.SetBool(k, BoardSvc_ScheduleEnable(static_cast<int>(k)));
}

void ExchangePing(const IoRec& r, Z9Database* db) {
  int first = (r.head.typeCode - kPseudoPing1) * 10;
  IoChannels ch = BoardIO_BoolChannels(db, r, 10);
  for (uint32_t k = 0; k < ch.count; ++k) ch.SetBool(k, BoardSvc_PingResult(first + static_cast<int>(k)));
}

void ExchangeLeds(const IoRec& r, Z9Database* db) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 2);
  neb_EnableLEDs(1, ch.Bool(0) ? 1 : 0);
  neb_EnableLEDs(2, ch.Bool(1) ? 1 : 0);
}

void ExchangeRecord(const IoRec& r, Z9Database* db) {
  int32_t type = r.head.typeCode;
  switch (type) {
    case kPseudoSlotStatus: return ExchangeSlotStatus(r, db);
    case kPseudoRs485: return ExchangeRs485(r, db);
    case kPseudoHmiLink: return BoardIO_BoolChannels(db, r, 1).SetBool(0, true, true);
    case kPseudoSchedule: return ExchangeSchedule(r, db);
    case kPseudoLeds: return ExchangeLeds(r, db);
    default: break;
  }
  if (type >= kPseudoPing1 && type <= kPseudoPing5) return ExchangePing(r, db);
  if (BoardCfg_IsModuleType(type)) return BoardSvc_SlotModuleExchange(r, db);
  const BoardTypeInfo* t = BoardCfg_FindType(type);
  // Pseudo-boards with nothing to exchange, such as the scaling sets and the RS-485 monitor list,
  // end here because the board table does not hold them.
  if (t == nullptr) return;
  switch (t->kind) {
    case BoardKind::kDigitalIn:
    case BoardKind::kDigitalInMask: return BoardIO_ReadDI(r, db);
    case BoardKind::kDigitalOut:
    case BoardKind::kMixedOut: return BoardIO_WriteDO(r, db);
    case BoardKind::kAnalogOut: return BoardIO_WriteAO(r, db);
    case BoardKind::kAnalogIn: return BoardIO_ReadAI(r, db);
    case BoardKind::kPwm: return BoardIO_ReadPwmInputs(r, db);
    case BoardKind::kCounter3: return BoardIO_ReadCounterStatus(r, db);
    case BoardKind::kFreq: return BoardIO_ReadFreqBoard(r, db);
    case BoardKind::kFreqCounter: return;  // read by the COUNTER blocks
  }
}

}  // namespace

void BoardIO_CheckBoards() {
  if (FirstCycleFlag.load() != 0) return;
  BoardSlotState& s = g_boardState;
  BoardCfgState& c = BoardCfg_State();
  for (int slot = 0; slot < kBoardCheckedSlots; ++slot) {
    uint8_t id = s.expectedId[slot];
    if (id == 0 || id == kBoardIdSerial) continue;
    bool right = Board_ReadId(slot) == id;
    // One wrong ID is enough to take the slot out of the exchange. The count stops at 3 and stays
    // there while the board is away; being above 0, it marks the next right ID as a return. That
    // cycle resets the count and has BoardIO_Configure set the board up again.
    if (!right && s.missCount[slot] < 3) {
      s.ok[slot] = 0;
      ++s.missCount[slot];
      c.analogConfigured[slot] = c.freqConfigured[slot] = c.counterConfigured[slot] = 0;
    } else if (right && s.missCount[slot] > 0) {
      s.reappeared[slot] = 1;
      s.anyReappeared = 1;
      s.missCount[slot] = 0;
    }
  }
}

void BoardIO_ReadDI(const IoRec& r, Z9Database* db) {
  // The pointer is used unchecked: ExchangeRecord calls this only after finding the type in the
  // table.
  const BoardTypeInfo* t = BoardCfg_FindType(r.head.typeCode);
  int slot = r.head.slot;
  uint32_t word = t->bits == 32 ? Board_ReadDI32(slot) : t->bits == 16 ? Board_ReadDI16(slot) : Board_ReadDI8(slot);
  // A set mask bit makes its channel read false: word 0x1234 with mask 0x00FF leaves 0x1200.
  if (t->kind == BoardKind::kDigitalInMask) word &= ~static_cast<uint32_t>(r.Param(0));
  IoChannels ch = BoardIO_BoolChannels(db, r, t->bits);
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetBool(i, (word >> i) & 1);
}

void BoardIO_WriteDO(const IoRec& r, Z9Database* db) {
  const BoardTypeInfo* t = BoardCfg_FindType(r.head.typeCode);
  int slot = r.head.slot;
  if (slot >= kBoardSlots) return;
  // The cache is updated before the Fresh test so that it follows the outputs in fresh cycles too.
  // An unchanged board costs no bus write, but a returned one must be written even if nothing
  // changed.
  bool changed = BoardIO_UpdateDOCache(r, db);
  if (!changed && !Fresh(r)) return;
  IoChannels ch = BoardIO_BoolChannels(db, r, t->bits);
  uint32_t word = 0;
  // The board takes all its channels in one write, so the word is built from every channel and not
  // just the changed ones; channels 0 and 3 on give 0x0009.
  for (uint32_t i = 0; i < ch.count; ++i)
    if (ch.Bool(i)) word |= 1u << i;
  if (t->kind == BoardKind::kMixedOut) {
    if (t->bits == 16) Board_WriteMixedDO16(slot, word); else Board_WriteMixedDO8(slot, word);
  } else if (t->bits == 32) {
    Board_WriteDO32(slot, word);
  } else if (t->bits == 16) {
    Board_WriteDO16(slot, word);
  } else {
    Board_WriteDO8(slot, word);
  }
}

void BoardIO_WriteAO(const IoRec& r, Z9Database* db) {
  int slot = r.head.slot;
  if (slot >= kBoardSlots) return;
  IoChannels ch = BoardIO_Word32Channels(db, r, 8);
  bool fresh = Fresh(r);
  for (uint32_t i = 0; i < ch.count; ++i) {
    bool changed = BoardIO_UpdateAOCache(r, db, i);
    if (!changed && !fresh) continue;
    float v = ch.Real(i);
    int32_t p = r.Param(i);
    // Outputs run the scaling line backwards: with gain 6.25 and offset -25, a value of 50 gives
    // (50 + 25) / 6.25 = 12. The result is held within the raw limits of the set, and the range
    // clamp below follows.
    if (const ScalingSet* s = BoardCfg_Scaling(BoardCfg_ScalingNumber(p)))
      v = Clampf((v - s->offset) / s->gain, s->rawLow, s->rawHigh);
    // The low byte of the parameter holds the type as a character: '0' is the current output,
    // limited to 0..20 mA, and other types are written as voltage within -10..10 V.
    if ((p & 0xFF) == '0')
      BoardSvc_AnalogWriteOutput(slot, static_cast<int>(i), Clampf(v, 0.0f, 20.0f));
    else
      BoardSvc_AnalogWriteOutputV(slot, static_cast<int>(i), Clampf(v, -10.0f, 10.0f));
  }
}

void BoardIO_ReadAI(const IoRec& r, Z9Database* db) {
  static constexpr float kFullScale[5] = {2.5f, 20.0f, 1.25f, 10.0f, 5.0f};  // codes 5..9
  const BoardTypeInfo* t = BoardCfg_FindType(r.head.typeCode);
  int slot = r.head.slot;
  if (slot >= kBoardSlots) return;
  AnalogInSlot& a = BoardCfg_State().analogIn[slot];
  IoChannels ch = BoardIO_Word32Channels(db, r, t->bits);
  bool fresh = Fresh(r);
  for (uint32_t i = 0; i < ch.count; ++i) {
    int32_t p = r.Param(i);
    int code = p & 0xFF;
    if (code < 5 || code > 9) code = 8;
    float fs = kFullScale[code - 5];
    int16_t raw = BoardSvc_AnalogRaw(slot, static_cast<int>(i));
    // The end codes are mapped to the exact full scale; at 10 V the division alone would give
    // 9.9997 for 32767. In between, 16384 gives 16384 * 10 / 32768 = 5 V.
    float v = raw == 32767 ? fs : raw == -32768 ? -fs : raw == 0 ? 0.0f : static_cast<float>(raw) * fs / 32768.0f;
    // The window is tested before scaling, so its limits are in volts or mA. A rejected reading
    // enters neither sum nor count, and the variable keeps its last value, in a fresh cycle too.
    if (a.windowActive && (v > a.windowHigh || v < a.windowLow)) continue;
    if (const ScalingSet* s = BoardCfg_Scaling(BoardCfg_ScalingNumber(p)))
      v = v <= s->rawLow ? s->engLow : v >= s->rawHigh ? s->engHigh : s->gain * v + s->offset;
    // The first accepted value is written directly, so the variable does not wait for a full
    // averaging run.
    if (fresh) {
      ch.SetReal(i, v);
      a.count[i] = 0;
      a.sum[i] = 0.0f;
      continue;
    }
    ++a.count[i];
    a.sum[i] += v;
    // The variable changes only once per run: with averaging 4 it is written after four accepted
    // readings, and with 1 at every scan.
    if (a.count[i] >= a.averaging) {
      ch.SetReal(i, a.sum[i] / static_cast<float>(a.count[i]));
      a.count[i] = 0;
      a.sum[i] = 0.0f;
    }
  }
}

void BoardIO_ReadFreqBoard(const IoRec& r, Z9Database* db) {
  uint8_t* block = BoardIO_SlotBlock(r.head.slot);
  if (block == nullptr) return;
  IoChannels ch = BoardIO_Word32Channels(db, r, 8);  // never past the record's count
  // Takes the low four bytes of each 8-byte channel entry, which starts at the same offset 8 that
  // Prepare uses for the totals pointers.
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetU32(i, z9::LoadLE32(block + 8 + 8 * i));
}

void BoardIO_ReadPwmInputs(const IoRec& r, Z9Database* db) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 8);
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetBool(i, BoardSvc_PwmInput(r.head.slot, static_cast<int>(i)));
}

void BoardIO_ReadCounterStatus(const IoRec& r, Z9Database* db) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 3);
  for (uint32_t i = 0; i < ch.count; ++i)
    ch.SetBool(i, !BoardSvc_CounterReadFlag(r.head.slot, static_cast<int>(i)));
}

uint16_t BoardIO_Exchange(const uint8_t* ioConfig, Z9Database* db, uint8_t* data) {
  BoardSlotState& s = g_boardState;
  // Stored ahead of BoardIO_Configure, whose first-cycle preparation fetches the slot block
  // pointers. A null argument keeps the former pointer.
  if (data != nullptr) s.data = data;
  uint32_t now = HostTime_TickMs();
  bool errorPass = HostTime_TickDiff(now, s.lastErrorPass) >= kBoardErrorPassMs;
  if (errorPass) s.lastErrorPass = now;
  BoardIO_CheckBoards();
  BoardIO_Configure(ioConfig, db, data);
  BoardSvc_AnalogScanInputs();
  BoardSvc_FreqScan();
  BoardSvc_CounterAccumulate();
  BoardSvc_SlotModulePollBus();
  RemoteIO_Poll();
  BoardIO_ForEachRecord(ioConfig, [&](const IoRec& r) {
    if (r.head.kind != kIoKindBoard) return;
    if (BoardIO_SlotOk(r.head.slot))
      ExchangeRecord(r, db);
    else if (errorPass && r.head.group == 0)
      BoardIO_ReportNotAnswering(db, r.head.slot);
  });
  s.anyReappeared = 0;
  std::memset(s.reappeared, 0, kBoardSlots);
  return 0;
}
