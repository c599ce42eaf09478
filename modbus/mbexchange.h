// Modbus variable exchange: once per cycle, the application's variables and
// the data of table 30's requests and slave areas meet through the mappings:
// data both ways (16- and 32-bit registers, bits, gain and offset, STRINGs,
// function-101 change entries), request status, triggers and statistics.
#pragma once

#include <cstdint>

struct Z9MbStats;

// The per-cycle entry: every mapping in order, then the written marks cleared.
void Z9MBM_Exchange(uint8_t* runtime);
// The master requests' out mappings alone (data and STRING into the
// buffers): the open fills write requests before their first send.
void Z9MBM_ExchangeOut(uint8_t* runtime);
// Clears the mark block of every slave coil and holding-register area.
void Z9MBM_ClearWriteMarks(uint8_t* runtime);
// Last error, its date and time, the counts := 0; the reset is stamped now.
void Z9MBM_ResetStats(Z9MbStats* s);
