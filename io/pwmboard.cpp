/*
 * Drives pulse outputs through a board's byte registers and runs one output from a program block.
 * Setters update a channel's record in g_rec and then write the affected part through
 * PwmBoard_WriteRegisters, which selects the channel first. The block compares its clamped inputs
 * with the values kept in its instance and calls the setters only for a change, ending with at
 * most one start per run. g_rec and g_running belong to the board channel, not to the instance, so
 * two blocks on one channel would share them.
 */
#include "io/pwmboard.h"

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardregs.h"
#include "io/iopins.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"

// Starts with a null function pointer, which the block takes as no redundancy.
PwmRedundancyHooks g_pwmRedundancy{};

namespace {

constexpr uint8_t kIdPwm = 'd';

// The settings last asked for, per channel. Prescaler, gate and mode share one register byte, so
// changing one of them needs the other two from here.
PwmChannelRec g_rec[kBoardSlots][kPwmChannels];
// Set by a start and cleared by PwmBoard_Stop, not read from the board: a counted pulse train that
// has run out still shows as running.
bool g_running[kBoardSlots][kPwmChannels];

// Prescaler 3 with the gate enabled in continuous mode gives 3 + 8 + 16 = 27.
uint8_t ModeByte(const PwmChannelRec& r) {
  return static_cast<uint8_t>((r.prescaler & 7) + 8 * (r.gateEnable ? 1 : 0) + 16 * (r.mode ? 1 : 0));
}

void WriteWord(int slot, uint32_t reg, uint16_t v) {
  BoardReg_Write(slot, reg, static_cast<uint8_t>(v));
  BoardReg_Write(slot, reg + 1, static_cast<uint8_t>(v >> 8));
}

// A count the board can run: 0 would last 65536 steps.
uint16_t Count(uint32_t ticks, int prescaler) {
  // The shift rounds down, so 5 ticks at prescaler 3 would be 0 and become 1. The caller must pass
  // a prescaler at which the ticks fit 16 bits, or the cast would cut the upper bits.
  uint32_t n = ticks >> prescaler;
  return static_cast<uint16_t>(n == 0 ? 1 : n);
}

}  // namespace

int PwmBoard_Check(int slot, int channel) {
  // The slot is tested before it is used to read the ID, and callers rely on an accepted slot and
  // channel as indexes into g_rec.
  if (slot < 0 || slot >= kBoardSlots) return kBoardBadSlot;
  if (Board_ReadId(slot) != kIdPwm) return kBoardWrongId;
  // Channels are 0..7: one bit each in the 8-bit registers.
  if (channel < 0 || channel >= kPwmChannels) return kBoardBadChannel;
  return kBoardOk;
}

int PwmBoard_Init(int slot) {
  // Channel 0 only satisfies the channel test; this call concerns the slot and its ID.
  int r = PwmBoard_Check(slot, 0);
  if (r != 0) return r;
  BoardReg_Write(slot, 0, 0);
  return 0;
}

int PwmBoard_WriteRegisters(int slot, int channel, const PwmChannelRec& rec, int what) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  uint8_t mask = static_cast<uint8_t>(1u << channel);
  BoardReg_Write(slot, 7, mask);
  // Registers 8 to 15 serve whichever channel is selected. Without this echo test a failed
  // selection would put the settings on another output.
  if (BoardReg_Read(slot, 5) != mask) return kBoardBadValue;
  switch (what) {
    case kPwmTimes:
      WriteWord(slot, 8, rec.high);
      WriteWord(slot, 10, rec.low);
      break;
    case kPwmPulseCount:
      if (rec.pulses == 0)
        BoardReg_Write(slot, 12, 1);
      else
        WriteWord(slot, 12, rec.pulses);
      break;
    case kPwmMode: BoardReg_Write(slot, 14, ModeByte(rec)); break;
    case kPwmStart: BoardReg_Write(slot, 15, 0); break;
    default: return kBoardBadValue;
  }
  return 0;
}

