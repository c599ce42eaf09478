/*
 * Two plug-in boards, one with 3 counters and one with 8 counter or frequency channels, are driven
 * through byte registers, and their 64-bit totals are kept in the slot's block.
 * CounterBoard_Accumulate and FreqBoard_Scan are the periodic entries: they read 32-bit counts,
 * and CounterTotals_Step adds the change since lastRaw for channels whose run flag is set. The
 * frequency board's registers hold bits of several channels, so g_fq mirrors them. Its settings
 * are also saved in a serial memory, from which FreqBoard_Init restores them; Init must therefore
 * run before the mode table is relied on.
 */
#include "io/counterboards.h"

#include <cstring>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardregs.h"
#include "platform/bytes.h"
#include "platform/host/hosttime.h"

namespace {

constexpr uint8_t kIdCounter3 = '2';
constexpr uint8_t kIdFreq = 'q';
constexpr uint32_t kAccumulateMs = 999;   // "more than 999 ms"
constexpr uint32_t kCountersDueMs = 1999;
constexpr uint32_t kRangeSettleMs = 5;
// The gap between the limits is a hysteresis: a signal at 2000 Hz stays in whichever range it is
// in instead of switching back and forth.
constexpr uint32_t kRangeUpHz = 3501, kRangeDownHz = 1000;
// Bounds the wait in MemWrite, so a memory that does not answer cannot hang the caller.
constexpr int kReadyPolls = 10 * 32767;

bool ValidSlot(int slot) { return slot >= 0 && slot < kBoardSlots; }

// --- 3-counter board ---------------------------------------------------------

struct Counter3State {
  uint8_t mode[kCounter3Channels];
  uint8_t polarity[kCounter3Channels];
};
Counter3State g_c3[kBoardSlots];
uint32_t g_lastAccumulate;

// Each channel owns five registers, the control register and then four count bytes. Channel 0 uses
// 1 and 2 to 5, channel 1 uses 6 and 7 to 10, channel 2 uses 11 and 12 to 15.
uint32_t ControlReg(int channel) { return 5u * static_cast<uint32_t>(channel) + 1; }

// --- 8-channel counter/frequency board ---------------------------------------------

struct FreqState {
  // In a pair mode the index is the logical pair, not the input; see ApplyMode.
  uint8_t mode[kFreqChannels];
  uint8_t range[kFreqChannels];     // FreqRange
  // The range the board is in now, whereas range holds the setting; under auto range the scan
  // moves this one.
  uint8_t high[kFreqChannels];
  uint8_t rangeChanged[kFreqChannels];
  uint32_t rangeTime[kFreqChannels];
  uint8_t refValid[kFreqChannels];  // a reading since the restart
  // The highest reading since the restart; a lower one is reported as wrapped.
  uint32_t ref[kFreqChannels];
  // The last period that was not 0, kept so that a frequency can be repeated until the timeout.
  uint32_t period[kFreqChannels];
  uint32_t periodTime[kFreqChannels];
  uint32_t timeoutMs[kFreqChannels];
  uint64_t sum[kFreqChannels];
  uint32_t samples[kFreqChannels];
  // 0 publishes a new average on every scan. The value survives FreqBoard_Init.
  uint32_t averagingMs;
  uint32_t averageTime;
  uint8_t reg0, reg4, filterEnable, reg8, reg9, reg10;
  uint16_t channelWord[kFreqChannels];
  uint16_t cal[64];
  uint64_t calKnown;  // bit w: cal[w] holds the memory's word
};
FreqState g_fq[kBoardSlots];
uint32_t g_countersTime;

// --- Calibration memory of the 9322: 93-series style lines on register 1 ------------

constexpr uint8_t kSel = 0x01, kClk = 0x02, kData = 0x04;

void Lines(int slot, uint8_t v) { BoardReg_Write(slot, 1, v); }

// The data line is set while the clock is low and held while it rises, so the bit is stable at the
// rising edge.
void ClockOut(int slot, bool bit) {
  uint8_t d = bit ? kSel | kData : kSel;
  Lines(slot, d);
  Lines(slot, d | kClk);
}

void CommandStart(int slot, uint8_t opcode) {
  // Raises select with data high and gives one clock pulse, which is the start bit of the command.
  for (uint8_t v : {uint8_t{0x04}, uint8_t{0x05}, uint8_t{0x07}, uint8_t{0x05}}) Lines(slot, v);
  // The opcode goes out high bit first: its top two bits are the operation and the low six the
  // word, so reading word 40 sends 0xA8.
  for (int b = 7; b >= 0; --b) ClockOut(slot, (opcode >> b) & 1);
}

void CommandEnd(int slot) {
  for (uint8_t v : {uint8_t{0x05}, uint8_t{0x04}, uint8_t{0x00}}) Lines(slot, v);
}

uint16_t MemRead(int slot, int word) {
  CommandStart(slot, static_cast<uint8_t>(0x80 + word));
  // The clock is still high from the last opcode bit, so the first write makes no new edge; the
  // sequence gives one more full pulse before the data is sampled.
  for (uint8_t v : {uint8_t{0x03}, uint8_t{0x01}, uint8_t{0x03}, uint8_t{0x01}}) Lines(slot, v);
  uint16_t value = 0;
  for (int b = 0; b < 16; ++b) {
    Lines(slot, kSel);
    // Each bit is sampled with the clock low, high bit first; the clock then rises to bring out
    // the next one.
    value = static_cast<uint16_t>((value << 1) | (BoardReg_Read(slot, 1) & 1));
    Lines(slot, kSel | kClk);
  }
  Lines(slot, 0x01);
  Lines(slot, 0x00);
  return value;
}

// One framed word write; 0 or 15 when the memory never reports ready.
int MemWrite(int slot, int word, uint16_t value) {
  // 0x30 enables writing. The memory ignores a write command without it.
  CommandStart(slot, 0x30);
  CommandEnd(slot);
  CommandStart(slot, static_cast<uint8_t>(0x40 + word));
  for (int b = 15; b >= 0; --b) ClockOut(slot, (value >> b) & 1);
  CommandEnd(slot);
  for (int i = 0; i < 10; ++i) Lines(slot, 0);
  // Selecting the memory again after the command makes it show its ready state, which is polled
  // below on register 0.
  Lines(slot, 0x01);
  bool ready = false;
  for (int i = 0; i < kReadyPolls && !ready; ++i) {
    Lines(slot, kSel | kClk);
    ready = (BoardReg_Read(slot, 0) & 1) != 0;
    Lines(slot, kSel);
  }
  if (!ready) {
    BoardReg_Pause(3);
    Lines(slot, 0xF0);
    return kFreqCalWriteNotReady;
  }
  BoardReg_Pause(10);
  // Opcode 0x00 disables writing again, so stray line activity cannot alter the words.
  CommandStart(slot, 0x00);
  CommandEnd(slot);
  return 0;
}

// Reads a word over the serial lines once and then answers from the cache, as one read costs
// dozens of register accesses. The word must be 0 to 63, the size of the cache and of its bit
// mask.
uint16_t CalWord(int slot, int word) {
  FreqState& f = g_fq[slot];
  if (!((f.calKnown >> word) & 1)) {
    f.cal[word] = MemRead(slot, word);
    f.calKnown |= uint64_t{1} << word;
  }
  return f.cal[word];
}

// Saves a word when it differs from what the memory holds.
int SaveWord(int slot, int word, uint16_t value) {
  // Skipping equal values spares the memory a write cycle and the caller the wait for ready.
  if (CalWord(slot, word) == value) return 0;
  int r = MemWrite(slot, word, value);
  FreqState& f = g_fq[slot];
  f.cal[word] = value;
  // After a failed write the content is uncertain, so the next CalWord reads the memory again.
  if (r != 0) f.calKnown &= ~(uint64_t{1} << word);
  return r;
}

void SetBit(uint8_t& mirror, int bit, bool on) {
  mirror = static_cast<uint8_t>(on ? mirror | (1u << bit) : mirror & ~(1u << bit));
}

// Pulses the channel's bit in register 19. Clearing refValid lets the next reading start from a
// low count without being called a wrap, and the frequency timeout starts anew; the last period is
// kept.
void Restart(int slot, int channel) {
  BoardReg_Write(slot, 19, static_cast<uint8_t>(1u << channel));
  BoardReg_Write(slot, 19, 0);
  FreqState& f = g_fq[slot];
  f.refValid[channel] = 0;
  f.periodTime[channel] = HostTime_TickMs();
}

// Applies a mode to the board and the mode table (pair modes act on both
// channels of the pair and are recorded under the logical pair channel
// and again 4 above it).
void ApplyMode(int slot, int channel, int mode) {
  FreqState& f = g_fq[slot];
  int g = channel / 2;
  bool pair = mode == 0 || mode == 1 || mode == 4;
  // Registers 10 and 4 have one bit for each pair of inputs, so setting the mode of one input also
  // decides these bits for its neighbour.
  SetBit(f.reg10, g, mode == 4);
  SetBit(f.reg4, g, mode == 0 || mode == 4);
  if (pair) {
    SetBit(f.reg8, 2 * g, false);
    SetBit(f.reg8, 2 * g + 1, false);
  } else {
    // Register 8 has one bit for each input, set for frequency measurement.
    SetBit(f.reg8, channel, mode == 2);
  }
  BoardReg_Write(slot, 10, f.reg10);
  BoardReg_Write(slot, 4, f.reg4);
  BoardReg_Write(slot, 8, f.reg8);
  // The restart comes after the mode registers, so that counts gathered in the old mode are not
  // carried over. Mode 0 on channel 3 gives g = 1: inputs 2 and 3 restart, and mode[1] and mode[5]
  // record it.
  if (pair) {
    Restart(slot, 2 * g);
    Restart(slot, 2 * g + 1);
    f.mode[g] = f.mode[g + 4] = static_cast<uint8_t>(mode);
  } else {
    Restart(slot, channel);
    f.mode[channel] = static_cast<uint8_t>(mode);
  }
}

// Register 27 selects which half of the 15-bit value the group's register takes. 0x1234 goes out
// as 0x68, its low seven bits shifted up by one, and then as 0x24. A value above 0x7FFF would not
// fit the second byte.
void WriteFilterRegs(int slot, int group, int value) {
  BoardReg_Write(slot, 27, 0);
  BoardReg_Write(slot, 24 + static_cast<uint32_t>(group), static_cast<uint8_t>((value & 0x7F) * 2));
  BoardReg_Write(slot, 27, 1);
  BoardReg_Write(slot, 24 + static_cast<uint32_t>(group), static_cast<uint8_t>(value >> 7));
}

void WriteFilterEnable(int slot) {
  BoardReg_Write(slot, 5, g_fq[slot].filterEnable & 0x0F);
  BoardReg_Write(slot, 6, static_cast<uint8_t>(g_fq[slot].filterEnable >> 4));
}

// Inputs 0 and 1, 2 and 3, and 4 to 7 share a filter value, so a change for one input applies to
// its whole group.
int FilterGroup(int channel) { return channel < 2 ? 0 : channel < 4 ? 1 : 2; }

// Keeps the first error code rather than ranking them. Both arguments are evaluated before the
// call, so a later step still runs after an earlier failure.
int Worst(int a, int b) { return a != 0 ? a : b; }

bool Configured(int slot) { return BoardCfg_State().freqConfigured[slot] == 2; }

}  // namespace

