// The counters of the RS-485 counter modules, for the COUNTER functions:
// a counter is named by the line's COM number, the module address, the
// model (9144 or 9237: two channels; 9238: three; 9145: eight) and the
// channel. Each call answers false when no counter module block of that
// model is registered there or the channel is outside the model's range;
// port and address are tested as the module blocks test them.
#pragma once

#include <cstdint>

// The channel's 64-bit total.
bool RemoteCounter_Get(int32_t port, int32_t address, int32_t model, int32_t channel, int64_t* total);
// Sets the channel's total.
bool RemoteCounter_Preset(int32_t port, int32_t address, int32_t model, int32_t channel, int64_t total);
// Starts (run) or stops the channel's accumulation.
bool RemoteCounter_SetRunning(int32_t port, int32_t address, int32_t model, int32_t channel, bool run);
// Whether the channel accumulates.
bool RemoteCounter_IsRunning(int32_t port, int32_t address, int32_t model, int32_t channel, bool* running);
