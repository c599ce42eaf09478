// What the main loop's next turn would serve, as a wait set: the listener,
// the discovery socket, every TCP slot that waits for request bytes (readable)
// or holds an answer to send (writable), the serial port, and the event
// server's listener and subscribers.
#pragma once

#include "kernel/commsrv.h"
#include "platform/waitset.h"

struct Z9EventServer;

void Z9Comm_AddWaits(const Z9CommServer* server, Z9WaitSet* set);
void Z9EvtSrv_AddWaits(Z9EventServer* server, Z9WaitSet* set);
