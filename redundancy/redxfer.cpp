/*
 * Both transfers try the socket first and wait only after a call that moved nothing, looping until
 * the whole count is done.
 */
#include "redundancy/redxfer.h"

#include "platform/redlink.h"
#include "redundancy/redwire.h"

namespace {

constexpr uint32_t kWaitStepMs = 50;

}  // namespace

bool Red_SendTimed(Z9Socket s, const uint8_t* bytes, uint32_t n, uint32_t deadline) {
  uint32_t last = Z9OS_TickCount();
  while (n > 0) {
    // The cap also keeps the cast lossless: uncapped, 70000 would become 4464.
    uint16_t piece = static_cast<uint16_t>(n > kRedBufferSize ? kRedBufferSize : n);
    int broken = 0;
    uint16_t sent = Z9OS_Send(s, piece, bytes, &broken);
    if (broken) return false;
    if (sent > 0) {
      bytes += sent;
      n -= sent;
      // Progress restarts the deadline, so it bounds silence, not the whole transfer.
      last = Z9OS_TickCount();
      continue;
    }
    // Unsigned subtraction survives tick wraparound: 0x10 - 0xFFFFFFF0 gives 32.
    if (Z9OS_TickCount() - last >= deadline) return false;
    if (Z9OS_WaitSocket(s, true, kWaitStepMs) < 0) return false;
  }
  return true;
}

// On false, the buffer may already hold part of the data.
bool Red_ReceiveTimed(Z9Socket s, uint8_t* buffer, uint32_t n, uint32_t deadline,
                      bool (*stillAlive)()) {
  uint32_t last = Z9OS_TickCount();
  while (n > 0) {
    uint16_t piece = static_cast<uint16_t>(n > kRedBufferSize ? kRedBufferSize : n);
    int broken = 0;
    uint16_t got = Z9OS_Receive(s, piece, buffer, &broken);
    if (broken) return false;
    if (got > 0) {
      buffer += got;
      n -= got;
      last = Z9OS_TickCount();
      continue;
    }
    if (Z9OS_TickCount() - last >= deadline) return false;
    // Not asked while bytes keep arriving.
    if (stillAlive && !stillAlive()) return false;
    if (Z9OS_WaitSocket(s, false, kWaitStepMs) < 0) return false;
  }
  return true;
}
