// What the main loop's next turn would serve, as a wait set: the listener,
// the discovery socket, every TCP slot that waits for request bytes (readable)
// or holds an answer to send (writable), the serial port, and the event
// server's listener and subscribers.
#pragma once

#include "kernel/commsrv.h"
#include "platform/waitset.h"

struct Z9EventServer;

// Adds the server's descriptors and notes their entries in its wait hints.
void Z9Comm_AddWaits(Z9CommServer* server, Z9WaitSet* set);
// After the wait: what it found idle becomes the hints of the next service
// pass (nothing when the wait did not poll).
void Z9Comm_TakeWaits(Z9CommServer* server, const Z9WaitSet* set);
void Z9EvtSrv_AddWaits(Z9EventServer* server, Z9WaitSet* set);
void Z9EvtSrv_TakeWaits(Z9EventServer* server, const Z9WaitSet* set);
