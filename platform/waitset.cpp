#include "platform/waitset.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>


void Z9Wait_Clear(Z9WaitSet* set) {
  set->count = 0;
  set->readyNow = false;
}

namespace {

void Add(Z9WaitSet* set, int fd, int16_t events) {
  if (fd < 0 || events == 0 || set->count >= kZ9WaitCapacity) return;
  set->entry[set->count++] = Z9WaitEntry{fd, events, 0};
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

void Z9Wait_AddSocket(Z9WaitSet* set, Z9Socket s, bool read, bool write) {
  if (s == kZ9NoSocket || s > static_cast<Z9Socket>(INT_MAX)) return;
  int16_t events = static_cast<int16_t>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  Add(set, static_cast<int>(s), events);
}

void Z9Wait_AddComPortInput(Z9WaitSet* set, const ComPort* port) {
  Add(set, ComPort_InputFd(port), POLLIN);
}

void Z9Wait_MarkReady(Z9WaitSet* set) { set->readyNow = true; }

int Z9Wait_Run(Z9WaitSet* set, uint32_t timeoutMs) {
  if (set->readyNow) return 1;
  pollfd fds[kZ9WaitCapacity];
  for (uint16_t i = 0; i < set->count; ++i) {
    fds[i].fd = set->entry[i].fd;
    fds[i].events = set->entry[i].events;
    fds[i].revents = 0;
  }
  // A signal ends poll() early: the wait goes on for what is left of it.
  uint64_t end = NowMs() + timeoutMs;
  for (;;) {
    uint64_t now = NowMs();
    int left = now >= end ? 0 : static_cast<int>(end - now);
    int r = poll(fds, set->count, left);
    if (r >= 0) {
      for (uint16_t i = 0; i < set->count; ++i) set->entry[i].revents = fds[i].revents;
      return r;
    }
    if (errno != EINTR || left == 0) return 0;
  }
}
