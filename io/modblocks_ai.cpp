// Analog input modules: four hexadecimal digits per channel, converted by
// the channel's range code; the combined modules add digital inputs,
// digital outputs, an excitation output or analog outputs; the data logger
// answers fixed-point fields.
#include <bit>
#include <cstring>

#include "io/modblocks.h"
#include "io/modrange.h"

namespace {

// EN, port and address occupy operands 0 to 2, so a block's own operands start at 3.
constexpr int kFirst = 3;
// The init methods store this as the last sent REAL, so the first configured run sees a difference
// and sends the value.
constexpr float kUnsentAnalog = 99999.9f;
// Stored outputs are 0 or 1, so 9 matches neither and forces the first send.
constexpr uint8_t kUnsentDigital = 9;

// Comparing bit patterns keeps an unchanged NaN from counting as new on each call, as a plain !=
// would make it; 0.0 and -0.0 do count as different.
bool Differs(float a, float b) { return std::bit_cast<uint32_t>(a) != std::bit_cast<uint32_t>(b); }

// Channels 0..n-1 of command 0's reply area into the REALs at instance
// offset `off`; a channel whose digits are not hexadecimal keeps its value.
void ReadChannels(const ModCall& c, int n, int32_t unit, int off) {
  int length = 0;
  const uint8_t* a = c.Area(0, &length);
  if (a == nullptr) return;
  // A short reply updates only the channels it holds completely: with 10 characters, channels 0
  // and 1 are converted and the others keep their values.
  for (int i = 0; i < n && 4 * i + 4 <= length; ++i) {
    int32_t r;
    // The step of 4 serves both sides: four digits per channel in the reply and four bytes per
    // REAL in the instance.
    if (ModBlock_ParseHex16(a + 4 * i, &r)) c.SetInstReal(off + 4 * i, ModBlock_TypeCodeToEng(r, c.Range(i), unit));
  }
}

// The digit value of the last character of command `cmd`'s reply area.
bool LastDigit(const ModCall& c, int cmd, uint32_t* v) {
  // Taking the digit from the end works for replies of different lengths, such as the @DI commands
  // declared with 9 and with 8.
  int length = 0;
  const uint8_t* a = c.Area(cmd, &length);
  return a != nullptr && length > 0 && ModBlock_HexDigits(a + length - 1, 1, v);
}

// Each bit gets its own byte, lowest bit first: v = 2 with n = 2 stores 0, then 1.
void SetBits(const ModCall& c, int off, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) c.inst[off + i] = (v >> i) & 1;
}

// Two outputs as one digit (2 x second + first) at text position `at` of
// command `cmd`, sent when one of them changed or the resend is due.
void SendPair(const ModCall& c, int cmd, int at, int firstOp, int lastOff, bool due) {
  uint8_t a = c.Bool(firstOp) ? 1 : 0, b = c.Bool(firstOp + 1) ? 1 : 0;
  if (!due && c.inst[lastOff] == a && c.inst[lastOff + 1] == b) return;
  // The values are stored when the command is requested, not when it is answered; an unchanged
  // pair goes out again only when the resend is due.
  c.inst[lastOff] = a;
  c.inst[lastOff + 1] = b;
  char digit = static_cast<char>('0' + 2 * b + a);
  // Text positions start behind the lead character, so position 3 of "@DO00" is its last 0. Only
  // the second output on gives '2', both on give '3'.
  c.WriteText(cmd, at, &digit, 1);
  c.Request(cmd);
}

// With `zero` set the operands get 0 while the instance keeps its values.
void SetReals(const ModCall& c, int firstOp, int off, int n, bool zero) {
  for (int i = 0; i < n; ++i) c.SetReal(firstOp + i, zero ? 0.0f : c.InstReal(off + 4 * i));
}

void SetBools(const ModCall& c, int firstOp, int off, int n, bool zero) {
  for (int i = 0; i < n; ++i) c.SetBool(firstOp + i, !zero && c.inst[off + i] != 0);
}

// n counts bytes, so a REAL takes 4.
void Zero(const ModCall& c, int off, int n) { std::memset(c.inst + off, 0, static_cast<size_t>(n)); }

// --- Analog inputs only: n1 channels, variant 1 with a unit input --------------

int AiOnline(const ModDef& d) { return kFirst + (d.variant == 1 ? 1 : 0); }

void AiRecord(const ModDef& def, ModRecord& r) {
  r.Count(1);
  // Four digits per channel plus two characters, so 34 for eight channels.
  r.Command("#", '>', 4 * def.n1 + 2);
}

