#include "kernel/evtsrv.h"

// Hook until the event server lands: nothing is posted.
int Z9EvtSrv_PostMessage(Z9EventServer*, const char*) { return 0; }