// --- Totals ----------------------------------------------------------------------

uint8_t* CounterTotals_RunFlag(int slot, int channel) {
  uint8_t* block = BoardIO_SlotBlock(slot);
  return block != nullptr && channel >= 0 && channel < 8 ? block + channel : nullptr;
}

bool CounterTotals_Get(int slot, int channel, uint64_t* total) {
  uint8_t* block = BoardIO_SlotBlock(slot);
  if (block == nullptr || channel < 0 || channel >= 8) return false;
  *total = z9::LoadLE64(block + 8 + 8 * channel);
  return true;
}

// Does nothing when the slot has no block or the channel is out of range.
void CounterTotals_Set(int slot, int channel, uint64_t total) {
  uint8_t* block = BoardIO_SlotBlock(slot);
  if (block != nullptr && channel >= 0 && channel < 8) z9::StoreLE64(block + 8 + 8 * channel, total);
}

void CounterTotals_Step(int slot, int channel, uint32_t raw) {
  if (!ValidSlot(slot) || channel < 0 || channel >= 8) return;
  uint32_t& last = BoardCfg_State().lastRaw[slot][channel];
  uint64_t total = 0;
  if (CounterTotals_Get(slot, channel, &total)) {
    // The difference is taken modulo 2^32 and then read as signed. From 0xFFFFFFFB to 5 is a step
    // of 10, and from 100 to 90 a step of -10, which pair counters need to count down. This holds
    // while the count moves less than 2^31 between two calls.
    int64_t step = static_cast<int32_t>(raw - last);
    CounterTotals_Set(slot, channel, total + static_cast<uint64_t>(step));
  }
  // The reference moves even if there is no total to update, so those pulses are dropped and not
  // booked later.
  last = raw;
}

