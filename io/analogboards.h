// Drivers of the analog boards of the parallel bus: the input board
// (types 0x930108 / 0x930116, ID 3; 8 channels or 16 in two banks, 14-bit
// converter with programmable gain) and the output board (type 0x9302,
// ID 5; 4 channels, 14-bit). Both carry a serial calibration memory read at
// configuration. Runs in the VM cycle thread.
#pragma once

#include <cstdint>

constexpr int kAnalogInChannels = 16;
constexpr int kAnalogOutChannels = 4;
constexpr int kAnalogGainCodes = 5;
constexpr int kAnalogCodeMax = 16383;  // 14-bit output code

// Loads the input calibration and primes every channel; the channel gain
// codes come from the board configuration's state.
void AnalogBoard_InitInputs(int slot);
// Eight conversion passes over every configured input board.
void AnalogBoard_ScanInputs();
// Channel result (bank 1 = channels 8..15), 16-bit signed: the 14-bit
// conversion on the 16-bit scale, calibrated by gain and offset.
int16_t AnalogBoard_Result(int slot, int channel);
// One calibration word (0..63) of an input or output board.
uint16_t AnalogBoard_ReadCalWord(int slot, int word);
uint16_t AnalogBoard_ReadOutCalWord(int slot, int word);
void AnalogBoard_LoadOutputCal(int slot);
// Writes a current (mA) or voltage output by the channel's calibration.
// Answers the code written, or -3 for a bad slot / channel, -4 for a value
// that is not a number (nothing is written then).
int AnalogBoard_WriteOutput(int slot, int channel, float mA);
int AnalogBoard_WriteOutputV(int slot, int channel, float volts);

// Calibration as loaded (tests and the exchange).
struct AnalogOutCal {
  float currentGain, currentOffset, voltageGain, voltageOffset;
  uint8_t type;        // '0'..'5'
  int16_t startValue;  // kept when it fits the type's range
};
AnalogOutCal AnalogBoard_OutCal(int slot, int channel);
uint16_t AnalogBoard_OutBoardWord(int slot);
// Input gain word (unsigned) and offset word (signed) of gain code 0..4.
uint16_t AnalogBoard_InGain(int slot, int code);
int16_t AnalogBoard_InOffset(int slot, int code);
