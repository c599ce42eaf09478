// Modbus master scheduler: the master connections of table 30.
#pragma once

#include <cstdint>

uint16_t Z9MBM_OpenAll(uint8_t* runtime);
void Z9MBM_CloseAll(uint8_t* runtime);
void Z9MBM_Cycle(uint8_t* runtime, uint32_t now);
