/*
 * Connects I/O configuration records for serial-line modules with the state those modules keep
 * between bus cycles. An open creates the line if needed, adds the slot's module and stores
 * checked parameters in its data; each exchange then copies values between the database and that
 * data, while only the poll step drives the line. All of it shares one line handle and one table
 * of slot entries, which stay valid until the close. A record for a further part of a module adds
 * no entry and works on its slot's module, so the part that creates the module has to be opened
 * first. The HART and counter functions reach their module through the same table.
 */
#include "io/slotmodule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/slotbus.h"
#include "io/slotdata.h"
#include "io/slotmods.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "platform/bytes.h"

namespace {

using ExchangeFn = void (*)(const IoRec& rec, Z9Database* db, SlotBusModule* m);

// One slot's module and its exchange handler. Both are null while the slot has no module, and this
// is how exchanges and lookups recognise an empty slot.
struct SlotModuleEntry {
  SlotBusModule* module;
  ExchangeFn exchange;
};

SlotModuleEntry g_entries[kBoardSlots];
SlotBus* g_bus = nullptr;

// A parameter can pack two bytes: for many types the low byte is a range code and the high byte a
// scaling set number. For 0x1205, Low gives 0x05 and High gives 0x12.
uint8_t Low(int32_t p) { return static_cast<uint8_t>(p & 0xFF); }
uint8_t High(int32_t p) { return static_cast<uint8_t>((p >> 8) & 0xFF); }
int32_t Code(const IoRec& r) { return r.head.typeCode; }

// --- Exchange ---------------------------------------------------------------

uint32_t DigitalCount(const SlotBusModule* m) {
  // The count depends on the module's family, not on the record's code. It must not exceed 32, the
  // size of the bit buffers in WriteDO and ReadDI.
  switch (m->family) {
    case 43: case 9: return 32;
    case 0: case 20: case 10: case 8: return 16;
    case 21: return 4;
    default: return 8;
  }
}

void WriteDO(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  if (!BoardIO_UpdateDOCache(r, db)) return;
  IoChannels ch = BoardIO_BoolChannels(db, r, DigitalCount(m));
  uint8_t bits[32] = {};
  for (uint32_t i = 0; i < ch.count && i < 32; ++i) bits[i] = ch.Bool(i) ? 1 : 0;
  SlotData_WriteBits(m, bits, ch.count);
}

void ReadDI(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  // Without fresh data the database keeps the values of the last good exchange instead of being
  // overwritten with zeros.
  if (!SlotData_IsFresh(m)) return;
  uint32_t n = DigitalCount(m);
  IoChannels ch = BoardIO_BoolChannels(db, r, n);
  uint8_t bits[32] = {};
  SlotData_ReadBits(m, bits, n);
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetBool(i, bits[i] != 0);
}

// Bit 0 goes to the first channel: 0x05 sets channels 0 and 2 and clears the others.
void ReadBits8(const IoRec& r, Z9Database* db, uint8_t byte) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 8);
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetBool(i, ((byte >> i) & 1) != 0);
}

void ReadDI8(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  if (!SlotData_IsFresh(m)) return;
  // Families 14 and 29 deliver their input bits in aoStatus; ReadCombinedBits, in contrast, takes
  // diByte for every family.
  ReadBits8(r, db, m->family == 14 || m->family == 29 ? m->data.aoStatus : m->data.diByte);
}

// The scaling set of analog input channel i, 0 for none.
uint32_t InputSet(const IoRec& r, uint32_t i) {
  // The position follows the parameter layout of the type: unit and range first (2 + i), one
  // leading parameter (1 + i) or none (i). Where the low byte already holds the channel's range
  // code, the set number sits in the high byte, so this has to stay in step with ValidateAI and
  // ValidateAIRanges.
  switch (Code(r)) {
    case 0x9102: case 0x9110: return BoardCfg_BcdNumber(Low(r.Param(2 + i)));
    case 0x9105: case 0x9146: case 0x9105c: case 0x9105a5: return BoardCfg_BcdNumber(Low(r.Param(1 + i)));
    case 0x91011: case 0x9110e: case 0x9110fa: case 0x9113fa: return BoardCfg_BcdNumber(High(r.Param(1 + i)));
    case 0x9105d1: case 0x9105fa: case 0x9105fb: case 0x9148e1: return BoardCfg_BcdNumber(High(r.Param(i)));
    default: return 0;
  }
}

