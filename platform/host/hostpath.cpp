#include "platform/host/hostpath.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
// *link: the entry is a symlink, or its kind could not be told; *mode: its
// st_mode otherwise.
bool AppendEntry(std::string* cur, std::string_view comp, bool* link, mode_t* mode) {
  const HostFsOps* fs = HostFs();
  const size_t folder = cur->size();
  struct stat st;
  cur->push_back('/');
  cur->append(comp);
  if (fs->lstat(cur->c_str(), &st) == 0) {
    *link = S_ISLNK(st.st_mode);
    *mode = st.st_mode;
    return true;
  }
  cur->resize(folder);
  void* d = fs->openDir(cur->c_str());
  if (!d) return false;
  // The best match so far is kept after the folder in *cur.
  bool found = false;
  while (const char* entry = fs->nextEntry(d)) {
    if (std::strlen(entry) == comp.size() && strncasecmp(entry, comp.data(), comp.size()) == 0 &&
        (!found || std::string_view(*cur).substr(folder + 1) > entry)) {
      cur->resize(folder);
      cur->push_back('/');
      cur->append(entry);
      found = true;
    }
  }
  fs->closeDir(d);
  if (!found) {
    cur->resize(folder);
    return false;
  }
  const bool known = fs->lstat(cur->c_str(), &st) == 0;
  *link = !known || S_ISLNK(st.st_mode);
  *mode = known ? st.st_mode : 0;
  return true;
}

// The kinds of the characters of a controller path.
enum : uint8_t { kPlain, kSeparator, kRefused };
constexpr std::array<uint8_t, 256> kCharKinds = [] {
  std::array<uint8_t, 256> k{};
  for (int c = 0; c < 0x20; ++c) k[c] = kRefused;  // NUL among them
  k[0x7F] = k[':'] = kRefused;
  k['/'] = k['\\'] = kSeparator;
  return k;
}();

uint8_t KindOf(char c) { return kCharKinds[static_cast<unsigned char>(c)]; }

// The next component of path[*at, len) ('\' and '/' separate); empty at
// the end.
std::string_view NextComponent(const char* path, size_t len, size_t* at) {
  while (*at < len && KindOf(path[*at]) == kSeparator) ++*at;
  const size_t start = *at;
  while (*at < len && KindOf(path[*at]) != kSeparator) ++*at;
  return std::string_view(path + start, *at - start);
}

// A controller path no mapping takes: a refused character, a ".."
// component, or the host folder as its first component. One look at each
// character.
bool Refused(const char* path, size_t len) {
  bool first = true;
  // The component path[start, end): refused, or the first one seen.
  auto refusedComponent = [&](size_t start, size_t end) {
    const std::string_view comp(path + start, end - start);
    if (comp.empty() || comp == ".") return false;
    if (comp == "..") return true;
    const bool host = first && comp.size() == 4 && strncasecmp(comp.data(), "host", 4) == 0;
    first = false;
    return host;
  };
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t kind = KindOf(path[i]);
    if (kind == kPlain) continue;
    if (kind == kRefused || refusedComponent(start, i)) return true;
    start = i + 1;
  }
  return refusedComponent(start, len);
}

// The buffer a thread's mappings build their host paths in (one mapping
// at a time), so that a mapping allocates nothing once it has grown.
std::string& PathBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// A mapping under way: the host path so far, the length of its prefix
// known to exist, whether a component was missing, and whether a symlink
// (or an entry of unknown kind) was passed; the st_mode of the entry the
// path names when the walk found it and it is no symlink, else 0.
struct Walk {
  std::shared_ptr<const Root> root;
  std::string& cur = PathBuffer();
  size_t existing = 0;
  bool missing = false, links = false;
  mode_t mode = 0;
};

void Start(Walk* w, size_t len) {
  w->root = CurrentRoot();
  w->cur.reserve(w->root->path.size() + len + 1);
  w->cur = w->root->path;
  w->existing = w->cur.size();
  w->missing = w->links = false;
  w->mode = 0;
}

