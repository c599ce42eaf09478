// The fixed blocks and frames of the redundancy link as a backup and an
// active controller receive them: the code information block, the settings
// block, the backup answer, heartbeat bytes, alive datagrams, and a code
// image announced by a partner.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "redundancy/redalive.h"
#include "redundancy/redclient.h"
#include "redundancy/redwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t block[kRedInfoSize] = {};
  std::memcpy(block, data, size < sizeof block ? size : sizeof block);
  RedCodeInfo info{};
  if (RedInfo_Decode(block, &info)) {
    for (const auto& entry : info.monitor) {
      if (entry[0] > 4 || entry[1] < 1 || entry[1] > 60) std::abort();
    }
    for (int p = 0; p < kRedPorts; ++p) {
      char text[48];
      Red_PortSettingsText(p + 1, info.portCodes[p], text, sizeof text);
    }
  }
  RedSettings s{};
  RedSettings_Decode(block, &s);
  if (RedSettings_ClockValid(s) && (s.month < 1 || s.month > 12 || s.hour > 23)) std::abort();
  RedAnswer a{};
  RedAnswer_Decode(block, &a);
  Red_FindMarker(data, static_cast<uint32_t>(size));
  Red_DatagramKind(data, static_cast<uint32_t>(size));
  // A code image received whole: the announced size and CRC are its own.
  if (size >= 8) {
    std::vector<uint8_t> image(data, data + size);
    uint32_t crc;
    std::memcpy(&crc, data + size - 4, 4);
    Red_CodeImageAcceptable(image.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(size), crc);
  }
  return 0;
}