// Linear scaling that holds the end values outside the raw span. With raw 4..20, engineering
// 0..100, gain 6.25 and offset -25, 12 gives 50 and 3 gives 0. A NaN fails both comparisons and
// comes out as NaN.
float ScaleValue(const ScalingSet& s, float v) {
  if (v <= s.rawLow) return s.engLow;
  if (v >= s.rawHigh) return s.engHigh;
  return s.gain * v + s.offset;
}

void ReadAnalog(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  if (!SlotData_IsFresh(m)) return;
  float values[kSlotMaxAnalogIn];
  uint32_t n = SlotData_ReadAnalog(m, values, kSlotMaxAnalogIn);
  IoChannels ch = BoardIO_Word32Channels(db, r, n);
  for (uint32_t i = 0; i < ch.count; ++i) {
    float v = values[i];
    const ScalingSet* s = BoardCfg_Scaling(InputSet(r, i));
    if (s != nullptr) v = ScaleValue(*s, v);
    ch.SetReal(i, v);
  }
}

void WriteAnalog(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  uint32_t outputs = SlotMods_AnalogOutputs(m);
  IoChannels ch = BoardIO_Word32Channels(db, r, outputs);
  for (uint32_t i = 0; i < ch.count; ++i) {
    if (!BoardIO_UpdateAOCache(r, db, i)) continue;
    float v = ch.Real(i);
    if (std::isnan(v)) continue;  // not a value: the output keeps the last one
    uint32_t range, set;
    int32_t t = Code(r);
    // The limits follow the range codes the open validated, so a code the
    // module does not know still limits the value like the range it got.
    if (t == 0x9116) {
      // This type has one range for the whole module, so every channel is limited by entry 0.
      range = m->data.outRange[0];
      set = BoardCfg_BcdNumber(Low(r.Param(1 + i)));
    } else if (t == 0x9147d || t == 0x9147e) {
      // The range is fixed by the type, 0..20 or 0..10, whatever code ValidateAO stored for the
      // module.
      range = t == 0x9147d ? '6' : '2';
      set = BoardCfg_BcdNumber(Low(r.Param(i)));
    } else if (t == 0x91044) {
      range = 2;
      set = BoardCfg_BcdNumber(Low(r.Param(0)));
    } else {
      // The stored codes are plain numbers 0..5 from ValidateAORanges or characters '0'..'5' from
      // SetAORanges, which is why the switch below lists both forms.
      range = i < kSlotMaxAnalogOut ? m->data.outRange[i] : Low(r.Param(i));
      set = BoardCfg_BcdNumber(High(r.Param(i)));
    }
    const ScalingSet* s = BoardCfg_Scaling(set);
    // The inverse of ScaleValue: with gain 6.25 and offset -25, 50 becomes (50 + 25) / 6.25 = 12.
    // A zero gain cannot be inverted, so the value then passes unscaled. std::clamp requires
    // rawLow not to be above rawHigh.
    if (s != nullptr && s->gain != 0.0f) v = std::clamp((v - s->offset) / s->gain, s->rawLow, s->rawHigh);
    // A range code that matches no case keeps the infinite limits, so the value passes unchanged.
    float lo = -INFINITY, hi = INFINITY;
    switch (range) {
      case 0: case '0': case '6': lo = 0; hi = 20; break;
      case 1: case '1': lo = 4; hi = 20; break;
      case 2: case '2': lo = 0; hi = 10; break;
      case 3: case '3': lo = -10; hi = 10; break;
      case 4: case '4': lo = 0; hi = 5; break;
      case 5: case '5': lo = -5; hi = 5; break;
      default: break;
    }
    v = std::clamp(v, lo, hi);
    SlotData_WriteAnalog(m, i, v);
  }
}

