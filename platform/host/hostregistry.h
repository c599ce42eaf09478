// Registry of the host run: ROOT/host/registry.txt.
//
// Keys are folder paths like "HKEY_LOCAL_MACHINE\Comm\LAN1\Parms\TcpIp"
// (a path without a hive is taken under HKEY_LOCAL_MACHINE); keys and value
// names ignore ASCII case. File format, one value per line under its key:
//   [HKEY_LOCAL_MACHINE\Comm\LAN1\Parms\TcpIp]
//   IpAddress = multi "127.0.0.1"
//   Subnetmask = multi "255.0.0.0"
//   EnableDHCP = number 0
//   Name = string "text with \"quotes\" and \\ backslashes"
// A multi value lists any number of quoted texts. '#' lines are comments.
// Every change rewrites the file atomically. A fresh root gets the defaults:
// LAN1 on loopback (127.0.0.1 / 255.0.0.0) and the hardware id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class HostRegType : uint8_t { String, MultiString, Number };

struct HostRegValue {
  HostRegType type = HostRegType::String;
  std::vector<std::string> texts;  // String: one text; MultiString: any number
  uint32_t number = 0;             // Number
};

// Loads ROOT/host/registry.txt; when it is missing, writes the defaults.
// Bad lines are warned about on stderr and skipped. False when the file
// cannot be read or the defaults cannot be written.
bool HostReg_Load();

// Value `name` of `key`. False when absent.
bool HostReg_Get(const char* key, const char* name, HostRegValue* out);

// A String value, or the first text of a MultiString value.
bool HostReg_GetText(const char* key, const char* name, std::string* out);

// A Number value.
bool HostReg_GetNumber(const char* key, const char* name, uint32_t* out);

// Sets a value, creating the key; then rewrites the file. False when the
// file could not be written (the value is kept in memory all the same).
bool HostReg_Set(const char* key, const char* name, const HostRegValue& v);
bool HostReg_SetText(const char* key, const char* name, const std::string& text);
bool HostReg_SetNumber(const char* key, const char* name, uint32_t number);

// Deletes a value; true when it existed and the file was rewritten.
bool HostReg_DeleteValue(const char* key, const char* name);

// Splits "KEY\...\VALUENAME" at its last backslash (neb_RegGetString's form).
bool HostReg_SplitPath(const std::string& path, std::string* key, std::string* name);

// Text form used by the file, for tests.
bool HostReg_ParseText(const std::string& text, std::string* warnings);
std::string HostReg_FormatText();

// Drops every value in memory (tests; the file is left alone).
void HostReg_Clear();
