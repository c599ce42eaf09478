// Trace recorder (table 27).
#pragma once

#include <cstdint>

struct Z9Database;

// Once per cycle after the programs; answers the recorder's state.
uint16_t Z9Trace_Sample(Z9Database* db, uint32_t unused);
