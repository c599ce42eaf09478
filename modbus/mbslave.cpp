// Modbus slave. Not built yet: no request is answered.
#include "modbus/mbslave.h"

uint16_t Z9MBS_ServeFrame(uint8_t*, const uint8_t*, uint16_t, uint8_t*, bool) { return 0; }
