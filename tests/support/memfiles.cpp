#include "memfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr dev_t kDevice = 0x39;
constexpr size_t kCapacity = size_t{256} << 20;  // bytes one file may hold

// Names and paths are compared here, not with memcmp: under a fuzz target,
// the sanitizer's memcmp hands each comparison to the fuzzer as one the
// code under test made, and takes its time for each.
int Compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// From the end: the paths compared here mostly share their beginning.
bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = a.size(); i > 0; --i) {
    if (a[i - 1] != b[i - 1]) return false;
  }
  return true;
}

struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return Compare(a, b) < 0; }
};

// Freed blocks of one size, kept for the next allocation of that size: the
// nodes and entries of a tree come and go with every restore, and a kept
// block spares the allocator the work each time.
template <size_t kSize>
class FreeBlocks {
 public:
  static void* Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    Block* b = first_;
    if (b != nullptr) first_ = b->next;
    return b;
  }
  static void Give(void* p) {
    std::lock_guard<std::mutex> hold(mutex_);
    first_ = new (p) Block{first_};
  }

 private:
  struct Block {
    Block* next;
  };
  static_assert(kSize >= sizeof(Block));
  static inline std::mutex mutex_;
  static inline Block* first_ = nullptr;
};

// An allocator whose single objects come from, and go back to, FreeBlocks.
template <typename T>
struct Recycled {
  using value_type = T;
  Recycled() = default;
  template <typename U>
  Recycled(const Recycled<U>&) {}
  T* allocate(size_t n) {
    void* p = n == 1 ? FreeBlocks<sizeof(T)>::Take() : nullptr;
    return static_cast<T*>(p != nullptr ? p : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      FreeBlocks<sizeof(T)>::Give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const Recycled<U>&) const {
    return true;
  }
};

struct Inode;
using Children = std::map<std::string, std::shared_ptr<Inode>, NameLess,
                          Recycled<std::pair<const std::string, std::shared_ptr<Inode>>>>;

struct Inode : std::enable_shared_from_this<Inode> {
  bool dir = false;
  mode_t mode = 0;  // permission bits
  ino_t ino = 0;
  std::string bytes;  // a file's
  Children children;  // a folder's
};

std::shared_ptr<Inode> MakeNode() { return std::allocate_shared<Inode>(Recycled<Inode>()); }

// A descriptor's file; kept for the next open once closed (node null).
struct OpenFile {
  std::shared_ptr<Inode> node;
  bool read = false, write = false, append = false;
  off_t at = 0;
};

// A folder being listed: ".", "..", then its entries in name order, each
// looked up after the one before, so that a listing survives changes.
struct Listing {
  std::shared_ptr<Inode> dir;
  int dots = 0;
  bool started = false;
  std::string last;
};

// Where a path leads: the folder that holds its last component (null for
// "/" itself) and that component's entry (null when missing). A path
// ending in "." or ".." names the folder it reached; name is then empty.
struct Where {
  Inode* parent = nullptr;
  std::string_view name;
  Inode* node = nullptr;  // held by its folder (or the root)
  bool slash = false;  // the path ends in '/': it must name a folder
};

struct State {
  std::mutex mutex;
  std::shared_ptr<Inode> root;
  ino_t nextIno = 2;
  uint32_t nextTemp = 0;
  std::vector<std::unique_ptr<OpenFile>> fds;
  std::vector<std::unique_ptr<Listing>> listings;  // closed ones, for the next
  bool saved = false;
  std::shared_ptr<Inode> savedRoot;
  ino_t savedIno = 2;
  uint32_t savedTemp = 0;
  mode_t umask = 022;
  // The folders a walk passed and their names (kept to spare allocations).
  std::vector<Inode*> walk;
  std::vector<std::string_view> names;
  // The folders that held the last components of recent walks: the text of
  // the path up to each and the walk there. A path that starts with such a
  // text is walked on from there. Forgotten when a folder moves or goes.
  struct Known {
    bool valid = false;
    std::string prefix;
    std::vector<Inode*> walk;
    std::vector<std::string_view> names;  // pieces of prefix
  };
  std::array<Known, 4> known;
  size_t nextKnown = 0;
  // The kept walk the last walk began with while it is that walk still
  // (s.walk and s.names are then not filled in: OwnWalk copies them).
  const Known* base = nullptr;
  std::vector<size_t> offsets;
  // What recent stat calls found, by path: the entry or the error. An entry
  // that is added turns no found entry into another, it may only answer a
  // path that failed (`grown` counts them up); a file that goes changes the
  // answers that found it, or that failed; a folder that moves or goes, or
  // a restore, may change any (`shape`). A path whose last name its
  // folder lacked is answered again by a look for that name in that folder
  // alone, once entries were added (the folder stands while `shape` does).
  uint64_t shape = 1, grown = 1;
  struct Seen {
    uint64_t shape = 0, grown = 0;
    std::string path;
    Inode* node = nullptr;
    int error = 0;
    Inode* lacking = nullptr;  // the folder that lacked the last name
    size_t nameAt = 0, nameSize = 0;  // where that name lies in path
  };
  std::array<Seen, 128> seen;
};

std::shared_ptr<Inode> NewRoot() {
  auto root = MakeNode();
  root->dir = true;
  root->mode = 0755;
  root->ino = 1;
  return root;
}

State& S() {
  static State* s = [] {
    auto* st = new State;
    st->root = NewRoot();
    const mode_t m = ::umask(0);
    ::umask(m);
    st->umask = m;
    return st;
  }();
  return *s;
}

int Fail(int error) {
  errno = error;
  return -1;
}

// Keeps the walk to the folder whose last component starts at path[at],
// unless it is kept already. The walk's names lie in the path, or in the
// kept prefix `from` it began with, which holds the same text; they are
// moved into the new prefix.
void Remember(State& s, const char* path, size_t at, const State::Known* from) {
  while (at > 0 && path[at - 1] == '/') --at;
  if (at == 0) return;
  for (const State::Known& k : s.known)
    if (k.valid && Same(k.prefix, std::string_view(path, at))) return;
  const auto old = from != nullptr ? reinterpret_cast<uintptr_t>(from->prefix.data()) : 0;
  const size_t oldSize = from != nullptr ? from->prefix.size() : 0;
  s.offsets.clear();
  for (const std::string_view name : s.names) {
    const auto p = reinterpret_cast<uintptr_t>(name.data());
    const bool inOld = p >= old && p < old + oldSize;
    s.offsets.push_back(p - (inOld ? old : reinterpret_cast<uintptr_t>(path)));
  }
  State::Known& k = s.known[s.nextKnown++ % s.known.size()];
  k.prefix.assign(path, at);
  k.names.clear();
  for (size_t i = 0; i < s.offsets.size(); ++i)
    k.names.emplace_back(k.prefix.data() + s.offsets[i], s.names[i].size());
  s.names = k.names;
  k.walk = s.walk;
  k.valid = true;
}

void Forget(State& s) {
  for (State::Known& k : s.known) k.valid = false;
}

// An entry was added.
void Grown(State& s) { ++s.grown; }

// The entry of `node` was removed (or replaced).
void Removed(State& s, const Inode& node) {
  ++s.grown;
  if (node.dir) {
    ++s.shape;
    return;
  }
  for (State::Seen& seen : s.seen)
    if (seen.node == &node) seen.shape = 0;
}

State::Seen& SeenSlot(State& s, std::string_view path) {
  size_t h = path.size();
  for (size_t i = path.size() > 24 ? path.size() - 24 : 0; i < path.size(); ++i)
    h = h * 31 + static_cast<unsigned char>(path[i]);
  return s.seen[h % s.seen.size()];
}

// Makes s.walk and s.names the walk's own.
void OwnWalk(State& s) {
  if (s.base == nullptr) return;
  s.walk = s.base->walk;
  s.names = s.base->names;
  s.base = nullptr;
}

// Walks `path` from the root as the system does: each folder on the way
// must exist. The walk (s.walk and s.names, once OwnWalk made them its own)
// ends with the folders passed (the last one holds the last component).
int Resolve(State& s, const char* path, Where* w) {
  s.base = nullptr;
  if (path == nullptr) return EFAULT;
  const size_t len = std::strlen(path);
  if (len == 0) return ENOENT;
  if (len >= PATH_MAX) return ENAMETOOLONG;
  size_t i = 0;
  const State::Known* from = nullptr;
  for (const State::Known& k : s.known) {
    const size_t n = k.prefix.size();
    if (k.valid && n < len && path[n] == '/' && (from == nullptr || n > from->prefix.size()) &&
        Same(std::string_view(path, n), k.prefix))
      from = &k;
  }
  if (from != nullptr) {
    s.base = from;  // copied only when the walk goes on from there
    i = from->prefix.size();
  } else {
    s.walk.assign(1, s.root.get());
    s.names.clear();
  }
  *w = Where{};
  w->slash = path[len - 1] == '/';
  while (i < len && path[i] == '/') ++i;
  bool named = false;    // the last component is a name (not "." or "..")
  bool stepped = false;  // the walk went on from where it started
  while (i < len) {
    const size_t start = i;
    size_t end = i;
    while (end < len && path[end] != '/') ++end;
    const std::string_view comp(path + i, end - i);
    i = end;
    while (i < len && path[i] == '/') ++i;
    const bool last = i == len;
    Inode* folder = s.base != nullptr ? s.base->walk.back() : s.walk.back();
    if (!folder->dir) return ENOTDIR;
    named = false;
    if (Same(comp, ".")) continue;
    if (Same(comp, "..")) {
      OwnWalk(s);
      if (s.walk.size() > 1) {
        s.walk.pop_back();
        s.names.pop_back();
        stepped = true;
      }
      continue;
    }
    if (comp.size() > NAME_MAX) return ENAMETOOLONG;
    auto it = folder->children.find(comp);
    if (last) {
      w->parent = folder;
      w->name = comp;
      w->node = it != folder->children.end() ? it->second.get() : nullptr;
      named = true;
      if (stepped) Remember(s, path, start, from);
      break;
    }
    if (it == folder->children.end()) return ENOENT;
    OwnWalk(s);
    s.walk.push_back(it->second.get());
    s.names.push_back(comp);
    stepped = true;
  }
  if (!named) {
    // "/", or a path ending in "." or "..": the folder reached.
    OwnWalk(s);
    Inode* reached = s.walk.back();
    w->parent = s.walk.size() > 1 ? s.walk[s.walk.size() - 2] : nullptr;
    if (w->parent != nullptr) {
      w->node = w->parent->children.find(s.names.back())->second.get();
    } else {
      w->node = s.root.get();
    }
    if (!reached->dir) return ENOTDIR;
  }
  return 0;
}

// Resolves; ENOTDIR for a file named with a trailing '/'.
int Lookup(State& s, const char* path, Where* w) {
  if (const int e = Resolve(s, path, w); e != 0) return e;
  if (w->node != nullptr && w->slash && !w->node->dir) return ENOTDIR;
  return 0;
}

// Lookup of an entry that must exist (ENOENT when missing).
int Existing(State& s, const char* path, Where* w) {
  if (const int e = Lookup(s, path, w); e != 0) return e;
  return w->node != nullptr ? 0 : ENOENT;
}

void Fill(const Inode& n, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = kDevice;
  st->st_ino = n.ino;
  st->st_mode = (n.dir ? S_IFDIR : S_IFREG) | n.mode;
  st->st_nlink = n.dir ? 2 : 1;
  st->st_size = n.dir ? 4096 : static_cast<off_t>(n.bytes.size());
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
}

OpenFile* Fd(State& s, int fd) {
  const long i = static_cast<long>(fd) - kMemFilesFirstFd;
  if (i < 0 || i >= static_cast<long>(s.fds.size())) return nullptr;
  OpenFile* f = s.fds[static_cast<size_t>(i)].get();
  return f->node != nullptr ? f : nullptr;
}

// A free descriptor's file (closed ones first).
int NewFd(State& s, OpenFile** f) {
  for (size_t i = 0; i < s.fds.size(); ++i) {
    if (s.fds[i]->node == nullptr) {
      *f = s.fds[i].get();
      return kMemFilesFirstFd + static_cast<int>(i);
    }
  }
  s.fds.push_back(std::make_unique<OpenFile>());
  *f = s.fds.back().get();
  return kMemFilesFirstFd + static_cast<int>(s.fds.size() - 1);
}

std::shared_ptr<Inode> NewNode(State& s, bool dir, mode_t mode) {
  auto n = MakeNode();
  n->dir = dir;
  n->mode = mode & 07777 & ~s.umask;
  n->ino = s.nextIno++;
  return n;
}

// Existing, through the answers kept: the entry's node, or the error.
int Look(State& s, const char* path, Inode** node) {
  if (path == nullptr) return EFAULT;
  const std::string_view p(path);
  State::Seen& seen = SeenSlot(s, p);
  const bool kept = seen.shape == s.shape && Same(seen.path, p);
  if (kept && seen.error != 0 && seen.grown != s.grown && seen.lacking != nullptr &&
      seen.lacking->children.find(p.substr(seen.nameAt, seen.nameSize)) == seen.lacking->children.end()) {
    seen.grown = s.grown;  // still lacking
  }
  if (!kept || (seen.error != 0 && seen.grown != s.grown)) {
    Where w;
    seen.error = Existing(s, path, &w);
    seen.node = w.node;
    seen.path = p;
    seen.shape = s.shape;
    seen.grown = s.grown;
    seen.lacking = seen.error == ENOENT && w.node == nullptr ? w.parent : nullptr;
    seen.nameAt = seen.lacking != nullptr ? static_cast<size_t>(w.name.data() - path) : 0;
    seen.nameSize = w.name.size();
  }
  *node = seen.node;
  return seen.error;
}

int StatOf(const char* path, struct stat* st) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Inode* n;
  if (const int e = Look(s, path, &n); e != 0) return Fail(e);
  Fill(*n, st);
  return 0;
}

