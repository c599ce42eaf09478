#include "platform/host/hostpath.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/hostfs.h"
#include "platform/host/hostlog.h"

namespace {

std::mutex g_mutex;
std::string g_root;      // absolute root as given
std::string g_rootReal;  // the root with symlinks resolved
bool g_rootSet = false;

// The directory a path names (symlinks followed).
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool operator==(const DirId& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
};
DirId g_rootId;  // the directory g_rootReal names

DirId IdOf(const std::string& path) {
  DirId id;
  struct stat st;
  if (HostFs()->stat(path.c_str(), &st) == 0) id = DirId{st.st_dev, st.st_ino, true};
  return id;
}

bool MakeDir(const std::string& dir) {
  if (HostFs()->mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    return HostFs()->stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

// mkdir -p for the root itself (its parents may be missing too).
bool MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!MakeDir(dir.substr(0, i))) return false;
    }
  }
  return true;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return dir;
  return std::string(cwd) + "/" + dir;
}

std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool RealPath(const std::string& p, std::string* out) {
  char buf[PATH_MAX];
  if (!HostFs()->realpath(p.c_str(), buf)) return false;
  *out = buf;
  return true;
}

bool IsUnder(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

void EnsureRoot() {
  if (!g_rootSet) {
    const char* env = getenv("Z9_ROOT");
    std::string dir = (env && *env) ? env : "z9root";
    dir = StripTrailingSlashes(Absolute(dir));
    MakeDirs(dir + "/host");
    g_root = dir;
    if (!RealPath(dir, &g_rootReal)) g_rootReal = dir;
    g_rootId = IdOf(g_rootReal);
    g_rootSet = true;
  }
}

// Existing entry of dir whose name equals comp without regard to ASCII case;
// the exact spelling wins, else the smallest matching name. *link: the
// entry is a symlink, or its kind could not be told.
bool FindEntry(const std::string& dir, const std::string& comp, std::string* name, bool* link) {
  struct stat st;
  const HostFsOps* fs = HostFs();
  if (fs->lstat((dir + "/" + comp).c_str(), &st) == 0) {
    *name = comp;
    *link = S_ISLNK(st.st_mode);
    return true;
  }
  void* d = fs->openDir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const char* entry = fs->nextEntry(d)) {
    if (strcasecmp(entry, comp.c_str()) == 0 && (!found || *name > entry)) {
      *name = entry;
      found = true;
    }
  }
  fs->closeDir(d);
  if (found) *link = fs->lstat((dir + "/" + *name).c_str(), &st) != 0 || S_ISLNK(st.st_mode);
  return found;
}

}  // namespace

bool HostPath_SetRoot(const std::string& dir) {
  std::string abs = StripTrailingSlashes(Absolute(dir));
  if (!MakeDirs(abs) || !MakeDir(abs + "/host")) return false;
  std::string real;
  if (!RealPath(abs, &real)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = abs;
  g_rootReal = real;
  g_rootId = IdOf(real);
  g_rootSet = true;
  return true;
}

bool HostPath_ChooseRoot(const char* option) {
  std::string dir;
  if (option && *option) {
    dir = option;
  } else if (const char* env = getenv("Z9_ROOT"); env && *env) {
    dir = env;
  } else {
    dir = "z9root";
  }
  if (!HostPath_SetRoot(dir)) {
    HostLog(kHostLogError, "cannot use data root %s: %s", HostLog_Quote(dir, 200).c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

std::string HostPath_Root() {
  std::lock_guard<std::mutex> lock(g_mutex);
  EnsureRoot();
  return g_root;
}

std::string HostPath_HostDir() { return HostPath_Root() + "/host"; }

std::string HostPath_HostFile(const char* name) { return HostPath_HostDir() + "/" + name; }

bool HostPath_MapN(const char* path, size_t len, std::string* out) {
  std::vector<std::string> comps;
  std::string comp;
  for (size_t i = 0; i <= len; ++i) {
    unsigned char c = i < len ? static_cast<unsigned char>(path[i]) : '/';
    if (c == '/' || c == '\\') {
      if (comp == "..") return false;
      if (!comp.empty() && comp != ".") comps.push_back(comp);
      comp.clear();
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == ':') return false;  // NUL is < 0x20 too
    comp += static_cast<char>(c);
  }
  if (!comps.empty() && strcasecmp(comps[0].c_str(), "host") == 0) return false;

  std::string root, rootReal;
  DirId rootId;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EnsureRoot();
    root = g_root;
    rootReal = g_rootReal;
    rootId = g_rootId;
  }
  std::string cur = root;
  std::string existing = root;  // deepest prefix known to exist
  bool missing = false, links = false;
  for (const std::string& c : comps) {
    std::string name;
    bool link = false;
    if (!missing && FindEntry(cur, c, &name, &link)) {
      cur += "/" + name;
      existing = cur;
      links = links || link;
    } else {
      missing = true;
      cur += "/" + c;
    }
  }
  // Whatever exists must resolve inside the root and outside ROOT/host. An
  // entry that exists but does not resolve (a dangling symlink) is refused:
  // creating through it would write wherever it points.
  // With no symlink below the root, and the root still naming the directory
  // it resolved to, the resolved path is known without asking the system
  // for every component again.
  std::string real;
  if (!links && IdOf(root) == rootId) {
    real = rootReal + existing.substr(root.size());
  } else if (!RealPath(existing, &real)) {
    return false;
  }
  if (!IsUnder(real, rootReal) || IsUnder(real, rootReal + "/host")) return false;
  *out = cur;
  return true;
}

bool HostPath_MakeFolder(const char* controllerPath) {
  std::string host;
  if (!HostPath_Map(controllerPath, &host)) return false;
  struct stat st {};
  const HostFsOps* fs = HostFs();
  if (fs->stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t root = HostPath_Root().size();
  for (size_t at = root + 1; at <= host.size(); ++at)
    if (at == host.size() || host[at] == '/') fs->mkdir(host.substr(0, at).c_str(), 0777);
  return fs->stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostPath_Map(const char* path, std::string* out) {
  if (!path) return false;
  return HostPath_MapN(path, strlen(path), out);
}
