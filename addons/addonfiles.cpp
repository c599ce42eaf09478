#include "addons/addonfiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "platform/host/hostfs.h"
#include "platform/host/hostpath.h"

bool Addon_MakeFolderOf(const char* controllerPath) {
  std::string path(controllerPath);
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return true;
  std::string folder = path.substr(0, cut);
  // Each level is mapped on its own so that an existing spelling is reused.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '\\' && folder[at] != '/') continue;
    std::string host;
    if (!HostPath_Map(folder.substr(0, at).c_str(), &host)) return false;
    if (HostFs()->mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool Addon_PlainComponents(const std::string& path) {
  size_t start = 0;
  // A leading separator makes the path absolute; it is not an empty name.
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) start = 1;
  for (;;) {
    const size_t end = path.find_first_of("\\/", start);
    const std::string_view part =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}
