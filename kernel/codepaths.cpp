// Host paths of the code store's files (see codestore.h). Kept apart from
// the store: the communication server's file transfer needs the paths
// alone, not the loading of code and data that comes with the store.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "kernel/codestore.h"
#include "platform/host/hostfs.h"
#include "platform/host/hostpath.h"

namespace {

const char* ControllerPath(uint16_t kind) {
  switch (kind) {
    case kZ9MemCode: return "\\System_Disk\\Orvane\\z9.cod";
    case kZ9MemData: return "\\z9.hot";
    case kZ9MemUpdate: return "\\System_Disk\\Orvane\\z9.upd";
    default: return nullptr;
  }
}

std::string MapOrEmpty(const char* controllerPath) {
  std::string host;
  if (controllerPath == nullptr || !HostPath_Map(controllerPath, &host)) return {};
  return host;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Creates the folders of a mapped path below the root (a fresh data root has
// no \System_Disk\Orvane yet).
bool EnsureFolder(const std::string& path) {
  const std::string& root = HostPath_Root();
  const std::string folder = FolderOf(path);
  if (folder.compare(0, root.size(), root) != 0) return false;
  for (size_t at = root.size(); at != std::string::npos;) {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    if (HostFs()->mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return HostFs()->stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Z9Mem_FilePath(uint16_t kind) { return MapOrEmpty(ControllerPath(kind)); }

std::string Z9Mem_UploadFilePath() { return MapOrEmpty("\\System_Disk\\Orvane\\z9.upl"); }

bool Z9Mem_EnsureFolder(const std::string& path) { return EnsureFolder(path); }

void Z9Mem_ResetFileAttributes() {
  for (uint16_t kind : {kZ9MemCode, kZ9MemData, kZ9MemUpdate}) {
    const std::string path = Z9Mem_FilePath(kind);
    if (path.empty()) continue;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0600) != 0600)
      chmod(path.c_str(), (st.st_mode & 07777) | 0600);
    // Temporaries of a replace that a power loss or a kill interrupted:
    // ".<name>.z9tmp.XXXXXX" beside the file.
    const std::string folder = FolderOf(path);
    const std::string prefix = "." + path.substr(folder.size() + 1) + ".z9tmp.";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) continue;
    while (const dirent* e = readdir(dir.get())) {
      if (strncasecmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        unlinkat(dirfd(dir.get()), e->d_name, 0);
    }
  }
}