// Maps the components of path[at, len) onto w->cur.
void Steps(Walk* w, const char* path, size_t at, size_t len) {
  for (;;) {
    const std::string_view comp = NextComponent(path, len, &at);
    if (comp.empty()) return;
    if (comp == ".") continue;
    bool link = false;
    mode_t mode = 0;
    if (!w->missing && AppendEntry(&w->cur, comp, &link, &mode)) {
      w->existing = w->cur.size();
      w->links = w->links || link;
      w->mode = link ? 0 : mode;
    } else {
      w->missing = true;
      w->mode = 0;
      w->cur += '/';
      w->cur += comp;
    }
  }
}

// Whatever exists must resolve inside the root and outside ROOT/host. An
// entry that exists but does not resolve (a dangling symlink) is refused:
// creating through it would write wherever it points.
// With no symlink below the root, and the root still naming the directory
// it resolved to, the resolved path is the resolved root and the part
// below it, known without asking the system for every component again.
bool Inside(const Walk& w) {
  const Root& root = *w.root;
  if (!w.links && IdOf(root.path) == root.id) {
    const std::string_view below(w.cur.data() + root.path.size(), w.existing - root.path.size());
    const std::string_view host = "/host";
    return !(below.compare(0, host.size(), host) == 0 && (below.size() == host.size() || below[host.size()] == '/'));
  }
  std::string real;
  if (!RealPath(w.cur.substr(0, w.existing), &real)) return false;
  return IsUnder(real, root.real) && !IsUnder(real, root.real + "/host");
}

// The whole mapping of path[0, len) into *w; false when it is refused.
bool MapWalk(const char* path, size_t len, Walk* w) {
  if (Refused(path, len)) return false;
  Start(w, len);
  Steps(w, path, 0, len);
  return Inside(*w);
}

// Makes the folder a walk mapped (w.cur) with the parents it lacks below
// the root; true when it is a folder then. *existed: it was one. An entry
// the walk found is not asked for again.
bool MakeMapped(const Walk& w, bool* existed) {
  const std::string& host = w.cur;
  const size_t rootSize = w.root->path.size();
  if (w.mode != 0) {
    *existed = true;
    return S_ISDIR(w.mode);
  }
  struct stat st {};
  const HostFsOps* fs = HostFs();
  *existed = fs->stat(host.c_str(), &st) == 0;
  if (*existed) return S_ISDIR(st.st_mode);
  // Each folder from the top: the path cut short at its end.
  std::string part = host;
  for (size_t at = rootSize + 1; at < part.size(); ++at) {
    if (part[at] != '/') continue;
    part[at] = '\0';
    fs->mkdir(part.c_str(), 0777);
    part[at] = '/';
  }
  if (part.size() > rootSize) fs->mkdir(part.c_str(), 0777);
  return fs->stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  Walk w;
  if (!MapWalk(path, len, &w)) return false;
  *out = w.cur;
  return true;
}

bool HostPath_MakeFolder(const char* controllerPath) {
  Walk w;
  bool existed;
  return controllerPath && MapWalk(controllerPath, strlen(controllerPath), &w) &&
         MakeMapped(w, &existed);
}

bool HostPath_MapMakingFolder(const char* controllerPath, std::string* out) {
  if (!controllerPath) return false;
  const size_t len = strlen(controllerPath);
  size_t folder = len;  // where the last component starts
  while (folder > 0 && KindOf(controllerPath[folder - 1]) == kSeparator) --folder;
  while (folder > 0 && KindOf(controllerPath[folder - 1]) != kSeparator) --folder;
  // A path that is refused makes nothing; the folder of one that is not
  // is not refused either.
  if (Refused(controllerPath, len)) return false;
  Walk w;
  Start(&w, len);
  Steps(&w, controllerPath, 0, folder);
  bool existed;
  if (!Inside(w) || !MakeMapped(w, &existed)) return false;
  if (!existed) {
    // A folder made just now is walked anew with the path.
    Start(&w, len);
    Steps(&w, controllerPath, 0, len);
  } else {
    Steps(&w, controllerPath, folder, len);
  }
  if (!Inside(w)) return false;
  *out = w.cur;
  return true;
}

bool HostPath_Map(const char* path, std::string* out) {
  if (!path) return false;
  return HostPath_MapN(path, strlen(path), out);
}