void ReadCounters(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  if (!SlotData_IsFresh(m)) return;
  int32_t values[kSlotMaxCounters];
  uint32_t n = SlotData_CounterValues(m, values, kSlotMaxCounters);
  IoChannels ch = BoardIO_Word32Channels(db, r, n);
  // The cast keeps the bit pattern, so a count of -1 is stored as 0xFFFFFFFF.
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetU32(i, static_cast<uint32_t>(values[i]));
}

// These parts have no inputs to read from the module; their eight channels are set to false at
// every exchange, fresh data or not.
void ClearInputs(const IoRec& r, Z9Database* db, SlotBusModule*) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 8);
  for (uint32_t i = 0; i < ch.count; ++i) ch.SetBool(i, false);
}

void ReadCombinedBits(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  if (!SlotData_IsFresh(m)) return;
  ReadBits8(r, db, m->data.diByte);
}

// One handler per slot; it picks the work by the record's own type code.
void ExchangeByCode(const IoRec& r, Z9Database* db, SlotBusModule* m) {
  // The slot's entry belongs to the module, but several records can share it, so the decision
  // needs the code of the record at hand, not the one that created the module.
  int32_t t = Code(r);
  switch (t) {
    case 0x9126: case 0x9134: case 0x9139: case 0x9140: case 0x9141: case 0x9142: case 0x9143:
      return WriteDO(r, db, m);
    case 0x9125: case 0x9131: return ReadDI(r, db, m);
    case 0x9127a: case 0x9132a: case 0x9133a: case 0x9138a: return ReadDI(r, db, m);
    case 0x9127b: case 0x9132b: case 0x9133b: case 0x9138b: return WriteDO(r, db, m);
    case 0x91471: case 0x9116b1: return WriteAnalog(r, db, m);
    case 0x91472: case 0x9116b2: return ReadDI8(r, db, m);
    case 0x9144fa: return ReadCounters(r, db, m);
    case 0x9144cb: case 0x9144fb: return WriteDO(r, db, m);
    case 0x9145fa: return ReadCounters(r, db, m);
    case 0x9145ca: case 0x9145cb: return ClearInputs(r, db, m);
    case 0x91012: return WriteDO(r, db, m);
    case 0x9105d3: return ReadCombinedBits(r, db, m);
    case 0x91042: return ReadCombinedBits(r, db, m);
    case 0x91043: return WriteDO(r, db, m);
    case 0x91044: return WriteAnalog(r, db, m);
    case 0x9148e2: return ReadCombinedBits(r, db, m);
    case 0x9148e3: return WriteDO(r, db, m);
    case 0x9148e4: return WriteAnalog(r, db, m);
    case 0x9148e6: return ReadDI8(r, db, m);
    case 0x9116: case 0x9147d: case 0x9147e: case 0x9147: case 0x9116b: case 0x9147c:
      return WriteAnalog(r, db, m);
    default:
      // Every remaining code that can create a module is an analog input. A new output or counter
      // type therefore needs its own case above, or it would be read as analog.
      if (SlotMods_FamilyOf(t) >= 0) return ReadAnalog(r, db, m);
      return;
  }
}

// --- Open ---------------------------------------------------------------------

bool IsPartCode(int32_t t) {
  // Codes of parts that live on a module created by another record. 0x9148e4 is absent because the
  // open handles it earlier, as it has parameters to store.
  switch (t) {
    case 0x91012: case 0x91042: case 0x91043: case 0x91044: case 0x9105d3: case 0x9148e2:
    case 0x9148e3: case 0x9148e6: case 0x91472: case 0x9116b2: case 0x9144fb: case 0x9127b:
    case 0x9132b: case 0x9133b: case 0x9138b:
      return true;
    default:
      return false;
  }
}

