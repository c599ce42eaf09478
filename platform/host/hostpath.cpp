#include "platform/host/hostpath.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/host/hostfs.h"
#include "platform/host/hostlog.h"

namespace {

// The directory a path names (symlinks followed).
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool operator==(const DirId& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
};

// The root as set; a setter replaces it whole, and a mapping goes on with
// the one it started with.
struct Root {
  std::string path;  // absolute, as given
  std::string real;  // with symlinks resolved
  DirId id;          // the directory `real` named when set
};

std::mutex g_mutex;
std::shared_ptr<const Root> g_root;  // null until chosen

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

std::shared_ptr<const Root> MakeRoot(std::string path, std::string real) {
  auto r = std::make_shared<Root>();
  r->id = IdOf(real);
  r->path = std::move(path);
  r->real = std::move(real);
  return r;
}

// The root in use (under g_mutex): the one set, else the one chosen as
// HostPath_ChooseRoot(nullptr) would, made on first use.
const std::shared_ptr<const Root>& EnsureRoot() {
  if (g_root == nullptr) {
    const char* env = getenv("Z9_ROOT");
    std::string dir = (env && *env) ? env : "z9root";
    dir = StripTrailingSlashes(Absolute(dir));
    MakeDirs(dir + "/host");
    std::string real;
    if (!RealPath(dir, &real)) real = dir;
    g_root = MakeRoot(dir, real);
  }
  return g_root;
}

std::shared_ptr<const Root> CurrentRoot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return EnsureRoot();
}

// Appends '/' and the existing entry of the folder *cur whose name equals
// comp without regard to ASCII case: the exact spelling wins, else the
// smallest matching name. False, *cur as it was, when there is none.
// *link: the entry is a symlink, or its kind could not be told.
bool AppendEntry(std::string* cur, std::string_view comp, bool* link) {
  const HostFsOps* fs = HostFs();
  const size_t folder = cur->size();
  struct stat st;
  cur->push_back('/');
  cur->append(comp);
  if (fs->lstat(cur->c_str(), &st) == 0) {
    *link = S_ISLNK(st.st_mode);
    return true;
  }
  cur->resize(folder);
  void* d = fs->openDir(cur->c_str());
  if (!d) return false;
  std::string name;
  bool found = false;
  while (const char* entry = fs->nextEntry(d)) {
    if (std::strlen(entry) == comp.size() && strncasecmp(entry, comp.data(), comp.size()) == 0 &&
        (!found || name > entry)) {
      name = entry;
      found = true;
    }
  }
  fs->closeDir(d);
  if (!found) return false;
  cur->push_back('/');
  cur->append(name);
  *link = fs->lstat(cur->c_str(), &st) != 0 || S_ISLNK(st.st_mode);
  return true;
}

// The next component of path[*at, len) ('\' and '/' separate); empty at
// the end.
std::string_view NextComponent(const char* path, size_t len, size_t* at) {
  while (*at < len && (path[*at] == '/' || path[*at] == '\\')) ++*at;
  const size_t start = *at;
  while (*at < len && path[*at] != '/' && path[*at] != '\\') ++*at;
  return std::string_view(path + start, *at - start);
}

}  // namespace

bool HostPath_SetRoot(const std::string& dir) {
  std::string abs = StripTrailingSlashes(Absolute(dir));
  if (!MakeDirs(abs) || !MakeDir(abs + "/host")) return false;
  std::string real;
  if (!RealPath(abs, &real)) return false;
  std::shared_ptr<const Root> r = MakeRoot(std::move(abs), std::move(real));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = std::move(r);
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

std::string HostPath_Root() { return CurrentRoot()->path; }

std::string HostPath_HostDir() { return HostPath_Root() + "/host"; }

std::string HostPath_HostFile(const char* name) { return HostPath_HostDir() + "/" + name; }

bool HostPath_MapN(const char* path, size_t len, std::string* out) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == ':') return false;  // NUL is < 0x20 too
  }
  bool first = true;
  for (size_t at = 0;;) {
    const std::string_view comp = NextComponent(path, len, &at);
    if (comp.empty()) break;
    if (comp == "..") return false;
    if (comp == ".") continue;
    if (first && comp.size() == 4 && strncasecmp(comp.data(), "host", 4) == 0) return false;
    first = false;
  }

  const std::shared_ptr<const Root> root = CurrentRoot();
  std::string cur;
  cur.reserve(root->path.size() + len + 1);
  cur = root->path;
  size_t existing = cur.size();  // the deepest prefix known to exist
  bool missing = false, links = false;
  for (size_t at = 0;;) {
    const std::string_view comp = NextComponent(path, len, &at);
    if (comp.empty()) break;
    if (comp == ".") continue;
    bool link = false;
    if (!missing && AppendEntry(&cur, comp, &link)) {
      existing = cur.size();
      links = links || link;
    } else {
      missing = true;
      cur += '/';
      cur += comp;
    }
  }
  // Whatever exists must resolve inside the root and outside ROOT/host. An
  // entry that exists but does not resolve (a dangling symlink) is refused:
  // creating through it would write wherever it points.
  // With no symlink below the root, and the root still naming the directory
  // it resolved to, the resolved path is the resolved root and the part
  // below it, known without asking the system for every component again.
  if (!links && IdOf(root->path) == root->id) {
    const std::string_view below(cur.data() + root->path.size(), existing - root->path.size());
    const std::string_view host = "/host";
    if (below.compare(0, host.size(), host) == 0 && (below.size() == host.size() || below[host.size()] == '/'))
      return false;
  } else {
    std::string real;
    if (!RealPath(cur.substr(0, existing), &real)) return false;
    if (!IsUnder(real, root->real) || IsUnder(real, root->real + "/host")) return false;
  }
  *out = std::move(cur);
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
