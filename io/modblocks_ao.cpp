// Analog output modules: one text command per channel carrying the value in
// the channel's unit, formatted by the output type read from the module.
// Values go out when they change and, unchanged, every 1000 calls.
#include <bit>

#include "io/modblocks.h"
#include "io/modrange.h"

namespace {

constexpr int kFirst = 3;
// Stored as the last sent value of each channel, so the first configured run sends whatever the
// operand holds.
constexpr float kUnsent = 999999.0f;

// A bitwise test treats an unchanged NaN as equal, so it is not sent again on each call.
bool Differs(float a, float b) { return std::bit_cast<uint32_t>(a) != std::bit_cast<uint32_t>(b); }

// Sends channel c's value when it changed or the resend counter is due;
// `write` formats it into the command text.
template <typename Write>
void SendChannel(const ModCall& c, int channel, int lastOff, int counterOff, Write write) {
  // The channel number serves twice: as the operand offset and as the index of the command that
  // carries the value.
  float v = c.Real(kFirst + channel);
  // The counter is shared by a block's channels and only tested here; the run methods advance it
  // once after their loop, so unchanged channels fall due on the same call.
  if (!Differs(v, c.InstReal(lastOff)) && !ModBlock_ResendDue(c, counterOff)) return;
  c.SetInstReal(lastOff, v);
  c.Request(channel);
  write(v);
}

// --- Eight and four channels, n1 channels, variant 1 with open-wire flags -------

int AoCounter(const ModDef& d) { return 4 + 5 * d.n1; }

void AoRecord(const ModDef& def, ModRecord& r) {
  r.Count(def.n1 + (def.variant == 1 ? 1 : 0));
  for (int ch = 0; ch < def.n1; ++ch) {
    // Nine characters and the terminator fill the buffer. The channel number replaces the first 0,
    // so it must be a single digit.
    char text[10] = "#0+00.000";
    text[1] = static_cast<char>('0' + ch);
    r.Command(text, '>', 2);
  }
  // Placed last so that commands 0 to n1 - 1 keep matching the channels; its own index is n1.
  if (def.variant == 1) r.Command("$B", '!', 6);
}

void AoInit(const ModDef& def, uint8_t* inst) {
  ModCall c{};
  c.inst = inst;
  // Four bytes per channel from 4, then one flag byte per channel, then the counter: with n1 = 8
  // these start at 4, 36 and 44.
  for (int ch = 0; ch < def.n1; ++ch) c.SetInstReal(4 + 4 * ch, kUnsent);
}

void AoRun(const ModCall& c) {
  const ModDef& def = *c.def;
  int n = def.n1;
  if (def.variant == 1) {
    c.Request(n);
    int length = 0;
    const uint8_t* a = c.Area(n, &length);
    uint32_t v;
    // The flags are the third and fourth digit of the reply, bit 0 for channel 0: "05" there sets
    // channels 0 and 2. A short or malformed reply leaves the flags as they were.
    if (c.Online() && a != nullptr && length >= 4 && ModBlock_HexDigits(a + 2, 2, &v))
      for (int ch = 0; ch < n; ++ch) c.inst[4 + 4 * n + ch] = (v >> ch) & 1;
  }
  // Formatting depends on the output type, so no value is sent before the configuration is known;
  // the flags above do not need it.
  if (!c.Configured()) return;
  for (int ch = 0; ch < n; ++ch) {
    SendChannel(c, ch, 4 + 4 * ch, AoCounter(def), [&](float v) {
      char t[7];
      ModBlock_FormatAOText(v, c.Range(ch), t);
      // Position 1 is behind the channel digit, so the seven characters replace "+00.000".
      c.WriteText(ch, 1, t, 7);
    });
  }
  ModBlock_ResendAdvance(c, AoCounter(def));
}

void AoOutputs(const ModCall& c, bool zero) {
  int n = c.def->n1;
  // Values come first, then online, then the flags: with n1 = 8, online is operand 11 and the
  // flags are 12 to 19.
  c.SetBool(kFirst + n, !zero && c.inst[1] != 0);
  if (c.def->variant == 1)
    for (int ch = 0; ch < n; ++ch) c.SetBool(kFirst + n + 1 + ch, !zero && c.inst[4 + 4 * n + ch] != 0);
}

// --- Four channels by type character; variant 1 adds five digital inputs ------

constexpr int k16Inputs = 20, k16Counter = 26;

void A16Record(const ModDef& def, ModRecord& r) {
  r.Count(def.variant == 1 ? 5 : 4);
  for (int ch = 0; ch < 4; ++ch) {
    char text[10] = "#0+00.000";
    text[1] = static_cast<char>('0' + ch);
    r.Command(text, '>', 2);
  }
  // The input read follows the four channel commands and so has index 4.
  if (def.variant == 1) r.Command("@", '>', 6);
}

void A16Init(const ModDef&, uint8_t* inst) {
  ModCall c{};
  c.inst = inst;
  for (int ch = 0; ch < 4; ++ch) c.SetInstReal(4 + 4 * ch, kUnsent);
}

void A16Run(const ModCall& c) {
  if (c.def->variant == 1) {
    c.Request(4);
    int length = 0;
    const uint8_t* a = c.Area(4, &length);
    uint32_t v;
    // Here the inputs are the first two digits of the reply: "11" sets inputs 0 and 4.
    if (c.Online() && a != nullptr && length >= 2 && ModBlock_HexDigits(a, 2, &v))
      for (int i = 0; i < 5; ++i) c.inst[k16Inputs + i] = (v >> i) & 1;
  }
  if (!c.Configured()) return;
  for (int ch = 0; ch < 4; ++ch) {
    SendChannel(c, ch, 4 + 4 * ch, k16Counter, [&](float v) {
      char t[7];
      ModBlock_FormatAOChar(v, c.Range(ch), t);
      c.WriteText(ch, 1, t, 7);
    });
  }
  // Advancing inside the loop instead would let the channels of one call see different counter
  // states.
  ModBlock_ResendAdvance(c, k16Counter);
}

void A16Outputs(const ModCall& c, bool zero) {
  // Operands 3 to 6 are the values, 7 is online, and variant 1 adds the inputs at 8 to 12.
  c.SetBool(kFirst + 4, !zero && c.inst[1] != 0);
  if (c.def->variant == 1)
    for (int i = 0; i < 5; ++i) c.SetBool(kFirst + 5 + i, !zero && c.inst[k16Inputs + i] != 0);
}

// --- One or two channels, value without sign ------------------------------------

constexpr int k14Counter = 12;

void A14Record(const ModDef& def, ModRecord& r) {
  r.Count(def.n1);
  // A single channel has no channel digit in its command, so its value starts at position 0
  // instead of 1; A14Run makes the same choice when writing.
  if (def.n1 == 1) {
    r.Command("#00.000", '>', 2);
    return;
  }
  r.Command("#000.000", '>', 2);
  r.Command("#100.000", '>', 2);
}

void A14Init(const ModDef&, uint8_t* inst) {
  ModCall c{};
  c.inst = inst;
  // Both places are marked, whichever n1 is used.
  c.SetInstReal(4, kUnsent);
  c.SetInstReal(8, kUnsent);
}

void A14Run(const ModCall& c) {
  if (!c.Configured()) return;
  int n = c.def->n1;
  for (int ch = 0; ch < n; ++ch) {
    SendChannel(c, ch, 4 + 4 * ch, k14Counter, [&](float v) {
      // Six characters, as in "00.000", because there is no sign.
      char t[6];
      ModBlock_FormatAOCode(v, c.Range(ch), t);
      c.WriteText(ch, n == 1 ? 0 : 1, t, 6);
    });
  }
  ModBlock_ResendAdvance(c, k14Counter);
}

void A14Outputs(const ModCall& c, bool zero) { c.SetBool(kFirst + c.def->n1, !zero && c.inst[1] != 0); }

}  // namespace

// The falling edge leaves the last sent values in place, so an unchanged value is not sent at once
// afterwards but waits for the resend.
const ModFamily kModWriteAO = {&AoRecord, &AoInit, nullptr, &AoRun, &ModBlock_NoFall, &AoOutputs};
const ModFamily kModAO9216 = {&A16Record, &A16Init, nullptr, &A16Run, &ModBlock_NoFall, &A16Outputs};
const ModFamily kModAO9214 = {&A14Record, &A14Init, nullptr, &A14Run, &ModBlock_NoFall, &A14Outputs};
