// Schedule file server: any bytes as what one client sends, in pieces of
// sizes the input chooses, through a transport of the test's own. The
// challenge is fixed and the first login answer is made right for the
// command the input's first four bytes give (an upload held to 5000 bytes),
// so the input reaches every command's dialogue. The uploaded and stored
// schedule files are files in memory (FuzzRoot_UseMemory) and last from one
// input to the next, as they would on a disk. Built without the runtime's
// wiring: the one piece of it that the code under test calls, the
// schedule's clock, is set here as the runtime sets it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "addons/scheduleserver.h"
#include "addons/timeschedule.h"
#include "fuzz/fuzzpieces.h"
#include "fuzz/fuzzroot.h"
#include "kernel/kclock.h"
#include "platform/host/hosttime.h"

namespace {

FuzzPieces g_in;
uint8_t g_login[6];
size_t g_loginLeft = 0;
bool g_accepted = false;
bool g_closed = false;

int Listen(uint16_t, int, uint32_t* out) {
  *out = 3;
  return 0;
}
uint32_t Accept(uint32_t) {
  if (g_accepted) return 0xFFFFFFFFu;
  g_accepted = true;
  return 7;
}
uint16_t Send(uint32_t, uint16_t n, const uint8_t*, int* broken) {
  if (g_closed) {
    *broken = 1;
    return 0;
  }
  return n;
}
uint16_t Receive(uint32_t, uint16_t n, uint8_t* buf, int* broken) {
  if (g_loginLeft > 0) {
    size_t k = g_loginLeft < n ? g_loginLeft : n;
    std::memcpy(buf, g_login + 6 - g_loginLeft, k);
    g_loginLeft -= k;
    return static_cast<uint16_t>(k);
  }
  if (g_in.left == 0) {
    *broken = 1;  // the client closes once its bytes are sent
    g_closed = true;
    return 0;
  }
  return g_in.Next(n, buf, 64);
}
void Close(uint32_t) {}
void ZeroChallenge(uint8_t* out, size_t n) { std::memset(out, 0, n); }

// The schedule's clock as the runtime wires it: the clock snapshot, which
// reads as not taken yet here (no cycle takes it).
bool ReadClock(ScheduleClock* out) {
  ClockSnapshot c = Z9Clock_Snapshot();
  if (c.year == 0) return false;
  *out = ScheduleClock{c.year, c.month, c.day, c.dayOfWeek, c.hour, c.minute, c.second};
  return true;
}

const ScheduleServerNetOps kOps = {&Listen, &Accept, &Send, &Receive, &Close};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    if (FuzzRoot_UseMemory("sched").empty()) return 0;
    Schedule_SetHostOps(ScheduleHostOps{nullptr, nullptr, &ReadClock, nullptr});
    HostFakeClock_Install();
    ScheduleServer_SetNetOps(&kOps);
    ScheduleServer_SetChallengeSource(&ZeroChallenge);
    ready = true;
  }
  if (size < 4) return 0;
  int32_t command;
  std::memcpy(&command, data, 4);
  if (command > 0) command = 1 + command % 5000;
  const uint8_t zero[4] = {0, 0, 0, 0};
  uint16_t crc = ScheduleServer_LoginCrc(0, zero, command);
  std::memcpy(g_login, &command, 4);
  g_login[4] = static_cast<uint8_t>(crc & 0xFF);
  g_login[5] = static_cast<uint8_t>(crc >> 8);
  g_loginLeft = 6;
  g_in = FuzzPieces{data + 4, size - 4};
  g_accepted = false;
  g_closed = false;
  ScheduleServer_SetKey(0);
  ScheduleServer_Start();
  // The session is over once the server waits for the next client again
  // (the client closed, or the server dropped it).
  for (int k = 0; k < 4000 && !(g_accepted && ScheduleServer_State() == kSchedAccept); ++k) {
    ScheduleServer_Poll();
    HostFakeClock_AdvanceMs(20);
  }
  ScheduleServer_Close();
  HostTime_SetOffsetMs(0);
  return 0;
}
