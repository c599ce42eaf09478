// Event server (pushes events to up to 32 TCP subscribers).
#pragma once

struct Z9EventServer;

// Queues text as a message event (class 8, sub 1) for every subscriber.
int Z9EvtSrv_PostMessage(Z9EventServer* server, const char* text);
