/*
 * Turns a text of "key = value" lines into a settings structure and holds the current one for the
 * process. Parsing works on a local structure that starts with the defaults, and only a finished
 * result is made current, so readers do not see a half-parsed state. The current settings are
 * replaced and copied out under one mutex. A change to the file takes effect at the next load.
 */
#include "platform/host/hostsettings.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttext.h"

namespace {

std::mutex g_mutex;
HostSettings g_settings;

// Whole-text decimal number within [lo, hi].
bool ParseInt(const std::string& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  // The *end test refuses trailing characters such as "12x", and errno catches numbers too large
  // for long long.
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *out = n;
  return true;
}

// "COMn" / "SLOTn" with n in [0, max]: answers n, or -1.
int NumberedKey(const std::string& key, const char* prefix, int max) {
  // "COM3" with prefix "com" gives 3. "COM" alone, "COMx" and a number above max give -1, which
  // the caller treats as no match and tries the other keys.
  size_t len = strlen(prefix);
  if (key.size() <= len || strncasecmp(key.c_str(), prefix, len) != 0) return -1;
  int64_t n;
  std::string digits = key.substr(len);
  // strtoll would also take a sign or leading spaces, so the digits are checked first.
  for (char c : digits)
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
  return ParseInt(digits, 0, max, &n) ? static_cast<int>(n) : -1;
}

bool IsHex16(const std::string& v) {
  if (v.size() != 16) return false;
  for (char c : v)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Valid for hex digits only, which the caller checks. Setting bit 0x20 turns 'A' into 'a', so both
// give 10.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

HostSettings HostSettings_Parse(const std::string& text, std::string* warnings) {
  HostSettings s;
  int lineNo = 0;
  auto warn = [&](const std::string& what) {
    if (warnings) *warnings += "settings.txt:" + std::to_string(lineNo) + ": " + what + "\n";
  };
  HostText_ForEachLine(text, [&](std::string line, int number) {
    lineNo = number;
    // The cut comes before any other parsing, so a value cannot contain '#', not even inside
    // quotes.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = HostText_Trim(line);
    if (line.empty()) return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warn("not a \"key = value\" line: " + HostLog_Quote(line));
      return;
    }
    std::string key = HostText_Trim(line.substr(0, eq));
    std::string value = HostText_Trim(line.substr(eq + 1));
    const char* k = key.c_str();
    int64_t n = 0;
    bool ok = true;
    // Tested ahead of the plain names. "slots" also begins with "slot", but its rest "s" is no
    // digit, so it reaches its own branch below. "slot8" matches nothing and is warned about as
    // unknown.
    if (int com = NumberedKey(key, "com", 255); com >= 0) {
      s.comPorts[com] = value;
    } else if (int slot = NumberedKey(key, "slot", 7); slot >= 0) {
      s.slotBoards[static_cast<size_t>(slot)] = value;
    } else if (strcasecmp(k, "rotary") == 0) {
      ok = ParseInt(value, 0, 15, &n);
      if (ok) s.rotary = static_cast<int>(n);
    } else if (strcasecmp(k, "serial_number") == 0) {
      ok = IsHex16(value);
      if (ok) s.serialNumber = value;
    } else if (strcasecmp(k, "battery") == 0) {
      if (strcasecmp(value.c_str(), "good") == 0 || value == "1") {
        s.batteryGood = true;
      } else if (strcasecmp(value.c_str(), "low") == 0 || value == "0") {
        s.batteryGood = false;
      } else {
        ok = false;
      }
    } else if (strcasecmp(k, "slots") == 0) {
      // The range is checked before the assignment, as for the other numbers: "slots = 9" leaves
      // slotCount as it was.
      ok = ParseInt(value, 0, 8, &n);
      if (ok) s.slotCount = static_cast<int>(n);
    } else if (strcasecmp(k, "hmi_program") == 0) {
      s.hmiProgram = value;
    } else if (strcasecmp(k, "hmi_instance") == 0) {
      ok = !value.empty() && value.find('/') == std::string::npos;
      if (ok) s.hmiInstance = value;
    } else if (strcasecmp(k, "watchdog_ms") == 0) {
      ok = ParseInt(value, 0, 24LL * 3600 * 1000, &n);
      if (ok) s.watchdogOverrideMs = n;
    } else if (strcasecmp(k, "tick_start") == 0) {
      ok = ParseInt(value, 0, 0xFFFFFFFFLL, &n);
      if (ok) {
        // The flag tells a configured start value of 0 from no setting at all.
        s.hasTickStart = true;
        s.tickStart = static_cast<uint32_t>(n);
      }
    } else if (strcasecmp(k, "sendfile_key") == 0) {
      ok = value.size() == 14 && std::all_of(value.begin(), value.end(), [](char c) {
             return isxdigit(static_cast<unsigned char>(c)) != 0;
           });
      // Each byte takes two digits, high one first: "A7" gives 10 << 4 | 7 = 167. With ok false
      // the loop does not run, so a value of the wrong length is never indexed.
      for (size_t b = 0; ok && b < 7; ++b)
        s.sendFileKey[b] = static_cast<uint8_t>(HexDigit(value[2 * b]) << 4 | HexDigit(value[2 * b + 1]));
    } else if (strcasecmp(k, "redundancy") == 0) {
      if (strcasecmp(value.c_str(), "on") == 0 || value == "1") {
        s.redundancy = true;
      } else if (strcasecmp(value.c_str(), "off") == 0 || value == "0") {
        s.redundancy = false;
      } else {
        ok = false;
      }
    } else if (strcasecmp(k, "redundancy_partner") == 0 || strcasecmp(k, "redundancy_local") == 0) {
      in_addr a{};
      // Takes numeric IPv4 addresses only, no host names. The parsed form is dropped and the text
      // is stored.
      ok = inet_pton(AF_INET, value.c_str(), &a) == 1;
      if (ok) (strcasecmp(k, "redundancy_partner") == 0 ? s.redundancyPartner : s.redundancyLocal) = value;
    } else if (strcasecmp(k, "redundancy_pause_ms") == 0) {
      ok = ParseInt(value, 0, 600000, &n);
      if (ok) s.redundancyPauseMs = static_cast<uint32_t>(n);
    } else {
      warn("unknown key " + HostLog_Quote(key, 40) + " ignored");
      return;
    }
    // A refused value leaves the field with its default or with what an earlier line set.
    if (!ok) warn("bad value " + HostLog_Quote(value) + " for " + key + " ignored");
  });
  return s;
}

bool HostSettings_Load() {
  std::string path = HostPath_HostFile("settings.txt");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    if (errno != ENOENT) {
      HostLog(kHostLogError, "cannot read %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    // A missing file also resets settings made current earlier, whereas a read error above leaves
    // them in place.
    HostSettings_Set(HostSettings());
    return true;
  }
  std::string text = HostText_ReadAll(f);
  std::string warnings;
  HostSettings s = HostSettings_Parse(text, &warnings);
  HostLog_Lines(kHostLogWarning, warnings);
  HostSettings_Set(s);
  return true;
}

HostSettings HostSettings_Get() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

void HostSettings_Set(const HostSettings& s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = s;
}

// A COM number mapped to an empty value counts as unmapped: "COM3 =" gives ROOT/dev/COM3. The lock
// covers the lookup only and is released before the root is asked for.
std::string HostSettings_ComDevice(int n) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_settings.comPorts.find(n);
    if (it != g_settings.comPorts.end() && !it->second.empty()) return it->second;
  }
  return HostPath_Root() + "/dev/COM" + std::to_string(n);
}
