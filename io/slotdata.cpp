/*
 * Turns what the command steps leave in a module's SlotFamilyData into engineering values, bits,
 * counter totals and HART replies, and stores outputs and settings there for the steps to send.
 * Nothing here talks to the line: a write changes a field and, for many families, raises a changed
 * or pending mark. The family number selects the fields and conversion in use. Analog readings go
 * through a range table indexed by code. Slot counters differ in that their totals, last raw
 * counts and run flags live in a BoardIO block, which start, read, preset and stop share.
 */
#include "io/slotdata.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "io/boardio.h"
#include "io/slotbus.h"
#include "io/slotmods.h"
#include "platform/bytes.h"

namespace {

bool In(uint8_t f, std::initializer_list<int> set) {
  for (int v : set)
    if (v == f) return true;
  return false;
}

// Marker value for a temperature reading at either signed end of the raw scale. It is compared
// exactly, so it must pass through the conversions unchanged.
constexpr float kOutOfRange = 9999.9f;

// One row covers the codes first to last inclusive. A reading is raw * factor + offset; low and
// high do not clamp it, they are only the answers for raw end codes.
struct RangeRow {
  uint8_t first, last;
  float low, high, factor, offset;
};
constexpr RangeRow kRanges[] = {
    {0x00, 0x00, -0.015f, 0.015f, 0.015f / 32767, 0}, {0x01, 0x01, -0.05f, 0.05f, 0.05f / 32767, 0},
    {0x02, 0x02, -0.1f, 0.1f, 0.1f / 32767, 0},       {0x03, 0x03, -0.5f, 0.5f, 0.5f / 32767, 0},
    {0x0B, 0x0B, -0.5f, 0.5f, 0.5f / 32767, 0},       {0x04, 0x04, -1.0f, 1.0f, 1.0f / 32767, 0},
    {0x0A, 0x0A, -1.0f, 1.0f, 1.0f / 32767, 0},       {0x05, 0x05, -2.5f, 2.5f, 2.5f / 32767, 0},
    {0x06, 0x06, -20.0f, 20.0f, 20.0f / 32767, 0},    {0x0D, 0x0D, -20.0f, 20.0f, 20.0f / 32767, 0},
    {0x07, 0x07, 4.0f, 20.0f, 16.0f / 32767, 4.0f},   {0x08, 0x08, -10.0f, 10.0f, 10.0f / 32767, 0},
    {0x09, 0x09, -5.0f, 5.0f, 5.0f / 32767, 0},       {0x0C, 0x0C, -0.15f, 0.15f, 0.15f / 32767, 0},
    {0x0E, 0x0E, -210, 760, 760.0f / 32767, 0},       {0x0F, 0x0F, -270, 1372, 1372.0f / 32767, 0},
    {0x10, 0x10, -270, 400, 400.0f / 32767, 0},       {0x11, 0x11, -270, 1000, 1000.0f / 32767, 0},
    {0x12, 0x13, 0, 1768, 1768.0f / 32767, 0},        {0x14, 0x14, 0, 1820, 1820.0f / 32767, 0},
    {0x15, 0x15, -270, 1300, 1300.0f / 32767, 0},     {0x16, 0x16, 0, 2320, 2320.0f / 32767, 0},
    {0x17, 0x17, -200, 800, 800.0f / 32767, 0},       {0x18, 0x18, -200, 100, 200.0f / 32767, 0},
    {0x19, 0x19, -200, 900, 900.0f / 32767, 0},       {0x1A, 0x1A, 0, 20.0f, 20.0f / 32767, 0},
    {0x1B, 0x1B, -150, 150, 150.0f / 32768, 0},       {0x1C, 0x1C, -50, 50, 50.0f / 32768, 0},
    {0x20, 0x20, -100, 100, 100.0f / 32768, 0},       {0x24, 0x24, -100, 100, 100.0f / 32768, 0},
    {0x21, 0x21, 0, 100, 100.0f / 32768, 0},          {0x25, 0x25, 0, 100, 100.0f / 32768, 0},
    {0x29, 0x29, 0, 100, 100.0f / 32768, 0},          {0x22, 0x22, 0, 200, 200.0f / 32767, 0},
    {0x26, 0x26, 0, 200, 200.0f / 32767, 0},          {0x2C, 0x2C, 0, 200, 200.0f / 32767, 0},
    {0x23, 0x23, 0, 600, 600.0f / 32767, 0},          {0x27, 0x27, 0, 600, 600.0f / 32767, 0},
    {0x28, 0x28, -80, 100, 100.0f / 32768, 0},        {0x63, 0x64, -80, 100, 100.0f / 32768, 0},
    {0x2A, 0x2A, -200, 600, 600.0f / 32767, 0},       {0x80, 0x81, -200, 600, 600.0f / 32767, 0},
    {0x2B, 0x2B, -20, 150, 150.0f / 32767, 0},        {0x2D, 0x2D, -20, 150, 150.0f / 32767, 0},
    {0x2E, 0x2F, -200, 200, 200.0f / 32767, 0},       {0x60, 0x60, -30, 240, 240.0f / 32768, 0},
    {0x61, 0x61, -50, 150, 150.0f / 32768, 0},        {0x66, 0x66, -50, 150, 150.0f / 32768, 0},
    {0x70, 0x77, -50, 150, 150.0f / 32768, 0},        {0x62, 0x62, 0, 150, 150.0f / 32768, 0},
    {0x65, 0x65, -70, 100, 100.0f / 32768, 0},        {0x67, 0x68, -40, 150, 150.0f / 32768, 0},
    {0x69, 0x6B, -30, 150, 150.0f / 32768, 0},        {0x6C, 0x6C, -10, 200, 200.0f / 32768, 0},
    {0xFE, 0xFE, 4.0f, 20.0f, 16.0f / 32767, 4.0f},
};

constexpr size_t kRangeCount = sizeof kRanges / sizeof kRanges[0];
// The index keeps row number + 1 in a byte with 0 meaning none, so at most 255 rows can be
// numbered.
static_assert(kRangeCount < 256);

// Row number + 1 of every range code (0: none), made once from the rows; a
// code in two rows takes the first.
struct RangeIndex {
  uint8_t row[256];
};
constexpr RangeIndex MakeRangeIndex() {
  RangeIndex x{};
  // Walking the rows backwards lets the earliest row write last, which is how it wins a code
  // listed twice. The inner counter is an int because a byte would wrap and never pass a last code
  // of 0xFF.
  for (size_t i = kRangeCount; i-- > 0;)
    for (int c = kRanges[i].first; c <= kRanges[i].last; ++c) x.row[c] = static_cast<uint8_t>(i + 1);
  return x;
}
constexpr RangeIndex kRangeIndex = MakeRangeIndex();

const RangeRow* RangeOf(uint8_t code) {
  uint8_t n = kRangeIndex.row[code];
  return n == 0 ? nullptr : &kRanges[n - 1];
}

// Decides what a signed end code means: raw 32767 reads 10.0 on code 0x08 but kOutOfRange on 0x0F.
bool IsTemperature(uint8_t c) {
  return (c >= 0x0E && c <= 0x19) || (c >= 0x20 && c <= 0x2F) || (c >= 0x60 && c <= 0x6C) ||
         (c >= 0x70 && c <= 0x77) || c == 0x80 || c == 0x81 || c == 0xFE;
}

// The marker is passed through, since converting it would give about 18031.8, which callers could
// no longer recognise.
float ToFahrenheit(float v) { return v == kOutOfRange ? v : v * 1.8f + 32.0f; }

// --- Counters: the slot's BoardIoData block ---------------------------------

struct CounterLayout {
  // The last three are byte offsets in the block: 8 bytes per total, 4 per last raw count, 1 per
  // run flag. For family 37, channel 1 has its total at 8, its last raw count at 20 and its flag
  // at 25.
  uint32_t channels, totals, lastRaw, runFlags;
};

bool CounterFamily(const SlotBusModule* m, CounterLayout* out) {
  if (m == nullptr) return false;
  if (m->family == 37) *out = {2, 0, 16, 24};
  else if (m->family == 39) *out = {8, 0, 64, 96};
  else if (m->family == 40) *out = {4, 0, 64, 96};
  else return false;
  return true;
}

// The block, or null when the module has none or the channel is not there.
uint8_t* CounterBlock(const SlotBusModule* m, uint32_t ch, CounterLayout* l) {
  // The order matters: CounterFamily rejects a null module and fills the layout before the channel
  // limit is read from it.
  if (!CounterFamily(m, l) || ch >= l->channels || m->data.slotBlock < 0) return nullptr;
  return BoardIO_SlotBlock(m->data.slotBlock);
}

// Family 40 has its counts in every second entry, so channel 3 reads counter[6]. The module must
// not be null; callers get past CounterBlock first.
uint32_t CurrentCount(const SlotBusModule* m, uint32_t ch) {
  uint32_t i = m->family == 40 ? 2 * ch : ch;
  return i < kSlotMaxCounters ? m->data.counter[i] : 0;
}

bool IsHart(const SlotBusModule* m) { return m != nullptr && m->family == 42; }

}  // namespace

