// Byte sequences on the serial line, through the serial side's frame
// collector (workbench frames with their CRC, Modbus RTU requests), the
// request decoders and the answer's CRC (in process, no port).
//
// Input: byte 0 is the step size in which bytes arrive (0 = all at once);
// the rest is the line's byte stream.
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernel/commserial.h"
#include "kernel/commsrv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto server = std::make_unique<Z9CommServer>();
  std::memset(server.get(), 0, sizeof *server);
  for (Z9CommSlot& s : server->slots) s.socket = kZ9NoSocket;
  server->listenSocket = server->discoverySocket = kZ9NoSocket;
  // As after the main loop's first wait: the scans visit the serial slot,
  // the one slot in use, instead of all 64.
  server->waitHints.slotsKnown = true;
  server->waitHints.slotsUsed = 1;
  Z9CommSlot& s = server->slots[0];
  s.flags = kZ9SlotInUse | kZ9SlotSerial;
  s.number = 1;
  size_t step = data[0];
  ++data, --size;
  while (size > 0) {
    uint16_t n = static_cast<uint16_t>(step == 0 || step > size ? (size > 4096 ? 4096 : size) : step);
    uint16_t taken = Z9Comm_CollectSerialBytes(&s, data, n, 1);
    data += taken, size -= taken;
    uint16_t slot = 0;
    for (uint8_t kind; (kind = Z9Comm_NextRequest(server.get(), &slot)) != 0;) {
      uint16_t len = 0;
      const uint8_t* frame = Z9Comm_GetRequest(server.get(), slot, &len);
      if (frame == nullptr || len > kZ9CommBufferSize) __builtin_trap();
      Z9DownloadRequest dl;
      if (Z9Comm_GetDownload(server.get(), slot, &dl) &&
          (dl.data < frame || dl.data + dl.length > frame + len)) {
        __builtin_trap();
      }
      Z9StartRequest sr;
      if (Z9Comm_GetStartRequest(server.get(), slot, &sr)) {
        volatile size_t m = std::strlen(sr.name);
        (void)m;
      }
      if (kind == kZ9KindModbusRtu) {
        // An answer as long as the request, less its CRC.
        std::memcpy(Z9Comm_GetAnswer(server.get(), slot), frame, len - 2u);
        Z9Comm_QueueAnswer(server.get(), slot, static_cast<uint16_t>(len - 2));
      } else {
        Z9Comm_AnswerStatus(server.get(), slot, 1);
      }
      Z9Comm_ReleaseRequest(server.get(), slot);
      break;
    }
    // The answer gets its CRC; with no port open it stays pending, so it
    // "leaves" here and the next request can be handed out.
    Z9Comm_SendSerial(&s);
    if (s.answerLength > kZ9CommBufferSize) __builtin_trap();
    s.flags &= static_cast<uint16_t>(~(kZ9SlotAnswer | kZ9SlotPartSent | kZ9SlotCrcAdded));
    s.answerLeft = s.answerLength = 0;
  }
  return 0;
}
