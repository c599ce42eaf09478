// Wait set: the descriptors a polling loop serves, waited on together.
//
// A loop that used to sleep a fixed time between its passes fills a set with
// what its next pass would serve and waits on it at most that time: the wait
// ends as soon as one of them is ready. Entries past the capacity are dropped
// (the wait then still ends at the bound); something that is ready without a
// descriptor marks the set ready, and the wait returns at once.
//
// After a wait that polled, the set also tells which entries were found idle:
// the next pass can leave out the calls on them that would find nothing (an
// accept with no connection pending, a receive with no bytes).
#pragma once

#include <cstdint>

#include "platform/comport.h"
#include "platform/sockets.h"

inline constexpr uint16_t kZ9WaitCapacity = 128;

struct Z9WaitEntry {
  int fd;
  int16_t events;
  int16_t revents;
};

struct Z9WaitSet {
  uint16_t count;
  bool readyNow;  // something needs a pass whatever the descriptors say
  bool polled;    // the last wait polled the entries: their revents hold
  Z9WaitEntry entry[kZ9WaitCapacity];
};

void Z9Wait_Clear(Z9WaitSet* set);
// Adds a socket to wait on for reading and/or writing; kZ9NoSocket is ignored.
// Answers the entry's index, -1 when nothing was added.
int Z9Wait_AddSocket(Z9WaitSet* set, Z9Socket s, bool read, bool write);
// Adds an open serial port's input; a port without a descriptor of its own
// (the in-process line) marks nothing and is served at the bound.
void Z9Wait_AddComPortInput(Z9WaitSet* set, const ComPort* port);
void Z9Wait_MarkReady(Z9WaitSet* set);
// Waits until an entry is ready or timeoutMs has passed (a marked set only
// looks, without waiting). Answers the number of ready entries (at least 1
// for a marked set), 0 when the time passed.
int Z9Wait_Run(Z9WaitSet* set, uint32_t timeoutMs);
// False only when the last wait polled entry `index`, which was added for
// reading, and found nothing to read and no error: a receive (or an accept)
// on it would find nothing. True for an index of -1, an entry added for
// writing only, and after a wait that did not poll.
bool Z9Wait_MayRead(const Z9WaitSet* set, int index);