int Mkdir(const char* path, mode_t mode) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Where w;
  if (const int e = Resolve(s, path, &w); e != 0) return Fail(e);
  if (w.node != nullptr) return Fail(EEXIST);
  w.parent->children.emplace(w.name, NewNode(s, true, mode));
  Grown(s);
  return 0;
}

int Unlink(const char* path) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Where w;
  if (const int e = Existing(s, path, &w); e != 0) return Fail(e);
  if (w.node->dir) return Fail(EISDIR);
  Removed(s, *w.node);
  w.parent->children.erase(w.parent->children.find(w.name));
  return 0;
}

int Move(const char* from, const char* to, bool replace) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Where a, b;
  if (const int e = Existing(s, from, &a); e != 0) return Fail(e);
  if (const int e = Resolve(s, to, &b); e != 0) return Fail(e);
  if (a.name.empty() || b.name.empty()) return Fail(EBUSY);  // "/", "." or ".."
  // A folder cannot go below itself: the walk to `to` passed it.
  if (a.node->dir) {
    OwnWalk(s);
    for (const Inode* passed : s.walk)
      if (passed == a.node) return Fail(EINVAL);
  }
  if (b.node != nullptr && !replace) return Fail(EEXIST);
  if (!a.node->dir && b.slash) return Fail(ENOTDIR);
  if (a.node == b.node) return 0;
  if (b.node != nullptr) {
    if (a.node->dir && !b.node->dir) return Fail(ENOTDIR);
    if (!a.node->dir && b.node->dir) return Fail(EISDIR);
    if (b.node->dir && !b.node->children.empty()) return Fail(ENOTEMPTY);
  }
  if (a.node->dir) Forget(s);  // folders move (and one may go)
  Removed(s, *a.node);
  if (b.node != nullptr) Removed(s, *b.node);
  // The entry itself moves (its name's buffer taken along).
  auto entry = a.parent->children.extract(a.parent->children.find(a.name));
  if (b.node != nullptr) b.parent->children.erase(b.parent->children.find(b.name));
  entry.key() = b.name;
  b.parent->children.insert(std::move(entry));
  return 0;
}