// --- 3-counter board ---------------------------------------------------------------

int CounterBoard_Check(int slot, int channel) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (Board_ReadId(slot) != kIdCounter3) return kBoardWrongId;
  if (channel < 0 || channel >= kCounter3Channels) return kBoardBadChannel;
  return kBoardOk;
}

int CounterBoard_Init(int slot) {
  int r = CounterBoard_Check(slot, 0);
  if (r != 0) return r;
  // Totals stay: the configuration clears them when the slot's type changed.
  g_c3[slot] = Counter3State{};
  for (int ch = 0; ch < kCounter3Channels; ++ch) BoardCfg_State().lastRaw[slot][ch] = 0;
  // The board register shares register 15 with channel 2's top count byte;
  // no latch is pending here, so it reads the board register.
  uint8_t board = BoardReg_Read(slot, 15);
  if (board != 0) BoardReg_Write(slot, 15, board & 0xFE);
  return 0;
}

namespace {
// Clears the hardware counter (the control register written back with only
// bits 0-2) and its reference.
void ClearHardware(int slot, int channel) {
  uint8_t control = BoardReg_Read(slot, ControlReg(channel));
  // Mode and polarity fill exactly these three bits, so the mask keeps the setting while the rest
  // is written as 0.
  BoardReg_Write(slot, ControlReg(channel), control & 0x07);
  BoardCfg_State().lastRaw[slot][channel] = 0;
}

// A mode or polarity change clears the hardware count, not the total.
int WriteControl(int slot, int channel) {
  const Counter3State& s = g_c3[slot];
  // Polarity is bit 0 and the mode bits 1 and 2: mode 2 with polarity 1 gives 5. Both come from
  // the mirror, so changing one keeps the other.
  BoardReg_Write(slot, ControlReg(channel), static_cast<uint8_t>(s.polarity[channel] + 2 * s.mode[channel]));
  ClearHardware(slot, channel);
  return 0;
}
}  // namespace

