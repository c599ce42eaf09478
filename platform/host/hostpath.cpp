#include "platform/host/hostpath.h"

#include <dirent.h>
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

#include "platform/host/hostlog.h"

namespace {

std::mutex g_mutex;
std::string g_root;      // absolute root as given
std::string g_rootReal;  // the root with symlinks resolved
bool g_rootSet = false;

bool MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  if (!realpath(p.c_str(), buf)) return false;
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
    g_rootSet = true;
  }
}

// Existing entry of dir whose name equals comp without regard to ASCII case;
// the exact spelling wins, else the smallest matching name.
bool FindEntry(const std::string& dir, const std::string& comp, std::string* name) {
  struct stat st;
  if (lstat((dir + "/" + comp).c_str(), &st) == 0) {
    *name = comp;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0 && (!found || *name > e->d_name)) {
      *name = e->d_name;
      found = true;
    }
  }
  closedir(d);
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
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EnsureRoot();
    root = g_root;
    rootReal = g_rootReal;
  }
  std::string cur = root;
  std::string existing = root;  // deepest prefix known to exist
  bool missing = false;
  for (const std::string& c : comps) {
    std::string name;
    if (!missing && FindEntry(cur, c, &name)) {
      cur += "/" + name;
      existing = cur;
    } else {
      missing = true;
      cur += "/" + c;
    }
  }
  // Whatever exists must resolve inside the root and outside ROOT/host. An
  // entry that exists but does not resolve (a dangling symlink) is refused:
  // creating through it would write wherever it points.
  std::string real;
  if (!RealPath(existing, &real)) return false;
  if (!IsUnder(real, rootReal) || IsUnder(real, rootReal + "/host")) return false;
  *out = cur;
  return true;
}

bool HostPath_Map(const char* path, std::string* out) {
  if (!path) return false;
  return HostPath_MapN(path, strlen(path), out);
}
