// Bindings client. Not built yet: no partners.
#include "kernel/bindings.h"

uint32_t Z9Bind_CountPartners(const Z9CodeImage*) { return 0; }
uint32_t Z9Bind_CountVars(const Z9CodeImage*) { return 0; }
uint16_t Z9Bind_CheckCapacity(const Z9CodeImage*, Z9Database*) { return 0; }
uint16_t Z9Bind_Build(const Z9CodeImage*, Z9Database*) { return 0; }
uint16_t Z9Bind_Rebuild(const Z9CodeImage*, Z9Database*) { return 0; }
uint16_t Z9Bind_LinkVars(Z9Database*) { return 0; }
uint16_t Z9Bind_Open(Z9Database*) { return 0; }
void Z9Bind_Close(Z9Database*) {}
void Z9Bind_Poll(Z9Database*, uint32_t) {}
