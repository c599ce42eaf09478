// The COUNTER_GET, COUNTER_RESET, COUNTER_START, COUNTER_STOP and
// COUNTER_STATE custom functions: one interface to every counter of the
// controller, named by (port, slot or address, model, channel). Port 0 is
// the controller's own slots (counter boards, slot modules); ports 1..37
// are RS-485 lines, whose counter module blocks the functions reach through
// io/remotecounter.h.
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;

// Counters of the slot modules on the internal serial line, reached by slot
// and channel; IO_Register fills it with the slot module driver's counters
// (while it is empty, models 9144 and 9145 on port 0 are not found).
struct CounterSlotModuleOps {
  bool (*find)(int slot, int model, int channel);  // a module of the model with the channel
  uint64_t (*read)(int slot, int channel);
  int (*preset)(int slot, int channel, uint64_t value);
  int (*start)(int slot, int channel);
  int (*stop)(int slot, int channel);
  bool (*isRunning)(int slot, int channel);
};
extern CounterSlotModuleOps g_counterSlotModules;

int32_t Z9Blk_COUNTER_GET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Blk_COUNTER_RESET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Blk_COUNTER_START(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Blk_COUNTER_STOP(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
int32_t Z9Blk_COUNTER_STATE(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands);
