// Driver of the PWM output board of the parallel bus (type 0x9401, ID 'd':
// 8 pulse outputs and 8 digital inputs) and the custom block PWM_9401 that
// runs one output from a program. The board counts a time base of
// 10,000,000 ticks per second; a count n with prescaler p lasts n x 2^p
// ticks. Runs in the VM cycle thread.
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;

constexpr int kPwmChannels = 8;
constexpr uint32_t kPwmTicksPerSecond = 10000000;
// A time of more ticks than this does not fit 16 bits at prescaler 7.
constexpr uint32_t kPwmMaxTicks = (65535u << 7) | 127u;

struct PwmChannelRec {
  uint16_t high, low, pulses;
  uint8_t prescaler;  // 0..7
  uint8_t gateEnable;
  uint8_t mode;       // 1 continuous, 0 counted pulses
};

enum PwmWhat : int { kPwmTimes = 0, kPwmPulseCount = 1, kPwmMode = 2, kPwmStart = 3 };

// 0, -2 slot outside 0..7, -1 not a 'd' board, -3 channel outside 0..7.
int PwmBoard_Check(int slot, int channel);
int PwmBoard_Init(int slot);
// Selects the channel, verifies the echo (-4), then writes the part asked.
int PwmBoard_WriteRegisters(int slot, int channel, const PwmChannelRec& rec, int what);
// The smallest prescaler (0..7) at which the time fits 16 bits; -1 when
// none does.
int PwmBoard_Prescaler(uint32_t ticks);
int PwmBoard_SetTimes(int slot, int channel, uint32_t highTicks, uint32_t lowTicks);
// divisor = 10 x frequency (tenths of a hertz), duty in per mille.
int PwmBoard_SetFrequency(int slot, int channel, uint32_t divisor, uint32_t dutyPerMille);
int PwmBoard_SetPulseCount(int slot, int channel, uint16_t count);
int PwmBoard_SetMode(int slot, int channel, uint8_t mode);
int PwmBoard_Start(int slot, int channel);
int PwmBoard_Stop(int slot, int channel);
int PwmBoard_Gate(int slot, int channel, bool on);
// Bit c: input c is on (0 for a failed check).
uint8_t PwmBoard_ReadInputs(int slot);
PwmChannelRec PwmBoard_Channel(int slot, int channel);
bool PwmBoard_IsRunning(int slot, int channel);

// The swap flag of a redundant pair (this controller has just become the
// active one); filled by the shell when redundancy is wired, else absent.
struct PwmRedundancyHooks {
  bool (*swapped)();
};
extern PwmRedundancyHooks g_pwmRedundancy;

constexpr int32_t kPwmBlockInstanceSize = 20;
int32_t Z9Blk_PWM_9401(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                       const uint8_t* operands);
