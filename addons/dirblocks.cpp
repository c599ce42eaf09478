#include "addons/dirblocks.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "addons/addonpins.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostpath.h"
#include "platform/hwaccess.h"

namespace {

bool IsDir(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host path with symbolic links resolved as far as it exists, the rest
// appended (for a destination not made yet).
std::string Canonical(const std::string& host) {
  std::string head = host, tail;
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) return std::string(buf) + tail;
    size_t cut = head.find_last_of('/');
    if (cut == std::string::npos || cut == 0) break;
    tail = head.substr(cut) + tail;
    head.resize(cut);
  }
  return host;
}

// `inner` is `outer` or lies inside it.
bool Within(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            (outer.back() == '/' || inner[outer.size()] == '/'));
}

// Copies the entries of `from` into the directory `to` (host paths, both
// directories); failures below the top are not reported.
void CopyEntries(const std::string& from, const std::string& to) {
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string src = from + "/" + n, dst = to + "/" + n;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(dst.c_str(), 0755) == 0 || IsDir(dst)) CopyEntries(src, dst);
    } else if (S_ISREG(st.st_mode)) {
      // A copy that does not fit leaves an older file of that name whole.
      HostAtomic_Copy(src, dst, true);
      Hw_KickWatchdog();
    }
  }
}

int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  if (flag == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
    Hw_KickWatchdog();
  }
  return 0;
}

// The data root, the code store's folder and every folder holding it.
bool Protected(const std::string& canonical) {
  std::string root = Canonical(HostPath_Root()), store;
  if (canonical == root) return true;
  if (HostPath_Map("\\System_Disk\\Orvane", &store) && Within(Canonical(store), canonical)) return true;
  return false;
}

}  // namespace

bool Dir_Make(const std::string& path) {
  std::string host;
  return HostPath_Map(path.c_str(), &host) && mkdir(host.c_str(), 0755) == 0;
}

bool Dir_CopyTree(const std::string& source, const std::string& dest) {
  std::string src, dst;
  if (!HostPath_Map(source.c_str(), &src) || !HostPath_Map(dest.c_str(), &dst) || !IsDir(src)) return false;
  // A destination inside the source would copy itself without end.
  if (Within(Canonical(dst), Canonical(src))) return false;
  if (!IsDir(dst)) {
    struct stat st;
    if (lstat(dst.c_str(), &st) == 0 || mkdir(dst.c_str(), 0755) != 0) return false;
  }
  CopyEntries(src, dst);
  return true;
}

bool Dir_DeleteTree(const std::string& path) {
  std::string host;
  if (!HostPath_Map(path.c_str(), &host) || !IsDir(host) || Protected(Canonical(host))) return false;
  nftw(host.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_DEPTH);
  return !IsDir(host);
}

// PATH OK.
int32_t Z9Dir_Make(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) { c.SetBool(1, Dir_Make(c.Text(0))); });
}

// SOURCE DEST OK.
int32_t Z9Dir_Copy(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) { c.SetBool(2, Dir_CopyTree(c.Text(0), c.Text(1))); });
}

// PATH OK.
int32_t Z9Dir_Delete(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) { c.SetBool(1, Dir_DeleteTree(c.Text(0))); });
}
