// The data root of a fuzz target: a folder of the run's own, on a memory
// file system where there is one (files written and synced there wait for
// no disk), removed when the run ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/hostpath.h"

namespace fuzzroot_detail {
inline std::string g_dir;
inline void Remove() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
}  // namespace fuzzroot_detail

// Makes the root (once) and sets it as the data root; its path, "" when it
// cannot be made.
inline const std::string& FuzzRoot_Use(const char* name) {
  using namespace fuzzroot_detail;
  if (!g_dir.empty()) return g_dir;
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string dir = std::string(base) + "/z9fuzz-" + name + ".XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) continue;
    if (!HostPath_SetRoot(dir)) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      continue;
    }
    g_dir = dir;
    std::atexit(&Remove);
    break;
  }
  return g_dir;
}
