/*
 * Drives analog input and output boards through their slot registers, turning raw conversions into
 * calibrated results and output values into converter codes. Each board's calibration words are
 * read serially and kept per slot, so an input board needs its init call before scanning and an
 * output board its calibration load before writing. The input scan works one step behind the
 * hardware: each pass collects the conversion started earlier, then selects and starts the next
 * channel. Result getters return stored values without touching the board.
 */
#include "io/analogboards.h"

#include <cmath>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardregs.h"

namespace {

// Limits on register reads, not times.
constexpr int kPrimePolls = 200, kScanPolls = 2000;

struct AnalogInState {
  uint16_t gain[kAnalogGainCodes];
  int16_t offset[kAnalogGainCodes];
  int16_t result[kAnalogInChannels];
  // With bank, names the channel whose conversion was started last and is collected next.
  uint8_t position;  // 0..7
  uint8_t bank;      // 0 or 1
};
struct AnalogOutState {
  AnalogOutCal cal[kAnalogOutChannels];
  uint16_t boardWord;
};
AnalogInState g_in[kBoardSlots];
AnalogOutState g_out[kBoardSlots];

bool ValidSlot(int slot) { return slot >= 0 && slot < kBoardSlots; }

// Calibration memory lines on register 0: 0x02 select, 0x04 clock, 0x08
// data; 0x10 is written with them. The data comes back on bit 6 of
// dataReg (3 on the input board, 1 on the output board).
uint16_t ReadCal(int slot, int word, uint32_t dataReg) {
  for (uint8_t v : {0x12, 0x16, 0x1A, 0x1E, 0x1A, 0x1E, 0x12, 0x16}) BoardReg_Write(slot, 0, v);
  // The word address goes out as six bits, lowest first, each set up with the clock low and then
  // repeated with it high; hence callers limit word to 0..63.
  for (int b = 0; b < 6; ++b) {
    uint8_t d = (word >> b) & 1 ? 0x1A : 0x12;
    BoardReg_Write(slot, 0, d);
    BoardReg_Write(slot, 0, d | 0x04);
  }
  uint16_t value = 0;
  // Data bits also arrive lowest first, each sampled while the clock is high.
  for (int b = 0; b < 16; ++b) {
    BoardReg_Write(slot, 0, 0x16);
    if (BoardReg_Read(slot, dataReg) & 0x40) value = static_cast<uint16_t>(value | 1u << b);
    BoardReg_Write(slot, 0, 0x12);
  }
  BoardReg_Write(slot, 0, 0x10);
  return value;
}

// Select and Calibrated both take the code from here, so an out-of-range code falls back to 0 for
// the board and the calibration tables alike.
uint8_t GainCode(int slot, int channel) {
  uint8_t g = BoardCfg_State().analogIn[slot].gainCode[channel];
  return g < kAnalogGainCodes ? g : 0;
}

void Select(int slot, int channel) {
  // Channel 10 with gain code 2 gives 2 | 0x10 | 0x80 = 0x92.
  uint8_t v = static_cast<uint8_t>((channel & 7) | GainCode(slot, channel) << 3 | (channel >= 8 ? 0x80 : 0));
  BoardReg_Write(slot, 1, v);
}

void Trigger(int slot) {
  BoardReg_Write(slot, 0, 0);
  BoardReg_TickWait(3);
  BoardReg_Write(slot, 0, 0x80);
  BoardReg_TickWait(3);
  BoardReg_Write(slot, 0, 0);
}

// Gives up silently at the limit, so the caller goes on to read whatever the result registers
// hold.
void Poll(int slot, int limit) {
  for (int i = 0; i < limit; ++i)
    if (BoardReg_Read(slot, 3) & 0x80) return;
}

// The 14-bit conversion brought to the 16-bit scale (x 4), so that gain word
// 8192 is unity against a full scale of 32768; offset added; held in the
// 16-bit range.
int16_t Calibrated(int slot, int channel, int raw14) {
  const AnalogInState& s = g_in[slot];
  int g = GainCode(slot, channel);
  // Raw 1000 with gain 8200 and offset -3 gives 32800000 >> 13 = 4003, then 4000.
  int64_t v = s.offset[g] + ((int64_t{raw14} * 4 * s.gain[g]) >> 13);
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

int RawResult(int slot) {
  // The high byte carries the sign and the low register's upper six bits complete the value: 0xFF
  // and 0xFC give -64 + 63 = -1.
  int hi = static_cast<int8_t>(BoardReg_Read(slot, 2));
  return hi * 64 + (BoardReg_Read(slot, 1) >> 2);
}

bool IsInputBoard(int slot) { return BoardCfg_State().analogConfigured[slot] != 0; }

// The scan channel count is one for all input boards: 16 as soon as one
// 16-channel board is configured.
int Channels(int) { return BoardCfg_State().analogScanChannels == 16 ? 16 : 8; }

int WriteCode(int slot, int channel, float code) {
  // Limits are tested before the cast because converting an out-of-range float to int is
  // undefined; NaN would pass both tests, so callers reject it first.
  int c = code >= static_cast<float>(kAnalogCodeMax) ? kAnalogCodeMax : code <= 0.0f ? 0 : static_cast<int>(code);
  BoardReg_Write(slot, 1, static_cast<uint8_t>(c));
  // The channel sits above the code's upper six bits: code 5000 (0x1388) on channel 2 writes 0x88,
  // then 0x93.
  BoardReg_Write(slot, 2, static_cast<uint8_t>(((c >> 8) & 0x3F) + 64 * channel));
  BoardReg_TickWait(40);
  BoardReg_Write(slot, 0, 0);
  BoardReg_Write(slot, 0, 0xFF);
  return c;
}

}  // namespace

uint16_t AnalogBoard_ReadCalWord(int slot, int word) {
  return ValidSlot(slot) && word >= 0 && word < 64 ? ReadCal(slot, word, 3) : 0;
}

uint16_t AnalogBoard_ReadOutCalWord(int slot, int word) {
  return ValidSlot(slot) && word >= 0 && word < 64 ? ReadCal(slot, word, 1) : 0;
}

void AnalogBoard_InitInputs(int slot) {
  if (!ValidSlot(slot)) return;
  AnalogInState& s = g_in[slot];
  s = AnalogInState{};
  for (int i = 0; i < kAnalogGainCodes; ++i) {
    s.gain[i] = AnalogBoard_ReadCalWord(slot, i);
    s.offset[i] = static_cast<int16_t>(AnalogBoard_ReadCalWord(slot, i + 5));
  }
  int channels = Channels(slot);
  // Converts every channel once and discards the results.
  for (int ch = 0; ch < channels; ++ch) {
    Select(slot, ch);
    BoardReg_TickWait(20);
    Trigger(slot);
    Poll(slot, kPrimePolls);
    (void)RawResult(slot);
  }
  // Leaves a channel 0 conversion for the first scan, matching the cleared position and bank.
  Select(slot, 0);
  BoardReg_TickWait(40);
  Trigger(slot);
  BoardReg_TickWait(1);
  Poll(slot, kScanPolls);
}

void AnalogBoard_ScanInputs() {
  const BoardCfgState& c = BoardCfg_State();
  if (c.analogCount == 0) return;
  // Eight passes cover an 8-channel board completely but only one bank of a 16-channel board: one
  // call stores channels 0..7, the next 8..15.
  for (int pass = 0; pass < 8; ++pass) {
    int last = -1;
    for (int slot = 0; slot < kBoardSlots; ++slot) {
      if (!IsInputBoard(slot)) continue;
      AnalogInState& s = g_in[slot];
      int channels = Channels(slot);
      int n = s.position;
      int channel = (s.bank && channels == 16 ? 8 : 0) + n;
      // Must come before Select and the position update, since the result belongs to the old
      // channel.
      s.result[channel] = Calibrated(slot, channel, RawResult(slot));
      int next = (n + 1) % 8;
      if (next == 0 && channels == 16) s.bank ^= 1;
      s.position = static_cast<uint8_t>(next);
      Select(slot, (s.bank && channels == 16 ? 8 : 0) + next);
      last = slot;
    }
    if (last < 0) return;
    // One settling wait serves all boards, as their channels were all selected above.
    BoardReg_TickWait(50);
    for (int slot = 0; slot < kBoardSlots; ++slot)
      if (IsInputBoard(slot)) Trigger(slot);
    // The last pass does not wait; its conversion is collected by the next call.
    if (pass < 7) {
      BoardReg_TickWait(3);
      Poll(last, kScanPolls);
    }
  }
}

int16_t AnalogBoard_Result(int slot, int channel) {
  return ValidSlot(slot) && channel >= 0 && channel < kAnalogInChannels ? g_in[slot].result[channel] : 0;
}

uint16_t AnalogBoard_InGain(int slot, int code) {
  return ValidSlot(slot) && code >= 0 && code < kAnalogGainCodes ? g_in[slot].gain[code] : 0;
}

int16_t AnalogBoard_InOffset(int slot, int code) {
  return ValidSlot(slot) && code >= 0 && code < kAnalogGainCodes ? g_in[slot].offset[code] : 0;
}

void AnalogBoard_LoadOutputCal(int slot) {
  if (!ValidSlot(slot)) return;
  BoardReg_Write(slot, 0, 0);
  BoardReg_Write(slot, 0, 0xFF);
  AnalogOutState& s = g_out[slot];
  s.boardWord = AnalogBoard_ReadOutCalWord(slot, 39);
  struct Range { int lo, hi, otherwise; };
  static constexpr Range kRanges[6] = {{0, 20000, 0},      {4000, 20000, 4000}, {0, 10000, 0},
                                       {-10000, 10000, 0}, {0, 5000, 0},        {-5000, 5000, 0}};
  for (int c = 0; c < kAnalogOutChannels; ++c) {
    AnalogOutCal& k = s.cal[c];
    // The cast restores negative start values, which types '3' and '5' accept.
    int start = static_cast<int16_t>(AnalogBoard_ReadOutCalWord(slot, 40 + c));
    int type = AnalogBoard_ReadOutCalWord(slot, 44 + c) >> 8;
    float code0 = AnalogBoard_ReadOutCalWord(slot, 48 + c);
    float code20 = AnalogBoard_ReadOutCalWord(slot, 52 + c);
    float codeM10 = AnalogBoard_ReadOutCalWord(slot, 56 + c);
    float codeP10 = AnalogBoard_ReadOutCalWord(slot, 60 + c);
    if (type < '0' || type > '5') {
      k.type = '2';
      k.startValue = 0;
    } else {
      const Range& r = kRanges[type - '0'];
      k.type = static_cast<uint8_t>(type);
      k.startValue = static_cast<int16_t>(start >= r.lo && start <= r.hi ? start : r.otherwise);
    }
    // Codes per mA: words 100 and 16100 give gain 800 and offset 100, so 12 mA becomes code 9700.
    k.currentGain = (code20 - code0) * 0.05f;
    k.currentOffset = code0;
    k.voltageGain = (codeP10 - codeM10) * 0.05f;
    // Midpoint of the two codes plus one half, so WriteCode's truncation rounds to nearest: 200
    // and 16200 give 8200.5, and 0 V writes 8200.
    k.voltageOffset = (codeP10 - codeM10 + 1.0f) * 0.5f + codeM10;
  }
}

// Returns the code written after clamping, or an error constant with the board untouched.
int AnalogBoard_WriteOutput(int slot, int channel, float mA) {
  if (!ValidSlot(slot) || channel < 0 || channel >= kAnalogOutChannels) return kBoardBadChannel;
  if (std::isnan(mA)) return kBoardBadValue;
  const AnalogOutCal& k = g_out[slot].cal[channel];
  return WriteCode(slot, channel, mA * k.currentGain + k.currentOffset);
}

int AnalogBoard_WriteOutputV(int slot, int channel, float volts) {
  if (!ValidSlot(slot) || channel < 0 || channel >= kAnalogOutChannels) return kBoardBadChannel;
  if (std::isnan(volts)) return kBoardBadValue;
  const AnalogOutCal& k = g_out[slot].cal[channel];
  return WriteCode(slot, channel, volts * k.voltageGain + k.voltageOffset);
}

AnalogOutCal AnalogBoard_OutCal(int slot, int channel) {
  return ValidSlot(slot) && channel >= 0 && channel < kAnalogOutChannels ? g_out[slot].cal[channel] : AnalogOutCal{};
}

uint16_t AnalogBoard_OutBoardWord(int slot) { return ValidSlot(slot) ? g_out[slot].boardWord : 0; }
