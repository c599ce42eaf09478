// Byte streams through the RTU slave blocks' frame parser (as their serial
// line delivers them, in chunks), answered by the slave core.
//
// Input: byte 0 picks the unit input (bits 0-1: 0, 1, 2 or 7) and the chunk
// size (bits 2-7, 0 = all at once); the rest is the line's byte stream.
#include <cstdint>
#include <cstring>

#include "fuzz/mbslave_fuzz_db.h"
#include "modbus/mbslave_blocks.h"
#include "modbus/mbslave_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Z9Database* db = mbfuzz::Db();
  static constexpr uint8_t kUnits[4] = {0, 1, 2, 7};
  uint8_t unitInput = kUnits[data[0] & 3];
  size_t chunk = data[0] >> 2;
  if (chunk == 0) chunk = size;
  Z9MbDevice* slave = Z9MBS_FindSlave(Z9Db_Table(db, Z9DB_MODBUS), nullptr);
  uint8_t unit = Z9MBS_SlaveUnit(slave, unitInput);
  static uint8_t instance[kZ9MbSlaveRtuInstance];
  std::memset(instance, 0, sizeof instance);
  for (size_t pos = 1; pos < size;) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    uint16_t pending = Z9MBS_RtuTake(db, instance, data + pos, static_cast<uint16_t>(n), unit, unitInput, nullptr);
    if (pending > 256) __builtin_trap();
    pos += n;
  }
  return 0;
}
