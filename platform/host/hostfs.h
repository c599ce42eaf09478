// The file system calls of the host layer, behind a table a test can
// replace.
//
// The path mapping, the stored-file functions (platform/files.h), the
// atomic replacement, and the code store, file transfer and add-on files
// built on them reach the operating system's files through HostFs(). By
// default the entries are the system's own calls; a test or a fuzz target
// installs a table of its own (a file system held in memory, for instance)
// and the code above keeps its form. Each entry has the form, the result
// and the errno convention of the POSIX call it is named after.
//
// Install a table before any file is opened and before other threads use
// files; a stream or descriptor belongs to the table that opened it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>

struct HostFsOps {
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*mkdir)(const char* path, mode_t mode);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  // rename that fails with EEXIST when `to` exists (renameat2 with
  // RENAME_NOREPLACE); EINVAL or ENOSYS where the file system has none.
  int (*renameNoReplace)(const char* from, const char* to);
  // realpath into a buffer of PATH_MAX bytes; null on failure.
  char* (*realpath)(const char* path, char* resolved);
  // A folder's entries (opendir/readdir/closedir): nextEntry answers each
  // name, "." and ".." included, then null.
  void* (*openDir)(const char* path);
  const char* (*nextEntry)(void* dir);
  void (*closeDir)(void* dir);
  // Descriptors.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*mkostemp)(char* templ, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, mode_t mode);
  // C streams (std::fopen's modes, "e" for close-on-exec included).
  std::FILE* (*fopen)(const char* path, const char* mode);
};

// The system's calls.
extern const HostFsOps kHostFsSystem;

namespace hostfs_detail {
inline std::atomic<const HostFsOps*> g_ops{&kHostFsSystem};
}  // namespace hostfs_detail

// The table in use.
inline const HostFsOps* HostFs() { return hostfs_detail::g_ops.load(std::memory_order_acquire); }

// Installs a table; nullptr puts the system's back.
inline void HostFs_SetOps(const HostFsOps* ops) {
  hostfs_detail::g_ops.store(ops != nullptr ? ops : &kHostFsSystem, std::memory_order_release);
}