int Rename(const char* from, const char* to) { return Move(from, to, true); }
int RenameNoReplace(const char* from, const char* to) { return Move(from, to, false); }

char* RealPath(const char* path, char* resolved) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Where w;
  if (const int e = Existing(s, path, &w); e != 0) {
    errno = e;
    return nullptr;
  }
  OwnWalk(s);
  if (!w.name.empty()) s.names.push_back(w.name);
  size_t n = 0;
  char buf[PATH_MAX];
  for (const std::string_view name : s.names) {
    buf[n++] = '/';
    std::memcpy(buf + n, name.data(), name.size());
    n += name.size();
  }
  if (n == 0) buf[n++] = '/';
  buf[n] = '\0';  // no longer than the path walked
  if (resolved == nullptr) return strdup(buf);
  std::memcpy(resolved, buf, n + 1);
  return resolved;
}

void* OpenDir(const char* path) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Inode* n;
  const int e = Look(s, path, &n);
  if (e != 0 || !n->dir) {
    errno = e != 0 ? e : ENOTDIR;
    return nullptr;
  }
  std::unique_ptr<Listing> list;
  if (s.listings.empty()) {
    list = std::make_unique<Listing>();
  } else {
    list = std::move(s.listings.back());
    s.listings.pop_back();
  }
  list->dir = n->shared_from_this();
  return list.release();
}

