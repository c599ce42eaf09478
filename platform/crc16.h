// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final
// exclusive-or), table driven. The answer is the CRC register as a number;
// each caller places its two bytes (Modbus RTU sends the low byte first, the
// serial workbench frames the high byte first).
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the two byte tables. The tables are also filled when the program is
// loaded, so a CRC computed before start-up is already right; calling this
// again changes nothing.
void Crc16_BuildTable();

// CRC-16/MODBUS of n bytes; 0xFFFF for none.
uint16_t Crc16_Compute(const void* bytes, size_t n);