void AiRun(const ModCall& c) {
  c.Request(0);
  // Conversion needs the range codes, so it waits for Configured as well as Online; the request
  // above goes out regardless.
  if (c.Online() && c.Configured()) ReadChannels(c, c.def->n1, c.def->variant == 1 ? c.Dint(kFirst) : 0, 4);
}

void AiFall(const ModCall& c) { Zero(c, 4, 4 * c.def->n1); }

// Variant 1 has its unit at operand 3, online at 4 and the channels from 5; without the unit,
// online is 3 and the channels start at 4.
void AiOutputs(const ModCall& c, bool zero) {
  int online = AiOnline(*c.def);
  c.SetBool(online, !zero && c.inst[1] != 0);
  SetReals(c, online + 1, 4, c.def->n1, zero);
}

// --- Eight channels with n1 digital outputs as two digits ---------------------

constexpr int k01Last = 36, k01Counter = 44;

// The order of the Command calls fixes the index used by Request, Area and WriteText: 0 reads the
// channels, 1 writes the outputs.
void A01Record(const ModDef&, ModRecord& r) {
  r.Count(2);
  r.Command("#", '>', 34);
  r.Command("@DO00", '!', 4);
}

// The last sent outputs lie at bytes 36 to 43, behind the eight REALs at 4 to 35. All eight are
// marked, even if n1 is smaller.
void A01Init(const ModDef&, uint8_t* inst) { std::memset(inst + k01Last, kUnsentDigital, 8); }

void A01Run(const ModCall& c) {
  int n = c.def->n1;
  c.Request(0);
  if (c.Online() && c.Configured()) ReadChannels(c, 8, c.Dint(kFirst), 4);
  // Sending needs the configuration but not the online state, unlike the reading above.
  if (!c.Configured()) return;
  bool send = ModBlock_ResendDue(c, k01Counter);
  uint32_t bits = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t v = c.Bool(kFirst + 1 + i) ? 1 : 0;
    // The loop runs on after the first difference, because each byte must be stored and the
    // command carries all outputs at once.
    if (c.inst[k01Last + i] != v) send = true;
    c.inst[k01Last + i] = v;
    bits |= static_cast<uint32_t>(v) << i;
  }
  if (send) {
    // High digit first: outputs 0 and 5 on give bits 0x21 and the text "21", which replaces the
    // two zeros of "@DO00".
    char t[2] = {ModBlock_Hex(bits >> 4), ModBlock_Hex(bits)};
    c.WriteText(1, 2, t, 2);
    c.Request(1);
  }
  ModBlock_ResendAdvance(c, k01Counter);
}

// Only the readings are cleared; the last sent outputs stay, so a falling edge does not by itself
// cause a new send.
void A01Fall(const ModCall& c) { Zero(c, 4, 32); }

void A01Outputs(const ModCall& c, bool zero) {
  // The operands run unit, n1 outputs, online, eight values; with n1 = 8, online is 12 and the
  // values are 13 to 20.
  int online = kFirst + 1 + c.def->n1;
  c.SetBool(online, !zero && c.inst[1] != 0);
  SetReals(c, online + 1, 4, 8, zero);
}

// --- Excitation output, digital outputs, analog and digital inputs -------------
// Variant 0: two channels, two outputs, two inputs. Variant 1: two channels,
// four outputs, one input. Variant 2: one channel (four digits), four
// outputs, one input.

constexpr int kExLast = 4, kExOuts = 8, kExValues = 12, kExInputs = 20, kExCounter = 24;

// The command indexes and operand positions of the Ex methods follow from these counts, so a new
// variant must be described here first.
struct ExShape {
  int channels, outputs, inputs;
};

ExShape Shape(const ModDef& d) {
  if (d.variant == 0) return {2, 2, 2};
  if (d.variant == 1) return {2, 4, 1};
  return {1, 4, 1};
}

void ExRecord(const ModDef& def, ModRecord& r) {
  ExShape s = Shape(def);
  r.Count(s.outputs == 2 ? 4 : 5);
  r.Command("#", '>', 4 * s.channels + 2);
  r.Command("@DI", '!', 9);
  r.Command("@DO00", '!', 4);
  // This command exists only with four outputs and moves the excitation command from index 3 to 4;
  // exCmd in ExRun must agree.
  if (s.outputs == 4) r.Command("@DO10", '!', 4);
  r.Command("$7+00.000", '!', 4);
}

