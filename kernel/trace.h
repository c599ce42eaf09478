// Trace recorder (table 27).
#pragma once

#include <cstdint>

struct Z9Database;

// Once per cycle after the programs; answers the recorder's state.
uint16_t Z9Trace_Sample(Z9Database* db, uint32_t unused);

// The recorder's settings (32 bytes) and data (922 bytes) for the debugger;
// answer the byte count written to out.
uint16_t Z9Trace_GetSettings(const Z9Database* db, uint8_t* out);
uint16_t Z9Trace_GetData(const Z9Database* db, uint8_t* out);
