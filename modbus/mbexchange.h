// Modbus variable exchange: once per cycle, the application's variables and
// the data of table 30's requests and slave areas meet through the mappings.
//
// Built here: the data mappings (kinds 0 and 1, 16- and 32-bit registers,
// bits, with and without gain and offset) and the written marks of the slave
// areas; the status, trigger and statistics kinds belong with the master.
#pragma once

#include <cstdint>

// The per-cycle entry: every mapping in order, then the written marks cleared.
void Z9MBM_Exchange(uint8_t* runtime);
// Clears the mark block of every slave coil and holding-register area.
void Z9MBM_ClearWriteMarks(uint8_t* runtime);