// Zeroes the total as well as the hardware count; the run flag stays as it is.
int CounterBoard_Clear(int slot, int channel) {
  int r = CounterBoard_Check(slot, channel);
  if (r != 0) return r;
  CounterTotals_Set(slot, channel, 0);
  ClearHardware(slot, channel);
  return 0;
}

int CounterBoard_SetMode(int slot, int channel, int mode) {
  int r = CounterBoard_Check(slot, channel);
  if (r != 0) return r;
  if (mode < 1 || mode > 3) return kBoardBadValue;
  g_c3[slot].mode[channel] = static_cast<uint8_t>(mode);
  return WriteControl(slot, channel);
}

int CounterBoard_SetPolarity(int slot, int channel, int polarity) {
  int r = CounterBoard_Check(slot, channel);
  if (r != 0) return r;
  if (polarity < 0 || polarity > 1) return kBoardBadValue;
  g_c3[slot].polarity[channel] = static_cast<uint8_t>(polarity);
  return WriteControl(slot, channel);
}

// A failed check also gives 0, the same as a flag that is not set.
int CounterBoard_ReadFlag(int slot, int channel) {
  if (CounterBoard_Check(slot, channel) != 0) return 0;
  return (BoardReg_Read(slot, ControlReg(channel)) >> 5) & 1;
}