const char* NextEntry(void* dir) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  auto* list = static_cast<Listing*>(dir);
  if (list->dots < 2) return ++list->dots == 1 ? "." : "..";
  const Children& c = list->dir->children;
  auto it = list->started ? c.upper_bound(list->last) : c.begin();
  if (it == c.end()) return nullptr;
  list->started = true;
  list->last = it->first;
  return list->last.c_str();
}

void CloseDir(void* dir) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  std::unique_ptr<Listing> list(static_cast<Listing*>(dir));
  list->dir.reset();
  list->dots = 0;
  list->started = false;
  s.listings.push_back(std::move(list));
}

int OpenLocked(State& s, const char* path, int flags, mode_t mode) {
  Where w;
  if (flags & O_CREAT) {
    if (const int e = Resolve(s, path, &w); e != 0) return Fail(e);
  } else {
    // An entry that must be there: a file named with a trailing '/' is
    // ENOTDIR either way.
    if (const int e = Look(s, path, &w.node); e != 0) return Fail(e);
  }
  std::shared_ptr<Inode> n = w.node != nullptr ? w.node->shared_from_this() : nullptr;
  const int access = flags & O_ACCMODE;
  if (n != nullptr) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(EEXIST);
    if (n->dir && (access != O_RDONLY || (flags & O_TRUNC))) return Fail(EISDIR);
    if (!n->dir && (w.slash || (flags & O_DIRECTORY))) return Fail(ENOTDIR);
    if (!n->dir && (flags & O_TRUNC) && access != O_RDONLY) n->bytes.clear();
  } else {
    if (!(flags & O_CREAT)) return Fail(ENOENT);
    if (w.slash) return Fail(EISDIR);
    n = NewNode(s, false, mode);
    w.parent->children.emplace(w.name, n);
    Grown(s);
  }
  OpenFile* f;
  const int fd = NewFd(s, &f);
  *f = OpenFile{};
  f->node = std::move(n);
  f->read = access == O_RDONLY || access == O_RDWR;
  f->write = access == O_WRONLY || access == O_RDWR;
  f->append = (flags & O_APPEND) != 0;
  return fd;
}

