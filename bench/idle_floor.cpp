// The floor of an idle main loop on this machine: a loop that does nothing
// but wait, with poll(), 7 ms at a time on what the idle runtime's main loop
// waits on (two TCP listeners and a UDP socket). bench/speed_bench.py
// measures it beside the idle runtime.
// Usage: idle_floor ADDRESS   (an IPv4 loopback address; ports are chosen
// by the system)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: idle_floor ADDRESS\n");
    return 2;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) {
    std::fprintf(stderr, "idle_floor: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  pollfd fds[3];
  const int types[3] = {SOCK_STREAM, SOCK_DGRAM, SOCK_STREAM};
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, types[i] | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (types[i] == SOCK_STREAM && listen(fd, 64) != 0)) {
      std::perror("idle_floor");
      return 1;
    }
    fds[i] = pollfd{fd, POLLIN, 0};
  }
  for (;;) poll(fds, 3, 7);
}