float SlotData_RawToValue(int16_t raw, uint8_t code) {
  const RangeRow* r = RangeOf(code);
  // Raw 0 answers 0.0 before any offset is added, on the 4..20 codes too. An unknown code also
  // reads 0.0.
  if (r == nullptr || raw == 0) return 0.0f;
  if (code == 0x07 || code == 0x1A) {
    // Unsigned current readings: the whole 16-bit span is the range, so the
    // signed ends (mid-scale here) are ordinary readings; only the top code
    // is the high end.
    uint16_t u = static_cast<uint16_t>(raw);
    if (u == 0xFFFF) return r->high;
    // Halving brings the unsigned span onto the 32767-based factor. On code 0x07 a raw word of
    // 0x8000 becomes 16384 * 16 / 32767 + 4, about 12.0, and 0xFFFE gives 20.0.
    return static_cast<float>(u / 2) * r->factor + r->offset;
  }
  if (raw == 32767) return IsTemperature(code) ? kOutOfRange : r->high;
  if (raw == -32768) return IsTemperature(code) ? kOutOfRange : r->low;
  return static_cast<float>(raw) * r->factor + r->offset;
}

void SlotData_WriteBits(SlotBusModule* m, const uint8_t* bools, uint32_t n) {
  if (m == nullptr || bools == nullptr) return;
  // The image is rebuilt from nothing, so outputs from n upwards are switched off. Four values 1,
  // 0, 1, 1 give 0x0D.
  uint32_t image = 0;
  for (uint32_t i = 0; i < n && i < 32; ++i)
    if (bools[i]) image |= 1u << i;
  m->data.doImage = image;
  if (In(m->family, {16, 17, 33, 36, 37})) m->data.doChanged = 1;
}

