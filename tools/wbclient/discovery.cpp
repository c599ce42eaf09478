// Discovery of runtimes (see discovery.h).
#include "tools/wbclient/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace wb {

namespace {

// Returns false unless the text is a dotted IPv4 address: inet_pton resolves no host names.
bool ToAddress(const std::string& text, unsigned short port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

}  // namespace

// Answers are appended, so entries already in the vector stay. Silence until the deadline still
// returns true, with nothing added.
bool Discover(const std::string& address, const std::string& local, int waitMs,
              std::vector<DiscoveryAnswer>* answers, std::string* error) {
  sockaddr_in to, self;
  if (!ToAddress(address, kDiscoveryPort, &to)) {
    *error = "not a dotted IPv4 address: " + address;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  const int on = 1;
  // Without this option the kernel refuses a send to a broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Port 0 lets the system choose a free port; answers come back to it.
  if (!local.empty() && (!ToAddress(local, 0, &self) ||
                         bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)) {
    *error = "cannot bind " + local;
    close(fd);
    return false;
  }
  if (sendto(fd, "disc", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 4) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  // One fixed deadline covers all answers; each wait gets only what is left of it, so a stream of
  // datagrams cannot prolong the search.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(left)) != 1) break;
    char buf[300];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram or a failed read adds nothing; the deadline still ends the loop.
    if (n <= 0) continue;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    answers->push_back({addr, std::string(buf, static_cast<size_t>(n))});
  }
  close(fd);
  return true;
}

}  // namespace wb