// 100000 ticks do not fit at 0, but 100000 >> 1 = 50000 does, so the answer is 1. The last time
// that fits is 8388607 ticks, about 0.84 s; 8388608 gives -1.
int PwmBoard_Prescaler(uint32_t ticks) {
  for (int p = 0; p <= 7; ++p)
    if ((ticks >> p) <= 0xFFFF) return p;
  return -1;
}

int PwmBoard_SetTimes(int slot, int channel, uint32_t highTicks, uint32_t lowTicks) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  int ph = PwmBoard_Prescaler(highTicks), pl = PwmBoard_Prescaler(lowTicks);
  if (ph < 0) return kBoardHighTooLong;
  if (pl < 0) return kBoardLowTooLong;
  // Both times share the channel's one prescaler, so the longer time decides: 100000 high and 1000
  // low run at prescaler 1 with counts 50000 and 500. The record is still unchanged if either time
  // was too long.
  int p = ph > pl ? ph : pl;
  PwmChannelRec& rec = g_rec[slot][channel];
  rec.prescaler = static_cast<uint8_t>(p);
  rec.high = Count(highTicks, p);
  rec.low = Count(lowTicks, p);
  // The prescaler travels in the mode byte, so the counts written next would have the wrong length
  // without this write.
  r = PwmBoard_WriteRegisters(slot, channel, rec, kPwmMode);
  if (r != 0) return r;
  return PwmBoard_WriteRegisters(slot, channel, rec, kPwmTimes);
}

int PwmBoard_SetFrequency(int slot, int channel, uint32_t divisor, uint32_t dutyPerMille) {
  if (divisor == 0 || dutyPerMille > 1000) return kBoardBadValue;
  // divisor is in tenths of a hertz: ticks per period = time base x 10 / divisor.
  uint64_t period = uint64_t{kPwmTicksPerSecond} * 10 / divisor;
  // The products need 64 bits: divisor 1 gives a period of 100,000,000 ticks, times up to 1000.
  // For 1 kHz the divisor is 10000 and the period 10000 ticks, so duty 250 gives 2500 high and
  // 7500 low.
  uint64_t high = dutyPerMille * period / 1000, low = (1000 - dutyPerMille) * period / 1000;
  return PwmBoard_SetTimes(slot, channel, high > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(high),
                           low > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(low));
}

int PwmBoard_SetPulseCount(int slot, int channel, uint16_t count) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  g_rec[slot][channel].pulses = count;
  return PwmBoard_WriteRegisters(slot, channel, g_rec[slot][channel], kPwmPulseCount);
}

int PwmBoard_SetMode(int slot, int channel, uint8_t mode) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  PwmChannelRec& rec = g_rec[slot][channel];
  rec.mode = mode ? 1 : 0;
  if (rec.mode == 1) {
    // Continuous mode overwrites the stored pulse count, so a return to counted mode needs
    // PwmBoard_SetPulseCount again, as RunBlock does.
    rec.pulses = 1;
    PwmBoard_WriteRegisters(slot, channel, rec, kPwmPulseCount);
  }
  return PwmBoard_WriteRegisters(slot, channel, rec, kPwmMode);
}

int PwmBoard_Start(int slot, int channel) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  PwmChannelRec& rec = g_rec[slot][channel];
  // The gate bit is written before the start command, and the channel counts as running only once
  // that command was accepted.
  rec.gateEnable = 1;
  if (PwmBoard_WriteRegisters(slot, channel, rec, kPwmMode) != 0) return kBoardWrongId;
  r = PwmBoard_WriteRegisters(slot, channel, rec, kPwmStart);
  if (r == 0) g_running[slot][channel] = true;
  return r;
}

