// The redundancy's part of the start-up wiring: its custom blocks
// GETACTIVERTSTAT and ACTIVERTSWITCH.
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;

void Red_Register();

// GETACTIVERTSTAT: outputs server present, backup connected, backup running
// (BOOL), send-timeout count (DINT), swap flag (BOOL), swap time (TIME); all
// 0 without a server. Class data: the 12-byte status record the server
// fills every cycle.
int32_t Z9Red_GetActiveRtStat(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                              const uint8_t* operands);
// ACTIVERTSWITCH: input BOOL, output BOOL. On a rising edge, with a server
// whose backup runs and no fresh swap, asks for the switch to passive and
// answers TRUE. Instance: the previous input (1 byte).
int32_t Z9Red_ActiveRtSwitch(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                             const uint8_t* operands);
