// Trace recorder. Not built yet: never records.
#include "kernel/trace.h"

uint16_t Z9Trace_Sample(Z9Database*, uint32_t) { return 0; }
