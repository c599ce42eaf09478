// What the redundancy needs of the runtime shell, as a record of function
// pointers that the shell fills at start (the redundancy never includes the
// shell). An empty pointer means: not there (0, false, nothing done).
#pragma once

#include <cstdint>

struct Z9RedShellOps {
  // Retain memory.
  void (*retainMarkAllDirty)();
  // RetainFlagChanged: read, and cleared once the word was sent.
  bool (*retainFlagChanged)();
  void (*retainClearFlagChanged)();
  uint32_t (*retainGetFlag)();
  void (*retainSetFlag)(uint32_t word);
  // Copies block b's written image when its to-send flag is set and clears
  // the flag (called under the cycle mutex); false when not flagged.
  bool (*retainTakeBlock)(int block, uint8_t* out);
  void (*retainWriteBlock)(int block, const uint8_t* bytes);
  // SchedulePending of the time schedule (a load after an upload kept the
  // working file for the backup): read, and cleared once sent.
  bool (*schedulePending)();
  void (*clearSchedulePending)();
  // LAN1 settings received from the active controller (dotted texts; null
  // gateway = none); standby: a standby address with mask 255.255.255.0.
  void (*applyLan)(const char* address, const char* mask, const char* gateway);
  void (*applyStandbyLan)();
};

extern Z9RedShellOps Z9Red_Shell;
