// Atomic file replacement for files that must survive a power loss (code
// file, hot-restart image, registry, schedule, settings written by us).
//
// The new contents go to a temporary file in the target's folder; commit
// flushes it to disk, renames it over the target and flushes the folder, so
// after a crash at any point the target holds either the old contents whole
// or the new contents whole. Paths are host paths (see HostPath_Map); the
// calls go through HostFs().
#pragma once

#include <cstddef>
#include <string>

// Replaces `path` with the n bytes at data in one step.
bool HostAtomic_Replace(const std::string& path, const void* data, size_t n);

// Streaming form for long writes (downloads): begin, write pieces, then
// commit or abort. Not copyable; the destructor aborts an open write.
struct HostAtomicFile {
  int fd = -1;
  bool failed = false;   // a write failed: commit will refuse
  int error = 0;         // errno of the failure
  std::string target;    // final path
  std::string temp;      // temporary beside it

  HostAtomicFile() = default;
  HostAtomicFile(const HostAtomicFile&) = delete;
  HostAtomicFile& operator=(const HostAtomicFile&) = delete;
  ~HostAtomicFile();
};

// Opens a temporary beside `path` (the folder must exist). False on failure.
bool HostAtomic_Begin(HostAtomicFile* f, const std::string& path);

// Appends n bytes. False on failure (the file is then marked failed).
bool HostAtomic_Write(HostAtomicFile* f, const void* data, size_t n);

// fsync, rename over the target, fsync the folder. False (and the temporary
// removed, the target untouched) when anything failed.
bool HostAtomic_Commit(HostAtomicFile* f);

// Copies the regular file `from` over `to` in one step (as Begin, Write,
// Commit). With noLinks, neither may be a symbolic link. False, `to` as it
// was, on failure; a failed write of `to` is reported.
bool HostAtomic_Copy(const std::string& from, const std::string& to, bool noLinks);

// Removes the temporary; the target stays as it was. Safe to call twice.
void HostAtomic_Abort(HostAtomicFile* f);

// True while a write is open (between Begin and Commit/Abort).
inline bool HostAtomic_IsOpen(const HostAtomicFile* f) { return f->fd >= 0; }

// A stored file that could not be written: reported once on stderr with the
// file and the reason ("z9runtime: error: cannot write PATH: REASON"), and
// again only after a write of it has succeeded since. The atomic writes
// report their own failures; other writers of stored files call these.
void HostWrite_Failed(const std::string& path, int error);
void HostWrite_Succeeded(const std::string& path);

// Writes the n bytes at data to fd (a descriptor of HostFs()) whole, across
// short and interrupted writes. False with *error set to the reason when it
// cannot.
bool HostWrite_All(int fd, const void* data, size_t n, int* error);

// An error that says the storage cannot take a write (full, over quota,
// read-only, failing), as opposed to a path that names nothing writable.
bool HostWrite_IsStorageFault(int error);
