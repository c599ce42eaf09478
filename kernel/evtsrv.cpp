#include "kernel/evtsrv.h"

// Hooks until the event server lands: it never opens, nothing is posted.
uint32_t Z9EvtSrv_GetMemSize(const Z9EventServerConfig*) { return 64; }
int Z9EvtSrv_Open(Z9EventServer*, const Z9EventServerConfig*) { return 1; }
void Z9EvtSrv_Close(Z9EventServer*) {}
uint16_t Z9EvtSrv_Poll(Z9EventServer*, uint32_t) { return 0; }
int Z9EvtSrv_PostMessage(Z9EventServer*, const char*) { return 0; }
void Z9EvtSrv_PostAppStarted(Z9EventServer*, const char*) {}
void Z9EvtSrv_PostAppStopped(Z9EventServer*, const char*) {}
void Z9EvtSrv_PostAppChanged(Z9EventServer*, const char*) {}
