// Event listener (see evtlistener.h).
#include "tools/wbclient/evtlistener.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace wb {

namespace {

uint32_t GetBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Fills the output as it goes, so after false its contents may be partial and must not be used.
bool ParseEventFrame(const Bytes& raw, EventFrame* out) {
  if (raw.size() < 6 || raw[0] != 'Z' || raw[1] != '9' || raw[4] != 18) return false;
  // The count excludes the first four bytes: a frame without records has count 2 and 6 bytes in
  // all.
  if ((size_t{raw[2]} << 8 | raw[3]) + 4 != raw.size()) return false;
  out->raw = raw;
  out->records.clear();
  size_t p = 6;
  for (unsigned i = 0; i < raw[5]; ++i) {
    // p never passes the end, so the subtractions cannot wrap; the length byte at p + 2 is read
    // only once 12 header bytes are known to be there.
    if (raw.size() - p < 12 || raw.size() - p - 12 < raw[p + 2]) return false;
    EventRecord r;
    r.cls = raw[p], r.sub = raw[p + 1], r.slot = raw[p + 3];
    r.date = GetBE32(&raw[p + 4]);
    r.timeOfDay = GetBE32(&raw[p + 8]);
    r.data.assign(raw.begin() + p + 12, raw.begin() + p + 12 + raw[p + 2]);
    out->records.push_back(std::move(r));
    p += 12 + raw[p + 2];
  }
  // Bytes left over after the last record make the frame invalid.
  return p == raw.size();
}

Bytes SubscriptionFrame(uint8_t mask, uint32_t id, int64_t limit) {
  // The count covers the 18, the mask and the identifier (6), plus 4 for a limit, hence 10.
  Bytes f = {'Z', '9', 0, static_cast<uint8_t>(limit >= 0 ? 10 : 6), 18, mask};
  auto put32 = [&f](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
  };
  put32(id);
  if (limit >= 0) put32(static_cast<uint32_t>(limit));
  return f;
}

std::string FormatEvent(const EventRecord& r) {
  char head[128];
  uint32_t t = r.timeOfDay;
  // For example, date 0x07E80305 prints 2024-03-05 and time 3723004 prints 01:02:03.004.
  std::snprintf(head, sizeof head, "event slot=%u class=%u sub=%u date=%04u-%02u-%02u time=%02u:%02u:%02u.%03u",
                r.slot, r.cls, r.sub, r.date >> 16, (r.date >> 8) & 0xFF, r.date & 0xFF, t / 3600000u,
                t / 60000u % 60u, t / 1000u % 60u, t % 1000u);
  std::string line = head;
  bool text = !r.data.empty();
  for (uint8_t b : r.data) text = text && b >= 0x20 && b < 0x7F;
  if (text) {
    line += " text=";
    line.append(r.data.begin(), r.data.end());
  } else if (!r.data.empty()) {
    line += " hex=";
    for (uint8_t b : r.data) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      line += h;
    }
  }
  return line;
}

bool EventListener::Connect(const std::string& address, uint16_t port, int timeoutMs,
                            const std::string& local) {
  // Bytes left from an earlier connection would be taken as the start of the next frame.
  in_.clear();
  error_.clear();
  return client_.Connect(address, port, timeoutMs, local);
}

// Serves a frame already buffered before touching the socket, so one read holding several frames
// feeds several calls. It sends nothing: the caller answers with Acknowledge or Decline.
int EventListener::Receive(EventFrame* frame, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (in_.size() >= 4) {
      if (in_[0] != 'Z' || in_[1] != '9') {
        error_ = "not an event frame";
        return -1;
      }
      size_t n = (size_t{in_[2]} << 8 | in_[3]) + 4;
      // Checked before the rest has arrived, so an oversized count fails at once instead of
      // waiting for its bytes.
      if (n > kEventFrameMax) {
        error_ = "event frame longer than 1024 bytes";
        return -1;
      }
      if (in_.size() >= n) {
        Bytes raw(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        if (!ParseEventFrame(raw, frame)) {
          error_ = "malformed event frame";
          return -1;
        }
        return 1;
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    // Zero left still polls once, so a timeout of 0 can pick up waiting bytes.
    if (left < 0) return 0;
    pollfd p{client_.fd(), POLLIN, 0};
    if (poll(&p, 1, left) != 1) return 0;
    uint8_t buf[2048];
    ssize_t r = recv(client_.fd(), buf, sizeof buf, MSG_DONTWAIT);
    // Would-block and interrupted reads go round again under the same deadline.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      error_ = r == 0 ? "connection closed by the runtime" : std::strerror(errno);
      return -1;
    }
    if (r > 0) in_.insert(in_.end(), buf, buf + r);
  }
}

}  // namespace wb
