// Modbus configuration runtime. Not built yet: no table, nothing to bind.
#include "modbus/mbconfig.h"

uint32_t Z9MB_RuntimeSize(const uint8_t*) { return 0; }
uint16_t Z9MB_Build(const uint8_t*, uint8_t*, uint32_t) { return 0; }
uint16_t Z9MB_Rebuild(const uint8_t*, uint8_t*) { return 0; }
uint16_t Z9MB_BindVariables(uint8_t*, Z9Database*) { return 0; }
bool Z9MB_CheckSize(const uint8_t*, const uint8_t*) { return false; }
