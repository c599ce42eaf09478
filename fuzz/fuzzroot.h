// The data root of a fuzz target: a folder of the run's own, on a memory
// file system where there is one (files written and synced there wait for
// no disk), removed when the run ends. With FuzzRoot_UseMemory the root's
// files are held in the process (tests/support/memfiles.h) and the
// runtime's file calls make no system call at all.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/hostpath.h"
#include "tests/support/memfiles.h"

namespace fuzzroot_detail {
inline std::string g_dir;
inline void Remove() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// Makes the folder on the disk and sets it as the root (with the memory
// files installed, the root is made there too).
inline const std::string& Make(const char* name) {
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
}  // namespace fuzzroot_detail

// Makes the root (once) and sets it as the data root; its path, "" when it
// cannot be made.
inline const std::string& FuzzRoot_Use(const char* name) { return fuzzroot_detail::Make(name); }

// As FuzzRoot_Use, the root's folders and files held in memory. The folder
// is made on the disk as well, and stays empty: a file call that does not go
// through the host layer's table finds nothing there and writes nowhere else.
inline const std::string& FuzzRoot_UseMemory(const char* name) {
  MemFiles_Install();
  return fuzzroot_detail::Make(name);
}
