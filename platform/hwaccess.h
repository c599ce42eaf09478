// Controller hardware access: slot register bases, serial number, battery
// level and the hardware watchdog with its refresh thread, over the
// controller's hardware library (platform/host/nebsdk.h).
#pragma once

#include <atomic>
#include <cstdint>

struct SlotTableRec {
  uint32_t base[8];     // register base address of slots 0..7
  uint16_t firstSlot;   // set to 0 by the runtime main
  uint16_t slotCount;   // neb_GetSlotCount, set by the runtime main
};
extern SlotTableRec g_slotTable;

// A refresh has been requested: set by Hw_StartWatchdog and Hw_KickWatchdog,
// cleared by the watchdog thread when it refreshes the hardware watchdog.
extern std::atomic<uint8_t> WatchdogRefreshFlag;

// Battery 1 and battery 2 level words: 99 good, 0 low (battery 2 stays 99).
extern std::atomic<uint16_t> BatteryLevel[2];

void Hw_InitSlotBases();
uint32_t Hw_GetSlotBase(int slot);
// The 16 hexadecimal digits of the serial number as 8 bytes in text order.
int Hw_GetSerialNumber(uint8_t out[8]);
// Battery 1 level: 99 when neb_GetBatteryLevel(1) answers 1, else 0; also
// kept in BatteryLevel[0].
void Hw_ReadBatteryLevel(uint16_t* level);

// Starts the watchdog thread (once), enables the hardware watchdog with
// timeout / 1000 whole seconds and sets the refresh flag.
void Hw_StartWatchdog(uint32_t timeoutMs);
// Thread body: forever, when the refresh flag is set, clear it and refresh the
// hardware watchdog; sleep 1000 ms.
void Hw_WatchdogThread();
void Hw_KickWatchdog();
void Hw_StopWatchdog();

// Board registers: byte registers on a 2-byte stride from the slot's base
// (register n at base + 2 n). Digital inputs are inverted on the board (a
// register bit 0 is an input that is on); the reads below answer them
// already inverted, low byte first. None of these reports a failure; a slot
// outside 0..7 has base 0, which reaches no board.
uint8_t Board_ReadByte(int slot, uint32_t offset);  // the byte at base + offset
void Board_WriteByte(int slot, uint32_t offset, uint8_t value);
uint8_t Board_ReadId(int slot);                     // register 0: the ID byte
uint32_t Board_ReadDI8(int slot);                   // + 2
uint32_t Board_ReadDI16(int slot);                  // + 2, + 4
uint32_t Board_ReadDI32(int slot);                  // + 2, + 4, + 6, + 8
void Board_WriteDO8(int slot, uint32_t bits);       // + 0
void Board_WriteDO16(int slot, uint32_t bits);      // + 0, + 2
void Board_WriteDO32(int slot, uint32_t bits);      // + 0, + 2, + 4, + 6
// Output part of the mixed input/output boards.
void Board_WriteMixedDO8(int slot, uint32_t bits);
void Board_WriteMixedDO16(int slot, uint32_t bits);
void Board_WriteWord46(int slot, uint16_t value);   // + 4 low byte, + 6 high byte
