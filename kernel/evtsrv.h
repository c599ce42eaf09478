// Event server (pushes events to up to 32 TCP subscribers).
#pragma once

#include <cstdint>

struct Z9EventServer;

// Queue capacities in bytes and queue identifiers of classes 1, 2, 4 and 8
// (in that order), and the TCP port.
struct Z9EventServerConfig {
  uint32_t capacity[4];
  uint32_t queueId[4];
  uint16_t port;
};

// Bytes to allocate for a server of this configuration.
uint32_t Z9EvtSrv_GetMemSize(const Z9EventServerConfig* config);
// 0 when the server opened in the block, 1 when it did not (the caller then
// frees the block and runs without an event server).
int Z9EvtSrv_Open(Z9EventServer* server, const Z9EventServerConfig* config);
void Z9EvtSrv_Close(Z9EventServer* server);
// Accepts and serves the subscribers (now: the millisecond tick); answers
// the server's state.
uint16_t Z9EvtSrv_Poll(Z9EventServer* server, uint32_t now);

// Queues text as a message event (class 8, sub 1) for every subscriber.
int Z9EvtSrv_PostMessage(Z9EventServer* server, const char* text);

// Application started, stopped and changed events (class 1, subs 5, 6, 7).
void Z9EvtSrv_PostAppStarted(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppStopped(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppChanged(Z9EventServer* server, const char* name);
