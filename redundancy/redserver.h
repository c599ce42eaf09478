// Redundancy server: this controller as the active one of a redundant pair.
// Hooks until the module lands: redundancy is never enabled, so the flags
// below stay 0.
#pragma once

#include <atomic>
#include <cstdint>

// Set when this controller took over as the active one; cleared after the
// next cycle.
extern std::atomic<uint8_t> RedSwapFlag;
