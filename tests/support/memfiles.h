// A file system held in memory, installed as the host layer's file calls
// (HostFs(), platform/host/hostfs.h), for tests and fuzz targets whose code
// creates, syncs and renames files: that code runs unchanged and makes no
// system call for them.
//
// It holds folders and regular files (no links, owners, permission checks
// or times). Paths are taken from "/" ("." and ".." step as the system's
// do, a relative path starts at "/"); each call answers as the system's
// does for these kinds, with the same errno: ENOENT, ENOTDIR, EEXIST,
// EISDIR, ENOTEMPTY, EINVAL, EBADF, ENAMETOOLONG, and ENOSPC for a file
// past 256 MiB. Descriptors count from kMemFilesFirstFd, so that one handed
// to a system call by mistake names nothing there. Streams are C streams
// (fopencookie) over such descriptors. All calls may come from any thread.
#pragma once

#include <string>

#include "platform/host/hostfs.h"

inline constexpr int kMemFilesFirstFd = 1 << 20;

// The memory file system's table (as HostFs_SetOps takes it). At first it
// holds the folder "/" alone.
const HostFsOps* MemFiles_Ops();

// HostFs_SetOps(MemFiles_Ops()) and back to the system's calls.
void MemFiles_Install();
void MemFiles_Uninstall();

// Makes a folder and the parents it lacks; true when it is a folder then.
bool MemFiles_MakeDirs(const std::string& path);

// A file's whole contents, written (created or replaced) or read; false
// when the path names no folder to hold it, or no regular file.
bool MemFiles_Put(const std::string& path, const std::string& bytes);
bool MemFiles_Get(const std::string& path, std::string* bytes);

// Keeps a copy of every folder and file as they are now; Restore makes the
// tree that copy again (open descriptors and streams go on with the files
// they had, as with files that were removed). Restore without a save
// leaves "/" alone.
void MemFiles_Save();
void MemFiles_Restore();
