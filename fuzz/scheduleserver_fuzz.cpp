// Schedule file server: any bytes as what one client sends, in pieces of
// sizes the input chooses, through a transport of the test's own.
#include <cstdlib>
#include <cstring>
#include <string>

#include "addons/scheduleserver.h"
#include "fuzz/fuzzpieces.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttime.h"

namespace {

FuzzPieces g_in;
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
  if (g_in.left == 0) {
    *broken = 1;  // the client closes once its bytes are sent
    g_closed = true;
    return 0;
  }
  return g_in.Next(n, buf, 64);
}
void Close(uint32_t) {}

const ScheduleServerNetOps kOps = {&Listen, &Accept, &Send, &Receive, &Close};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    char dir[] = "/tmp/z9fuzz-sched.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 0;
    HostPath_SetRoot(dir);
    HostFakeClock_Install();
    ScheduleServer_SetNetOps(&kOps);
    ready = true;
  }
  g_in = FuzzPieces{data, size};
  g_accepted = false;
  g_closed = false;
  ScheduleServer_SetKey(0);
  ScheduleServer_Start();
  for (int k = 0; k < 4000 && !(g_closed && ScheduleServer_State() == kSchedAccept); ++k) {
    ScheduleServer_Poll();
    HostFakeClock_AdvanceMs(20);
  }
  ScheduleServer_Close();
  HostTime_SetOffsetMs(0);
  return 0;
}
