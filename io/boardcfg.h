// Board configuration: the first-cycle preparation of the driver and its
// services, the record pass that sets up every board and pseudo-board of the
// I/O configuration (again for a backplane board that reappeared), and the
// end-of-first-cycle start of the HMI program.
#pragma once

#include <cstdint>

struct Z9Database;
struct IoRec;

// Board families of the backplane, by type code.
enum class BoardKind : uint8_t {
  kDigitalIn,      // Board_ReadDI8/16/32
  kDigitalInMask,  // 16 inputs with a direction mask (P0)
  kDigitalOut,     // Board_WriteDO8/16/32
  kMixedOut,       // output part of a mixed board (a further group)
  kAnalogOut,
  kAnalogIn,
  kPwm,
  kCounter3,
  kFreq,           // 8-channel counter/frequency board, frequency mode
  kFreqCounter,    // the same board in a counter mode
};

struct BoardTypeInfo {
  int32_t type;
  uint8_t id;     // ID byte in register 0 (0: none, a further group)
  BoardKind kind;
  uint8_t bits;   // digital channels (8, 16, 32); analog channels
};
// The backplane board of a type code, or null (pseudo-boards, modules).
const BoardTypeInfo* BoardCfg_FindType(int32_t type);
bool BoardCfg_IsBackplaneType(int32_t type);
// Modules on the internal serial line: type codes whose hex digits begin
// with 91 (0x91nn, 0x91nnn, 0x91nnnn, such as 0x9105 and 0x9105c).
inline bool BoardCfg_IsModuleType(int32_t type) {
  return (type >> 8) == 0x91 || (type >> 12) == 0x91 || (type >> 16) == 0x91;
}

// Pseudo-board type codes.
constexpr int32_t kPseudoSlotStatus = 1, kPseudoRedundancy = 3, kPseudoRs485 = 5,
                  kPseudoHmiLink = 7, kPseudoSchedule = 16, kPseudoScaling0 = 42,
                  kPseudoScaling1 = 43, kPseudoScaling2 = 44, kPseudoRs485Monitor = 58,
                  kPseudoPing1 = 106, kPseudoPing5 = 110, kPseudoLeds = 154;

struct ScalingSet {
  float offset, gain, rawLow, rawHigh, engLow, engHigh;
  uint8_t valid;
};

struct AnalogInSlot {
  uint8_t gainCode[16];
  float windowHigh, windowLow;
  bool windowActive;
  uint16_t averaging;      // 1..500
  uint16_t count[16];      // running count and sum per channel
  float sum[16];
};

struct BoardCfgState {
  ScalingSet scaling[30];
  bool hmiStarted;
  bool scheduleStarted;
  uint8_t pingListCount;   // 0..50, 10 per configured ping list
  // Board families.
  uint8_t analogCount, analogScanChannels, freqCount, counterCount, pwmCount;
  uint8_t analogConfigured[8], freqConfigured[8], counterConfigured[8], pwmConfigured[8];
  AnalogInSlot analogIn[8];
  uint8_t pwmGate[8][8];
  uint32_t lastRaw[8][8];   // last raw count per counter channel
  uint8_t* runFlags[8];     // into the slot's BoardIoData block (+0)
  uint8_t* totals[8];       // (+8)
};
BoardCfgState& BoardCfg_State();

// A valid scaling set 1..29, or null (0 means no scaling).
const ScalingSet* BoardCfg_Scaling(uint32_t n);
// The set number in bits 8..15 of a channel parameter (two BCD digits).
uint32_t BoardCfg_ScalingNumber(int32_t param);
// A set number of two BCD digits; 0 (no scaling) when a digit is above 9.
uint32_t BoardCfg_BcdNumber(uint32_t byte);

// The configuration pass; works only in the first cycle and in a cycle in
// which a backplane board reappeared.
void BoardIO_Configure(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
// Types 42..44: scaling sets base..base + 9 from the record.
void BoardIO_SetScaling(const IoRec& rec, Z9Database* db, int base);
// Stop: schedule server and HMI link, when a pseudo-board started them.
void BoardCfg_StopServices();
