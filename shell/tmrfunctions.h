// The custom functions TMR_START, TMR_GET, TMR_RESET and TMR_STOP: the
// application's stopwatches 0 to 5. Operands (32-bit variable indexes): the
// stopwatch number (DINT), then the result (DINT). Command 0 runs, command 9
// answers 1, every other command answers 0.
#pragma once

#include "kernel/fbreg.h"

int32_t Z9Tmr_Start(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData, const uint8_t* operands);
int32_t Z9Tmr_Get(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData, const uint8_t* operands);
int32_t Z9Tmr_Reset(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData, const uint8_t* operands);
int32_t Z9Tmr_Stop(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData, const uint8_t* operands);
