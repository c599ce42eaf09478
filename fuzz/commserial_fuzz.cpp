// Byte sequences on the serial line, through the serial side's frame
// collector (workbench frames with their CRC, Modbus RTU requests), the
// request decoders and the answer's CRC (in process, no port).
//
// Input: byte 0 is the step size in which bytes arrive (0 = all at once);
// the rest is the line's byte stream. An upload file (kind-19 requests)
// goes to a data root of the run's own, held in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzzroot.h"
#include "kernel/commfile.h"
#include "kernel/commserial.h"
#include "kernel/commsrv.h"

namespace {

constexpr Z9CommSlot FreeSlot() {
  Z9CommSlot s{};
  s.socket = kZ9NoSocket;
  return s;
}
constexpr Z9CommSlot kFree = FreeSlot();

// The server cleared, as after the main loop's first wait: the scans visit
// the serial slot, the one slot in use, instead of all 64. Only that slot
// and the server's own fields are cleared for each input; that no other
// slot was written is checked every 256th input.
void Reset(Z9CommServer* server) {
  static uint32_t inputs = 0;
  if (inputs++ % 256 == 0) {
    for (int i = 1; i < kZ9CommSlots; ++i) {
      if (std::memcmp(&server->slots[i], &kFree, sizeof kFree) != 0) __builtin_trap();
    }
  }
  std::memset(server, 0, offsetof(Z9CommServer, slots));
  server->slots[0] = kFree;
  auto* tail = reinterpret_cast<uint8_t*>(server->slots + kZ9CommSlots);
  std::memset(tail, 0, sizeof *server - static_cast<size_t>(tail - reinterpret_cast<uint8_t*>(server)));
  server->listenSocket = server->discoverySocket = kZ9NoSocket;
  server->waitHints.slotsKnown = true;
  server->waitHints.slotsUsed = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool rooted = !FuzzRoot_UseMemory("commserial").empty();
  if (!rooted) __builtin_trap();
  static auto server = [] {
    auto made = std::make_unique<Z9CommServer>();
    for (Z9CommSlot& s : made->slots) s = kFree;
    return made;
  }();
  Reset(server.get());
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
  // An upload file the input left open is closed with the input: the next
  // one's clearing of the server would lose it.
  Z9Comm_CloseFileTransfer(server.get());
  return 0;
}
