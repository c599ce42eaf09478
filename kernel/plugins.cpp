// Plug-in block libraries on dlopen.
#include "kernel/plugins.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>

#include "kernel/entry.h"
#include "platform/host/hostpath.h"

namespace {

using IsValidFn = int (*)();
using NameFn = const char16_t* (*)(int);
using TextFn = void (*)(const char16_t**);
using HookFn = void (*)();

// One row is one loaded library, filled by Load and emptied by Plugin_UnloadAll. In between,
// `names`, `begin` and `end` are addresses inside the library and must not outlive `module`. An
// enumeration starts with Plugin_FirstBlock, which puts the shared walk on row 0, and then steps
// through the names until a call answers false. The name and handler calls answer for the row the
// walk stands on, so two enumerations cannot be interleaved.
struct PluginRow {
  void* module = nullptr;
  NameFn names = nullptr;
  HookFn begin = nullptr;
  HookFn end = nullptr;
  std::string info;
  std::string version;
};

std::array<PluginRow, kPlugin_Rows> g_rows;
std::string g_version;  // the user library's version line

// The shared enumeration state.
struct Walk {
  int row = 0;
} g_walk;

constexpr size_t kNameMax = 255;
char g_name[kNameMax + 1];

// UTF-16 to narrow text: ASCII kept, anything else '?'; at most 255 units.
std::string Narrow(const char16_t* s) {
  std::string out;
  if (s == nullptr) return out;
  // A unit of 0x41 gives 'A' and 0xE9 gives '?'; a surrogate pair is two units and gives two.
  for (size_t i = 0; i < kNameMax && s[i] != 0; ++i) out += s[i] < 0x80 ? char(s[i]) : '?';
  return out;
}

template <typename T>
T Export(void* module, const char* name) {
  return reinterpret_cast<T>(dlsym(module, name));
}

void Clear(PluginRow& r) { r = PluginRow{}; }

void* Load(int row, const char* file, bool user) {
  if (row < 0 || row >= kPlugin_Rows) return nullptr;
  PluginRow& r = g_rows[row];
  // The old library goes first, so every failure below leaves the row empty.
  if (r.module != nullptr) dlclose(r.module);
  Clear(r);
  // Only a library inside the data root, by absolute path, is ever loaded.
  std::string path;
  std::string controller = std::string("\\") + file;
  if (!HostPath_Map(controller.c_str(), &path) || path.empty() || path[0] != '/') return nullptr;
  // RTLD_NOW resolves undefined functions here, so a library that lacks one fails to load instead
  // of failing at a later call.
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) return nullptr;
  auto valid = Export<IsValidFn>(m, "Z9Blocks_IsValid");
  auto names = Export<NameFn>(m, "Z9Blocks_GetBlockName");
  if (valid == nullptr || names == nullptr || valid() == 0) {
    dlclose(m);
    return nullptr;
  }
  if (auto info = Export<TextFn>(m, "GetLibInfo")) {
    const char16_t* t = nullptr;
    info(&t);
    r.info = Narrow(t);
    if (user) Z9Entry_Do(Z9Entry_Shell.userLibInfo, r.info.c_str());
    else Z9Entry_Do(Z9Entry_Shell.motionLibInfo, r.info.c_str());
  }
  if (user) {
    if (auto ver = Export<TextFn>(m, "GetLibVer")) {
      const char16_t* t = nullptr;
      ver(&t);
      r.version = Narrow(t);
      g_version = r.version;
      Z9Entry_Do(Z9Entry_Shell.userLibVersion, r.version.c_str());
    }
  }
  // Set only after the checks, as a non-null `module` marks the row as loaded.
  r.module = m;
  r.names = names;
  r.begin = Export<HookFn>(m, "Project_Begin");
  r.end = Export<HookFn>(m, "Project_End");
  return m;
}

const char16_t* NameAt(int index) {
  if (g_walk.row >= kPlugin_Rows || index <= 0) return nullptr;
  const PluginRow& r = g_rows[g_walk.row];
  return r.names ? r.names(index) : nullptr;
}

// Moves the walk on from the current row to the next row whose library names
// a block for index 1. A library without blocks does not hide the ones after it.
bool NextRowWithBlocks(int* index) {
  // When no row is left, `*index` keeps its value and the walk stands where NameAt answers null.
  while (++g_walk.row < kPlugin_Rows && g_rows[g_walk.row].names != nullptr) {
    if (NameAt(1) != nullptr) {
      *index = 1;
      return true;
    }
  }
  return false;
}

}  // namespace

void* Plugin_LoadUser(int row) { return Load(row, "USER_C.DLL", true); }
void* Plugin_LoadMotion(int row) { return Load(row, "AxisCtl.DLL", false); }

void Plugin_LoadAll() {
  // Rows fill without a gap: with no user library the motion library takes row 0, because the
  // loops below stop at the first empty row.
  if (Plugin_LoadUser(0) != nullptr) Plugin_LoadMotion(1);
  else Plugin_LoadMotion(0);
}

void Plugin_UnloadAll() {
  for (PluginRow& r : g_rows) {
    if (r.module == nullptr) break;
    dlclose(r.module);
    Clear(r);
  }
  g_version.clear();
  g_walk = Walk{};
}

void Plugin_BeginAll() {
  for (const PluginRow& r : g_rows) {
    if (r.module == nullptr) break;
    if (r.begin) r.begin();
  }
}

void Plugin_EndAll() {
  for (const PluginRow& r : g_rows) {
    if (r.module == nullptr) break;
    if (r.end) r.end();
  }
}

std::string Plugin_InfoText(int row) { return row >= 0 && row < kPlugin_Rows ? g_rows[row].info : ""; }
std::string Plugin_VersionText() { return g_version; }
bool Plugin_Loaded(int row) { return row >= 0 && row < kPlugin_Rows && g_rows[row].module != nullptr; }

bool Plugin_FirstBlock() {
  if (g_rows[0].names == nullptr) return false;
  g_walk = Walk{};
  return true;
}

bool Plugin_FirstBlockName(int* index) {
  if (NameAt(1) != nullptr) {
    *index = 1;
    return true;
  }
  return NextRowWithBlocks(index);
}

bool Plugin_NextBlock(int* index) {
  // After index 3 of row 0, index 4 is tried; if it has no name, the walk goes to row 1 and
  // `*index` restarts at 1.
  ++*index;
  if (NameAt(*index) != nullptr) return true;
  return NextRowWithBlocks(index);
}

const char* Plugin_BlockName(int index) {
  std::string n = Narrow(NameAt(index));
  std::snprintf(g_name, sizeof g_name, "%s", n.c_str());
  return g_name;
}

BlockHandler Plugin_BlockHandler(int index) {
  const char16_t* name = NameAt(index);
  if (name == nullptr) return nullptr;
  std::string n = Narrow(name);
  // Looks the name up in the library that gave it, so equal block names in the two libraries stay
  // apart.
  return Export<BlockHandler>(g_rows[g_walk.row].module, n.c_str());
}