uint8_t LimitAI(uint8_t c, bool thermo) {
  // The conditional operator binds last, so the whole or-chain decides: 0x20..0x2F, 0x80 and 0x81
  // are kept, and 0x30, for example, becomes 0x20.
  if (thermo) return (c >= 0x20 && c <= 0x2F) || c == 0x80 || c == 0x81 ? c : 0x20;
  return c;
}
// Codes 7..13 and those above 25 are replaced by 5: 10 becomes 5, while 14 stays.
uint8_t Range9110(uint8_t c) { return (c >= 7 && c <= 13) || c > 25 ? 5 : c; }
// Nearly the reverse of Range9110: only 7..13 and 26 are kept, so 10 stays and 14 becomes 8.
uint8_t RangeWide(uint8_t c) { return (c >= 7 && c <= 13) || c == 26 ? c : 8; }

void ValidateAI(const IoRec& r, SlotBusModule* m) {
  int32_t t = Code(r);
  uint8_t range = 0;
  switch (t) {
    case 0x9102:
      range = LimitAI(Low(r.Param(1)), true);
      SlotData_SetFahrenheit(m, Low(r.Param(0)) == 2);
      break;
    case 0x9110:
      range = Range9110(Low(r.Param(1)));
      SlotData_SetFahrenheit(m, Low(r.Param(0)) == 2);
      break;
    // The whole parameter is compared before it is cut to a byte, so set upper bytes make it
    // invalid instead of being dropped as Low would do.
    case 0x9105: range = r.Param(0) >= 8 && r.Param(0) <= 13 ? static_cast<uint8_t>(r.Param(0)) : 8; break;
    case 0x9146: range = 7; break;
    case 0x9105c: {
      int32_t p = r.Param(0);
      range = p == 7 || p == 13 || p == 26 ? static_cast<uint8_t>(p) : 13;
      break;
    }
    case 0x9105a5: range = r.Param(0) == 27 || r.Param(0) == 28 ? static_cast<uint8_t>(r.Param(0)) : 27; break;
    default: break;
  }
  SlotData_SetRangeCodes(m, 1, &range);
}

void ValidateAIRanges(const IoRec& r, SlotBusModule* m) {
  int32_t t = Code(r);
  uint8_t codes[kSlotMaxAnalogIn];
  for (uint32_t i = 0; i < kSlotMaxAnalogIn; ++i) {
    // Types with a unit parameter in front hold channel i's range in parameter 1 + i, the others
    // in parameter i; each case below picks the one that fits its type.
    uint8_t c1 = Low(r.Param(1 + i)), c0 = Low(r.Param(i));
    switch (t) {
      case 0x9103: codes[i] = LimitAI(c1, true); break;
      case 0x91011: codes[i] = (c1 >= 0x60 && c1 <= 0x6C) || (c1 >= 0x70 && c1 <= 0x77) ? c1 : 0x60; break;
      case 0x91041: codes[i] = c0 > 6 ? 5 : c0; break;
      case 0x9110e: case 0x9110fa: codes[i] = Range9110(c1); break;
      case 0x9113e: case 0x9113fa: codes[i] = c1 > 26 ? 8 : c1; break;
      default: codes[i] = RangeWide(c0); break;
    }
  }
  // Only these types carry the unit in parameter 0. For the others it is already the range of
  // channel 0, and a range code 2 would be mistaken for Fahrenheit.
  if (t == 0x9103 || t == 0x91011 || t == 0x9110e || t == 0x9110fa || t == 0x9113e || t == 0x9113fa)
    SlotData_SetFahrenheit(m, Low(r.Param(0)) == 2);
  SlotData_SetRangeCodes(m, kSlotMaxAnalogIn, codes);
}

// Keeps the character form. Anything outside '0'..'5' becomes '3', which WriteAnalog limits to
// -10..10.
uint8_t AsciiRange(int32_t p) { return p >= '0' && p <= '5' ? static_cast<uint8_t>(p) : '3'; }

void ValidateAO(const IoRec& r, SlotBusModule* m) {
  uint8_t code = AsciiRange(r.Param(0));
  SlotData_SetRangeCodes(m, 1, &code);
}

