/*
 * Waits with poll() on a small fixed set of descriptors and remembers what it found. A loop clears
 * the set, adds its sockets and ports, runs the wait, then asks by index whether a read is worth
 * trying. The wait copies the results into the entries and sets polled; without that flag the
 * answer is yes, so doubt costs a needless call and not a missed one.
 */
#include "platform/waitset.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>


void Z9Wait_Clear(Z9WaitSet* set) {
  set->count = 0;
  set->readyNow = false;
  set->polled = false;
}

namespace {

// A dropped entry gets -1, for which Z9Wait_MayRead answers true, so the caller still serves it.
int Add(Z9WaitSet* set, int fd, int16_t events) {
  if (fd < 0 || events == 0 || set->count >= kZ9WaitCapacity) return -1;
  set->entry[set->count] = Z9WaitEntry{fd, events, 0};
  return set->count++;
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

int Z9Wait_AddSocket(Z9WaitSet* set, Z9Socket s, bool read, bool write) {
  if (s == kZ9NoSocket || s > static_cast<Z9Socket>(INT_MAX)) return -1;
  int16_t events = static_cast<int16_t>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  return Add(set, static_cast<int>(s), events);
}

void Z9Wait_AddComPortInput(Z9WaitSet* set, const ComPort* port) {
  (void)Add(set, ComPort_InputFd(port), POLLIN);
}

void Z9Wait_MarkReady(Z9WaitSet* set) { set->readyNow = true; }

int Z9Wait_Run(Z9WaitSet* set, uint32_t timeoutMs) {
  set->polled = false;
  // A marked set does not wait, but still looks: its entries' readiness
  // spares the next pass the calls that would find nothing.
  if (set->readyNow) {
    if (set->count == 0) return 1;
    timeoutMs = 0;
  }
  pollfd fds[kZ9WaitCapacity];
  for (uint16_t i = 0; i < set->count; ++i) {
    fds[i].fd = set->entry[i].fd;
    fds[i].events = set->entry[i].events;
    fds[i].revents = 0;
  }
  // A signal ends poll() early: the wait goes on for what is left of it.
  uint64_t end = NowMs() + timeoutMs;
  // With a time-out of 100 ms and a signal after 30 ms, the next poll() gets 70 ms.
  for (;;) {
    uint64_t now = NowMs();
    int left = now >= end ? 0 : static_cast<int>(end - now);
    int r = poll(fds, set->count, left);
    if (r >= 0) {
      for (uint16_t i = 0; i < set->count; ++i) set->entry[i].revents = fds[i].revents;
      set->polled = true;
      return set->readyNow && r == 0 ? 1 : r;
    }
    if (errno != EINTR || left == 0) return set->readyNow ? 1 : 0;
  }
}

bool Z9Wait_MayRead(const Z9WaitSet* set, int index) {
  if (!set->polled || index < 0 || index >= set->count) return true;
  const Z9WaitEntry& e = set->entry[index];
  if (!(e.events & POLLIN)) return true;
  // Errors and hang-ups count as readable, so that the caller's receive gets to see them.
  return (e.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
}
