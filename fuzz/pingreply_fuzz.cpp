// Received ICMP packets through the ping monitor's reply check, as a raw
// socket (with the IP header) and a datagram socket (without) deliver them.
//
// Input: byte 0 bit 0 picks the raw form, bit 1 the identifier check; the
// rest is the packet.
#include <cstdint>
#include <cstring>

#include "addons/pingmon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t target = 0x0900007F;  // 127.0.0.9 in network order
  bool raw = (data[0] & 1) != 0, checkId = (data[0] & 2) != 0;
  bool ours = Ping_IsOurReply(data + 1, size - 1, raw, target, target, checkId, 0x1234, 7);
  // An accepted packet always holds a whole ICMP header of an echo reply.
  if (ours && size - 1 < 8) __builtin_trap();
  return 0;
}
