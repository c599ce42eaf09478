// Modbus master scheduler. Not built yet: no connections.
#include "modbus/mbmaster.h"

uint16_t Z9MBM_OpenAll(uint8_t*) { return 0; }
void Z9MBM_CloseAll(uint8_t*) {}
void Z9MBM_Cycle(uint8_t*, uint32_t) {}
void Z9MBM_Exchange(uint8_t*) {}
