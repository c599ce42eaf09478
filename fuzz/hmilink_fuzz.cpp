// HMI link session: any bytes as what the PC tool sends after the command
// frame, through a socket pair whose far end has been shut for writing, into
// a data root of its own that every input starts empty. The install command
// (which starts the HMI program) is left out.
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzroot.h"
#include "shell/hmilink.h"

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW* at) {
  if (at->level > 0) remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = FuzzRoot_Use("hmilink");
  if (root.empty()) std::abort();
  if (size == 0 || size > 64 * 1024 || data[0] == 0x11) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (size_t at = 0; at < size;) {
    ssize_t n = write(sv[0], data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  HmiLink_RunSession(static_cast<Z9Socket>(sv[1]));
  close(sv[0]);
  close(sv[1]);
  nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