void SlotData_ReadBits(const SlotBusModule* m, uint8_t* bools, uint32_t n) {
  if (m == nullptr || bools == nullptr) return;
  uint32_t word;
  if (In(m->family, {17, 33, 27})) word = m->data.diByte;
  else if (n == 8) word = m->data.diWord & 0xFF;
  else if (n == 16) word = m->data.diWord & 0xFFFF;
  else word = m->data.diWord;
  // Elements past the 32nd are left as they were. The families served from diByte get 0 from the
  // ninth element on.
  for (uint32_t i = 0; i < n && i < 32; ++i) bools[i] = (word >> i) & 1;
}

void SlotData_SetRangeCodes(SlotBusModule* m, uint32_t n, const uint8_t* codes) {
  if (m == nullptr || codes == nullptr) return;
  SlotFamilyData& d = m->data;
  uint8_t f = m->family;
  if (f == 3 || f == 31 || f == 32) {
    if (n < 1) return;
    // These families have one range for all outputs, so the first code is copied to every entry.
    // The codes tested next are the characters '0' to '5', and '1' starts its outputs at 4.0
    // instead of 0.0.
    for (uint8_t& r : d.outRange) r = codes[0];
    if (f == 3 && codes[0] >= '0' && codes[0] <= '5')
      for (int i = 0; i < 4; ++i) d.aoValue[i] = codes[0] == '1' ? 4.0f : 0.0f;
    return;
  }
  if (In(f, {13, 14, 15, 28, 29})) {
    for (uint32_t i = 0; i < n && i < kSlotMaxAnalogOut; ++i) {
      d.outRange[i] = codes[i];
      // Here the code is the number 1, not the character. Its value starts at 4.0; other codes
      // keep the value already stored.
      if (codes[i] == 1) d.aoValue[i] = 4.0f;
    }
    return;
  }
  if (f == 40) {
    // One code serves a pair of entries, matching the doubled index in CurrentCount: code 1 goes
    // to range[2] and range[3].
    for (uint32_t i = 0; i < n && i < 4; ++i) d.range[2 * i] = d.range[2 * i + 1] = codes[i];
    return;
  }
  for (uint32_t i = 0; i < n && i < kSlotMaxAnalogIn; ++i) d.range[i] = codes[i];
  // These families also carry their type code in the configuration triple, so it has to follow the
  // first range code.
  if (In(f, {4, 5, 7, 11, 18, 42}) && n >= 1) d.cfgType = codes[0];
}

