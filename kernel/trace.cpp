// Trace recorder. Not built yet: never records.
#include "kernel/trace.h"

uint16_t Z9Trace_Sample(Z9Database*, uint32_t) { return 0; }
uint16_t Z9Trace_GetSettings(const Z9Database*, uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = 0;
  return 32;
}
uint16_t Z9Trace_GetData(const Z9Database*, uint8_t* out) {
  for (int i = 0; i < 922; ++i) out[i] = 0;
  return 922;
}
void Z9Trace_Setup(Z9Database*, const uint8_t*) {}
void Z9Trace_Control(Z9Database*, bool) {}
