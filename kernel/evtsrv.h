// Event server (pushes events to up to 32 TCP subscribers).
#pragma once

#include <cstdint>

struct Z9EventServer;

// Queues text as a message event (class 8, sub 1) for every subscriber.
int Z9EvtSrv_PostMessage(Z9EventServer* server, const char* text);

// Accepts and serves the subscribers; answers the server's state.
uint16_t Z9EvtSrv_Poll(Z9EventServer* server, uint32_t now);
// Application started, stopped and changed events (class 1, subs 5, 6, 7).
void Z9EvtSrv_PostAppStarted(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppStopped(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppChanged(Z9EventServer* server, const char* name);