int Open(const char* path, int flags, mode_t mode) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  return OpenLocked(s, path, flags, mode);
}

int MakeTemp(char* templ, int flags) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t len = templ != nullptr ? std::strlen(templ) : 0;
  if (len < 6 || !Same(std::string_view(templ + len - 6, 6), "XXXXXX")) return Fail(EINVAL);
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  for (int tries = 0; tries < 100; ++tries) {
    uint32_t v = s.nextTemp++;
    for (size_t i = len - 6; i < len; ++i, v /= 62) templ[i] = kChars[v % 62];
    const int fd = OpenLocked(s, templ, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return Fail(EEXIST);
}

int Close(int fd) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (Fd(s, fd) == nullptr) return Fail(EBADF);
  s.fds[static_cast<size_t>(fd - kMemFilesFirstFd)]->node.reset();
  return 0;
}

ssize_t Read(int fd, void* buf, size_t n) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  OpenFile* f = Fd(s, fd);
  if (f == nullptr || !f->read) return Fail(EBADF);
  if (f->node->dir) return Fail(EISDIR);
  const std::string& b = f->node->bytes;
  if (static_cast<size_t>(f->at) >= b.size()) return 0;
  const size_t got = std::min(n, b.size() - static_cast<size_t>(f->at));
  std::memcpy(buf, b.data() + f->at, got);
  f->at += static_cast<off_t>(got);
  return static_cast<ssize_t>(got);
}

