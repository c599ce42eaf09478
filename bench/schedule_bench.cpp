// Driver of the schedule and send-file benchmark (bench/schedule_bench.sh):
//   schedule_bench server ROOT ADDR KEY [POLL_US]
//       runs the schedule file server on ADDR:49495, polled every POLL_US
//       (default 20000, the system thread's turn), until SIGTERM;
//   schedule_bench sendfile ROOT ADDR PORT LOCAL
//       sends LOCAL to a file receiver through the send-file thread and
//       prints the seconds it took and the final state.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "addons/scheduleserver.h"
#include "addons/sendfile.h"
#include "platform/host/hostpath.h"
#include "platform/sockets.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Server(const char* addr, uint32_t key, long pollUs) {
  std::signal(SIGTERM, OnTerm);
  std::signal(SIGINT, OnTerm);
  ScheduleServer_SetKey(key);
  ScheduleServer_Start();
  while (!g_stop) {
    ScheduleServer_Poll();
    if (pollUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
  }
  ScheduleServer_Close();
  (void)addr;
  return 0;
}

int SendFile(const char* addr, int port, const char* local) {
  SendFile_Start();
  double t0 = Now();
  if (!SendFile_Request(SendFileArgs{addr, port, "bench", "bench", 1, "\\bench.bin", local})) {
    std::fprintf(stderr, "schedule_bench: the transfer was refused\n");
    return 1;
  }
  while (SendFile_State() >= 1 && SendFile_State() <= 99)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%.6f %d\n", Now() - t0, SendFile_State());
  return SendFile_State() == kSendFileDone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: schedule_bench server ROOT ADDR KEY [POLL_US] | sendfile ROOT ADDR PORT LOCAL\n");
    return 2;
  }
  if (!HostPath_SetRoot(argv[2])) return 2;
  Z9Sock_Startup();
  Z9Sock_SetBindAddress(argv[3]);
  std::string mode = argv[1];
  if (mode == "server" && argc >= 5)
    return Server(argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                  argc >= 6 ? std::strtol(argv[5], nullptr, 0) : 20000);
  if (mode == "sendfile" && argc >= 6) return SendFile(argv[3], std::atoi(argv[4]), argv[5]);
  return 2;
}
