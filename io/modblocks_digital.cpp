// Digital remote modules: outputs only, inputs only, or both. Block input
// or output i is bit i of the value exchanged, written most significant
// digit first.
#include "io/modblocks.h"

namespace {

// Operand positions after EN, port and address.
constexpr int kFirst = 3;

// --- Outputs: n1 outputs ------------------------------------------------------

int DoDigits(int n) { return n <= 8 ? 2 : n <= 16 ? 4 : 8; }

// The initial text is all zeros in the width DoRun writes later: 12 outputs take four digits and
// give "@0000". Eight digits and the terminator just fit the buffer.
void DoRecord(const ModDef& def, ModRecord& r) {
  char text[10] = "@";
  int k = DoDigits(def.n1);
  for (int i = 0; i < k; ++i) text[1 + i] = '0';
  text[1 + k] = 0;
  r.Count(1);
  r.Command(text, '>', 2);
}

// Operand first + i becomes bit i, so the first and third output on give 5. The shift limits n to
// 32.
uint32_t Bits(const ModCall& c, int first, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    if (c.Bool(first + i)) v |= 1u << i;
  return v;
}

// The top digit is written first and leading zeros are kept: 0x2B in four digits becomes "002B".
// The buffer limits `digits` to 8.
void WriteDigits(const ModCall& c, int command, int at, uint32_t value, int digits) {
  char t[8];
  for (int i = 0; i < digits; ++i) t[i] = ModBlock_Hex(value >> (4 * (digits - 1 - i)));
  c.WriteText(command, at, t, digits);
}

// The outputs go out on each call, with no test for a change, so no last sent state is kept in the
// instance.
void DoRun(const ModCall& c) {
  c.Request(0);
  WriteDigits(c, 0, 0, Bits(c, kFirst, c.def->n1), DoDigits(c.def->n1));
}



void DoOutputs(const ModCall& c, bool zero) { c.SetBool(kFirst + c.def->n1, !zero && c.inst[1] != 0); }

// --- Inputs: n1 inputs, stored at instance bytes 2.. ---------------------------

void DiRecord(const ModDef& def, ModRecord& r) {
  r.Count(1);
  // Eight digits for more than 16 inputs, otherwise four, plus two characters.
  r.Command("@", '>', def.n1 > 16 ? 10 : 6);
}

// The input bits of the reply area by the input count.
bool DiValue(const uint8_t* area, int n, uint32_t* v) {
  // The digits are taken from the start of the area: with 8 inputs only the first two of four
  // digits are used, with 12 inputs the first three.
  int digits = n <= 4 ? 1 : n <= 8 ? 2 : n <= 12 ? 3 : n <= 16 ? 4 : 8;
  return ModBlock_HexDigits(area, digits, v);
}

// Bit i goes to byte 2 + i, behind the online state in byte 1.
void StoreBits(const ModCall& c, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) c.inst[2 + i] = (v >> i) & 1;
}

void DiRun(const ModCall& c) {
  c.Request(0);
  if (!c.Online()) return;
  int length = 0;
  const uint8_t* a = c.Area(0, &length);
  uint32_t v;
  // The whole field must be present even if fewer digits are used. A short or malformed reply
  // leaves the stored inputs unchanged.
  if (a != nullptr && length >= (c.def->n1 > 16 ? 8 : 4) && DiValue(a, c.def->n1, &v)) StoreBits(c, v, c.def->n1);
}

void ClearInputs(const ModCall& c, int n) {
  for (int i = 0; i < n; ++i) c.inst[2 + i] = 0;
}

void DiFall(const ModCall& c) { ClearInputs(c, c.def->n1); }

void DiOutputs(const ModCall& c, bool zero) {
  // Online is operand 3 and the inputs follow from 4.
  c.SetBool(kFirst, !zero && c.inst[1] != 0);
  for (int i = 0; i < c.def->n1; ++i) c.SetBool(kFirst + 1 + i, !zero && c.inst[2 + i] != 0);
}

// --- Inputs and outputs: n1 inputs, n2 outputs ----------------------------------

int DioOutDigits(const ModDef& def) { return def.n1 > 8 ? 4 : def.n2 <= 4 ? 1 : 2; }

void DioRecord(const ModDef& def, ModRecord& r) {
  char text[6] = "@0000";
  // Cuts the zeros to the width that DioRun writes: one digit leaves "@0".
  text[1 + DioOutDigits(def)] = 0;
  r.Count(2);
  r.Command("@", '>', def.n1 > 8 ? 10 : 6);
  r.Command(text, '>', 2);
}

void DioRun(const ModCall& c) {
  const ModDef& def = *c.def;
  c.Request(0);
  c.Request(1);
  if (c.Online()) {
    int length = 0;
    const uint8_t* a = c.Area(0, &length);
    uint32_t v;
    bool wide = def.n1 > 8;
    // The reply holds other digits before the inputs. Up to 4 inputs are in digit 3, up to 8 in
    // digits 2 and 3, more in digits 4 to 7: "0F05" with 4 inputs sets inputs 0 and 2.
    int from = wide ? 4 : def.n1 > 4 ? 2 : 3;
    int digits = wide ? 4 : def.n1 > 4 ? 2 : 1;
    if (a != nullptr && length >= from + digits && ModBlock_HexDigits(a + from, digits, &v)) StoreBits(c, v, def.n1);
  }
  int digits = DioOutDigits(def);
  // Cuts the value to the bits that the chosen number of digits can carry.
  uint32_t mask = digits == 4 ? 0xFFFF : digits == 2 ? 0xFF : 0xF;
  // Done outside the online test, so the output text is kept current while the module is offline.
  WriteDigits(c, 1, 0, Bits(c, kFirst, def.n2) & mask, digits);
}

// Only the inputs are stored in the instance, so only they need clearing.
void DioFall(const ModCall& c) { ClearInputs(c, c.def->n1); }

void DioOutputs(const ModCall& c, bool zero) {
  // The n2 outputs come first, so online and the inputs move with n2: with four outputs, online is
  // operand 7.
  int online = kFirst + c.def->n2;
  c.SetBool(online, !zero && c.inst[1] != 0);
  for (int i = 0; i < c.def->n1; ++i) c.SetBool(online + 1 + i, !zero && c.inst[2 + i] != 0);
}

}  // namespace

// Without stored inputs there is nothing to clear on a falling edge.
const ModFamily kModWriteDO = {&DoRecord, nullptr, nullptr, &DoRun, &ModBlock_NoFall, &DoOutputs};
const ModFamily kModReadDI = {&DiRecord, nullptr, nullptr, &DiRun, &DiFall, &DiOutputs};
const ModFamily kModReadWriteDIO = {&DioRecord, nullptr, nullptr, &DioRun, &DioFall, &DioOutputs};