int PwmBoard_Stop(int slot, int channel) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  PwmChannelRec& rec = g_rec[slot][channel];
  rec.gateEnable = 0;
  r = PwmBoard_WriteRegisters(slot, channel, rec, kPwmMode);
  // The gate bit goes off and on again, so the channel is left enabled but without a new start
  // command. The answer is that of the first write.
  rec.gateEnable = 1;
  PwmBoard_WriteRegisters(slot, channel, rec, kPwmMode);
  g_running[slot][channel] = false;
  return r;
}

int PwmBoard_Gate(int slot, int channel, bool on) {
  int r = PwmBoard_Check(slot, channel);
  if (r != 0) return r;
  uint8_t mask = static_cast<uint8_t>(1u << channel);
  if (on) {
    PwmBoard_WriteRegisters(slot, channel, g_rec[slot][channel], kPwmMode);
    // Registers 3 and 4 hold one bit per channel with opposite meaning. Reading them back keeps
    // the other channels' bits, and clearing before setting avoids both bits being on at once.
    BoardReg_Write(slot, 4, static_cast<uint8_t>(BoardReg_Read(slot, 4) & ~mask));
    BoardReg_Write(slot, 3, static_cast<uint8_t>(BoardReg_Read(slot, 3) | mask));
  } else {
    BoardReg_Write(slot, 3, static_cast<uint8_t>(BoardReg_Read(slot, 3) & ~mask));
    BoardReg_Write(slot, 4, static_cast<uint8_t>(BoardReg_Read(slot, 4) | mask));
  }
  return 0;
}

uint8_t PwmBoard_ReadInputs(int slot) {
  if (PwmBoard_Check(slot, 0) != 0) return 0;
  // The register shows an active input as 0: a reading of 0xFE gives 0x01, input 0 on.
  return static_cast<uint8_t>(~BoardReg_Read(slot, 1));
}

PwmChannelRec PwmBoard_Channel(int slot, int channel) {
  return slot >= 0 && slot < kBoardSlots && channel >= 0 && channel < kPwmChannels ? g_rec[slot][channel]
                                                                                   : PwmChannelRec{};
}

bool PwmBoard_IsRunning(int slot, int channel) {
  return slot >= 0 && slot < kBoardSlots && channel >= 0 && channel < kPwmChannels && g_running[slot][channel];
}

// --- PWM_9401 ---------------------------------------------------------------------