uint32_t CounterBoard_Read(int slot, int channel) {
  if (CounterBoard_Check(slot, channel) != 0) return 0;
  uint32_t latch = ControlReg(channel) + 1;
  // The write latches the count. Without it the four bytes could belong to different counts, for
  // example when 0x00FF turns into 0x0100 between two reads.
  BoardReg_Write(slot, latch, 0);
  uint32_t v = 0;
  for (uint32_t k = 0; k < 4; ++k) v |= uint32_t{BoardReg_Read(slot, latch + k)} << (8 * k);
  return v;
}

void CounterBoard_Accumulate(uint32_t nowMs) {
  // May be called as often as wanted; a pass over the boards happens at most once a second.
  if (HostTime_TickDiff(nowMs, g_lastAccumulate) <= kAccumulateMs) return;
  g_lastAccumulate = nowMs;
  const BoardCfgState& c = BoardCfg_State();
  for (int slot = 0; slot < kBoardSlots; ++slot) {
    if (!c.counterConfigured[slot]) continue;
    for (int ch = 0; ch < kCounter3Channels; ++ch) {
      uint32_t raw = CounterBoard_Read(slot, ch);
      const uint8_t* run = CounterTotals_RunFlag(slot, ch);
      if (run != nullptr && *run)
        CounterTotals_Step(slot, ch, raw);
      else
        (void)raw;  // a disabled channel keeps its old reference
    }
  }
}

// --- 8-channel counter/frequency board ------------------------------------------------

int FreqBoard_Check(int slot, int channel) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (Board_ReadId(slot) != kIdFreq) return kBoardWrongId;
  // Channels are 0..7: the per-channel tables have eight entries and a
  // channel mask is one byte.
  if (channel < 0 || channel >= kFreqChannels) return kBoardBadChannel;
  return kBoardOk;
}

int FreqBoard_Init(int slot) {
  int r = FreqBoard_Check(slot, 0);
  if (r != 0) return r;
  FreqState& f = g_fq[slot];
  // The averaging time is carried over the reset. Timeouts and range settings are not, so they
  // have to be set after Init.
  uint32_t averaging = f.averagingMs;
  f = FreqState{};
  f.averagingMs = averaging;
  for (uint32_t& t : f.timeoutMs) t = 1800;
  // Reset: every register the driver mirrors starts at 0, so that the
  // mirrors, the range flags and the board agree (also for a board that was
  // exchanged).
  (void)BoardReg_Read(slot, 6);
  for (uint32_t n : {0u, 4u, 5u, 6u, 8u, 9u, 10u}) BoardReg_Write(slot, n, 0);
  // Without the signature the memory has no settings yet, so defaults are applied to the board and
  // saved.
  if (CalWord(slot, 62) != kFreqCalSignature) {
    int worst = 0;
    for (int ch = 0; ch < kFreqChannels; ++ch) {
      worst = Worst(worst, FreqBoard_SetInputOption(slot, ch, false));
      worst = Worst(worst, FreqBoard_SetMode(slot, ch, 3));
      worst = Worst(worst, FreqBoard_SetFilterEnable(slot, ch, false));
    }
    for (int ch : {0, 2, 4}) worst = Worst(worst, FreqBoard_SetFilter(slot, ch, 1));
    // The signature is written after the settings, so a pass that was cut short before it is
    // repeated at the next start.
    worst = Worst(worst, SaveWord(slot, 62, kFreqCalSignature));
    return Worst(worst, SaveWord(slot, 63, kFreqCalVersion));
  }
  for (int ch = 0; ch < kFreqChannels; ++ch) {
    // Only the low byte is the mode; a value above 4 falls back to mode 3, the single counter.
    int mode = CalWord(slot, 40 + ch) & 0xFF;
    if (mode > 4) mode = 3;
    ApplyMode(slot, ch, mode);
    if (ch % 2 == 0 && mode <= 1) ++ch;  // the even channel's pair mode stands for both
  }
  f.reg0 = static_cast<uint8_t>(CalWord(slot, 52));
  BoardReg_Write(slot, 0, f.reg0);
  for (int g = 0; g < 3; ++g) {
    // Limits the word to the 15 bits that WriteFilterRegs can carry; an erased word of 0xFFFF
    // becomes 0x7FFF.
    uint16_t v = CalWord(slot, 56 + g);
    WriteFilterRegs(slot, g, v > 0x7FFF ? 0x7FFF : v);
  }
  f.filterEnable = static_cast<uint8_t>(CalWord(slot, 59));
  WriteFilterEnable(slot);
  for (int ch = 0; ch < kFreqChannels; ++ch) f.channelWord[ch] = CalWord(slot, 32 + ch);
  return 0;
}

