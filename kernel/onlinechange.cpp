#include "kernel/onlinechange.h"

uint16_t Z9VM_CanChangeOnLine(const Z9CodeImage*, Z9Database*) { return 1; }
uint16_t Z9VM_ApplyChangeOnLine(const Z9CodeImage*, Z9Database*, uint32_t) { return 1; }