ssize_t Write(int fd, const void* buf, size_t n) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  OpenFile* f = Fd(s, fd);
  if (f == nullptr || !f->write) return Fail(EBADF);
  std::string& b = f->node->bytes;
  if (f->append) f->at = static_cast<off_t>(b.size());
  const size_t end = static_cast<size_t>(f->at) + n;
  if (end > kCapacity) return Fail(ENOSPC);
  if (end > b.size()) b.resize(end);
  std::memcpy(b.data() + f->at, buf, n);
  f->at = static_cast<off_t>(end);
  return static_cast<ssize_t>(n);
}

off_t Seek(int fd, off_t offset, int whence) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  OpenFile* f = Fd(s, fd);
  if (f == nullptr) return Fail(EBADF);
  off_t base = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = f->at; break;
    case SEEK_END: base = static_cast<off_t>(f->node->bytes.size()); break;
    default: return Fail(EINVAL);
  }
  if (offset < -base || offset > static_cast<off_t>(kCapacity)) return Fail(EINVAL);
  f->at = base + offset;
  return f->at;
}

int Fsync(int fd) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  return Fd(s, fd) != nullptr ? 0 : Fail(EBADF);
}

int Fstat(int fd, struct stat* st) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  OpenFile* f = Fd(s, fd);
  if (f == nullptr) return Fail(EBADF);
  Fill(*f->node, st);
  return 0;
}

int Fchmod(int fd, mode_t mode) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  OpenFile* f = Fd(s, fd);
  if (f == nullptr) return Fail(EBADF);
  f->node->mode = mode & 07777;
  return 0;
}

// A stream's cookie: its descriptor and the buffer it was given. Cookies
// are kept for the next stream when one closes, so that opening a stream
// allocates no buffer (the C library would take a new one each time).
struct Cookie {
  int fd = -1;
  char buffer[BUFSIZ];
};

std::mutex g_cookieMutex;
std::vector<std::unique_ptr<Cookie>> g_freeCookies;

std::unique_ptr<Cookie> TakeCookie() {
  std::lock_guard<std::mutex> hold(g_cookieMutex);
  if (g_freeCookies.empty()) return std::make_unique<Cookie>();
  std::unique_ptr<Cookie> c = std::move(g_freeCookies.back());
  g_freeCookies.pop_back();
  return c;
}

void GiveBack(Cookie* c) {
  std::lock_guard<std::mutex> hold(g_cookieMutex);
  g_freeCookies.emplace_back(c);
}

int CookieFd(void* cookie) { return static_cast<Cookie*>(cookie)->fd; }

ssize_t StreamRead(void* cookie, char* buf, size_t n) { return Read(CookieFd(cookie), buf, n); }
ssize_t StreamWrite(void* cookie, const char* buf, size_t n) { return Write(CookieFd(cookie), buf, n); }
int StreamSeek(void* cookie, off64_t* at, int whence) {
  const off_t to = Seek(CookieFd(cookie), static_cast<off_t>(*at), whence);
  if (to < 0) return -1;
  *at = to;
  return 0;
}
// The C library touches the buffer no more once it calls this.
int StreamClose(void* cookie) {
  const int r = Close(CookieFd(cookie));
  GiveBack(static_cast<Cookie*>(cookie));
  return r;
}