int FreqBoard_SetMode(int slot, int channel, int mode) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  if (mode < 0 || mode > 4) return kBoardBadWord;
  // The board takes the mode before it is saved, so an error from the memory can come back with
  // the new mode already in force.
  ApplyMode(slot, channel, mode);
  bool pair = mode == 0 || mode == 1 || mode == 4;
  if (!pair) return SaveWord(slot, 40 + channel, static_cast<uint16_t>(mode));
  int g = channel / 2;
  // Both inputs' words get the mode, so Init finds the same pair mode at either one. Channel 3
  // gives g = 1 and words 42 and 43.
  return Worst(SaveWord(slot, 40 + 2 * g, static_cast<uint16_t>(mode)),
               SaveWord(slot, 41 + 2 * g, static_cast<uint16_t>(mode)));
}

int FreqBoard_SetFilter(int slot, int channel, int value) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (channel < 0 || channel >= kFreqChannels || value < 0 || value > 0x7FFF) return kBoardBadWord;
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  int g = FilterGroup(channel);
  WriteFilterRegs(slot, g, value);
  return SaveWord(slot, 56 + g, static_cast<uint16_t>(value));
}

int FreqBoard_SetFilterEnable(int slot, int channel, bool on) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  FreqState& f = g_fq[slot];
  // All eight enable bits share one memory word, so the whole mirror is saved for a change of one
  // bit.
  SetBit(f.filterEnable, channel, on);
  WriteFilterEnable(slot);
  return SaveWord(slot, 59, f.filterEnable);
}

int FreqBoard_SetInputOption(int slot, int channel, bool on) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  FreqState& f = g_fq[slot];
  SetBit(f.reg0, channel, on);
  BoardReg_Write(slot, 0, f.reg0);
  return SaveWord(slot, 52, f.reg0);
}

int FreqBoard_SetRange(int slot, int channel, bool high) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  FreqState& f = g_fq[slot];
  SetBit(f.reg9, channel, high);
  BoardReg_Write(slot, 9, f.reg9);
  // ReadFrequency scales the period by this flag, so it has to change together with the register.
  // The range in force is not saved in the memory.
  f.high[channel] = high;
  return 0;
}

int FreqBoard_SetRangeSetting(int slot, int channel, FreqRange setting) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  g_fq[slot].range[channel] = setting > kFreqRangeAuto ? kFreqRangeAuto : setting;
  // Auto range starts in the low range and leaves it to the scan to switch up.
  return FreqBoard_SetRange(slot, channel, setting == kFreqRangeHigh);
}

int FreqBoard_SetTimeout(int slot, int channel, uint32_t ms) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (channel < 0 || channel >= kFreqChannels) return kBoardBadChannel;
  g_fq[slot].timeoutMs[channel] = ms;
  return 0;
}

int FreqBoard_SetAveraging(int slot, uint32_t ms) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  g_fq[slot].averagingMs = ms;
  // The averaging window starts anew, but samples already summed stay in it.
  g_fq[slot].averageTime = HostTime_TickMs();
  return 0;
}

uint32_t FreqBoard_ReadCounter(int slot, int channel, bool* wrapped) {
  if (wrapped) *wrapped = false;
  if (FreqBoard_Check(slot, channel) != 0) return 0;
  // Registers 16 to 19 differ by direction: writes select the channel, latch it and restart it,
  // while reads return the four bytes of the value, low byte first.
  BoardReg_Write(slot, 16, static_cast<uint8_t>(channel));
  BoardReg_Write(slot, 17, 0);
  uint32_t v = 0;
  for (uint32_t k = 0; k < 4; ++k) v |= uint32_t{BoardReg_Read(slot, 16 + k)} << (8 * k);
  FreqState& f = g_fq[slot];
  // The reference only moves up. After a reading of 500, a reading of 20 is reported as wrapped,
  // and so are later ones until the count reaches 500 again or the channel restarts.
  if (!f.refValid[channel] || v >= f.ref[channel]) {
    f.ref[channel] = v;
    f.refValid[channel] = 1;
  } else if (wrapped) {
    *wrapped = true;
  }
  return v;
}