void ValidateAORanges(const IoRec& r, SlotBusModule* m) {
  uint8_t codes[kSlotMaxAnalogOut];
  bool only01 = Code(r) == 0x9147c;
  for (uint32_t i = 0; i < kSlotMaxAnalogOut; ++i) {
    uint8_t c = Low(r.Param(i));
    // 0x9147c accepts 0 and 1 and falls back to 0; the others accept 0..5 and fall back to 2,
    // which WriteAnalog limits to 0..10.
    codes[i] = only01 ? (c <= 1 ? c : 0) : (c <= 5 ? c : 2);
  }
  SlotData_SetRangeCodes(m, SlotMods_AnalogOutputs(m), codes);
}

// The small addend makes up for float rounding before the floor: a product of 23.9999 still gives
// 24, while 23.95 gives 23.
uint8_t Tenths(float v) { return static_cast<uint8_t>(std::floor(v * 10.0f + 1e-3f)); }

// Takes the trigger levels as a pair: both must lie within 0..5, with a thousandth of tolerance,
// and the high one at least 0.1 above the low one. Otherwise both fall back to 24 and 8 tenths, so
// a valid level is never combined with a default. NaN fails the range test too.
void ValidateCounter(const IoRec& r, SlotBusModule* m) {
  SlotFamilyData& d = m->data;
  float hi = r.ParamReal(3), lo = r.ParamReal(4);
  auto inside = [](float v) { return v > -0.001f && v < 5.001f; };
  if (inside(hi) && inside(lo) && hi - lo >= 0.1f) {
    // The tolerance lets slightly negative values through; -0.0005 would floor to -1, so such
    // values are set to 0 here.
    d.trigHigh = hi > 0 ? Tenths(hi) : 0;
    d.trigLow = lo > 0 ? Tenths(lo) : 0;
  } else {
    d.trigHigh = 24;
    d.trigLow = 8;
  }
  bool p1 = r.Param(1) != 0, p2 = r.Param(2) != 0;
  // Both flags give 1, only the first 3, only the second 2, neither 0.
  d.counterMode = p1 && p2 ? 1 : p1 ? 3 : p2 ? 2 : 0;
  if (Code(r) == 0x9144fa) d.cfgFormat = r.Param(0) == 0 ? 4 : 0;
}

void ValidateCounterFreq(const IoRec& r, SlotBusModule* m) {
  SlotFamilyData& d = m->data;
  for (int k = 0; k < 3; ++k) {
    int32_t p = r.Param(k);
    // Values outside 0..32767 become 0, which also keeps their bits out of presetMask.
    d.preset[k] = static_cast<uint16_t>(p >= 0 && p <= 32767 ? p : 0);
  }
  // The presets cover bits 0-1, 2-3 and 4-7. Presets of 100, 0 and 50 give 0x03 | 0xF0 = 0xF3.
  d.presetMask = static_cast<uint8_t>((d.preset[0] ? 0x03 : 0) | (d.preset[1] ? 0x0C : 0) | (d.preset[2] ? 0xF0 : 0));
  if (Code(r) == 0x9145fa) {
    int32_t fc = r.Param(3);
    d.filterCount = static_cast<uint8_t>(fc >= 1 && fc <= 255 ? fc : 255);
    d.faMask = d.fhMask = 0;
    // Each channel sets a bit in at most one mask: mode 2 in faMask, mode 1 in fhMask, mode 0 in
    // neither. An invalid mode counts as 2. Modes 2, 1 and then zeros give faMask 0x01 and fhMask
    // 0x02.
    for (int i = 0; i < 8; ++i) {
      int32_t mode = r.Param(4 + i);
      if (mode < 0 || mode > 2) mode = 2;
      if (mode == 2) d.faMask = static_cast<uint8_t>(d.faMask | (1u << i));
      if (mode == 1) d.fhMask = static_cast<uint8_t>(d.fhMask | (1u << i));
    }
  }
  // Parameters 3 to 6 are range codes for this type, whereas 0x9145fa holds its filter count and
  // channel modes from parameter 3 on, so the two blocks must stay separate.
  if (Code(r) == 0x9145cb) {
    uint8_t codes[4];
    for (int i = 0; i < 4; ++i) {
      int32_t p = r.Param(3 + i);
      codes[i] = static_cast<uint8_t>(p >= 0x54 && p <= 0x56 ? p : 0x55);
    }
    SlotData_SetRangeCodes(m, 4, codes);
  }
}

