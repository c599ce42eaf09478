// Settings of a host run: ROOT/host/settings.txt.
//
// One "key = value" per line; '#' starts a comment; keys ignore case.
//   COM3 = /dev/ttyUSB0        serial port map (any COMn, n 0..255)
//   rotary = 0                 rotary switch position
//   serial_number = 0011223344556677   16 hex digits
//   battery = good             good | low (or 1 | 0)
//   slots = 8                  number of I/O slots (0..8)
//   slot0 = <board> [args]     board plugged in slot 0..7 (standalone runs)
//   hmi_program = /path/prog   HMI program started by the runtime
//   hmi_instance = name        shared-memory name /z9hmi-<name>
//   watchdog_ms = 90000        watchdog timeout in place of the one enabled
//                              (0: the watchdog never fires)
//   tick_start = 4294907295    first tick value (to pass the wrap early)
//   sendfile_key = 3CA55E71920DE8   the send-file login key: 7 bytes, 14 hex
//                              digits (the receiver must use the same)
//   redundancy = on            hot-standby pair (with rotary 7 or 9): on | off
//   redundancy_partner = 127.0.0.2   the partner controller's address
//   redundancy_local = 127.0.0.3     this controller's address on the link
//   redundancy_pause_ms = 10000      start-up pause of the backup (rotary 9)
// Unknown keys and bad values are warned about on stderr and skipped.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

struct HostSettings {
  std::map<int, std::string> comPorts;  // COM number -> device path
  int rotary = 0;
  std::string serialNumber = "0000000000000001";
  bool batteryGood = true;
  int slotCount = 8;
  std::array<std::string, 8> slotBoards;  // "" = empty slot
  std::string hmiProgram;
  std::string hmiInstance;                // "" = derived from the root
  int64_t watchdogOverrideMs = -1;        // -1 = none
  bool hasTickStart = false;
  uint32_t tickStart = 0;
  std::array<uint8_t, 7> sendFileKey = {0x3C, 0xA5, 0x5E, 0x71, 0x92, 0x0D, 0xE8};
  bool redundancy = false;
  std::string redundancyPartner;
  std::string redundancyLocal;
  uint32_t redundancyPauseMs = 10000;
};

// Parses settings text. Each warning line is appended to *warnings (when not
// null) as "settings.txt:<line>: <text>\n". Never fails: bad lines are skipped.
HostSettings HostSettings_Parse(const std::string& text, std::string* warnings);

// Loads ROOT/host/settings.txt (missing file: defaults), prints the warnings
// on stderr and makes the result current. False only when the file exists
// and cannot be read.
bool HostSettings_Load();

// A copy of the current settings (defaults before any load).
HostSettings HostSettings_Get();

// Replaces the current settings (tests).
void HostSettings_Set(const HostSettings& s);

// Device path of COMn: the mapped one, else ROOT/dev/COMn.
std::string HostSettings_ComDevice(int n);