uint32_t FreqBoard_ReadPair(int slot, int pair, bool* wrapped) {
  if (wrapped) *wrapped = false;
  if (pair < 0 || pair > 3) return 0;
  bool w1 = false, w2 = false;
  uint32_t a = FreqBoard_ReadCounter(slot, 2 * pair, &w1);
  uint32_t b = FreqBoard_ReadCounter(slot, 2 * pair + 1, &w2);
  if (wrapped) *wrapped = w1 || w2;
  // Counts of 3 and 5 give 0xFFFFFFFE, which CounterTotals_Step takes as -2 from a reference of 0.
  return a - b;
}

int FreqBoard_ReadFrequency(int slot, int channel, uint32_t* hz) {
  *hz = 0;
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  // Selector values from 8 up address the period of a channel instead of its count.
  BoardReg_Write(slot, 16, static_cast<uint8_t>(channel + 8));
  BoardReg_Write(slot, 17, 0);
  uint32_t period = 0;
  for (uint32_t k = 0; k < 4; ++k) period |= uint32_t{BoardReg_Read(slot, 16 + k)} << (8 * k);
  FreqState& f = g_fq[slot];
  uint32_t now = HostTime_TickMs();
  // A period of 0 means no new measurement. The last frequency is then repeated until the timeout,
  // after which the caller gets an error and 0 Hz.
  if (period != 0) {
    f.period[channel] = period;
    f.periodTime[channel] = now;
  } else if (HostTime_TickDiff(now, f.periodTime[channel]) > f.timeoutMs[channel]) {
    return kBoardFreqTimeout;
  }
  if (f.period[channel] != 0) {
    // A period of 100000 is 1000 Hz in the low range and 10000 Hz in the high range, where one
    // unit is a tenth as long.
    double p = f.high[channel] ? f.period[channel] * 0.1 : f.period[channel];
    *hz = static_cast<uint32_t>(100000000.0 / p);
  }
  // Restarting on an empty reading too would renew periodTime on each call, and the timeout could
  // never expire.
  if (period != 0) Restart(slot, channel);
  return 0;
}

// The channel is the logical one: in pair modes 0 to 3 name pairs, so channel 2 reads inputs 4 and
// 5. A frequency channel or a failed check gives 0.
uint32_t FreqBoard_ReadCount(int slot, int channel) {
  if (FreqBoard_Check(slot, channel) != 0) return 0;
  int mode = g_fq[slot].mode[channel];
  if (mode == 3) return FreqBoard_ReadCounter(slot, channel, nullptr);
  if ((mode == 0 || mode == 1 || mode == 4) && channel < 4) return FreqBoard_ReadPair(slot, channel, nullptr);
  return 0;
}

int FreqBoard_RestartCount(int slot, int channel) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  int mode = g_fq[slot].mode[channel];
  if (mode == 3) {
    Restart(slot, channel);
  } else if ((mode == 0 || mode == 1 || mode == 4) && channel < 4) {
    Restart(slot, 2 * channel);
    Restart(slot, 2 * channel + 1);
  }
  return 0;
}

// Takes the input number whatever the mode, unlike FreqBoard_RestartCount with its logical
// channels.
int FreqBoard_RestartChannel(int slot, int channel) {
  int r = FreqBoard_Check(slot, channel);
  if (r != 0) return r;
  Restart(slot, channel);
  return 0;
}

int FreqBoard_EepromRead(int slot, int word, uint16_t* value) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (word < 0 || word > 63) return kBoardBadWord;
  *value = MemRead(slot, word);
  return 0;
}

int FreqBoard_EepromWrite(int slot, int word, uint16_t value) {
  if (!ValidSlot(slot)) return kBoardBadSlot;
  if (word < 0 || word > 63) return kBoardBadWord;
  // The cached copy is dropped before the write, so the next CalWord sees what the memory really
  // holds.
  g_fq[slot].calKnown &= ~(uint64_t{1} << word);
  return MemWrite(slot, word, value);
}