void ExInit(const ModDef&, uint8_t* inst) {
  // A call object with just the instance set gives access to SetInstReal, so the marker is stored
  // in the same form that ExRun reads back.
  ModCall c{};
  c.inst = inst;
  c.SetInstReal(kExLast, kUnsentAnalog);
  std::memset(inst + kExOuts, kUnsentDigital, 4);
}

void ExRun(const ModCall& c) {
  ExShape s = Shape(*c.def);
  c.Request(0);
  c.Request(1);
  if (c.Online() && c.Configured()) {
    ReadChannels(c, s.channels, 0, kExValues);
    uint32_t v;
    if (LastDigit(c, 1, &v)) SetBits(c, kExInputs, v, s.inputs);
  }
  if (!c.Configured()) return;
  // Tested once for all commands, so a due resend repeats the outputs and the excitation on the
  // same call.
  bool due = ModBlock_ResendDue(c, kExCounter);
  SendPair(c, 2, 3, kFirst + 1, kExOuts, due);
  if (s.outputs == 4) SendPair(c, 3, 3, kFirst + 3, kExOuts + 2, due);
  int exCmd = s.outputs == 4 ? 4 : 3;
  float ex = c.Real(kFirst);
  if (due || Differs(ex, c.InstReal(kExLast))) {
    c.SetInstReal(kExLast, ex);
    // Holds exactly the seven characters of "+00.000", with no terminator; position 1 skips the 7
    // behind the $.
    char t[7];
    ModBlock_FormatAOChar(ex, '2', t);
    c.WriteText(exCmd, 1, t, 7);
    c.Request(exCmd);
  }
  ModBlock_ResendAdvance(c, kExCounter);
}

void ExFall(const ModCall& c) {
  // Eight bytes cover two REALs, also in the variant with one channel.
  Zero(c, kExValues, 8);
  Zero(c, kExInputs, 2);
}

void ExOutputs(const ModCall& c, bool zero) {
  ExShape s = Shape(*c.def);
  // Variant 0 has online at 6, values at 7 and 8, inputs at 9 and 10; variant 2 has online at 8,
  // its value at 9 and its input at 10.
  int online = kFirst + 1 + s.outputs;
  c.SetBool(online, !zero && c.inst[1] != 0);
  SetReals(c, online + 1, kExValues, s.channels, zero);
  SetBools(c, online + 1 + s.channels, kExInputs, s.inputs, zero);
}

// --- One channel; variant 0 with two outputs and an input, variant 1 the read
// alone, variant 2 as variant 0 with a unit input ----------------------------

constexpr int k03Outs = 2, k03Value = 4, k03Input = 8, k03Counter = 10;

bool Full03(const ModDef& d) { return d.variant != 1; }
// The unit input of variant 2 takes operand 3 and pushes the outputs to 4 and 5.
int First03(const ModDef& d) { return kFirst + (d.variant == 2 ? 1 : 0); }

void A03Record(const ModDef& def, ModRecord& r) {
  r.Count(Full03(def) ? 3 : 1);
  r.Command("#", '>', 6);
  if (!Full03(def)) return;
  r.Command("@DI", '!', 9);
  r.Command("@DO00", '!', 4);
}

void A03Init(const ModDef&, uint8_t* inst) { std::memset(inst + k03Outs, kUnsentDigital, 2); }

void A03Run(const ModCall& c) {
  const ModDef& def = *c.def;
  c.Request(0);
  if (Full03(def)) c.Request(1);
  if (c.Online() && c.Configured()) {
    ReadChannels(c, 1, def.variant == 2 ? c.Dint(kFirst) : 0, k03Value);
    uint32_t v;
    if (Full03(def) && LastDigit(c, 1, &v)) c.inst[k03Input] = v & 1;
  }
  if (!c.Configured() || !Full03(def)) return;
  // The due test is evaluated here, before the advance below moves the counter.
  SendPair(c, 2, 3, First03(def), k03Outs, ModBlock_ResendDue(c, k03Counter));
  ModBlock_ResendAdvance(c, k03Counter);
}

void A03Fall(const ModCall& c) {
  Zero(c, k03Value, 4);
  c.inst[k03Input] = 0;
}

void A03Outputs(const ModCall& c, bool zero) {
  const ModDef& def = *c.def;
  // Online is operand 5 in variant 0, 3 in variant 1 and 6 in variant 2; the value follows it,
  // then the input if there is one.
  int online = First03(def) + (Full03(def) ? 2 : 0);
  c.SetBool(online, !zero && c.inst[1] != 0);
  SetReals(c, online + 1, k03Value, 1, zero);
  if (Full03(def)) SetBools(c, online + 2, k03Input, 1, zero);
}

// --- Six channels, two analog outputs as counts, two digital outputs and inputs -

