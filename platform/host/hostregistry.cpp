/*
 * Holds typed values under folder-like keys in memory and mirrors them to a text file below the
 * data root. Loading parses the file into the key map, adds the defaults it lacks and saves if
 * that added something. Setters and deletion change the map first, then write the whole file again
 * from it; getters copy values out. One mutex guards the map and the kept lines. The public
 * functions that touch them take it, directly or through another, and the helpers ending in Locked
 * rely on it being held.
 */
#include "platform/host/hostregistry.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/host/atomicfile.h"
#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttext.h"

namespace {

// Orders keys and names without regard to case, so "ipaddress" finds the entry stored as
// "IpAddress" and cannot become a second one beside it.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct RegValue {
  std::string name;  // spelling as first set
  HostRegValue value;
};

// Stays in the map when its last value is deleted, so its kept lines are still written.
struct RegKey {
  std::string path;  // spelling as first set
  std::map<std::string, RegValue, NoCase> values;
  std::vector<std::string> kept;  // comments and lines that did not parse, as read
};

std::mutex g_mutex;
std::map<std::string, RegKey, NoCase> g_keys;
std::vector<std::string> g_topKept;  // the same for lines before any key
// ParseLocked skips this line; otherwise each load and rewrite would add another copy of it to the
// kept comments.
constexpr char kHeader[] = "# Registry of this data root (host layer); rewritten on every change.";

const char kHive[] = "HKEY_LOCAL_MACHINE";
const char kFileName[] = "registry.txt";

// Brings the spellings of a key to one form, for storing as for lookup: "\Comm\LAN1\" becomes
// "HKEY_LOCAL_MACHINE\Comm\LAN1". A path that starts with HKEY_ keeps its own hive.
std::string FullKey(const char* key) {
  std::string k = key ? key : "";
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  while (!k.empty() && k.back() == '\\') k.pop_back();
  if (strncasecmp(k.c_str(), "HKEY_", 5) != 0) k = std::string(kHive) + "\\" + k;
  return k;
}

// Writes what ParseQuoted reads back. A line feed must be escaped because the file is parsed line
// by line, and a raw one would cut the value in two.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (c == '\n') {
      q += "\\n";
    } else {
      q += c;
    }
  }
  return q + "\"";
}

// Reads quoted texts from s starting at *pos; false on a malformed one.
bool ParseQuoted(const std::string& s, size_t* pos, std::string* out) {
  // *pos moves past the closing quote on success only; after a failure *out may hold part of the
  // text.
  size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  out->clear();
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (++i >= s.size()) return false;
      // A backslash makes the next character literal, except n, which stands for a line feed.
      c = s[i] == 'n' ? '\n' : s[i];
    }
    *out += c;
  }
  return false;
}

void SkipSpaces(const std::string& s, size_t* pos) {
  while (*pos < s.size() && isspace(static_cast<unsigned char>(s[*pos]))) ++*pos;
}

