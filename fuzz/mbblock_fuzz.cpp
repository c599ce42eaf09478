// Replies to MBMASTERTCP and MBMASTERRTU requests, unpacked into a data
// array of the request's type.
//
// Input: byte 0 bit 0 RTU (CRC at the end); bits 1-3 the function (1, 3, 5,
// 7, 16, 17, 23, 4); bits 4-5 the array type (BOOL, INT, USINT, DINT); byte
// 1 the read count and the array size; the rest is the reply from the unit
// byte on.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/database.h"
#include "modbus/mbmaster_blocks.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr uint8_t kFunctions[8] = {1, 3, 5, 7, 16, 17, 23, 4};
  static constexpr uint16_t kTypes[4] = {Z9TYPE_BOOL, Z9TYPE_INT, Z9TYPE_USINT, Z9TYPE_DINT};
  bool rtu = data[0] & 1;
  uint8_t fn = kFunctions[(data[0] >> 1) & 7];
  uint16_t type = kTypes[(data[0] >> 4) & 3];
  uint32_t elements = data[1];
  uint8_t inst[kZ9MbMasterInstance] = {};
  inst[z9mbblk::kUnit] = 1;
  inst[z9mbblk::kFunction] = fn;
  z9::StoreLE16(inst + z9mbblk::kReadCount, data[1]);
  // The array exactly as large as it claims, so that any write past it is seen.
  std::vector<uint8_t> array(2u * elements);
  std::vector<uint8_t> reply(data + 2, data + size);
  Z9MBB_ParseReply(inst, reply.data(), static_cast<uint32_t>(reply.size()), rtu, type,
                   array.empty() ? nullptr : array.data(), type == Z9TYPE_INT ? elements : 2u * elements);
  return 0;
}
