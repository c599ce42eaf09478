// Serial transport of the communication server. Not built yet: the server
// runs without a serial side.
#include "kernel/commserial.h"

int Z9Comm_OpenSerial(Z9CommServer*, const char*) { return 0; }
void Z9Comm_CloseSerial(Z9CommServer*) {}
void Z9Comm_PollSerial(Z9CommServer*) {}
