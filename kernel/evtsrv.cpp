#include "kernel/evtsrv.h"

// Hook until the event server lands: nothing is posted.
int Z9EvtSrv_PostMessage(Z9EventServer*, const char*) { return 0; }
uint16_t Z9EvtSrv_Poll(Z9EventServer*, uint32_t) { return 0; }
void Z9EvtSrv_PostAppStarted(Z9EventServer*, const char*) {}
void Z9EvtSrv_PostAppStopped(Z9EventServer*, const char*) {}
void Z9EvtSrv_PostAppChanged(Z9EventServer*, const char*) {}
