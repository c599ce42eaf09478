// Modbus configuration runtime: database table 30 built from the code
// image's Modbus configuration.
#pragma once

#include <cstdint>

struct Z9Database;

uint32_t Z9MB_RuntimeSize(const uint8_t* config);
uint16_t Z9MB_Build(const uint8_t* config, uint8_t* table, uint32_t size);
uint16_t Z9MB_Rebuild(const uint8_t* config, uint8_t* table);
uint16_t Z9MB_BindVariables(uint8_t* runtime, Z9Database* db);
// True when the table is too small for the configuration.
bool Z9MB_CheckSize(const uint8_t* config, const uint8_t* table);