namespace {

// Instance: the values last written (divisor, duty per mille, pulse count,
// enable) and the start / restart marks.
constexpr int kInstDivisor = 0, kInstDuty = 4, kInstPulses = 8, kInstEnable = 12, kInstStart = 13,
              kInstRestart = 14;
// Operands 0 to 5 are read and 6 to 8 are written; kOpError + 1 is the operand count handed on
// below.
constexpr int kOpSlot = 0, kOpChannel = 1, kOpFrequency = 2, kOpDuty = 3, kOpPulses = 4, kOpEnable = 5,
              kOpDone = 6, kOpRunning = 7, kOpError = 8;

// Stores values the clamped inputs can't take (divisor is at least 10, duty at least 1, pulses
// never 0, enable 0 or 1), so the next run finds everything changed and writes it all.
void Forget(uint8_t* inst) {
  z9::StoreLE32(inst + kInstDivisor, static_cast<uint32_t>(-10));
  z9::StoreLE32(inst + kInstDuty, static_cast<uint32_t>(-1));
  z9::StoreLE32(inst + kInstPulses, 0);
  inst[kInstEnable] = 99;
}

int32_t Load(const uint8_t* inst, int off) { return static_cast<int32_t>(z9::LoadLE32(inst + off)); }

void RunBlock(const IoPins& pins, uint8_t* inst) {
  // Set before the slot tests, so the block reports done even when it leaves early.
  pins.SetBool(kOpDone, true);
  int32_t slot = pins.Dint(kOpSlot), channel = pins.Dint(kOpChannel);
  if (slot < 0 || slot >= kBoardSlots || channel < 0 || channel >= kPwmChannels) return;
  if (!BoardCfg_State().pwmConfigured[slot]) return;
  int64_t divisor = int64_t{pins.Dint(kOpFrequency)} * 10;
  // Holds the output to 1 Hz up to 500 kHz in tenths of a hertz; the multiplication above is in 64
  // bits because a large input would overflow 32.
  divisor = divisor < 10 ? 10 : divisor > 5000000 ? 5000000 : divisor;
  // A duty that is not a number runs at the lowest duty.
  float d = pins.Real(kOpDuty) * 1000.0f;
  int32_t duty = !(d >= 1.0f) ? 1 : d >= 999.0f ? 999 : static_cast<int32_t>(d);
  int32_t pulses = pins.Dint(kOpPulses);
  // -1 stands for continuous output and 0 is raised to 1, which keeps 0 free as the mark in
  // Forget.
  pulses = pulses < 0 ? -1 : pulses == 0 ? 1 : pulses > 65535 ? 65535 : pulses;
  bool enable = pins.Bool(kOpEnable);
  if (g_pwmRedundancy.swapped != nullptr && g_pwmRedundancy.swapped()) Forget(inst);
  if (pulses != Load(inst, kInstPulses)) {
    z9::StoreLE32(inst + kInstPulses, static_cast<uint32_t>(pulses));
    if (g_running[slot][channel]) {
      // A running output is stopped before its count changes; the restart mark starts it again at
      // the end of this run.
      PwmBoard_Stop(slot, channel);
      inst[kInstRestart] = 1;
    }
    if (pulses < 0) {
      PwmBoard_SetMode(slot, channel, 1);
    } else {
      PwmBoard_SetMode(slot, channel, 0);
      PwmBoard_SetPulseCount(slot, channel, static_cast<uint16_t>(pulses));
    }
  }
  if (divisor != Load(inst, kInstDivisor) || duty != Load(inst, kInstDuty)) {
    z9::StoreLE32(inst + kInstDivisor, static_cast<uint32_t>(divisor));
    z9::StoreLE32(inst + kInstDuty, static_cast<uint32_t>(duty));
    PwmBoard_SetFrequency(slot, channel, static_cast<uint32_t>(divisor), static_cast<uint32_t>(duty));
    if (g_running[slot][channel]) inst[kInstRestart] = 1;
  }
  if ((enable ? 1 : 0) != inst[kInstEnable]) {
    inst[kInstEnable] = enable ? 1 : 0;
    if (enable) {
      inst[kInstStart] = 1;
    } else {
      PwmBoard_Stop(slot, channel);
      // Drops a restart noted earlier in this same run, which would otherwise switch the disabled
      // output back on.
      inst[kInstStart] = inst[kInstRestart] = 0;
    }
  }
  if (inst[kInstStart] || inst[kInstRestart]) {
    inst[kInstStart] = inst[kInstRestart] = 0;
    PwmBoard_Start(slot, channel);
    g_running[slot][channel] = true;
  }
  pins.SetBool(kOpRunning, g_running[slot][channel]);
  pins.SetDint(kOpError, 0);
}

}  // namespace

int32_t Z9Blk_PWM_9401(uint16_t command, Z9Database* db, VmAddr, VmAddr instanceData, const uint8_t* operands) {
  if (command == Z9FB_CMD_INIT_INSTANCE) {
    if (instanceData != 0 && VmMem_Contains(instanceData, kPwmBlockInstanceSize)) {
      uint8_t* inst = VmMem_As<uint8_t>(instanceData);
      // Clears the start and restart marks too, which Forget leaves alone.
      for (int i = 0; i < kPwmBlockInstanceSize; ++i) inst[i] = 0;
      Forget(inst);
    }
    return 0;
  }
  int32_t answer = 0;
  if (IoPins_NotRun(command, db, operands, kOpError + 1, kPwmBlockInstanceSize, &answer)) return answer;
  if (instanceData == 0 || !VmMem_Contains(instanceData, kPwmBlockInstanceSize)) return 0;
  RunBlock(IoPins{db, operands}, VmMem_As<uint8_t>(instanceData));
  return 0;
}