// Gives -1 for a bad slot or channel, which matches none of the modes 0 to 4.
int FreqBoard_Mode(int slot, int channel) {
  return ValidSlot(slot) && channel >= 0 && channel < kFreqChannels ? g_fq[slot].mode[channel] : -1;
}

bool FreqBoard_IsHighRange(int slot, int channel) {
  return ValidSlot(slot) && channel >= 0 && channel < kFreqChannels && g_fq[slot].high[channel];
}

uint16_t FreqBoard_ChannelWord(int slot, int channel) {
  return ValidSlot(slot) && channel >= 0 && channel < kFreqChannels ? g_fq[slot].channelWord[channel] : 0;
}

namespace {

// A frequency channel's reading with the auto range.
void ScanFrequency(int slot, int ch, bool averageDue, uint32_t now) {
  FreqState& f = g_fq[slot];
  bool autoRange = f.range[ch] == kFreqRangeAuto;
  // A reading just after a range change is not settled yet, so the channel adds no sample in this
  // pass.
  if (autoRange && f.rangeChanged[ch] && HostTime_TickDiff(now, f.rangeTime[ch]) < kRangeSettleMs) return;
  f.rangeChanged[ch] = 0;
  uint32_t hz = 0;
  FreqBoard_ReadFrequency(slot, ch, &hz);
  if (autoRange) {
    // In the low range 4000 Hz switches up; the high range is then kept until the reading falls
    // below 1000 Hz.
    bool up = !f.high[ch] && hz >= kRangeUpHz;
    bool down = f.high[ch] && hz < kRangeDownHz;
    if (up || down) {
      FreqBoard_SetRange(slot, ch, up);
      FreqBoard_ReadFrequency(slot, ch, &hz);
      f.rangeChanged[ch] = 1;
      f.rangeTime[ch] = now;
    }
  }
  f.sum[ch] += hz;
  ++f.samples[ch];
  if (averageDue && f.samples[ch] != 0) {
    // For a frequency channel the total holds the average in Hz and is set whatever the run flag
    // says. Samples of 10, 20 and 30 give 20.
    CounterTotals_Set(slot, ch, f.sum[ch] / f.samples[ch]);
    f.sum[ch] = 0;
    f.samples[ch] = 0;
  }
}

}  // namespace

void FreqBoard_Scan(uint32_t nowMs) {
  const BoardCfgState& c = BoardCfg_State();
  if (c.freqCount == 0) return;
  // Counting channels are read about every two seconds on one clock for all slots, while frequency
  // channels are read on every scan.
  bool countersDue = HostTime_TickDiff(nowMs, g_countersTime) > kCountersDueMs;
  if (countersDue) g_countersTime = nowMs;
  for (int slot = 0; slot < kBoardSlots; ++slot) {
    if (!Configured(slot)) continue;
    FreqState& f = g_fq[slot];
    bool averageDue = f.averagingMs == 0 || HostTime_TickDiff(nowMs, f.averageTime) >= f.averagingMs;
    if (averageDue) f.averageTime = nowMs;
    for (int ch = 0; ch < kFreqChannels; ++ch) {
      int mode = f.mode[ch];
      bool counted = false;
      uint32_t raw = 0;
      if (mode == 2) {
        ScanFrequency(slot, ch, averageDue, nowMs);
      } else if (mode == 3 && countersDue) {
        raw = FreqBoard_ReadCounter(slot, ch, nullptr);
        counted = true;
      } else if (mode != 2 && mode != 3 && ch < 4 && countersDue) {
        raw = FreqBoard_ReadPair(slot, ch, nullptr);
        counted = true;
      }
      const uint8_t* run = CounterTotals_RunFlag(slot, ch);
      // The counted flag tells a raw count of 0 from a channel not read in this pass; stepping the
      // latter would book a false drop. A stopped channel keeps its old reference.
      if (counted && run != nullptr && *run) CounterTotals_Step(slot, ch, raw);
      BoardReg_TickWait(8);
    }
  }
}