std::FILE* Fopen(const char* path, const char* mode) {
  int flags;
  const bool plus = mode != nullptr && std::strchr(mode, '+') != nullptr;
  switch (mode != nullptr ? mode[0] : 0) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  const int fd = Open(path, flags, 0666);
  if (fd < 0) return nullptr;
  std::unique_ptr<Cookie> cookie = TakeCookie();
  cookie->fd = fd;
  const char kind[3] = {mode[0], plus ? '+' : '\0', '\0'};
  std::FILE* f = fopencookie(cookie.get(), kind, cookie_io_functions_t{&StreamRead, &StreamWrite, &StreamSeek, &StreamClose});
  if (f == nullptr) {
    Close(fd);
    GiveBack(cookie.release());
    return nullptr;
  }
  setvbuf(f, cookie.release()->buffer, _IOFBF, BUFSIZ);
  return f;
}

const HostFsOps kMemOps = {
    .stat = &StatOf,
    .lstat = &StatOf,
    .mkdir = &Mkdir,
    .unlink = &Unlink,
    .rename = &Rename,
    .renameNoReplace = &RenameNoReplace,
    .realpath = &RealPath,
    .openDir = &OpenDir,
    .nextEntry = &NextEntry,
    .closeDir = &CloseDir,
    .open = &Open,
    .mkostemp = &MakeTemp,
    .close = &Close,
    .read = &Read,
    .write = &Write,
    .lseek = &Seek,
    .fsync = &Fsync,
    .fstat = &Fstat,
    .fchmod = &Fchmod,
    .fopen = &Fopen,
};

std::shared_ptr<Inode> Copy(const Inode& from) {
  auto to = MakeNode();
  to->dir = from.dir;
  to->mode = from.mode;
  to->ino = from.ino;
  to->bytes = from.bytes;
  for (const auto& [name, child] : from.children) to->children.emplace(name, Copy(*child));
  return to;
}

// Makes the tree at `to` what the tree at `from` is, as a copy would, but
// keeps the nodes of `to` that stand for the same entries (same number and
// kind) and that nothing else holds: a restore after a few changes then
// allocates for those changes alone. A node that a descriptor or a listing
// holds is replaced by a copy, so that they go on with the file they had.
bool Keepable(const std::shared_ptr<Inode>& node, const Inode& from) {
  return node.use_count() == 1 && node->ino == from.ino && node->dir == from.dir;
}

void Rebuild(Inode& to, const Inode& from) {
  to.mode = from.mode;
  to.bytes = from.bytes;
  auto at = to.children.begin();
  for (const auto& [name, child] : from.children) {
    while (at != to.children.end() && Compare(at->first, name) < 0) at = to.children.erase(at);
    if (at == to.children.end() || !Same(at->first, name)) {
      at = std::next(to.children.emplace_hint(at, name, Copy(*child)));
      continue;
    }
    if (Keepable(at->second, *child)) {
      Rebuild(*at->second, *child);
    } else {
      at->second = Copy(*child);
    }
    ++at;
  }
  to.children.erase(at, to.children.end());
}

}  // namespace

const HostFsOps* MemFiles_Ops() { return &kMemOps; }

void MemFiles_Install() { HostFs_SetOps(&kMemOps); }

void MemFiles_Uninstall() { HostFs_SetOps(nullptr); }

bool MemFiles_MakeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') Mkdir(path.substr(0, at).c_str(), 0755);
  }
  struct stat st;
  return StatOf(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MemFiles_Put(const std::string& path, const std::string& bytes) {
  const int fd = Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = Write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  Close(fd);
  return ok;
}

bool MemFiles_Get(const std::string& path, std::string* bytes) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Where w;
  if (Existing(s, path.c_str(), &w) != 0 || w.node->dir) return false;
  *bytes = w.node->bytes;
  return true;
}

void MemFiles_Save() {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.savedRoot = Copy(*s.root);
  s.savedIno = s.nextIno;
  s.savedTemp = s.nextTemp;
  s.saved = true;
}

void MemFiles_Restore() {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.mutex);
  Forget(s);
  ++s.shape;
  if (s.saved) {
    if (Keepable(s.root, *s.savedRoot)) {
      Rebuild(*s.root, *s.savedRoot);
    } else {
      s.root = Copy(*s.savedRoot);
    }
    s.nextIno = s.savedIno;
    s.nextTemp = s.savedTemp;
  } else {
    s.root = NewRoot();
  }
}
