// Flags that the runtime's threads publish and the kernel and its subsystems
// read. Each is written whole by one side; the shell's threads own them.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> FirstCycleFlag;   // 1 until the first cycle has run
extern std::atomic<uint8_t> AfterChangeFlag;  // set by the I/O reset before a change
struct LanLinkStateRec {
  std::atomic<uint8_t> lan1;
  std::atomic<uint8_t> lan2;
};
extern LanLinkStateRec LanLinkState;
// Answer of the system thread's last clock refresh (read by the redundancy).
extern std::atomic<uint8_t> ClockRefreshed;
// The role of the rotary switch after the start-up cleared the main and backup
// positions.
extern std::atomic<uint16_t> RotaryRole;
