#include "platform/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit-at-a-time CRC-16/MODBUS, written from the definition, to check the
// table form against.
uint16_t BitwiseCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t k = 0; k < n; ++k) {
    crc ^= p[k];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

TEST(Crc16, KnownVectors) {
  Crc16_BuildTable();
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t crc;
  };
  const Case cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
      {{}, 0xFFFF},
      {{0x00}, 0x40BF},
      // Modbus RTU "read holding registers" request 01 03 00 00 00 0A; it is
      // sent with the CRC low byte first: C5 CD.
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc16_Compute(c.bytes.data(), c.bytes.size()), c.crc);
}

TEST(Crc16, TableMatchesBitwiseDefinition) {
  // Every single byte value exercises every table entry.
  for (unsigned v = 0; v < 256; ++v) {
    const uint8_t b = static_cast<uint8_t>(v);
    EXPECT_EQ(Crc16_Compute(&b, 1), BitwiseCrc(&b, 1)) << v;
  }
  std::mt19937 rng(7);
  std::vector<uint8_t> data(65535);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n : {2u, 3u, 255u, 256u, 4097u, 65535u})
    EXPECT_EQ(Crc16_Compute(data.data(), n), BitwiseCrc(data.data(), n)) << n;
}

TEST(Crc16, AppendingTheCrcLowByteFirstGivesZero) {
  uint8_t frame[8] = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03};
  const uint16_t crc = Crc16_Compute(frame, 6);
  frame[6] = static_cast<uint8_t>(crc & 0xFF);
  frame[7] = static_cast<uint8_t>(crc >> 8);
  EXPECT_EQ(Crc16_Compute(frame, 8), 0);
}

}  // namespace
