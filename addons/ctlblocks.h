// Controller service and clock blocks: the logic thread's priority and
// quantum, processor and memory load, battery state, reboot, serial number,
// 1,200 EEPROM cells for values of any elementary type, and setting and
// reading the local clock (setting changes the controller clock's offset
// from the host's, never the host clock).
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Ctl_SetLogicPrior(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_GetSysUsage(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_Battery(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_Reboot(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_SerialNumber(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_EepRead(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_EepWrite(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Ctl_TimeSet(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);
int32_t Z9Ctl_TimeGet(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);

// EEPROM cell layout: cells 1..1000 hold 4 bytes at (cell - 1) x 4, cells
// 1001..1200 8 bytes at (cell - 501) x 8. The byte offset and size of a cell
// for a type code; false when the cell cannot hold the type (64-bit types
// only in 8-byte cells; STRING and unknown codes never).
bool Eep_CellFor(int32_t cell, uint16_t type, uint32_t* offset, uint32_t* size);

// The last priority and quantum SETLOGICPRIOR applied (tests).
struct LogicPriority {
  int priority;
  int quantumMs;
};
LogicPriority Ctl_LastLogicPriority();
