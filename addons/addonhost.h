// What the add-on blocks reach outside their subsystem: the shell's load
// measurement and VM cycle thread, and the board configuration's scaling
// sets. The shell fills the record at start; an empty pointer answers as an
// absent service (0, false, no set).
#pragma once

#include <cstdint>

// One linear scaling set of the I/O configuration.
struct AddonScaling {
  float offset, gain, rawLow, rawHigh, engLow, engHigh;
};

struct AddonHost {
  uint32_t (*cpuLoad)();     // per mille
  uint32_t (*memoryLoad)();  // per mille
  bool (*onVmThread)();      // the calling thread is the VM cycle thread
  bool (*scaling)(uint32_t set, AddonScaling* out);  // valid set 1..29
};
extern AddonHost Addon_Host;
