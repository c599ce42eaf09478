// Modbus configuration records of a code image, for ImageBuilder::SetModbusConfig.
//
// Records are little-endian and begin {u16 length, u16 kind}: 1 device
// (master connection, or slave definition with flag 0x100), 2 request (or
// slave area), 3 to 6 variable mappings, 7 statistics entry.
#pragma once

#include <cstdint>
#include <string>

#include "tools/imagebuilder/imagebuilder.h"

namespace z9img {

inline constexpr uint16_t kMbSlave = 0x100;
inline constexpr uint16_t kMbSerial = 0x10;

struct MbDevice {
  uint16_t number = 1;
  uint16_t portOrUnit = 0;  // master: peer port; slave: unit (low byte)
  uint16_t pause = 0;
  uint16_t flags = 0;
  uint16_t reopenDelay = 0;
  std::string text;         // peer address or settings text; slave: its name
};

struct MbRequest {
  uint16_t number = 1;
  uint16_t device = 1;
  uint16_t unit = 1;
  uint16_t mode = 0;
  uint16_t period = 0;
  uint16_t function = 3;    // slave area: 1 coils, 2 inputs, 3 holding, 4 input registers
  uint16_t start = 0;
  uint16_t count = 1;
  uint16_t tries = 1;
  uint16_t timeout = 0;
  int32_t dataSize = -1;    // -1: what the count needs
  int32_t retryPeriod = -1; // -1: a 26-byte record without it
};

struct MbMapping {
  uint16_t kind = 3;        // 3 variable, 4 instance memory, 5/6 with gain and offset
  uint16_t request = 1;
  uint16_t index = 0;
  uint16_t format = 0;      // 0x0002 / 0x8002: 32-bit; STRING kinds: register count
  uint16_t mask = 0xFFFF;
  uint16_t typeCode = 11;
  uint16_t variable = 0;
  uint16_t mappingKind = 0;
  uint32_t instanceOffset = 0;
  float gain = 1.0f;
  float offset = 0.0f;
};

Bytes EncodeMbDevice(const MbDevice& d);
Bytes EncodeMbRequest(const MbRequest& r);
Bytes EncodeMbMapping(const MbMapping& m);
Bytes EncodeMbStats(uint16_t device, uint16_t unit);

// Short forms: a request or slave area by its range, a variable mapping.
Bytes MbArea(uint16_t number, uint16_t device, uint16_t kind, uint16_t start, uint16_t count,
             int32_t dataSize = -1);
Bytes MbVarMapping(uint16_t request, uint16_t index, uint16_t typeCode, uint16_t variable,
                   uint16_t mappingKind = 0, uint16_t format = 0);

}  // namespace z9img
