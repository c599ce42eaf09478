// The controller's hardware library, kept in software on the host.
//
// Slot registers go to the simulated backplane (backplane.h); rotary switch,
// serial number, battery level and slot count come from the settings file;
// LEDs and the internal serial line's selected slot are recorded; the
// battery-backed memory is ROOT/host/battery.bin and the EEPROM
// ROOT/host/eeprom.bin, both mapped shared so that a write survives the
// process being killed. The hardware watchdog is a host thread: when not
// refreshed in time it prints one line and ends the process with exit code
// 76. A reboot ends the process with exit code 75 (a supervisor restarts it).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kNebBatteryBytes = 65536;  // mode 0 memory
constexpr uint32_t kNebEepromBytes = 8192;    // mode 1 memory
constexpr int kNebExitWatchdog = 76;
constexpr int kNebExitReboot = 75;

// Register base address of slot 0..7 (0 for other numbers).
uint32_t _neb_get_slot_offset(int slot);
// One byte register read / write on the backplane.
uint8_t _neb_inp(uint32_t addr);
void _neb_outp(uint32_t addr, uint8_t value);

// Number of I/O slots (settings "slots").
int neb_GetSlotCount();
// Points the internal serial line COM0 at a slot (recorded).
void neb_ChangeSlot(int slot);

// Watchdog number 1. Enable arms it with a timeout in whole seconds (the
// settings' watchdog_ms replaces it; 0 there never fires) and starts the
// host thread on first use; refresh restarts the timeout; disable disarms.
// Answer 1, or 0 for another watchdog number.
int neb_EnableWatchDog(int which, int timeoutSeconds);
int neb_RefreshWatchDog(int which);
int neb_DisableWatchDog(int which);

// Rotary switch position (settings "rotary").
int neb_GetRotaryID();
// Writes the 16 hex digits of the serial number and a NUL (needs size >= 17;
// a smaller buffer gets a cut text). Answers 1, or 0 for no buffer.
int neb_GetSerialNumber(char* text, size_t size);
// Battery 1 (or 2): 1 when good, 0 when low (settings "battery").
int neb_GetBatteryLevel(int battery);
// Front LED 1 or 2 on (1) / off (0), recorded. Answers 0 for another LED.
int neb_EnableLEDs(int led, int on);
// Arms the EEPROM for the next write (1), or disarms it (0).
int neb_EnableEEPROM(int enable);

// Battery memory (mode 0) and EEPROM (mode 1), addressed from 0. A range
// outside the memory, an unknown mode or a file that cannot be mapped does
// nothing and answers 0 (a read then leaves the buffer untouched). An EEPROM
// write needs neb_EnableEEPROM(1) before it and consumes it; EEPROM writes
// are flushed to disk. Answers 1 on success.
int neb_ReadMemory(uint32_t offset, void* buffer, uint32_t length, int mode);
int neb_WriteMemory(uint32_t offset, const void* buffer, uint32_t length, int mode);

// Reads the registry text at "KEY\VALUENAME" (registry file of hostregistry.h)
// into a wide buffer of `length` characters, NUL included (so at most
// length - 1 characters; the text is cut). Answers 1, or 0 when the value is
// missing or not a text (the buffer then holds an empty text).
int neb_RegGetString(const char16_t* path, char16_t* buffer, int length);

// Ends the process with exit code 75 after flushing stdio.
[[noreturn]] void neb_Reboot();

// --- Host-side inspection (tests, status) -----------------------------------
// Last state set for LED 1 or 2 (0 before any call).
int NebHost_Led(int led);
// Last slot selected with neb_ChangeSlot (-1 before any call).
int NebHost_SerialSlot();
// Timeout the watchdog thread applies, in ms (0 when disarmed or never fires).
int64_t NebHost_WatchdogTimeoutMs();
// Maps the battery memory and the EEPROM files, their blocks reserved on
// disk first. False, with a line on stderr naming the file and the reason,
// when a file cannot be opened, reserved (a full disk) or mapped.
bool NebHost_OpenMemories();
// True when the battery memory file was missing or short at its last
// mapping (its content lost and cleared; said on stderr then) and nothing
// has been written to the battery memory since.
bool NebHost_BatteryLost();
// Unmaps the memory files (they are mapped again on next use), e.g. after
// the data root changed.
void NebHost_CloseMemories();
