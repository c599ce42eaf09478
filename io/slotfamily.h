// Family data of a module on the internal serial line: what the command
// steps store and the accessors (io/slotdata.h) read and write. Each family
// uses the fields it needs; the rest stay 0.
#pragma once

#include <cstdint>

constexpr int kSlotMaxAnalogIn = 20;
constexpr int kSlotMaxAnalogOut = 8;
constexpr int kSlotMaxCounters = 8;
constexpr int kSlotHartData = 255;

// A HART request or reply: preamble count, delimiter, five address bytes
// (one used unless bit 7 of the delimiter is set), command, byte count, data.
struct SlotHartRecord {
  uint8_t preambles;
  uint8_t delimiter;
  uint8_t address[5];
  uint8_t command;
  uint8_t count;
  uint8_t data[kSlotHartData];
};

struct SlotFamilyData {
  // Configuration triple tested and written by the configuration steps.
  uint8_t cfgType;
  uint8_t cfgBaud;
  uint8_t cfgFormat;
  uint8_t fahrenheit;

  // Analog inputs.
  int16_t raw[kSlotMaxAnalogIn + 2];   // the 9104 and 9119 keep two words first
  uint8_t range[kSlotMaxAnalogIn];     // input range codes (the 9145's channel codes)
  uint8_t wide;                        // 9109 / 9107: 20 (16) channels when set

  // Analog outputs.
  uint8_t outRange[kSlotMaxAnalogOut];
  float aoValue[kSlotMaxAnalogOut];
  uint16_t aoCode[kSlotMaxAnalogOut];  // 9119 output codes
  uint8_t aoPending;                   // channels still to write
  uint8_t aoChanged;                   // 9104: its analog value changed
  uint8_t aoStatus;                    // output status byte (families 14, 15, 29)

  // Digital outputs and inputs.
  uint32_t doImage;
  uint8_t doChanged;
  uint32_t diWord;
  uint8_t diByte;                      // input byte of the combined modules

  // Running step state.
  uint8_t channel;
  uint16_t polls;
  uint16_t statusReads;
  uint8_t setupSends;                  // acknowledged sends of a repeating set-up step

  // Counter modules.
  uint32_t counter[kSlotMaxCounters];
  uint8_t clearPending;                // counters whose clear is requested
  uint8_t counterMode;                 // 9144 mode digit
  uint8_t trigHigh, trigLow;           // 9144 trigger levels, tenths of a volt
  uint8_t firstPoll;
  uint8_t skipFirmwareSetup;
  uint16_t preset[3];                  // 9145 preset values
  uint8_t presetMask;
  uint8_t presetIndex;
  uint8_t filterCount;
  uint8_t faMask, fhMask;
  int slotBlock;                       // slot whose BoardIoData block holds the totals, -1 none

  // 9104 analog output value.
  float value9104;

  // HART pass-through (9146).
  int8_t hartState;
  uint8_t hartChannel;
  uint32_t hartSent;
  SlotHartRecord hart;
};
