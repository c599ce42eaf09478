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
