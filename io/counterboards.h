// Drivers of the two counter boards of the parallel bus: the 3-counter board
// (type 0x9323, ID '2') and the 8-channel counter/frequency board (types
// 0x9322f/c4/c8, ID 'q') with its serial calibration memory, ranges,
// period timeouts and averaging. Counts are kept as 64-bit totals in the
// slot's block of BoardIoData (+0 run flag per channel, +8 total or
// averaged frequency per channel); the last raw counts live in the board
// configuration's state. Everything runs in the VM cycle thread.
#pragma once

#include <cstdint>

// --- 3-counter board ---------------------------------------------------------
constexpr int kCounter3Channels = 3;

// 0, -2 slot outside 0..7, -1 not a '2' board, -3 channel outside 0..2.
int CounterBoard_Check(int slot, int channel);
// Clears the slot's raw counts, totals and modes; clears bit 0 of the board
// register when it reads nonzero.
int CounterBoard_Init(int slot);
int CounterBoard_Clear(int slot, int channel);
int CounterBoard_SetMode(int slot, int channel, int mode);          // 1..3, else -4
int CounterBoard_SetPolarity(int slot, int channel, int polarity);  // 0..1, else -4
// Bit 5 of the channel's control register (0 for a failed check).
int CounterBoard_ReadFlag(int slot, int channel);
// The latched 32-bit count (0 for a failed check).
uint32_t CounterBoard_Read(int slot, int channel);
// At most once a second: every enabled channel of every configured board
// adds its signed 32-bit step to its total.
void CounterBoard_Accumulate(uint32_t nowMs);

// --- 8-channel counter/frequency board ------------------------------------------
constexpr int kFreqChannels = 8;
constexpr uint16_t kFreqCalSignature = 0x8080, kFreqCalVersion = 0x0500;
constexpr int kFreqCalWriteNotReady = 15;
enum FreqRange : uint8_t { kFreqRangeLow = 0, kFreqRangeHigh = 1, kFreqRangeAuto = 2 };

// 0, -2 slot outside 0..7, -1 not a 'q' board, -3 channel outside 0..7.
int FreqBoard_Check(int slot, int channel);
// Resets the board and loads its settings from the calibration memory (or
// writes the defaults into a memory without the signature).
int FreqBoard_Init(int slot);
int FreqBoard_SetMode(int slot, int channel, int mode);              // 0..4, else -10
int FreqBoard_SetFilter(int slot, int channel, int value);           // <= 0x7FFF, else -10
int FreqBoard_SetFilterEnable(int slot, int channel, bool on);
int FreqBoard_SetInputOption(int slot, int channel, bool on);
int FreqBoard_SetRange(int slot, int channel, bool high);
// Range setting of the configuration (low, high or auto); auto starts low.
int FreqBoard_SetRangeSetting(int slot, int channel, FreqRange setting);
int FreqBoard_SetTimeout(int slot, int channel, uint32_t ms);
int FreqBoard_SetAveraging(int slot, uint32_t ms);
// The channel's hardware count; *wrapped when it read below the last one.
uint32_t FreqBoard_ReadCounter(int slot, int channel, bool* wrapped);
// Logical pair p (0..3): count of channel 2p minus count of channel 2p + 1.
uint32_t FreqBoard_ReadPair(int slot, int pair, bool* wrapped);
// *hz := the channel's frequency; answers 0, or -15 when no new period came
// within the channel's timeout (then *hz = 0).
int FreqBoard_ReadFrequency(int slot, int channel, uint32_t* hz);
// The count by the channel's mode: 3 its counter, 0/1/4 the pair reading of
// pair (channel), 0 otherwise.
uint32_t FreqBoard_ReadCount(int slot, int channel);
// Restarts by mode: 3 the channel, 0/1/4 both channels of pair (channel).
int FreqBoard_RestartCount(int slot, int channel);
// The channel's restart pulse on register 19.
int FreqBoard_RestartChannel(int slot, int channel);
// Calibration memory words 0..63 (-2 slot, -10 word); a write answers 15
// when the memory never reports ready.
int FreqBoard_EepromRead(int slot, int word, uint16_t* value);
int FreqBoard_EepromWrite(int slot, int word, uint16_t value);
// Mode of channel (0..4) as the driver holds it; -1 for a bad slot/channel.
int FreqBoard_Mode(int slot, int channel);
bool FreqBoard_IsHighRange(int slot, int channel);
// Per-channel words 32..39 as loaded at initialisation.
uint16_t FreqBoard_ChannelWord(int slot, int channel);
// The periodic scan (frequencies, averages, counters every 2 s).
void FreqBoard_Scan(uint32_t nowMs);

// --- Totals (both boards) ----------------------------------------------------------
// The channel's enable byte and 64-bit total in the slot's block (null /
// false without the block).
uint8_t* CounterTotals_RunFlag(int slot, int channel);
bool CounterTotals_Get(int slot, int channel, uint64_t* total);
void CounterTotals_Set(int slot, int channel, uint64_t total);
// total += (raw - last) as a signed 32-bit step; last := raw.
void CounterTotals_Step(int slot, int channel, uint32_t raw);
