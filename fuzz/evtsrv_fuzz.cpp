// Client frames of the event server through its parser, interleaved with
// events queued and frames built, acknowledged or forgotten, on one client
// slot (in process, no sockets). The queue and frame bounds are checked
// after every step.
//
// Input: a sequence of steps. Step byte s: s % 4 = 0 queue an event (class,
// sub, data length, then that many data bytes), 1 build a frame, 2 a client
// frame (length byte n, then n bytes: parsed; valid ones are consumed), 3
// forget what is in flight or empty the value queue.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/evtsrv.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// fill <= capacity, inFlight <= fill and lostReported <= lost in every
// queue. Each bound b - a is taken in 64 bits, where it wraps to a number
// with the top bit set exactly when a > b (all are 32 bits or less): one
// test for all twelve, run after every step.
void CheckBounds(const Z9EventClient& c) {
  uint64_t broken = 0;
  for (const Z9EventQueue& q : c.queue) {
    broken |= (uint64_t{q.capacity} - q.fill) | (uint64_t{q.fill} - q.inFlight) |
              (uint64_t{q.lost} - q.lostReported);
  }
  Check(broken >> 63 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint32_t kCaps[4] = {1024, 256, 512, 300};
  static std::vector<uint8_t> buffers(1024 + 256 + 512 + 304);
  Z9EventClient c{};
  uint8_t* b = buffers.data();
  for (int k = 0; k < 4; ++k) {
    c.queue[k].capacity = kCaps[k];
    c.queue[k].id = k == 3 ? 7 : 0;
    c.queue[k].buffer = b;
    b += (kCaps[k] + 7) & ~7u;
  }
  Z9EvtSrv_InitClient(nullptr, &c);
  c.slot = 1;
  c.mask = 0xFF;
  size_t p = 0;
  while (p < size) {
    uint8_t step = data[p++];
    switch (step % 4) {
      case 0: {
        if (size - p < 3) return 0;
        uint8_t cls = data[p], sub = data[p + 1], n = data[p + 2];
        p += 3;
        if (size - p < n) return 0;
        Z9EvtSrv_QueueEvent(&c, cls, sub, n, data + p, 0x07EA0C12, 1234);
        p += n;
        break;
      }
      case 1: {
        uint16_t records = Z9EvtSrv_BuildAnswer(&c, 0x07EA0C12, 5678);
        uint32_t limit = c.limit >= 1 && c.limit <= kZ9EvtFrameSize ? c.limit : kZ9EvtFrameSize;
        if (limit < kZ9EvtMinLimit) limit = kZ9EvtMinLimit;
        Check(c.frameLength >= 6 && c.frameLength < limit && c.frame[5] == records);
        // The records cover the frame exactly.
        uint32_t at = 6;
        for (unsigned i = 0; i < records; ++i) {
          Check(at + kZ9EvtRecordHeader <= c.frameLength);
          at += kZ9EvtRecordHeader + c.frame[at + 2];
        }
        Check(at == c.frameLength && at - 4 == (uint32_t{c.frame[2]} << 8 | c.frame[3]));
        break;
      }
      case 2: {
        if (p >= size) return 0;
        size_t n = data[p++];
        if (size - p < n) n = size - p;
        uint16_t mask = 0;
        uint32_t limit = 0;
        if (Z9EvtSrv_ParseRequest(&c, data + p, static_cast<uint32_t>(n), &mask, &limit)) {
          Check(n >= 10);
          Z9EvtSrv_ConsumeInFlight(&c);
          c.mask = mask;
          c.limit = limit;
        }
        p += n;
        break;
      }
      default:
        if (step & 4) {
          Z9EvtSrv_ForgetInFlight(&c);
        } else {
          Z9EventQueue& q = c.queue[2];
          q.fill = q.inFlight = 0;
          q.empty = 1;
        }
        break;
    }
    CheckBounds(c);
  }
  return 0;
}