void Validate(const IoRec& r, SlotBusModule* m) {
  // Selects by the record's code because the parameter layout belongs to the code. Types not
  // listed have nothing taken from their parameters here.
  switch (Code(r)) {
    case 0x9102: case 0x9105: case 0x9110: case 0x9146: case 0x9105c: case 0x9105a5:
      return ValidateAI(r, m);
    case 0x9103: case 0x91011: case 0x91041: case 0x9110e: case 0x9113e: case 0x9105d1: case 0x9105d2:
    case 0x9105fa: case 0x9105fb: case 0x9110fa: case 0x9113fa: case 0x9148e1: case 0x9148e5:
      return ValidateAIRanges(r, m);
    case 0x9116: case 0x9147d: case 0x9147e: return ValidateAO(r, m);
    case 0x9147: case 0x9116b: case 0x9147c: case 0x91471: case 0x9116b1: return ValidateAORanges(r, m);
    case 0x9144cb: case 0x9144fa: return ValidateCounter(r, m);
    case 0x9145ca: case 0x9145cb: case 0x9145fa: return ValidateCounterFreq(r, m);
    default: return;
  }
}

// The 9119's analog output part: its two output range codes.
void SetAORanges(const IoRec& r) {
  SlotBusModule* m = SlotModule_Get(r.head.slot);
  // The codes are stored only if the slot already holds a module of family 33 or 34, so this
  // part's record has to come after the one that creates the module.
  if (m == nullptr || (m->family != 33 && m->family != 34)) return;
  for (int i = 0; i < 2; ++i) {
    m->data.outRange[i] = AsciiRange(Low(r.Param(i)));
    m->data.aoValue[i] = 0.0f;
    m->data.aoCode[i] = 0;
  }
}

// --- HART block operands ---------------------------------------------------------

uint16_t Op(const uint8_t* ops, int k) { return z9::LoadLE16(ops + 2 * k); }

// An index beyond the lock table counts as not locked.
bool Locked(Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& t = db->table[Z9DB_LOCKS];
  return index < Z9Db_TableSize(t) && (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}
// An operand without a database address reads as 0, so the blocks go on with slot or channel 0
// instead of failing.
int32_t Dint(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_Get32BitPtr(db, Op(ops, k));
  return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
}
uint8_t Usint(Z9Database* db, const uint8_t* ops, int k) {
  const uint8_t* p = static_cast<const uint8_t*>(Z9Db_Get8BitPtr(db, Op(ops, k)));
  return p ? *p : 0;
}
// A locked variable keeps its value, and the write is dropped without any sign to the caller.
void SetDint(Z9Database* db, const uint8_t* ops, int k, int32_t v) {
  void* p = Z9Db_Get32BitPtr(db, Op(ops, k));
  if (p && !Locked(db, Op(ops, k), Z9LOCK_32BIT)) z9::StoreLE32(p, static_cast<uint32_t>(v));
}
void SetUsint(Z9Database* db, const uint8_t* ops, int k, uint8_t v) {
  uint8_t* p = static_cast<uint8_t*>(Z9Db_Get8BitPtr(db, Op(ops, k)));
  if (p && !Locked(db, Op(ops, k), Z9LOCK_8BIT)) *p = v;
}

// A USINT array operand pair cut to what its table (or the instance memory)
// holds.
struct ByteArray {
  // A null pointer comes only with a count of 0, so callers that stay within count need no null
  // check.
  uint8_t* data;
  uint32_t count;
};
ByteArray ArrayOf(Z9Database* db, const uint8_t* ops, int k) {
  uint16_t first = Op(ops, k), count = Op(ops, k + 1);
  // With instance memory present, the operand names a 32-bit variable that holds the array's byte
  // offset in that memory; otherwise it indexes the 8-bit variables directly. Either way the count
  // is cut at the end: offset 950 in 1000 bytes leaves 50 of 100 requested elements.
  if (db->table[Z9DB_INSTMEM].rawSize != 0) {
    if (first >= db->table[Z9DB_VAR32].capacity) return {nullptr, 0};
    uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * first);
    uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
    if (off >= size) return {nullptr, 0};
    return {Z9Db_Table(db, Z9DB_INSTMEM) + off, std::min<uint32_t>(count, size - off)};
  }
  uint32_t cap = db->table[Z9DB_VAR8].capacity;
  if (first >= cap) return {nullptr, 0};
  return {Z9Db_Table(db, Z9DB_VAR8) + first, std::min<uint32_t>(count, cap - first)};
}

