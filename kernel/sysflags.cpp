/*
 * Defines the cross-thread flags, constant-initialized before any dynamic initializer runs.
 */
#include "kernel/sysflags.h"

std::atomic<uint8_t> FirstCycleFlag{1};
std::atomic<uint8_t> AfterChangeFlag{0};
// Empty braces start both members at 0.
LanLinkStateRec LanLinkState{};
std::atomic<uint8_t> ClockRefreshed{0};
std::atomic<uint16_t> RotaryRole{0};
