/*
 * Supplies the default file system table: thin forwarding functions, one per entry, whose
 * addresses fill kHostFsSystem, which HostFs() hands out until HostFs_SetOps installs another.
 * They hold no state and leave errno as the system set it, so callers can read it right after a
 * failure.
 */
#include "platform/host/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int Unlink(const char* path) { return ::unlink(path); }
int Rename(const char* from, const char* to) { return std::rename(from, to); }
// The kernel tests for `to` and renames in one step, so a file another process creates meanwhile
// is not overwritten.
int RenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
char* RealPath(const char* path, char* resolved) { return ::realpath(path, resolved); }

void* OpenDir(const char* path) { return ::opendir(path); }
// Null means the end or a read error alike. The name lives in the stream's storage and the next
// call may overwrite it, so copy what must last.
const char* NextEntry(void* dir) {
  const dirent* e = ::readdir(static_cast<DIR*>(dir));
  return e != nullptr ? e->d_name : nullptr;
}
void CloseDir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }

int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int MakeTemp(char* templ, int flags) { return ::mkostemp(templ, flags); }
int Close(int fd) { return ::close(fd); }
ssize_t Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
off_t Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int Fsync(int fd) { return ::fsync(fd); }
int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
std::FILE* Fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

}  // namespace

// Designated initializers must follow the member order of HostFsOps; an entry left out would be
// null.
const HostFsOps kHostFsSystem = {
    .stat = &Stat,
    .lstat = &Lstat,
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
