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
// Clears the recorder; with a set-up record (little-endian words: flags,
// period high and low half, start and stop trigger, start and stop delay,
// variable count, the variable indexes) sets it up from it.
void Z9Trace_Setup(Z9Database* db, const uint8_t* operand);
// Starts (on) or stops the recording of a recorder that is set up.
void Z9Trace_Control(Z9Database* db, bool on);
