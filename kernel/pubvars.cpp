// Public variables. Not built yet: nothing is published.
#include "kernel/pubvars.h"

uint16_t Z9Pub_Open(const Z9CodeImage*, Z9Database*, Z9EventServer*) { return 0; }
void Z9Pub_Close(Z9Database*, Z9EventServer*) {}
void Z9Pub_Cycle(Z9Database*, Z9EventServer*) {}
void Z9Pub_SyncHmiStrings(Z9Database*) {}
uint16_t Z9Pub_Subscribe(Z9Database*, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t) {
  return 0;
}
uint16_t Z9Pub_Unsubscribe(Z9Database*, uint16_t, uint16_t, uint16_t, uint32_t) { return 1; }