// The top bit of the delimiter selects the long address: 0x82 means 5 bytes, 0x02 means 1.
uint32_t AddressBytes(uint8_t delimiter) { return (delimiter & 0x80) != 0 ? 5 : 1; }

}  // namespace

bool SlotModule_BusOpen() { return g_bus != nullptr; }

int SlotModule_Open(const IoRec& r, Z9Database* db) {
  // The first record opens the line and later ones reuse it. After a failure the handle stays
  // null, so the next record tries again and reports again.
  if (g_bus == nullptr) {
    g_bus = SlotBus_Open(kSlotBusSettings);
    if (g_bus == nullptr) {
      Z9Log_Report("Outside Board error : Cannot open COM0 for i91K module");
      if (db != nullptr) Z9Log_PushError(db, kBoardErrInternalLine, 0, 0);
      return 0;
    }
  }
  int32_t t = Code(r);
  int slot = r.head.slot;
  // Has to come before the family check, like the other part codes, and cannot simply be accepted
  // like them because its ranges must be stored.
  if (t == 0x9148e4) {
    SetAORanges(r);
    return 1;
  }
  if (IsPartCode(t)) return 1;
  if (SlotMods_FamilyOf(t) < 0) return 0;
  SlotBusModule* m = SlotBus_AddModule(g_bus, slot, t);
  if (m == nullptr) return 0;
  g_entries[slot] = SlotModuleEntry{m, &ExchangeByCode};
  // Needs the module to exist, since the checked parameters are written into its data.
  Validate(r, m);
  BoardIO_SetSlotType(slot, r.head.group, t);
  BoardIO_MarkSerialSlot(slot);
  return 1;
}

SlotBusModule* SlotModule_Get(int slot) {
  return slot >= 0 && slot < kBoardSlots ? g_entries[slot].module : nullptr;
}

void SlotModule_Exchange(const IoRec& r, Z9Database* db) {
  int slot = r.head.slot;
  if (slot < 0 || slot >= kBoardSlots) return;
  const SlotModuleEntry& e = g_entries[slot];
  if (e.module != nullptr && e.exchange != nullptr) e.exchange(r, db, e.module);
}

void SlotModule_CloseAll() {
  // The entries are emptied before the line closes, so no lookup can return a module of a closed
  // line.
  for (SlotModuleEntry& e : g_entries) e = SlotModuleEntry{};
  // The line closes even when no module could be created on it, so that COM0
  // is not held after the application stopped.
  if (g_bus != nullptr) SlotBus_Close(g_bus);
  g_bus = nullptr;
}

void SlotModule_PollBus() {
  if (g_bus != nullptr) SlotBus_Poll(g_bus);
}

// Uses the same freshness test that decides whether the read handlers copy anything.
bool SlotModule_IsAlive(int slot) { return SlotData_IsFresh(SlotModule_Get(slot)); }