// Reads a type word and then its data. *out is assigned once everything has parsed, so a bad value
// leaves it untouched.
bool ParseValue(const std::string& v, HostRegValue* out) {
  size_t sp = v.find_first_of(" \t");
  std::string type = v.substr(0, sp);
  size_t pos = sp == std::string::npos ? v.size() : sp;
  SkipSpaces(v, &pos);
  HostRegValue r;
  if (strcasecmp(type.c_str(), "number") == 0) {
    std::string digits = v.substr(pos);
    if (digits.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes decimal, hex and octal: "0x10" gives 16 and "010" gives 8.
    unsigned long long n = strtoull(digits.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the result, so the sign is tested by itself. The
    // range test keeps the cast to 32 bits lossless.
    if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull || digits[0] == '-') return false;
    r.type = HostRegType::Number;
    r.number = static_cast<uint32_t>(n);
  } else if (strcasecmp(type.c_str(), "string") == 0 || strcasecmp(type.c_str(), "multi") == 0) {
    bool multi = strcasecmp(type.c_str(), "multi") == 0;
    r.type = multi ? HostRegType::MultiString : HostRegType::String;
    while (pos < v.size()) {
      std::string t;
      if (!ParseQuoted(v, &pos, &t)) return false;
      r.texts.push_back(t);
      SkipSpaces(v, &pos);
    }
    // "multi" with nothing after it is a valid empty list, while a string needs exactly one text.
    if (!multi && r.texts.size() != 1) return false;
  } else {
    return false;
  }
  *out = r;
  return true;
}

// Creates the key and the value when missing. An existing entry keeps its first spelling and only
// its data changes.
void SetLocked(const std::string& key, const std::string& name, const HostRegValue& v) {
  std::string full = FullKey(key.c_str());
  RegKey& k = g_keys[full];
  if (k.path.empty()) k.path = full;
  RegValue& rv = k.values[name];
  if (rv.name.empty()) rv.name = name;
  rv.value = v;
}

// Keys and values come out in the maps' order, not in the order read, and the kept lines of a key
// follow its values.
std::string FormatLocked() {
  std::string out = std::string(kHeader) + "\n";
  for (const std::string& line : g_topKept) out += line + "\n";
  for (const auto& [_, key] : g_keys) {
    out += "\n[" + key.path + "]\n";
    for (const auto& [__, v] : key.values) {
      out += v.name + " = ";
      switch (v.value.type) {
        case HostRegType::Number:
          out += "number " + std::to_string(v.value.number);
          break;
        case HostRegType::String:
          // A String without a text is written as "" because ParseValue refuses one that has no
          // quoted text.
          out += "string " + Quote(v.value.texts.empty() ? std::string() : v.value.texts[0]);
          break;
        case HostRegType::MultiString:
          out += "multi";
          for (const auto& t : v.value.texts) out += " " + Quote(t);
          break;
      }
      out += "\n";
    }
    for (const std::string& line : key.kept) out += line + "\n";
  }
  return out;
}

// Running under g_mutex makes the file writes follow the order of the changes in memory.
bool SaveLocked() {
  std::string text = FormatLocked();
  return HostAtomic_Replace(HostPath_HostFile(kFileName), text.data(), text.size());
}

// Adds to what is in memory, so a caller that wants this text alone must clear first. A later line
// for the same value wins. False means some line was warned about; the good lines are stored all
// the same.
bool ParseLocked(const std::string& text, std::string* warnings) {
  std::string key;
  int lineNo = 0;
  bool clean = true;
  auto warn = [&](const std::string& what) {
    clean = false;
    if (warnings) *warnings += "registry.txt:" + std::to_string(lineNo) + ": " + what + "\n";
  };
  // Comments and lines that do not parse are kept as they were read, with
  // the key they stand under, and written back at every rewrite.
  auto keep = [&](const std::string& raw) {
    if (key.empty()) {
      g_topKept.push_back(raw);
    } else {
      RegKey& k = g_keys[key];
      if (k.path.empty()) k.path = key;
      k.kept.push_back(raw);
    }
  };
  HostText_ForEachLine(text, [&](const std::string& raw, int number) {
    lineNo = number;
    std::string line = HostText_Trim(raw);
    if (line.empty() || line == kHeader) return;
    if (line[0] == '#') {
      keep(raw);
      return;
    }
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        warn("bad key line " + HostLog_Quote(raw));
        // Without this, values after a bad key line would land in the key before it. They are
        // warned about and kept with the top lines instead.
        key.clear();
        keep(raw);
        return;
      }
      // No map entry is made yet: a key with neither values nor kept lines is gone after the next
      // rewrite.
      key = FullKey(line.substr(1, line.size() - 2).c_str());
      return;
    }
    // The first '=' splits the line, so a value may contain more of them but a name may not.
    size_t eq = line.find('=');
    HostRegValue v;
    if (key.empty() || eq == std::string::npos) {
      warn("value outside a key or without '=': " + HostLog_Quote(raw));
      keep(raw);
      return;
    }
    std::string name = HostText_Trim(line.substr(0, eq));
    std::string text = HostText_Trim(line.substr(eq + 1));
    if (!ParseValue(text, &v)) {
      warn("bad value " + HostLog_Quote(text, 40) + " for " + HostLog_Quote(name, 40) + " ignored");
      keep(raw);
      return;
    }
    SetLocked(key, name, v);
  });
  return clean;
}

bool HasLocked(const std::string& key, const std::string& name) {
  auto k = g_keys.find(FullKey(key.c_str()));
  return k != g_keys.end() && k->second.values.count(name) != 0;
}