uint16_t SlotData_OutputCode(float value, uint8_t code) {
  // A value that is not a number writes nothing but the range's zero code;
  // infinities are held at the range's ends by the limits below.
  if (std::isnan(value)) value = code == '1' ? 4.0f : 0.0f;
  // Both comparisons are false for a NaN, which would reach the integer cast below with no defined
  // result; the test above must therefore stay first.
  auto limit = [&](float lo, float hi) { return value < lo ? lo : value > hi ? hi : value; };
  float product;
  switch (code) {
    case '0': product = limit(0, 20) * 3276.75f; break;
    case '1': product = (limit(4, 20) - 4.0f) * 4095.9375f; break;
    case '2': product = limit(0, 10) * 6553.5f; break;
    case '3': product = limit(-10, 10) * 3276.7f; break;
    case '4': product = limit(0, 5) * 13107.0f; break;
    case '5': product = limit(-5, 5) * 6553.4f; break;
    default: return 0;
  }
  // The fraction is dropped, not rounded: 5.0 on code '2' gives 32767.5 and so 32767. Negative
  // products keep their two's complement low word, so -10.0 on code '3' becomes 0x8001.
  int32_t v = static_cast<int32_t>(std::trunc(product));
  return static_cast<uint16_t>(v & 0xFFFF);
}

void SlotData_WriteAnalog(SlotBusModule* m, uint32_t i, float value) {
  if (m == nullptr) return;
  SlotFamilyData& d = m->data;
  uint8_t f = m->family;
  if (In(f, {3, 13, 14, 15, 28, 29, 31, 32})) {
    if (i >= SlotMods_AnalogOutputs(m)) return;
    d.aoValue[i] = value;
    // Each channel has its own bit, so a write does not disturb another channel still waiting.
    d.aoPending = static_cast<uint8_t>(d.aoPending | (1u << i));
  } else if (f == 17) {
    if (i != 0) return;
    d.value9104 = value;
    d.aoChanged = 1;
  } else if (f == 33 || f == 34) {
    if (i >= 2) return;
    d.aoValue[i] = value;
    // The code is computed at the time of the write from the range then in outRange; a later
    // change of range does not recompute it.
    d.aoCode[i] = SlotData_OutputCode(value, d.outRange[i]);
    d.aoPending = static_cast<uint8_t>(d.aoPending | (1u << i));
  }
}

uint32_t SlotData_ReadAnalog(const SlotBusModule* m, float* values, uint32_t n) {
  if (m == nullptr || values == nullptr) return 0;
  const SlotFamilyData& d = m->data;
  uint8_t f = m->family;
  uint32_t channels = SlotMods_AnalogChannels(m);
  if (n > channels) n = channels;
  // For these families the first two words of raw are not input channels, so channel 0 is raw[2].
  uint32_t first = f == 17 || f == 33 || f == 34 ? 2 : 0;
  bool fahr = d.fahrenheit != 0;
  for (uint32_t i = 0; i < n; ++i) {
    int16_t raw = d.raw[first + i];
    float v;
    if (In(f, {4, 5, 7, 11, 18})) {
      v = SlotData_RawToValue(raw, d.range[0]);
      if ((f == 7 || f == 18) && fahr) v = ToFahrenheit(v);
    } else if (f == 42) {
      v = SlotData_RawToValue(raw, 0xFE);
    } else if (f == 16) {
      uint8_t code = d.range[i];
      v = SlotData_RawToValue(raw, code);
      if (code == 0x60) {
        // Code 0x60 yields Fahrenheit from the table, so here Celsius is the case that needs
        // converting: raw 16384 gives 120.0, which becomes about 48.9. The marker is again left
        // alone.
        if (!fahr && v != kOutOfRange) v = (v - 32.0f) * 5.0f / 9.0f;
      } else if (fahr) {
        v = ToFahrenheit(v);
      }
    } else {
      uint8_t code = d.range[i];
      v = SlotData_RawToValue(raw, code);
      if (fahr && In(f, {12, 19, 30, 35, 41}) && code >= 0x0E && code <= 0x19) v = ToFahrenheit(v);
    }
    values[i] = v;
  }
  return n;
}

bool SlotData_IsFresh(const SlotBusModule* m) { return m != nullptr && (m->status & kSlotBusFresh) != 0; }

bool SlotData_Fahrenheit(const SlotBusModule* m) {
  return m != nullptr && In(m->family, {7, 18, 12, 16, 19, 30, 41}) && m->data.fahrenheit != 0;
}

void SlotData_SetFahrenheit(SlotBusModule* m, bool on) {
  if (m != nullptr && In(m->family, {7, 18, 12, 16, 19, 30, 41})) m->data.fahrenheit = on ? 1 : 0;
}