int SlotModule_CounterStart(int slot, uint32_t ch) { return SlotCounter_Start(SlotModule_Get(slot), ch); }
int SlotModule_CounterStop(int slot, uint32_t ch) { return SlotCounter_Stop(SlotModule_Get(slot), ch); }
int SlotModule_CounterIsRunning(int slot, uint32_t ch) { return SlotCounter_IsRunning(SlotModule_Get(slot), ch); }
uint64_t SlotModule_CounterRead(int slot, uint32_t ch) { return SlotCounter_Read(SlotModule_Get(slot), ch); }
int SlotModule_CounterPreset(int slot, uint32_t ch, uint64_t v) {
  // The 64-bit preset is passed as low word, then high word: 0x100000002 becomes 2 and 1.
  return SlotCounter_Preset(SlotModule_Get(slot), ch, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
}

bool SlotModule_CounterFind(int slot, int model, int channel) {
  SlotBusModule* m = SlotModule_Get(slot);
  if (m == nullptr || channel < 0) return false;
  // Family 37 answers as model 9144 with 2 channels, families 39 and 40 as 9145 with 8 and 4. Any
  // other family gets 0 channels and is never found.
  uint32_t channels = m->family == 37 ? 2 : m->family == 39 ? 8 : m->family == 40 ? 4 : 0;
  int want = m->family == 37 ? 9144 : 9145;
  return channels != 0 && model == want && static_cast<uint32_t>(channel) < channels;
}

// HART_SEND: slot, channel, preambles, delimiter, address[], command, data[],
// byte count | result.
int32_t Z9Blk_HartSend(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  // The three HART blocks share this frame: a type check answers 1, and any command other than run
  // returns 0 without touching an operand.
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || ops == nullptr) return 0;
  SlotHartRecord req{};
  req.preambles = Usint(db, ops, 2);
  req.delimiter = Usint(db, ops, 3);
  ByteArray addr = ArrayOf(db, ops, 4);
  // Limited by both the delimiter and the array. A long address with a 3-element array copies 3
  // bytes, and the other 2 stay zero from the initialisation above.
  uint32_t a = std::min(AddressBytes(req.delimiter), addr.count);
  for (uint32_t i = 0; i < a; ++i) req.address[i] = addr.data[i];
  req.command = Usint(db, ops, 6);
  ByteArray data = ArrayOf(db, ops, 7);
  uint32_t count = std::min<uint32_t>(Usint(db, ops, 9), data.count);
  req.count = static_cast<uint8_t>(count);
  if (count > 0) std::memcpy(req.data, data.data, count);
  SlotBusModule* m = SlotModule_Get(Dint(db, ops, 0));
  // The result operand is written on every run, also when the slot has no module.
  SetDint(db, ops, 10, SlotHart_Send(m, Dint(db, ops, 1), &req));
  return 0;
}

// HART_READ: slot | preambles, delimiter, address[], command, data[], byte
// count, result.
int32_t Z9Blk_HartRead(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || ops == nullptr) return 0;
  SlotHartRecord reply{};
  int32_t result = SlotHart_Read(SlotModule_Get(Dint(db, ops, 0)), &reply);
  // Only a result of 1 brings a reply. For any other result the output operands keep their earlier
  // contents and just the result is updated.
  if (result == 1) {
    SetUsint(db, ops, 1, reply.preambles);
    SetUsint(db, ops, 2, reply.delimiter);
    ByteArray addr = ArrayOf(db, ops, 3);
    uint32_t a = std::min(AddressBytes(reply.delimiter), addr.count);
    for (uint32_t i = 0; i < a; ++i) addr.data[i] = reply.address[i];
    SetUsint(db, ops, 5, reply.command);
    ByteArray data = ArrayOf(db, ops, 6);
    uint32_t n = std::min<uint32_t>(reply.count, data.count);
    if (n > 0) std::memcpy(data.data, reply.data, n);
    // Reports the length of the reply, not of the copy: for 20 bytes and an 8-element array, 8 are
    // copied and 20 is stored.
    SetUsint(db, ops, 8, reply.count);
  }
  SetDint(db, ops, 9, result);
  return 0;
}

int32_t Z9Blk_HartState(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || ops == nullptr) return 0;
  SetDint(db, ops, 1, SlotHart_Status(SlotModule_Get(Dint(db, ops, 0))));
  return 0;
}
