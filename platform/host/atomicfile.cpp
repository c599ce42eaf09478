#include "platform/host/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/host/hostfs.h"
#include "platform/host/hostlog.h"

namespace {

// The folder of a path, into *dir (whose buffer a caller may reuse).
void FolderOf(const std::string& path, std::string* dir) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
  } else {
    dir->assign(path, 0, slash == 0 ? 1 : slash);
  }
}

bool SyncDir(const std::string& dir) {
  const HostFsOps* fs = HostFs();
  int fd = fs->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = fs->fsync(fd) == 0;
  fs->close(fd);
  return ok;
}

std::mutex g_reportMutex;
std::set<std::string> g_reported;  // paths whose failure has been reported

}  // namespace

void HostWrite_Failed(const std::string& path, int error) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  if (!g_reported.insert(path).second) return;
  HostLog(kHostLogError, "cannot write %s: %s", path.c_str(), std::strerror(error != 0 ? error : EIO));
}

void HostWrite_Succeeded(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reported.erase(path);
}

HostAtomicFile::~HostAtomicFile() { HostAtomic_Abort(this); }

bool HostAtomic_Begin(HostAtomicFile* f, const std::string& path) {
  HostAtomic_Abort(f);
  // The temporary: .NAME.z9tmp.XXXXXX beside the target, made in f->temp.
  constexpr std::string_view kSuffix = ".z9tmp.XXXXXX";
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::string& templ = f->temp;
  templ.reserve(path.size() + 1 + kSuffix.size());
  templ.assign(path, 0, name);
  templ += '.';
  templ.append(path, name);
  templ += kSuffix;
  const HostFsOps* fs = HostFs();
  int fd = fs->mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    templ.clear();
    HostWrite_Failed(path, error);
    return false;
  }
  // Keep the mode of the file being replaced; new files get rw-r--r--.
  struct stat st;
  mode_t mode = fs->stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fs->fchmod(fd, mode);
  f->fd = fd;
  f->failed = false;
  f->error = 0;
  f->target = path;
  return true;
}

bool HostWrite_All(int fd, const void* data, size_t n, int* error) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = HostFs()->write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool HostWrite_IsStorageFault(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO;
}

bool HostAtomic_Write(HostAtomicFile* f, const void* data, size_t n) {
  if (f->fd < 0 || f->failed) return false;
  if (HostWrite_All(f->fd, data, n, &f->error)) return true;
  f->failed = true;
  HostWrite_Failed(f->target, f->error);
  return false;
}

bool HostAtomic_Commit(HostAtomicFile* f) {
  if (f->fd < 0) return false;
  int error = f->error;
  bool ok = !f->failed;
  const HostFsOps* fs = HostFs();
  if (ok && fs->fsync(f->fd) != 0) {
    ok = false;
    error = errno;
  }
  if (fs->close(f->fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  f->fd = -1;
  if (ok && fs->rename(f->temp.c_str(), f->target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    fs->unlink(f->temp.c_str());
    f->temp.clear();
    HostWrite_Failed(f->target, error);
    return false;
  }
  HostWrite_Succeeded(f->target);
  // The rename is durable only once the folder is flushed; a failure here
  // leaves the new file in place, which is still a whole file. The folder's
  // path is made in the buffer of the temporary's, which is done with.
  FolderOf(f->target, &f->temp);
  SyncDir(f->temp);
  f->temp.clear();
  return true;
}

void HostAtomic_Abort(HostAtomicFile* f) {
  if (f->fd >= 0) {
    HostFs()->close(f->fd);
    f->fd = -1;
  }
  if (!f->temp.empty()) {
    HostFs()->unlink(f->temp.c_str());
    f->temp.clear();
  }
  f->failed = false;
  f->error = 0;
}

bool HostAtomic_Replace(const std::string& path, const void* data, size_t n) {
  HostAtomicFile f;
  return HostAtomic_Begin(&f, path) && HostAtomic_Write(&f, data, n) && HostAtomic_Commit(&f);
}

bool HostAtomic_Copy(const std::string& from, const std::string& to, bool noLinks) {
  const HostFsOps* fs = HostFs();
  struct stat st;
  if (noLinks && fs->lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  const int in = fs->open(from.c_str(), O_RDONLY | O_CLOEXEC | (noLinks ? O_NOFOLLOW : 0), 0);
  if (in < 0) return false;
  bool ok = fs->fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  HostAtomicFile out;
  ok = ok && HostAtomic_Begin(&out, to);
  // Pieces of up to 64 KiB; a smaller file is read whole into a buffer of
  // its size and one byte more, which sees its end.
  const size_t piece = ok && st.st_size < 65536 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  std::vector<char> buf(piece);
  while (ok) {
    const ssize_t got = fs->read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = HostAtomic_Write(&out, buf.data(), static_cast<size_t>(got));
  }
  fs->close(in);
  return ok && HostAtomic_Commit(&out);  // the destructor drops a temporary left open
}
