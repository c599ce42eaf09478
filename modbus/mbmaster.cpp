// Modbus master scheduler. Not built yet: no connections. Opening and closing
// the connections restores the slave's default device identification.
#include "modbus/mbmaster.h"

#include "modbus/mbslave.h"

uint16_t Z9MBM_OpenAll(uint8_t*) {
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
  return 0;
}
void Z9MBM_CloseAll(uint8_t*) { Z9MBS_SetDeviceId("", "", "", nullptr, 0); }
void Z9MBM_Cycle(uint8_t*, uint32_t) {}