uint32_t SlotData_CounterValues(const SlotBusModule* m, int32_t* values, uint32_t n) {
  if (m == nullptr || values == nullptr) return 0;
  uint32_t count = m->family == 36 ? 2 : m->family == 38 ? 8 : 0;
  if (n > count) n = count;
  // Counts above 0x7FFFFFFF come out negative as DINTs; 0xFFFFFFFF reads -1.
  for (uint32_t i = 0; i < n; ++i) values[i] = static_cast<int32_t>(m->data.counter[i]);
  return n;
}

int SlotCounter_Start(SlotBusModule* m, uint32_t ch) {
  CounterLayout l;
  uint8_t* b = CounterBlock(m, ch, &l);
  if (b == nullptr || b[l.runFlags + ch] != 0) return 0;
  b[l.runFlags + ch] = 1;
  // The present count becomes the baseline, so pulses from before the start are not added. The
  // total is kept, and a channel already running is refused so that its baseline cannot move.
  z9::StoreLE32(b + l.lastRaw + 4 * ch, CurrentCount(m, ch));
  return 1;
}

int SlotCounter_Stop(SlotBusModule* m, uint32_t ch) {
  CounterLayout l;
  uint8_t* b = CounterBlock(m, ch, &l);
  if (b == nullptr || b[l.runFlags + ch] == 0) return 0;
  b[l.runFlags + ch] = 0;
  // The total stays in the block; only a clear of this channel's counter is requested, by its bit.
  m->data.clearPending = static_cast<uint8_t>(m->data.clearPending | (1u << ch));
  return 0;
}

int SlotCounter_IsRunning(const SlotBusModule* m, uint32_t ch) {
  CounterLayout l;
  const uint8_t* b = CounterBlock(m, ch, &l);
  return b != nullptr && b[l.runFlags + ch] != 0 ? 1 : 0;
}

uint64_t SlotCounter_Read(SlotBusModule* m, uint32_t ch) {
  CounterLayout l;
  uint8_t* b = CounterBlock(m, ch, &l);
  if (b == nullptr) return 0;
  uint64_t total = z9::LoadLE64(b + l.totals + 8 * ch);
  // With stale data the baseline stays put, so the next fresh read picks up the whole difference.
  if (b[l.runFlags + ch] != 0 && SlotData_IsFresh(m)) {
    uint32_t raw = CurrentCount(m, ch);
    uint32_t last = z9::LoadLE32(b + l.lastRaw + 4 * ch);
    // A last count of 0xFFFFFFF0 and a new one of 0x10 add 32. Only one wrap between two reads can
    // be recovered.
    total += static_cast<uint32_t>(raw - last);  // modulo 2^32 covers the wrap
    z9::StoreLE32(b + l.lastRaw + 4 * ch, raw);
    z9::StoreLE64(b + l.totals + 8 * ch, total);
  }
  return total;
}

int SlotCounter_Preset(SlotBusModule* m, uint32_t ch, uint32_t low, uint32_t high) {
  CounterLayout l;
  uint8_t* b = CounterBlock(m, ch, &l);
  if (b == nullptr) return 0;
  // Only the total is replaced; the baseline and the run flag stay as they are.
  z9::StoreLE64(b + l.totals + 8 * ch, (static_cast<uint64_t>(high) << 32) | low);
  return 1;
}

int SlotHart_Send(SlotBusModule* m, int32_t channel, const SlotHartRecord* request) {
  if (!IsHart(m)) return -1;
  if (channel < 0 || channel > 7) return -2;
  if (request == nullptr) return -4;
  if (request->preambles < 5 || request->preambles > 20) return -3;
  // A positive state means an exchange is under way or its reply has not been fetched, and both
  // use the same record. A negative state does not block a new request.
  if (m->data.hartState > 0) return -5;
  if (!SlotData_IsFresh(m)) return -6;
  m->data.hartChannel = static_cast<uint8_t>(channel);
  m->data.hart = *request;
  m->data.hartState = 1;
  return 1;
}

int SlotHart_Read(SlotBusModule* m, SlotHartRecord* reply) {
  if (!IsHart(m)) return -1;
  if (reply == nullptr) return -2;
  if (!SlotData_IsFresh(m)) return -5;
  int8_t s = m->data.hartState;
  if (s <= 0) return -4;
  // Only state 4 hands out the record; other positive states answer -3, meaning try again. Taking
  // the reply returns the state to 0, so it can be read once and the next request is accepted.
  if (s != 4) return -3;
  *reply = m->data.hart;
  m->data.hartState = 0;
  return 1;
}

int SlotHart_Status(SlotBusModule* m) {
  if (!IsHart(m)) return -101;
  int8_t s = m->data.hartState;
  // A negative result is reported once and then cleared; positive states are left for
  // SlotHart_Read.
  if (s < 0) m->data.hartState = 0;
  return s;
}
