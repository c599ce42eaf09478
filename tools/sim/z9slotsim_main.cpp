// One simulated internal-line module on a serial device (for example one end
// of a socat pty pair), so that its traffic can be watched or driven by hand:
//
//   z9slotsim DEVICE MODEL [knob=value ...]
//
// Every command and reply is printed on stdout ("> $00M", "< !009105A").
// Ends on SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/sim/slotsim.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint32_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

void Print(char dir, const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\r' ? std::string("\\r") : std::string(1, c);
  printf("%c %s\n", dir, shown.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: z9slotsim DEVICE MODEL [knob=value ...]\n");
    return 2;
  }
  std::string text;
  for (int i = 2; i < argc; ++i) text += std::string(i > 2 ? " " : "") + argv[i];
  SimModule* m = SimModule_FromText(text);
  if (m == nullptr) {
    fprintf(stderr, "z9slotsim: unknown model or knob in \"%s\"\n", text.c_str());
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::string command, reply;
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1);
    uint8_t b[256];
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0) {
      SimModule_Receive(m, b, static_cast<uint32_t>(n), NowMs());
      for (ssize_t i = 0; i < n; ++i) {
        command += static_cast<char>(b[i]);
        if (b[i] == '\r') {
          Print('>', command);
          command.clear();
        }
      }
    }
    uint32_t k = SimModule_Send(m, b, sizeof b, NowMs());
    if (k > 0) {
      ssize_t w = write(fd, b, k);
      (void)w;
      reply.append(reinterpret_cast<char*>(b), k);
      if (!reply.empty() && reply.back() == '\r') {
        Print('<', reply);
        reply.clear();
      }
    }
  }
  close(fd);
  SimModule_Delete(m);
  return 0;
}
