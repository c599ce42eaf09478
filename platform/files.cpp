/*
 * Maps controller paths to host paths and works on the result: open streams go through the C
 * library, while lookups, deletes and moves go through HostFs(). A stream opened for writing is
 * remembered with its host path until File_Close, so that a write failing in between can be
 * reported against its file. Streams opened for reading are not remembered and report nothing.
 * Writers must be closed with File_Close, or their entries stay in the table.
 */
#include "platform/files.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/host/atomicfile.h"
#include "platform/host/hostfs.h"
#include "platform/host/hostpath.h"

namespace {

bool MapPath(const char* path, std::string* out) {
  return path != nullptr && HostPath_Map(path, out);
}

// Streams are opened close-on-exec ("e"), so programs the runtime starts
// inherit none of them.
FileHandle OpenMapped(const char* path, const char* mode) {
  std::string host;
  if (!MapPath(path, &host)) return nullptr;
  return HostFs()->fopen(host.c_str(), mode);
}

// The host paths of the streams open for writing, so that a failed write is
// reported with its file (once: HostWrite_Failed).
std::mutex g_writersMutex;
std::map<FileHandle, std::string> g_writers;

FileHandle OpenWriter(const char* path, const char* mode) {
  std::string host;
  if (!MapPath(path, &host)) return nullptr;
  FileHandle f = HostFs()->fopen(host.c_str(), mode);
  if (f == nullptr) {
    // Only storage trouble (full, over quota, read-only, failing) is reported; a missing folder,
    // for instance, just gives null.
    if (HostWrite_IsStorageFault(errno)) HostWrite_Failed(host, errno);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_writersMutex);
  g_writers[f] = host;
  return f;
}

// A write to `file` failed: reported against its path.
void WriteFailed(FileHandle file, int error) {
  // The path is copied out so that the reporting runs without g_writersMutex held.
  std::string host;
  {
    std::lock_guard<std::mutex> lock(g_writersMutex);
    auto it = g_writers.find(file);
    if (it == g_writers.end()) return;
    host = it->second;
  }
  HostWrite_Failed(host, error);
}

bool HasWildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

// First-file search with a pattern in the last component: any entry of the
// folder other than "." and ".." whose name matches, ignoring case.
bool AnyEntryMatches(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = slash == 0 ? std::string("/") : hostPath.substr(0, slash);
  const std::string pattern = hostPath.substr(slash + 1);
  const HostFsOps* fs = HostFs();
  void* dir = fs->openDir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = fs->nextEntry(dir)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0) {
      found = true;
      break;
    }
  }
  fs->closeDir(dir);
  return found;
}

}  // namespace

FileHandle File_Open(const char* path, bool write) {
  return write ? OpenWriter(path, "wbe") : OpenMapped(path, "rbe");
}

FileHandle File_OpenAppend(const char* path) {
  // Never falls back to "wb": that would empty an existing file.
  return OpenWriter(path, "abe");
}

bool File_Close(FileHandle file) {
  if (file == nullptr) return true;
  std::string host;
  {
    std::lock_guard<std::mutex> lock(g_writersMutex);
    auto it = g_writers.find(file);
    if (it != g_writers.end()) {
      host = std::move(it->second);
      // The entry goes before fclose: once the stream is closed, its address may be handed to a
      // stream another thread opens, and a late erase would drop that stream's entry.
      g_writers.erase(it);
    }
  }
  // What the stream still buffers is written at the close.
  const bool wrote = std::ferror(file) == 0;
  // fclose stands first in the condition so that the stream is closed even after an earlier write
  // error.
  const bool ok = std::fclose(file) == 0 && wrote;
  if (!host.empty()) {
    // A clean close lets the next failure on this path be reported again.
    if (ok) HostWrite_Succeeded(host);
    else HostWrite_Failed(host, errno);
  }
  return ok;
}

bool File_Eof(FileHandle file) {
  return file == nullptr || std::feof(file) != 0;
}

bool File_Read(FileHandle file, void* buffer, size_t n) {
  if (file == nullptr || (buffer == nullptr && n != 0)) return false;
  return std::fread(buffer, 1, n, file) == n;
}

bool File_Write(FileHandle file, const void* bytes, size_t n) {
  if (file == nullptr || (bytes == nullptr && n != 0)) return false;
  const bool ok = std::fwrite(bytes, 1, n, file) == n;
  if (!ok) WriteFailed(file, errno);
  return ok;
}

uint32_t File_ReadLine(FileHandle file, char* buffer, uint32_t max) {
  if (file == nullptr || buffer == nullptr) return 0;
  // A max of 300 gives a limit of 44; 256 gives 0, so nothing is read and only the NUL is stored.
  const uint32_t limit = max % 256 < 255 ? max % 256 : 255;
  uint32_t stored = 0;
  // Text beyond the limit stays in the stream for the next call: with a limit of 3, "abcd" is
  // answered as "abc" and then "d". Dropped CRs do not count towards the limit.
  while (stored < limit && std::feof(file) == 0) {
    const int c = std::fgetc(file);
    if (c == EOF || c == '\n') break;
    if (c == '\r') continue;
    buffer[stored++] = static_cast<char>(c);
  }
  buffer[stored] = '\0';
  return stored;
}

bool File_WriteLine(FileHandle file, const char* text) {
  if (file == nullptr || text == nullptr) return false;
  const size_t n = std::strlen(text);
  const bool wrote = std::fwrite(text, 1, n, file) == n;
  const bool ok = std::fwrite("\r\n", 1, 2, file) == 2 && wrote;
  if (!ok) WriteFailed(file, errno);
  return ok;
}

bool File_Exists(const char* path) {
  std::string host;
  if (!MapPath(path, &host)) return false;
  struct stat st;
  if (HostFs()->stat(host.c_str(), &st) == 0) return true;
  // The folder is scanned only after the literal name was not found, and only for a wildcard in
  // the last component.
  return HasWildcard(host.substr(host.rfind('/') + 1)) && AnyEntryMatches(host);
}

uint32_t File_Size(const char* path) {
  std::string host;
  struct stat st;
  if (!MapPath(path, &host) || HostFs()->stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The size wraps at 4 GiB: a file of 4 GiB + 5 bytes answers 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
}

bool File_Copy(const char* from, const char* to) {
  std::string src, dst;
  return MapPath(from, &src) && MapPath(to, &dst) && HostAtomic_Copy(src, dst, false);
}

bool File_Delete(const char* path) {
  std::string host;
  return MapPath(path, &host) && HostFs()->unlink(host.c_str()) == 0;
}

bool File_Move(const char* from, const char* to) {
  std::string src, dst;
  if (!MapPath(from, &src) || !MapPath(to, &dst)) return false;
  const HostFsOps* fs = HostFs();
  if (fs->renameNoReplace(src.c_str(), dst.c_str()) == 0) return true;
  // These two errors say that the no-replace rename is not supported here; others, such as an
  // existing destination, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without no-replace renames: test, then rename.
  struct stat st;
  // lstat does not follow links, so a symbolic link that points nowhere still counts as an
  // existing destination.
  if (fs->lstat(dst.c_str(), &st) == 0) return false;
  return fs->rename(src.c_str(), dst.c_str()) == 0;
}
