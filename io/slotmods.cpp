/*
 * Drives the plug-in I/O modules of a slot bus, one family at a time, through short ASCII commands
 * and fixed-length replies. SlotMods_Build reads m->family and lays out set-up steps followed by
 * cyclic steps; a step pairs a send half, which formats a command from the module's data, with a
 * reply half, which checks the answer, stores values and picks the step to run next. The halves
 * share SlotFamilyData: the channel cursor carries multi-channel steps along, while flags such as
 * doChanged, aoPending, clearPending and hartState steer the cycle towards pending work. Cyclic
 * steps are addressed by position, so their build order must match the indexes the reply halves
 * use. SlotMods_Rearm resets the cursors and marks outputs for rewriting.
 */
#include "io/slotmods.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "io/boardio.h"
#include "io/slotbus.h"
#include "platform/host/hosttime.h"

namespace {

// --- Families --------------------------------------------------------------

struct TypeFamily {
  int32_t type;
  uint8_t family;
};
// Several type codes may share one family: 0x9105d1 and 0x9105d2 both give 27. A code that is
// absent here makes SlotMods_FamilyOf return -1.
constexpr TypeFamily kTypes[] = {
    {0x9102, 18},   {0x9105, 4},    {0x9110, 7},    {0x9146, 42},   {0x9105c, 11},
    {0x9105a5, 5},  {0x9103, 19},   {0x91011, 16},  {0x91041, 17},  {0x9110e, 41},
    {0x9113e, 35},  {0x9105d1, 27}, {0x9105d2, 27}, {0x9105fa, 6},  {0x9105fb, 6},
    {0x9110fa, 12}, {0x9113fa, 30}, {0x9148e1, 33}, {0x9148e5, 34}, {0x9116, 3},
    {0x9147d, 32},  {0x9147e, 31},  {0x9147, 13},   {0x9116b, 28},  {0x9147c, 15},
    {0x91471, 14},  {0x9116b1, 29}, {0x9125, 9},    {0x9131, 8},    {0x9126, 43},
    {0x9134, 0},    {0x9139, 22},   {0x9140, 23},   {0x9141, 24},   {0x9142, 25},
    {0x9143, 26},   {0x9127a, 10},  {0x9132a, 1},   {0x9133a, 2},   {0x9138a, 21},
    {0x9144cb, 37}, {0x9144fa, 36}, {0x9145ca, 39}, {0x9145cb, 40}, {0x9145fa, 38},
};

bool In(uint8_t f, std::initializer_list<int> set) {
  for (int v : set)
    if (v == f) return true;
  return false;
}
bool Is9145(uint8_t f) { return f >= 38 && f <= 40; }

SlotFamilyData& D(SlotBusModule* m) { return m->data; }

// Declared ahead of its body because SetAnalogReadLength finds the analog read step by comparing
// this function's address.
int SendReadAnalogStep(SlotBus* bus, SlotBusModule* m);

// --- Reply checks -------------------------------------------------------------

uint32_t Expected(SlotBusModule* m) {
  SlotBusStep* s = SlotBus_CurrentStep(m);
  // Without a current step the length is 0, which Framed then rejects because it needs at least 2.
  return s != nullptr ? s->replyLength : 0;
}

// The reply has the lead character and its CR at the step's length.
bool Framed(SlotBus* bus, SlotBusModule* m, uint32_t received, char lead) {
  // The CR is looked for at the expected length, not at the last byte received, so extra bytes
  // behind a complete reply do no harm. With n = 4 the check is lead at reply[0] and CR at
  // reply[3]; n >= 2 keeps the index n - 1 valid.
  uint32_t n = Expected(m);
  return n >= 2 && received >= n && bus->reply[0] == lead && bus->reply[n - 1] == '\r';
}
bool Ack(SlotBus* bus, SlotBusModule* m, uint32_t received) { return Framed(bus, m, received, '!'); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// n hex digits at p; false when one is not a hex digit.
bool Hex(const char* p, uint32_t n, uint32_t* out) {
  // Eight digits fill the 32 bits exactly; with more, the first ones would be shifted out. The
  // output is written only when every digit was good, so a failed call leaves the caller's
  // variable untouched.
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int d = HexDigit(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

void SetFresh(SlotBusModule* m) { m->status |= kSlotBusFresh; }

// Goes to a step chosen by the reply half.
int GoTo(SlotBusModule* m, uint8_t step) {
  // A step index past the end of the list falls back to the first cyclic step, so a relative jump
  // can't leave the list.
  m->step = step < m->stepCount ? step : m->firstCyclic;
  return kSlotStepChosen;
}
// Leaves m->step as it is, so the step just answered is the one chosen again.
int Stay() { return kSlotStepChosen; }
int GoCyclic(SlotBusModule* m) { return GoTo(m, m->firstCyclic); }

// Index of the lowest set bit at or above from, or -1 when there is none. For mask 0x0C this gives
// 2 from 0, 3 from 3 and -1 from 4.
int Lowest(uint32_t mask, uint32_t from = 0) {
  for (uint32_t i = from; i < 32; ++i)
    if (mask & (1u << i)) return static_cast<int>(i);
  return -1;
}

// --- Channel counts -------------------------------------------------------------

uint32_t InputRanges(const SlotBusModule* m) {
  // Number of channels whose input range is set one by one. It departs from
  // SlotMods_AnalogChannels just for the 9145 families, which have no analog channels there but
  // still need eight range commands.
  uint8_t f = m->family;
  if (f == 17) return 2;
  if (f == 33 || f == 34) return 6;
  if (Is9145(f)) return 8;
  return SlotMods_AnalogChannels(m);
}

uint8_t ExpectedType(const SlotBusModule* m) {
  // The type code that ReplyReadConfig wants to see. Some families keep it in the first range
  // entry, so changing range[0] or outRange[0] also changes what counts as a matching
  // configuration; families without a case here expect 0.
  uint8_t f = m->family;
  if (f == 3) return m->data.outRange[0];
  if (In(f, {4, 5, 7, 11, 18, 42})) return m->data.range[0];
  if (f == 15) return 0x3F;
  if (f == 36) return 0x51;
  if (f == 37) return 0x50;
  return 0;
}
// Family 15 is written with type 0 but is expected to report 0x3F, so the written and the expected
// code can't be one function.
uint8_t WrittenType(const SlotBusModule* m) { return m->family == 15 ? 0 : ExpectedType(m); }

// --- Common steps ------------------------------------------------------------------

int SendResetStatus(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "~%02X1\r", 0); }
int ReplyResetStatus(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  // The 9145 set-up that follows runs with this other reply timeout. ReplyInputRange puts the
  // normal one back after the last channel, and ReplyReadConfig does so when the range step was
  // not built.
  if (Is9145(m->family)) bus->replyTimeout = kSlotCounterFreqTimeoutMs;
  return kSlotStepNext;
}

int SendReadConfig(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02X2\r", 0); }
int ReplyReadConfig(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t addr, type, baud, format;
  const char* r = bus->reply;
  // The ten-byte reply is '!', four fields of two hex digits and CR, so the fields begin at
  // offsets 1, 3, 5 and 7.
  if (!Ack(bus, m, n) || !Hex(r + 1, 2, &addr) || !Hex(r + 3, 2, &type) || !Hex(r + 5, 2, &baud) ||
      !Hex(r + 7, 2, &format))
    return kSlotStepFailed;
  // The counter set-up of a 9145 may have been left out (hot start): the
  // line is back at rest here at the latest.
  if (Is9145(m->family)) bus->replyTimeout = kSlotBusTimeoutMs;
  // A module that already reports the wanted settings skips the configuration write and goes
  // straight to its cycle.
  if (type == ExpectedType(m) && format == m->data.cfgFormat && baud == 0x0A) {
    // Family 37 still has its firmware check to do: +1 would be the configuration write, +2 is
    // SendFirmware. The jump relies on Config adding its two steps next to each other and on the
    // firmware step following them.
    if (m->family == 37) return GoTo(m, static_cast<uint8_t>(m->step + 2));
    return GoCyclic(m);
  }
  m->data.cfgBaud = 0x0A;
  return kSlotStepNext;
}

int SendWriteConfig(SlotBus* bus, SlotBusModule* m) {
  return SlotBus_Command(bus, m, "%%0000%02X%02X%02X\r", WrittenType(m), 0x0A, m->data.cfgFormat);
}
int ReplyAck(SlotBus* bus, SlotBusModule* m, uint32_t n) { return Ack(bus, m, n) ? kSlotStepNext : kSlotStepFailed; }

// Set input range: one channel per send.
int SendInputRange(SlotBus* bus, SlotBusModule* m) {
  // The remainder keeps the index inside the range table whatever the cursor holds.
  uint32_t c = m->data.channel % kSlotMaxAnalogIn;
  // Family 6 in wide mode has 20 channels, and numbers above 15 don't fit one hex digit: channel
  // 19 goes out as 13. The mode must therefore be known before this step runs.
  if (m->family == 6 && m->data.wide) return SlotBus_Command(bus, m, "$%02X7C%02XR%02X\r", 0, c, m->data.range[c]);
  return SlotBus_Command(bus, m, "$%02X7C%01XR%02X\r", 0, c, m->data.range[c]);
}
int ReplyInputRange(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  uint32_t count = InputRanges(m);
  // The step repeats until each channel has been acknowledged, and the cursor then returns to 0
  // for the next user. Family 33, for example, sends six commands, for channels 0 to 5.
  if (++m->data.channel < count) return kSlotStepStay;
  m->data.channel = 0;
  if (Is9145(m->family)) bus->replyTimeout = kSlotBusTimeoutMs;
  return kSlotStepNext;
}

// Output range codes go out as one digit; the 9119 keeps them as the
// characters '0'..'5'.
uint32_t RangeDigit(uint8_t code) { return code >= '0' && code <= '9' ? code - '0' : code & 0x0F; }

int SendOutputRange(SlotBus* bus, SlotBusModule* m) {
  uint32_t c = m->data.channel % kSlotMaxAnalogOut;
  return SlotBus_Command(bus, m, "$%02X9%01X%01X0\r", 0, c, RangeDigit(m->data.outRange[c]));
}
int ReplyOutputRange(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  if (++m->data.channel < SlotMods_AnalogOutputs(m)) return kSlotStepStay;
  m->data.channel = 0;
  return kSlotStepNext;
}

int SendReadMode(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XS\r", 0); }

// The cyclic analog read's reply length follows the mode.
void SetAnalogReadLength(SlotBusModule* m) {
  for (uint8_t i = m->firstCyclic; i < m->stepCount; ++i) {
    if (i == 0) continue;
    SlotBusStep& s = m->steps[i];
    if (s.send == &SendReadAnalogStep) {
      SlotBus_SetReplyLength(&s, static_cast<uint16_t>(2 + 4 * SlotMods_AnalogChannels(m)));
      return;
    }
  }
}

int ReplyReadMode(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t digit;
  // The mode digit is the character after the two address characters, at offset 3 of the five-byte
  // reply. Any value but 0 counts as wide.
  if (!Ack(bus, m, n) || !Hex(bus->reply + 3, 1, &digit)) return kSlotStepFailed;
  m->data.wide = digit != 0 ? 1 : 0;
  SetAnalogReadLength(m);
  return kSlotStepNext;
}

int ReplyClearLatches(SlotBus* bus, SlotBusModule* m, uint32_t n) { return ReplyAck(bus, m, n); }
int SendClearCA(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XCA\r", 0); }
int SendClearDA(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XDA\r", 0); }

// --- Digital steps -------------------------------------------------------------------

int SendWrite4(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02X%01X\r", 0, m->data.doImage & 0xF); }
int SendWrite8(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02X%02X\r", 0, m->data.doImage & 0xFF); }
int SendWrite16(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02X%04X\r", 0, m->data.doImage & 0xFFFF); }
// The high word goes first: 0x12345678 is sent as the digits 12345678.
int SendWrite32(SlotBus* bus, SlotBusModule* m) {
  return SlotBus_Command(bus, m, "@%02X%04X%04X\r", 0, m->data.doImage >> 16, m->data.doImage & 0xFFFF);
}
int ReplyWriteOutputs(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Framed(bus, m, n, '>')) return kSlotStepFailed;
  // Modules that only have outputs never run a read step, so an acknowledged write is what marks
  // them fresh.
  SetFresh(m);
  return kSlotStepNext;
}

int SendReadDigital(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02X\r", 0); }
// 8/16-bit modules: '>' output word, input word, CR.
int ReplyReadDigital(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  // Family 10 has two 16-bit words of four digits each (10 bytes with '>' and CR), the others two
  // 8-bit words of two digits each (6 bytes). The output word is parsed to validate the reply, but
  // just the input word is kept.
  uint32_t half = m->family == 10 ? 4 : 2, outWord, inWord;
  if (!Framed(bus, m, n, '>') || !Hex(bus->reply + 1, half, &outWord) || !Hex(bus->reply + 1 + half, half, &inWord))
    return kSlotStepFailed;
  m->data.diWord = inWord;
  SetFresh(m);
  return kSlotStepNext;
}
// 32-bit input modules (16 bits for the 9131).
int ReplyReadDigital32(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t digits = m->family == 8 ? 4 : 8, word;
  if (!Framed(bus, m, n, '>') || !Hex(bus->reply + 1, digits, &word)) return kSlotStepFailed;
  m->data.diWord = word;
  SetFresh(m);
  return kSlotStepNext;
}

// --- Combined modules ------------------------------------------------------------------

int SendWriteCombined(SlotBus* bus, SlotBusModule* m) {
  return SlotBus_Command(bus, m, "@%02XDO%02X\r", 0, m->data.doImage & 0xFF);
}
int SendReadCombined(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XDI\r", 0); }

int SendWriteAnalog9104(SlotBus* bus, SlotBusModule* m) {
  // A NaN or infinity would be printed as letters instead of a number, so it is replaced by 0. The
  // format always shows the sign and pads with zeros: 2.5 becomes +02.500.
  double v = std::isfinite(m->data.value9104) ? m->data.value9104 : 0.0;
  return SlotBus_Command(bus, m, "$%02X7%+07.3f\r", 0, v);
}

// Step indexes of the cyclic list (built in this order).
uint8_t Cyc(SlotBusModule* m, uint8_t k) { return static_cast<uint8_t>(m->firstCyclic + k); }

// True on every 1000th poll; the callers use it to write the outputs again even though nothing
// changed.
bool PollMark(SlotBusModule* m) {
  ++m->data.polls;
  return m->data.polls % 1000 == 0;
}

// 9104: [0] read analog, [1] read inputs, [2] write analog, [3] write outputs.
// 9119: [0] read analog, [1] read inputs, [2] write analog code, [3] write outputs.
int ReplyReadCombined(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t in;
  uint32_t len = Expected(m);
  // The input byte is the last two digits before the CR, counted from the end because the length
  // differs: offsets 6 and 7 in the 9-byte reply of family 17, 5 and 6 in the 8-byte one of family
  // 33.
  if (!Ack(bus, m, n) || len < 4 || !Hex(bus->reply + len - 3, 2, &in)) return kSlotStepFailed;
  for (uint32_t i = 1; i + 1 < len; ++i)
    if (HexDigit(bus->reply[i]) < 0) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  d.diByte = static_cast<uint8_t>(in);
  SetFresh(m);
  bool mark = PollMark(m);
  if (m->family == 17) {
    if (d.aoChanged) return GoTo(m, Cyc(m, 2));
    if (d.doChanged) return GoTo(m, Cyc(m, 3));
    if (mark) {
      // Setting doChanged makes ReplyWriteAnalog9104 go on to the digital outputs, so one mark
      // refreshes both kinds.
      d.doChanged = 1;
      return GoTo(m, Cyc(m, 2));
    }
    return GoCyclic(m);
  }
  // 9119
  int c = Lowest(d.aoPending & 0x03);
  if (c >= 0) {
    d.channel = static_cast<uint8_t>(c);
    return GoTo(m, Cyc(m, 2));
  }
  if (d.doChanged) return GoTo(m, Cyc(m, 3));
  if (mark) {
    d.doChanged = 1;
    d.aoPending = 0x03;
    d.channel = 0;
    return GoTo(m, Cyc(m, 2));
  }
  return GoCyclic(m);
}

int ReplyWriteAnalog9104(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  m->data.aoChanged = 0;
  // Chains directly to the digital write when one is due; otherwise the cycle restarts with the
  // analog read.
  return m->data.doChanged ? GoTo(m, Cyc(m, 3)) : GoCyclic(m);
}

int ReplyWriteCombined(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  d.doChanged = 0;
  if (m->family == 17) return d.aoChanged ? GoTo(m, Cyc(m, 2)) : GoCyclic(m);
  if (m->family == 37) {
    // Pending counter clears are handled right after the output write. Family 36 has no clear step
    // at index 2, so this jump is limited to family 37.
    int c = Lowest(d.clearPending);
    if (c >= 0) return GoTo(m, Cyc(m, 2));
  }
  return GoCyclic(m);
}

// --- Analog steps ------------------------------------------------------------------

int SendReadAnalogStep(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "#%02X\r", 0); }

int ReplyReadAnalog(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t channels = SlotMods_AnalogChannels(m);
  // The length check guards against a step length that no longer fits the current channel count,
  // for example after a mode change.
  if (Expected(m) != 2 + 4 * channels || !Framed(bus, m, n, '>')) return kSlotStepFailed;
  // Values are collected here first and copied to raw only when the whole reply was good, so a bad
  // digit in a late channel can't leave a mix of old and new readings. The array must hold the 20
  // channels of family 6 in wide mode.
  int16_t values[kSlotMaxAnalogIn];
  for (uint32_t i = 0; i < channels; ++i) {
    uint32_t v;
    if (!Hex(bus->reply + 1 + 4 * i, 4, &v)) return kSlotStepFailed;
    // The four digits are a signed 16-bit number: FFFF becomes -1 and 8000 becomes -32768.
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(v));
  }
  SlotFamilyData& d = D(m);
  // Families 17 and 33 store their inputs from raw[2] on, so channel 0 of a 9104 is raw[2]. Family
  // 34 needs no mention, since ReplyReadOutputStatus has turned it into 33 before this step runs.
  uint32_t first = m->family == 17 || m->family == 33 ? 2 : 0;
  for (uint32_t i = 0; i < channels; ++i) d.raw[first + i] = values[i];
  SetFresh(m);
  if (m->family == 42) {
    // hartState chooses the detour: 1 sends the request, 2 and 3 ask for the reply, and any other
    // value keeps reading. The HART steps return to index 0, so an analog read comes between two
    // HART exchanges.
    if (d.hartState == 1) return GoTo(m, Cyc(m, 1));
    if (d.hartState == 2 || d.hartState == 3) return GoTo(m, Cyc(m, 2));
    return Stay();
  }
  if (m->family == 16) {
    if (d.doChanged) return kSlotStepNext;
    if (d.polls < 1000) ++d.polls;
    return d.polls >= 1000 ? kSlotStepNext : Stay();
  }
  return kSlotStepNext;
}

int SendReadOutputStatus(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02XB\r", 0); }
int ReplyReadOutputStatus(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t addr, status;
  if (!Ack(bus, m, n) || !Hex(bus->reply + 1, 2, &addr) || !Hex(bus->reply + 3, 2, &status)) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  if (m->family == 34) {
    // The 9119 in this variant reads its inputs once before its cycle.
    d.diByte = static_cast<uint8_t>(status);
    // The status step is left behind for good: the module becomes family 33 and its cycle now
    // begins one step later. Without the move Cyc(m, 2) would point at the input read instead of
    // the analog write.
    m->family = 33;
    m->firstCyclic = static_cast<uint8_t>(m->step + 1);
    return kSlotStepNext;
  }
  d.aoStatus = static_cast<uint8_t>(status);
  SetFresh(m);
  // After 1000 status reads every output is marked pending, so values are written again even if
  // nobody changed them.
  if (++d.statusReads >= 1000) {
    d.statusReads = 0;
    d.aoPending = m->family == 28 || m->family == 29 ? 0x0F : 0xFF;
  }
  // The mask limits the search to outputs that exist: (1 << 4) - 1 = 0x0F for four, 0xFF for
  // eight. The chosen bit is cleared here, before the write, and the cursor carries the choice to
  // SendWriteAnalogValue.
  int c = Lowest(d.aoPending & ((1u << SlotMods_AnalogOutputs(m)) - 1));
  if (c >= 0) {
    d.channel = static_cast<uint8_t>(c);
    d.aoPending = static_cast<uint8_t>(d.aoPending & ~(1u << c));
  }
  return GoCyclic(m);
}

int SendWriteAnalogValue(SlotBus* bus, SlotBusModule* m) {
  uint32_t c = m->data.channel % kSlotMaxAnalogOut;
  float v = m->data.aoValue[c];
  double value = std::isfinite(v) ? v : 0.0;
  return SlotBus_Command(bus, m, "#%02X%1X%+07.3f\r", 0, c, value);
}
int ReplyWriteAnalogValue(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Framed(bus, m, n, '>')) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  // Family 3 ignores aoPending and simply writes its four outputs in turn, 0, 1, 2, 3, 0.
  if (m->family == 3) {
    SetFresh(m);
    d.channel = static_cast<uint8_t>((d.channel + 1) % 4);
    return kSlotStepNext;
  }
  SetFresh(m);
  uint32_t outputs = SlotMods_AnalogOutputs(m);
  uint32_t mask = d.aoPending & ((1u << outputs) - 1);
  if (mask == 0) {
    d.channel = 0;
    return kSlotStepNext;
  }
  // The search goes upwards from the channel just written. If the pending bits all lie below it,
  // the cursor restarts at 0 and channel 0 is written once more before the search continues: after
  // channel 5 with mask 0x04, the writes are 0, then 2.
  int c = Lowest(mask, d.channel);
  if (c < 0) {
    d.channel = 0;
    return Stay();
  }
  d.channel = static_cast<uint8_t>(c);
  d.aoPending = static_cast<uint8_t>(d.aoPending & ~(1u << c));
  return Stay();
}

int SendWriteAnalogCode(SlotBus* bus, SlotBusModule* m) {
  uint32_t c = m->data.channel & 1;
  return SlotBus_Command(bus, m, "#%02X%1X%04X\r", 0, c, m->data.aoCode[c]);
}
int ReplyWriteAnalogCode(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Framed(bus, m, n, '>')) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  // Here the bit is cleared on the acknowledgement, not when the channel is chosen, so a refused
  // write stays pending.
  d.aoPending = static_cast<uint8_t>(d.aoPending & ~(1u << (d.channel & 1)));
  int c = Lowest(d.aoPending & 0x03);
  if (c >= 0) {
    d.channel = static_cast<uint8_t>(c);
    return Stay();
  }
  return d.doChanged ? GoTo(m, Cyc(m, 3)) : GoCyclic(m);
}

int SendReadDI9107(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XOD\r", 0); }
int ReplyReadDI9107(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t v;
  if (!Ack(bus, m, n) || !Hex(bus->reply + 3, 1, &v)) return kSlotStepFailed;
  m->data.diByte = static_cast<uint8_t>(v);
  SetFresh(m);
  return kSlotStepNext;
}

// --- 9104 set-up -------------------------------------------------------------------

int SendSetup9104a(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "~%02XD11\r", 0); }
int SendSetup9104b(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02X5%02X\r", 0, 0x03); }

// --- Counters ------------------------------------------------------------------------

int SendCounterMode(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02XB%01X\r", 0, m->data.counterMode & 0xF); }
int ReplyCounterMode(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  // Mode 1 skips both trigger steps: +1 is the high level, +2 the low level and +3 the
  // configuration read. The jump depends on that build order.
  if (m->data.counterMode == 1) return GoTo(m, static_cast<uint8_t>(m->step + 3));
  return kSlotStepNext;
}
// The remainder stops the number from growing to three digits. The built-in 28 and 4 go out as
// 1H28 and 1L04.
int SendTriggerHigh(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02X1H%02d\r", 0, m->data.trigHigh % 100); }
int SendTriggerLow(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02X1L%02d\r", 0, m->data.trigLow % 100); }

int SendFirmware(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02XF\r", 0); }
int ReplyFirmware(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  uint32_t len = Expected(m);
  char letter = bus->reply[3];
  char text[16] = {};
  uint32_t k = 0;
  // Copies the characters between the letter at offset 3 and the CR; with the 8-byte reply these
  // are offsets 4 to 6, such as 2.4. The zeroed array and the k + 1 limit keep the text terminated
  // for strtod.
  for (uint32_t i = 4; i + 1 < len && k + 1 < sizeof text; ++i) text[k++] = bus->reply[i];
  char* end = nullptr;
  double version = std::strtod(text, &end);
  if (end == text) return kSlotStepFailed;
  // Only a letter from 'A' up together with version 2.4 or later goes on to SendCounterInput; the
  // others jump over it to the first cyclic step. The small tolerance lets 2.4 itself pass despite
  // rounding.
  if (letter < 'A' || version < 2.4 - 1e-9) return GoTo(m, static_cast<uint8_t>(m->step + 2));
  return kSlotStepNext;
}
int SendCounterInput(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "~%02XD%02X\r", 0, 0); }

int SendReadCounter(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "#%02X%01X\r", 0, m->data.channel & 1); }
// 9144: [0] read one counter, [1] write outputs, [2] clear counter (37).
int ReplyReadCounter(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  uint32_t v;
  if (!Framed(bus, m, n, '>') || !Hex(bus->reply + 1, 8, &v)) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  d.counter[d.channel & 1] = v;
  // The two counters need two exchanges. The module is marked fresh and the poll counted only
  // after the second, so polls counts pairs.
  if ((d.channel & 1) == 0) {
    d.channel = 1;
    return Stay();
  }
  d.channel = 0;
  SetFresh(m);
  bool mark = PollMark(m);
  // A changed output comes first, then a counter clear, then the periodic rewrite.
  // ReplyWriteCombined looks at clearPending afterwards, so a clear is not held up for another
  // round.
  if (d.doChanged) return GoTo(m, Cyc(m, 1));
  if (m->family == 37 && d.clearPending != 0) return GoTo(m, Cyc(m, 2));
  if (mark) return GoTo(m, Cyc(m, 1));
  return Stay();
}

int SendReadAllCounters(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "#%02X\r", 0); }
int ReplyReadAllCounters(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Framed(bus, m, n, '>')) return kSlotStepFailed;
  uint32_t v[kSlotMaxCounters];
  // All counters are parsed before any is stored, so a damaged reply leaves the previous set
  // whole. Counter i starts at offset 1 + 8 * i, which puts counter 2 at 17.
  for (uint32_t i = 0; i < kSlotMaxCounters; ++i)
    if (!Hex(bus->reply + 1 + 8 * i, 8, &v[i])) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  for (uint32_t i = 0; i < kSlotMaxCounters; ++i) d.counter[i] = v[i];
  SetFresh(m);
  // Family 38 is built without a clear step, so index 1 doesn't exist for it.
  if (m->family != 38 && d.clearPending != 0) return GoTo(m, Cyc(m, 1));
  return Stay();
}

// The module's counter number of a slot counter channel.
uint32_t CounterNumber(const SlotBusModule* m, uint32_t ch) { return m->family == 40 ? 2 * ch : ch; }

int SendClearCounter(SlotBus* bus, SlotBusModule* m) {
  int c = Lowest(m->data.clearPending);
  return SlotBus_Command(bus, m, "$%02X6%01X\r", 0, CounterNumber(m, c < 0 ? 0 : static_cast<uint32_t>(c)) & 0xF);
}
int ReplyClearCounter(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  SlotFamilyData& d = D(m);
  // The send half doesn't record which counter it cleared; both halves take the lowest pending
  // bit. Any change to that choice must be made in both.
  int c = Lowest(d.clearPending);
  if (c >= 0) d.clearPending = static_cast<uint8_t>(d.clearPending & ~(1u << c));
  return d.clearPending != 0 ? Stay() : GoCyclic(m);
}

// 9145 presets and filters.
int SendPreset(SlotBus* bus, SlotBusModule* m) {
  uint32_t k = m->data.presetIndex % 3;
  // Presets 0, 1 and 2 belong to counter numbers 0, 2 and 4, with the value as five decimal
  // digits: preset[1] = 250 ends the command in 0200250 before the CR.
  return SlotBus_Command(bus, m, "$%02X0%01X%05d\r", 0, 2 * k, m->data.preset[k] % 100000);
}
int ReplyPreset(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  if (!Ack(bus, m, n)) return kSlotStepFailed;
  if (++m->data.presetIndex < 3) return kSlotStepStay;
  m->data.presetIndex = 0;
  return kSlotStepNext;
}
int SendPresetMask(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "$%02X4%02X\r", 0, m->data.presetMask); }
int SendFilterCount(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XFT%02X\r", 0, m->data.filterCount); }
int SendFilterFA(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XFA%02X\r", 0, m->data.faMask); }
int SendFilterFH(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XFH%02X\r", 0, m->data.fhMask); }
int SendSC(SlotBus* bus, SlotBusModule* m) { return SlotBus_Command(bus, m, "@%02XSC%02X\r", 0, 0); }

// --- HART (9146): [0] read analog, [1] request, [2] reply --------------------

uint32_t HartAddressBytes(uint8_t delimiter) { return (delimiter & 0x80) != 0 ? 5 : 1; }

int SendHartRequest(SlotBus* bus, SlotBusModule* m) {
  SlotFamilyData& d = D(m);
  const SlotHartRecord& h = d.hart;
  char* p = bus->command;
  uint32_t room = kSlotBusBufferSize;
  uint32_t k = 0;
  // snprintf returns the length it wanted, not what it wrote, so the position is held at room - 1
  // once the buffer is full and room - k can't wrap.
  auto put = [&](const char* fmt, uint32_t v) {
    if (k < room) {
      int w = snprintf(p + k, room - k, fmt, v);
      if (w > 0) k = k + static_cast<uint32_t>(w) < room ? k + static_cast<uint32_t>(w) : room - 1;
    }
  };
  put("#%02XHTA", 0);
  put("%02X", d.hartChannel);
  put("%02X", h.preambles);
  put("%02X", h.delimiter);
  for (uint32_t i = 0; i < HartAddressBytes(h.delimiter); ++i) put("%02X", h.address[i]);
  put("%02X", h.command);
  for (uint32_t i = 0; i < h.count; ++i) put("%02X", h.data[i]);
  put("\r", 0);
  SlotBusStep* s = SlotBus_CurrentStep(m);
  if (s != nullptr) {
    // The command is built piece by piece because its length varies, so both lengths are set by
    // hand here. One address byte and no data make 17 characters. The reply length returns to 4
    // because ReplyHartRequest may have raised it to 6 last time.
    s->commandLength = static_cast<uint16_t>(k);
    s->replyLength = 4;
  }
  // Start of the time limit that ReplyHartReply checks while the device has not answered yet.
  d.hartSent = HostTime_TickMs();
  bus->replyTimeout = kSlotHartSendTimeoutMs;
  return 0;
}

int ReplyHartRequest(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  SlotFamilyData& d = D(m);
  const char* r = bus->reply;
  // An acceptance is six bytes and a refusal four. The step first waits for four, and the lead
  // character then tells whether two more are due.
  if (r[0] == '>' && n < 6) {
    SlotMods_KeepCollecting(bus, m, 6, kSlotHartSendTimeoutMs);
    return kSlotStepStay;
  }
  if (r[0] == '>' && r[5] == '\r') {
    d.hartState = 2;
  } else if (r[0] == '?' && r[3] == '\r') {
    d.hartState = -100;
  } else {
    // Not a reply to the request: the request ends as failed rather than
    // being sent again without end.
    d.hartState = -1;
  }
  bus->replyTimeout = kSlotBusTimeoutMs;
  return GoCyclic(m);
}

int SendHartReply(SlotBus* bus, SlotBusModule* m) {
  m->data.hartState = 3;
  // An earlier reply may have left a much larger length in this step, so it starts again from the
  // shortest answer.
  SlotBus_SetReplyLength(SlotBus_CurrentStep(m), 4);
  return SlotBus_Command(bus, m, "#%02XHTR%01X\r", 0, m->data.hartChannel & 0xF);
}

// The long reply: '>', four hex digits L, payload hex digits, CR, where the
// whole reply is L + 4 bytes.
bool ParseHartPayload(SlotBusModule* m, const char* r, uint32_t n) {
  uint32_t len;
  // L counts the payload digits plus 2: L = 0010 (16) means a reply of 20 bytes with 14 payload
  // digits. The caller has already refused totals of 5 or less, so n - 6 can't go below zero.
  if (!Hex(r + 1, 4, &len) || len + 4 != n || r[n - 1] != '\r') return false;
  const char* p = r + 5;
  uint32_t chars = n - 6;
  uint32_t f = 0;
  while (f < chars && (p[f] == 'F' || p[f] == 'f')) ++f;
  // Preambles are whole FF bytes, so an odd run of F digits gives its last one back: seven give
  // three preambles, and the delimiter starts at the seventh digit.
  if (f % 2 != 0) --f;  // a delimiter may begin with F
  SlotHartRecord h{};
  h.preambles = static_cast<uint8_t>(f / 2 > 255 ? 255 : f / 2);
  p += f;
  chars -= f;
  if (chars % 2 != 0) return false;
  uint32_t bytes = chars / 2;
  uint8_t b[kSlotBusBufferSize / 2];
  for (uint32_t i = 0; i < bytes; ++i) {
    uint32_t v;
    if (!Hex(p + 2 * i, 2, &v)) return false;
    b[i] = static_cast<uint8_t>(v);
  }
  if (bytes < 1) return false;
  h.delimiter = b[0];
  uint32_t a = HartAddressBytes(h.delimiter);
  // Delimiter, address, command and count must all be there: at least 4 bytes with a short
  // address, 8 with a long one. The count is then at b[2 + a] and the data begins at b[3 + a].
  if (bytes < 1 + a + 2) return false;
  for (uint32_t i = 0; i < a; ++i) h.address[i] = b[1 + i];
  h.command = b[1 + a];
  uint32_t count = b[2 + a];
  uint32_t avail = bytes - (3 + a);
  // The data may be shorter than what arrived; bytes behind it are left out of the record.
  if (count > avail) return false;
  h.count = static_cast<uint8_t>(count);
  std::memcpy(h.data, b + 3 + a, count);
  // The reply takes the place of the request in the same record, and only once it is complete. A
  // malformed reply leaves the request as it was.
  m->data.hart = h;
  return true;
}

int ReplyHartReply(SlotBus* bus, SlotBusModule* m, uint32_t n) {
  SlotFamilyData& d = D(m);
  const char* r = bus->reply;
  if (r[0] == '?') {
    if (n >= 4 && r[3] == '\r') {
      d.hartState = 0;
      return GoCyclic(m);
    }
    // A longer refusal carries a status number from offset 5. Two digits put the CR at offset 7,
    // three digits at offset 8, so the step waits for 8 bytes and then, if the CR is not there,
    // for a ninth.
    if (n < 8) {
      SlotMods_KeepCollecting(bus, m, 8, bus->replyTimeout);
      return kSlotStepStay;
    }
    if (n == 8 && r[7] != '\r') {
      SlotMods_KeepCollecting(bus, m, 9, bus->replyTimeout);
      return kSlotStepStay;
    }
    if (r[n - 1] != '\r' || n > 9) {
      d.hartState = -1;
      return GoCyclic(m);
    }
    // The refusal's status number ends the request as an error state (its
    // low 8 bits, made negative), which the state query reports once; a
    // positive number would read as a request under way for ever.
    int v = std::atoi(r + 5);
    // Status 33 becomes -33; 200 is already negative as a signed byte and stays -56; 0 becomes -1.
    int8_t code = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
    d.hartState = code < 0 ? code : code > 0 ? static_cast<int8_t>(-code) : -1;
    return GoCyclic(m);
  }
  if (r[0] != '>') {
    d.hartState = -1;
    bus->replyTimeout = kSlotBusTimeoutMs;
    return GoCyclic(m);
  }
  if (n < 5) {
    SlotMods_KeepCollecting(bus, m, 5, bus->replyTimeout);
    return kSlotStepStay;
  }
  // This five-byte answer leaves hartState at 3, so the reply is asked for again after the next
  // analog read, until kSlotHartRequestMs has passed since the request.
  if (n == 5 && r[4] == '\r') {
    if (HostTime_TickMs() - d.hartSent > kSlotHartRequestMs) d.hartState = -1;
    return GoCyclic(m);
  }
  uint32_t len;
  // The announced length sets how much to collect, so it is checked first: the whole reply must be
  // longer than the short answer and fit the buffer.
  if (!Hex(r + 1, 4, &len) || len + 4 <= 5 || len + 4 >= kSlotBusBufferSize) {
    d.hartState = -1;
    bus->replyTimeout = kSlotBusTimeoutMs;
    return GoCyclic(m);
  }
  if (n < len + 4) {
    // The first five bytes hold just the length. The step collects on with the longer reply's own
    // timeout and comes back here, where the normal timeout is restored before parsing.
    SlotMods_KeepCollecting(bus, m, len + 4, kSlotHartReplyTimeoutMs);
    return kSlotStepStay;
  }
  bus->replyTimeout = kSlotBusTimeoutMs;
  // A malformed reply ends the request as failed; the step does not send the
  // reply request again by itself.
  d.hartState = ParseHartPayload(m, r, n) ? 4 : -1;
  return GoCyclic(m);
}

// A failure while the module is still marked fresh leaves the HART state alone; once that mark is
// gone, any state is replaced by -102.
void HartFailure(SlotBus*, SlotBusModule* m, int) {
  if ((m->status & kSlotBusFresh) == 0) m->data.hartState = -102;
}

// --- Builders --------------------------------------------------------------------

struct Builder {
  SlotBusModule* m;
  // Only ever falls to false, so one step that could not be added makes SlotMods_Build report
  // failure even when later ones succeed.
  bool ok = true;
  void Step(SlotSendHalf s, SlotReplyHalf r, uint16_t len, bool cyclic = false) {
    SlotBusStep* st = cyclic ? SlotBus_AddCyclicStep(m, s, r) : SlotBus_AddStep(m, s, r);
    if (st == nullptr) ok = false;
    SlotBus_SetReplyLength(st, len);
  }
  void Cyclic(SlotSendHalf s, SlotReplyHalf r, uint16_t len) { Step(s, r, len, true); }
};

void Head(Builder& b, uint16_t idLength) {
  b.Step(&SlotBus_SendIdentify, &SlotBus_ReplyIdentify, idLength);
  b.Step(&SendResetStatus, &ReplyResetStatus, 4);
}
// The read must come directly before the write: ReplyReadConfig either falls through to the write
// or jumps past it by a fixed distance.
void Config(Builder& b) {
  b.Step(&SendReadConfig, &ReplyReadConfig, 10);
  b.Step(&SendWriteConfig, &ReplyAck, 4);
}

uint16_t AnalogReadLength(const SlotBusModule* m) { return static_cast<uint16_t>(2 + 4 * SlotMods_AnalogChannels(m)); }

}  // namespace

int SlotMods_FamilyOf(int32_t typeCode) {
  for (const TypeFamily& t : kTypes)
    if (t.type == typeCode) return t.family;
  return -1;
}

// For families 6 and 27 the count depends on wide, which ReplyReadMode sets during set-up. Lengths
// taken from it before then are provisional.
uint32_t SlotMods_AnalogChannels(const SlotBusModule* m) {
  uint8_t f = m->family;
  if (In(f, {4, 5, 7, 11, 16, 35, 41, 42})) return 8;
  if (f == 6) return m->data.wide ? 20 : 10;
  if (f == 12 || f == 30) return 10;
  if (f == 18) return 4;
  if (f == 19) return 7;
  if (f == 27) return m->data.wide ? 16 : 8;
  if (f == 17) return 2;
  if (f == 33 || f == 34) return 6;
  return 0;
}

uint32_t SlotMods_AnalogOutputs(const SlotBusModule* m) {
  uint8_t f = m->family;
  if (In(f, {13, 14, 15, 31, 32})) return 8;
  if (f == 28 || f == 29 || f == 3) return 4;
  if (f == 33 || f == 34) return 2;
  if (f == 17) return 1;
  return 0;
}

void SlotMods_KeepCollecting(SlotBus* bus, SlotBusModule* m, uint32_t expected, uint32_t timeoutMs) {
  SlotBusStep* s = SlotBus_CurrentStep(m);
  if (s == nullptr) return;
  // Changes the length stored in the step itself, so a step that uses this must reset it in its
  // send half, as the two HART steps do. The length is kept below the buffer size.
  SlotBus_SetReplyLength(s, static_cast<uint16_t>(expected < kSlotBusBufferSize ? expected : kSlotBusBufferSize - 1));
  bus->replyTimeout = timeoutMs;
  bus->waiting = true;
  // The deadline runs from now, giving the remaining bytes a full timeout of their own. The
  // callers return kSlotStepStay after this call.
  bus->deadline = HostTime_TickMs() + timeoutMs;
}

// Prepares a module for going through its set-up again: outputs are marked for rewriting and the
// channel and preset cursors go back to 0, since an interrupted set-up may have left them halfway.
void SlotMods_Rearm(SlotBusModule* m) {
  SlotFamilyData& d = m->data;
  uint8_t f = m->family;
  if (f == 13 || f == 14 || f == 15) d.aoPending = 0xFF;
  if (f == 28 || f == 29) d.aoPending = 0x0F;
  if (f == 17) {
    d.doChanged = 1;
    d.aoChanged = 1;
  }
  if (f == 33 || f == 34) {
    d.doChanged = 1;
    d.aoPending = 0x03;
  }
  d.channel = 0;
  d.setupSends = 0;
  d.presetIndex = 0;
  // A HART request under way when the module was lost cannot finish.
  if (f == 42 && d.hartState > 0 && d.hartState < 4) d.hartState = -1;
}

bool SlotMods_Build(SlotBus*, SlotBusModule* m, int32_t typeCode) {
  Builder b{m};
  SlotFamilyData& d = m->data;
  uint8_t f = m->family;
  switch (f) {
    // The output width follows the family: 8 bits for 22 to 26, 32 for 43 and 16 for 0 and 20.
    case 0: case 20: case 22: case 23: case 24: case 25: case 26: case 43:
      Head(b, 9);
      b.Cyclic(f >= 22 && f <= 26 ? &SendWrite8 : f == 43 ? &SendWrite32 : &SendWrite16, &ReplyWriteOutputs, 2);
      break;
    case 8: case 9:
      Head(b, 9);
      b.Cyclic(&SendReadDigital, &ReplyReadDigital32, f == 9 ? 10 : 6);
      break;
    case 1: case 2:
      Head(b, 9);
      b.Cyclic(&SendWrite8, &ReplyWriteOutputs, 2);
      b.Cyclic(&SendReadDigital, &ReplyReadDigital, 6);
      break;
    case 10:
      Head(b, 9);
      b.Cyclic(&SendWrite16, &ReplyWriteOutputs, 2);
      b.Cyclic(&SendReadDigital, &ReplyReadDigital, 10);
      break;
    case 21:
      Head(b, 9);
      b.Cyclic(&SendWrite4, &ReplyWriteOutputs, 2);
      b.Cyclic(&SendReadDigital, &ReplyReadDigital, 6);
      break;
    case 3:
      d.channel = 0;
      Head(b, 9);
      Config(b);
      b.Cyclic(&SendWriteAnalogValue, &ReplyWriteAnalogValue, 2);
      break;
    case 13: case 14: case 15: case 28: case 29: case 31: case 32:
      Head(b, 10);
      if (f != 31 && f != 32) {
        b.Step(&SendOutputRange, &ReplyOutputRange, 4);
        Config(b);
      }
      b.Cyclic(&SendWriteAnalogValue, &ReplyWriteAnalogValue, 2);
      if (f == 14 || f == 29) b.Cyclic(&SendReadOutputStatus, &ReplyReadOutputStatus, 6);
      if (f == 13 || f == 14 || f == 28 || f == 29)
        for (uint8_t& r : d.outRange) r = 2;
      d.aoPending = f == 28 || f == 29 ? 0x0F : 0xFF;
      break;
    case 4: case 5: case 7: case 11: case 18: case 42:
      Head(b, f == 5 || f == 11 ? 11 : 9);
      Config(b);
      // The reply is '>' plus four digits per channel plus CR: 2 + 4 * 4 = 18 for family 18 and 2
      // + 4 * 8 = 34 for the others.
      b.Cyclic(&SendReadAnalogStep, &ReplyReadAnalog, f == 18 ? 18 : 34);
      if (f == 42) {
        b.Cyclic(&SendHartRequest, &ReplyHartRequest, 4);
        b.Cyclic(&SendHartReply, &ReplyHartReply, 4);
        SlotBus_SetFailureHook(m, &HartFailure);
      }
      d.cfgFormat = 2;
      if (f == 18) d.range[0] = 0x20;
      break;
    case 17:
      Head(b, 9);
      b.Step(&SendInputRange, &ReplyInputRange, 4);
      b.Step(&SendClearCA, &ReplyClearLatches, 4);
      b.Step(&SendClearDA, &ReplyClearLatches, 4);
      b.Step(&SendSetup9104a, &ReplyAck, 4);
      b.Step(&SendSetup9104b, &ReplyAck, 4);
      // The configuration is written without being read first, so this family always gets it.
      b.Step(&SendWriteConfig, &ReplyAck, 4);
      b.Cyclic(&SendReadAnalogStep, &ReplyReadAnalog, 10);
      b.Cyclic(&SendReadCombined, &ReplyReadCombined, 9);
      b.Cyclic(&SendWriteAnalog9104, &ReplyWriteAnalog9104, 4);
      b.Cyclic(&SendWriteCombined, &ReplyWriteCombined, 4);
      d.cfgFormat = 2;
      d.range[0] = d.range[1] = 5;
      // Both flags start set, so the first pass through the cycle writes the outputs.
      d.doChanged = 1;
      d.aoChanged = 1;
      break;
    case 36: case 37: {
      // An occupied slot skips the counter mode and trigger set-up. The relative jumps in
      // ReplyCounterMode, ReplyReadConfig and ReplyFirmware hold either way, because the steps
      // they cross are added together.
      bool fresh = BoardIO_IsSlotFree(m->slot);
      Head(b, 9);
      b.Step(&SendClearCA, &ReplyClearLatches, 4);
      b.Step(&SendClearDA, &ReplyClearLatches, 4);
      if (fresh) {
        b.Step(&SendCounterMode, &ReplyCounterMode, 4);
        b.Step(&SendTriggerHigh, &ReplyAck, 4);
        b.Step(&SendTriggerLow, &ReplyAck, 4);
      }
      Config(b);
      if (f == 37) {
        b.Step(&SendFirmware, &ReplyFirmware, 8);
        b.Step(&SendCounterInput, &ReplyAck, 4);
      }
      b.Cyclic(&SendReadCounter, &ReplyReadCounter, 10);
      b.Cyclic(&SendWriteCombined, &ReplyWriteCombined, 4);
      if (f == 37) b.Cyclic(&SendClearCounter, &ReplyClearCounter, 4);
      d.cfgFormat = 0;
      d.trigHigh = 28;
      d.trigLow = 4;
      d.firstPoll = 1;
      if (f == 37) d.slotBlock = m->slot;
      break;
    }
    case 38: case 39: case 40: {
      bool fresh = BoardIO_IsSlotFree(m->slot);
      Head(b, 9);
      if (fresh) {
        b.Step(&SendInputRange, &ReplyInputRange, 4);
        b.Step(&SendPreset, &ReplyPreset, 4);
        b.Step(&SendPresetMask, &ReplyAck, 4);
        if (f == 38) {
          b.Step(&SendFilterCount, &ReplyAck, 4);
          b.Step(&SendFilterFA, &ReplyAck, 4);
          b.Step(&SendFilterFH, &ReplyAck, 4);
        } else {
          b.Step(&SendSC, &ReplyAck, 4);
        }
      }
      Config(b);
      // 66 bytes are '>', eight counters of eight hex digits each, and CR.
      b.Cyclic(&SendReadAllCounters, &ReplyReadAllCounters, 66);
      if (f != 38) b.Cyclic(&SendClearCounter, &ReplyClearCounter, 4);
      d.cfgFormat = 2;
      uint8_t code = f == 38 ? 0x51 : f == 39 ? 0x50 : 0x55;
      for (int i = 0; i < 8; ++i) d.range[i] = code;
      d.firstPoll = 1;
      if (f != 38) d.slotBlock = m->slot;
      break;
    }
    case 33: case 34:
      Head(b, 10);
      b.Step(&SendInputRange, &ReplyInputRange, 4);
      b.Step(&SendOutputRange, &ReplyOutputRange, 4);
      Config(b);
      // Family 34 has one extra step in front, which shifts the cyclic indexes by one until
      // ReplyReadOutputStatus moves firstCyclic past it.
      if (f == 34) b.Cyclic(&SendReadOutputStatus, &ReplyReadOutputStatus, 6);
      b.Cyclic(&SendReadAnalogStep, &ReplyReadAnalog, 26);
      b.Cyclic(&SendReadCombined, &ReplyReadCombined, 8);
      b.Cyclic(&SendWriteAnalogCode, &ReplyWriteAnalogCode, 2);
      b.Cyclic(&SendWriteCombined, &ReplyWriteCombined, 4);
      d.cfgFormat = 2;
      for (int i = 0; i < 6; ++i) d.range[i] = 8;
      d.outRange[0] = d.outRange[1] = 0x33;
      d.doChanged = 1;
      d.aoPending = 0x03;
      break;
    case 6: case 12: case 16: case 19: case 27: case 30: case 35: case 41:
      Head(b, f == 16 || f == 19 ? 9 : 10);
      // Must come before the range step, which needs the mode for its channel count and, in family
      // 6, for the width of the channel number.
      if (f == 6 || f == 27) b.Step(&SendReadMode, &ReplyReadMode, 5);
      b.Step(&SendInputRange, &ReplyInputRange, 4);
      Config(b);
      // Sized for the mode known now; ReplyReadMode corrects the length for families 6 and 27
      // before the first analog read.
      b.Cyclic(&SendReadAnalogStep, &ReplyReadAnalog, AnalogReadLength(m));
      if (f == 16) b.Cyclic(&SendWriteCombined, &ReplyWriteCombined, 4);
      if (f == 27) b.Cyclic(&SendReadDI9107, &ReplyReadDI9107, 5);
      d.cfgFormat = 2;
      {
        uint8_t code = f == 12 ? 5 : f == 16 ? 0x60 : f == 19 ? 0x20 : 8;
        for (uint8_t& r : d.range) r = code;
      }
      break;
    default:
      return false;
  }
  (void)typeCode;
  return b.ok;
}