// The default values that are missing; true when any was added.
bool SetDefaultsLocked() {
  bool added = false;
  // Only absence counts; a value that is present stays, whatever its type. A default that was
  // deleted therefore returns at the next load.
  auto fill = [&](const char* key, const char* name, const HostRegValue& v) {
    if (HasLocked(key, name)) return;
    SetLocked(key, name, v);
    added = true;
  };
  HostRegValue ip{HostRegType::MultiString, {"127.0.0.1"}, 0};
  HostRegValue mask{HostRegType::MultiString, {"255.0.0.0"}, 0};
  HostRegValue gw{HostRegType::MultiString, {""}, 0};
  HostRegValue dhcp{HostRegType::Number, {}, 0};
  const char tcpip[] = "Comm\\LAN1\\Parms\\TcpIp";
  fill(tcpip, "IpAddress", ip);
  fill(tcpip, "Subnetmask", mask);
  fill(tcpip, "DefaultGateway", gw);
  fill(tcpip, "EnableDHCP", dhcp);
  fill("HARDWARE\\MODULETYPE", "HWID", HostRegValue{HostRegType::String, {"HWk7k3"}, 0});
  return added;
}

// The pointer leads into the map, so it must be used before g_mutex is released.
const RegValue* FindLocked(const char* key, const char* name) {
  auto k = g_keys.find(FullKey(key));
  if (k == g_keys.end()) return nullptr;
  auto v = k->second.values.find(name ? name : "");
  return v == k->second.values.end() ? nullptr : &v->second;
}

}  // namespace

// Memory is emptied before the file is opened, so after a read error the registry is empty. Bad
// lines do not make the load fail.
bool HostReg_Load() {
  std::string path = HostPath_HostFile(kFileName);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_keys.clear();
  g_topKept.clear();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    if (errno != ENOENT) {
      HostLog(kHostLogError, "cannot read %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    // A registry that cannot be kept refuses the start; the failed write
    // has said which file and why.
    SetDefaultsLocked();
    return SaveLocked();
  }
  std::string text = HostText_ReadAll(f);
  std::string warnings;
  ParseLocked(text, &warnings);
  HostLog_Lines(kHostLogWarning, warnings);
  // Values missing from the file get their defaults, written back at once
  // (a failed write reports itself).
  if (SetDefaultsLocked()) SaveLocked();
  return true;
}

bool HostReg_Get(const char* key, const char* name, HostRegValue* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const RegValue* v = FindLocked(key, name);
  if (!v) return false;
  *out = v->value;
  return true;
}

bool HostReg_GetText(const char* key, const char* name, std::string* out) {
  HostRegValue v;
  // HostReg_Get takes the lock itself; holding g_mutex here as well would deadlock, as it is not
  // recursive.
  if (!HostReg_Get(key, name, &v) || v.type == HostRegType::Number) return false;
  *out = v.texts.empty() ? std::string() : v.texts[0];
  return true;
}

bool HostReg_GetNumber(const char* key, const char* name, uint32_t* out) {
  HostRegValue v;
  if (!HostReg_Get(key, name, &v) || v.type != HostRegType::Number) return false;
  *out = v.number;
  return true;
}

bool HostReg_Set(const char* key, const char* name, const HostRegValue& v) {
  // SetLocked takes std::string arguments, which must not be built from null.
  if (!key || !name) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  SetLocked(key, name, v);
  return SaveLocked();
}

bool HostReg_SetText(const char* key, const char* name, const std::string& text) {
  return HostReg_Set(key, name, HostRegValue{HostRegType::String, {text}, 0});
}

bool HostReg_SetNumber(const char* key, const char* name, uint32_t number) {
  return HostReg_Set(key, name, HostRegValue{HostRegType::Number, {}, number});
}

bool HostReg_DeleteValue(const char* key, const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto k = g_keys.find(FullKey(key));
  if (k == g_keys.end() || k->second.values.erase(name ? name : "") == 0) return false;
  return SaveLocked();
}

// "HARDWARE\MODULETYPE\HWID" gives "HARDWARE\MODULETYPE" and "HWID". An empty part on either side
// of the last backslash is refused.
bool HostReg_SplitPath(const std::string& path, std::string* key, std::string* name) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size()) return false;
  *key = path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

bool HostReg_ParseText(const std::string& text, std::string* warnings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return ParseLocked(text, warnings);
}

std::string HostReg_FormatText() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FormatLocked();
}

void HostReg_Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_keys.clear();
  g_topKept.clear();
}
