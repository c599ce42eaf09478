// Frames from bindings partners as a poll receives them: both partners of
// the redundant pair are connected over socket pairs, and what each partner
// sends arrives in pieces the input chooses, between cycles. The receiver
// collects the 4-byte header and the announced length (at most the
// 1024-byte buffer), applies the frame, answers it, throws away what came
// behind it, and drops the connection on a bad header, a broken peer or
// 5 s without a frame. The partners' address is no IPv4 address, so a
// reconnect fails at once and no traffic leaves the process. Each input
// starts from the database as built and closes every socket it made.
//
// Input: pieces, each a byte h then its data: bit 7 of h picks the partner,
// bit 6 lets 2.6 s pass first, bits 0-5 give the length (63: the next byte
// times 8, up to 2040). One poll follows each piece; at the end both
// partners close their side and two more polls run.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/bindings_fuzz_db.h"
#include "kernel/bindings.h"
#include "platform/sockets.h"

namespace {

// The partner's end of each connection.
int g_peer[2] = {-1, -1};

void Drain(int fd) {
  uint8_t sink[256];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// The receive state stays inside the frame buffer.
void CheckPartner(const Z9BindPartner& p) {
  bool ok = p.state <= kZ9BindSilent && p.expected <= kZ9BindFrameSize && p.received <= kZ9BindFrameSize &&
            (p.expected == 0 ? p.received < 4 || p.state != kZ9BindConnected : p.received <= p.expected);
  if (!ok) {
    std::fprintf(stderr, "partner state %u expected %u received %u\n", p.state, p.expected, p.received);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bindfuzz::World w("nowhere");
  static int lowestFd = -1;
  if (size > 16384) return 0;
  w.Restore();
  for (int k = 0; k < 2; ++k) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    Z9BindPartner& p = w.partners[k];
    p.socket = static_cast<Z9Socket>(sv[0]);
    p.state = kZ9BindConnected;
    p.stamp = 0;
    p.received = p.expected = p.sent = 0;
    g_peer[k] = sv[1];
  }
  // Descriptors are taken lowest first: one left open by an input shows up
  // as a higher number in the inputs after it.
  if (lowestFd < 0) lowestFd = g_peer[1];
  if (g_peer[1] > lowestFd + 8) {
    std::fprintf(stderr, "descriptors grew: %d, first %d\n", g_peer[1], lowestFd);
    std::abort();
  }
  uint32_t now = 1000, polls = 0;
  auto poll = [&] {
    Z9Bind_Poll(w.db, now);
    now += 20;
    // The answers are read every 8 polls: fewer than the socket holds.
    bool drain = ++polls % 8 == 0;
    for (int k = 0; k < 2; ++k) {
      if (drain) Drain(g_peer[k]);
      CheckPartner(w.partners[k]);
    }
  };
  auto closed = [&](int k) { return w.partners[k].socket == kZ9NoSocket; };
  // Once both connections are gone nothing more reaches the receiver.
  for (size_t at = 0; at < size && !(closed(0) && closed(1));) {
    uint8_t h = data[at++];
    size_t n = h & 0x3F;
    if (n == 0x3F) n = at < size ? 8u * data[at++] : 0;
    if (n > size - at) n = size - at;
    if (h & 0x40) now += 2600;
    if (n > 0) send(g_peer[h >> 7], data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    at += n;
    poll();
  }
  for (int& fd : g_peer) shutdown(fd, SHUT_WR);
  poll();
  poll();
  Z9Bind_Close(w.db);
  for (int& fd : g_peer) {
    close(fd);
    fd = -1;
  }
  return 0;
}
