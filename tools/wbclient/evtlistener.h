// Event listener: subscribes to a runtime's event server (TCP port 9000)
// and acknowledges the event frames it receives.
//
// Written from the event protocol alone. The server sends frames 'Z','9',
// a big-endian count of the bytes after byte 3, 18, a record count and the
// records: class, sub, data length, client slot, date (BE32, year x 65536 +
// month x 256 + day), time of day in ms (BE32), data. The client answers
// every frame with a subscription frame 'Z','9',0,6 (or 10),18, mask,
// identifier (BE32) [, frame size limit (BE32)]; a frame left unanswered for
// 5 s costs the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/wbclient/wbclient.h"

namespace wb {

inline constexpr uint16_t kEventPort = 9000;
inline constexpr size_t kEventFrameMax = 1024;

struct EventRecord {
  uint8_t cls = 0, sub = 0, slot = 0;
  uint32_t date = 0, timeOfDay = 0;
  Bytes data;
};

struct EventFrame {
  Bytes raw;
  std::vector<EventRecord> records;
};

// Checks the frame and every record length against it.
bool ParseEventFrame(const Bytes& raw, EventFrame* out);
// Subscription frame; limit < 0 leaves the frame size limit out.
Bytes SubscriptionFrame(uint8_t mask, uint32_t id, int64_t limit);
// One line: slot, class, sub, date, time and the data (as text when it is
// printable, else as hex).
std::string FormatEvent(const EventRecord& r);

class EventListener {
 public:
  bool Connect(const std::string& address, uint16_t port = kEventPort, int timeoutMs = 3000,
               const std::string& local = {});
  void Subscribe(uint8_t mask, uint32_t id = 0, int64_t limit = -1) {
    mask_ = mask, id_ = id, limit_ = limit;
  }
  // Waits up to timeoutMs for the next frame: 1 a frame, 0 none yet, -1 the
  // connection closed or the server sent no event frame (see error()).
  int Receive(EventFrame* frame, int timeoutMs);
  // Answers the last frame with the subscription.
  bool Acknowledge() { return client_.SendRaw(SubscriptionFrame(mask_, id_, limit_)); }
  // Answers with a frame that is no acknowledgement: the server keeps the
  // events and sends them again.
  bool Decline() { return client_.SendRaw(Bytes{'Z', '9', 0, 0}); }
  uint8_t mask() const { return mask_; }
  const std::string& error() const { return error_.empty() ? client_.error() : error_; }

 private:
  Client client_;
  Bytes in_;
  uint8_t mask_ = 0x0F;
  uint32_t id_ = 0;
  int64_t limit_ = -1;
  std::string error_;
};

}  // namespace wb
