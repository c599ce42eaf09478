#include "platform/crc16.h"

#include <array>
#include <cstring>

namespace {

struct Crc16Tables {
  std::array<uint8_t, 256> low;
  std::array<uint8_t, 256> high;
};

// The CRC of each byte value, split into its low and high byte.
constexpr Crc16Tables MakeTables() {
  Crc16Tables t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = v;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1;
    t.low[v] = static_cast<uint8_t>(r & 0xFFu);
    t.high[v] = static_cast<uint8_t>(r >> 8);
  }
  return t;
}

constexpr Crc16Tables kBuilt = MakeTables();
constinit Crc16Tables g_tables = kBuilt;

}  // namespace

void Crc16_BuildTable() {
  // Writes only entries that differ (none, unless memory was damaged), so a
  // late call cannot race with a thread already computing; tables that are
  // whole are seen in one comparison.
  if (std::memcmp(&g_tables, &kBuilt, sizeof kBuilt) == 0) return;
  for (unsigned v = 0; v < 256; ++v) {
    if (g_tables.low[v] != kBuilt.low[v]) g_tables.low[v] = kBuilt.low[v];
    if (g_tables.high[v] != kBuilt.high[v]) g_tables.high[v] = kBuilt.high[v];
  }
}

uint16_t Crc16_Compute(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint8_t lo = 0xFF;
  uint8_t hi = 0xFF;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t i = p[k] ^ lo;
    lo = hi ^ g_tables.low[i];
    hi = g_tables.high[i];
  }
  return static_cast<uint16_t>(hi << 8 | lo);
}