constexpr int k19LastAo = 4, k19LastDo = 12, k19Values = 16, k19Inputs = 40, k19Counter = 42;

void A19Record(const ModDef&, ModRecord& r) {
  r.Count(5);
  r.Command("#", '>', 26);
  r.Command("@DI", '!', 8);
  r.Command("@DO00", '!', 4);
  // The digit behind the # is the channel; the four zeros after it are replaced by the hexadecimal
  // count.
  r.Command("#00000", '>', 2);
  r.Command("#10000", '>', 2);
}

void A19Init(const ModDef&, uint8_t* inst) {
  ModCall c{};
  c.inst = inst;
  c.SetInstReal(k19LastAo, kUnsentAnalog);
  c.SetInstReal(k19LastAo + 4, kUnsentAnalog);
  std::memset(inst + k19LastDo, kUnsentDigital, 2);
}

void A19Run(const ModCall& c) {
  c.Request(0);
  c.Request(1);
  if (c.Online() && c.Configured()) {
    ReadChannels(c, 6, 0, k19Values);
    uint32_t v;
    if (LastDigit(c, 1, &v)) SetBits(c, k19Inputs, v, 2);
  }
  if (!c.Configured()) return;
  bool due = ModBlock_ResendDue(c, k19Counter);
  SendPair(c, 2, 3, kFirst + 2, k19LastDo, due);
  for (int ch = 0; ch < 2; ++ch) {
    float v = c.Real(kFirst + ch);
    // Each analog output is compared by itself, so a change sends one command, while a due resend
    // sends both.
    if (!due && !Differs(v, c.InstReal(k19LastAo + 4 * ch))) continue;
    c.SetInstReal(k19LastAo + 4 * ch, v);
    char t[4];
    // Range codes 0 to 5 belong to the inputs, so the two outputs use 6 and 7.
    ModBlock_FormatAOHex(v, c.Range(6 + ch), t);
    c.WriteText(3 + ch, 1, t, 4);
    c.Request(3 + ch);
  }
  ModBlock_ResendAdvance(c, k19Counter);
}

void A19Fall(const ModCall& c) {
  Zero(c, k19Values, 24);
  Zero(c, k19Inputs, 2);
}

void A19Outputs(const ModCall& c, bool zero) {
  int online = kFirst + 4;
  c.SetBool(online, !zero && c.inst[1] != 0);
  SetReals(c, online + 1, k19Values, 6, zero);
  SetBools(c, online + 7, k19Inputs, 2, zero);
}

// --- Data logger: three fixed-point fields ------------------------------------

void LogRecord(const ModDef&, ModRecord& r) {
  r.Count(1);
  // Three fields of seven characters make 21, plus two gives 23.
  r.Command("#", '>', 23, "+000.00+000.00+000.00");
}

void LogRun(const ModCall& c) {
  c.Request(0);
  // The fields carry their own decimal point and need no range code, so Configured is not tested.
  if (!c.Online()) return;
  int length = 0;
  const uint8_t* a = c.Area(0, &length);
  if (a == nullptr) return;
  for (int i = 0; i < 3 && 7 * i + 7 <= length; ++i) {
    float v;
    // A field that does not parse keeps its last value without stopping the others.
    if (ModBlock_ParseFixed2(a + 7 * i, &v)) c.SetInstReal(4 + 4 * i, v);
  }
}

void LogFall(const ModCall& c) { Zero(c, 4, 12); }

void LogOutputs(const ModCall& c, bool zero) {
  c.SetBool(kFirst, !zero && c.inst[1] != 0);
  SetReals(c, kFirst + 1, 4, 3, zero);
}

}  // namespace

// The null entries are the init and registered steps; this family sends no outputs and so has no
// last sent values to mark.
const ModFamily kModReadAI = {&AiRecord, nullptr, nullptr, &AiRun, &AiFall, &AiOutputs};
const ModFamily kModAI9101 = {&A01Record, &A01Init, nullptr, &A01Run, &A01Fall, &A01Outputs};
const ModFamily kModAI9104 = {&ExRecord, &ExInit, nullptr, &ExRun, &ExFall, &ExOutputs};
const ModFamily kModAI9203 = {&A03Record, &A03Init, nullptr, &A03Run, &A03Fall, &A03Outputs};
const ModFamily kModAI9119 = {&A19Record, &A19Init, nullptr, &A19Run, &A19Fall, &A19Outputs};
const ModFamily kModAI9402 = {&LogRecord, nullptr, nullptr, &LogRun, &LogFall, &LogOutputs};
