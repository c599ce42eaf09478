// Send-file client: any bytes as what the receiver answers, in pieces of
// sizes the input chooses, through a transport of the test's own. The file
// sent, its spool copy and the folders are files in memory
// (FuzzRoot_UseMemory) under the runtime's own file functions. Built
// without the runtime's wiring: the code under test calls none of its entry
// points.
#include <cstdlib>
#include <cstring>
#include <string>

#include "addons/sendfile.h"
#include "fuzz/fuzzpieces.h"
#include "fuzz/fuzzroot.h"
#include "platform/host/hosttime.h"

namespace {

FuzzPieces g_in;

int Connect(const char*, uint16_t, uint32_t* out, int* pending) {
  *out = 5;
  *pending = 1;
  return 0;
}
int IsConnected(uint32_t, int* failed) {
  *failed = 0;
  return 0;
}
uint16_t Send(uint32_t, uint16_t n, const uint8_t*, int*) { return n; }
uint16_t Receive(uint32_t, uint16_t n, uint8_t* buf, int* broken) {
  if (g_in.left == 0) {
    *broken = 1;
    return 0;
  }
  return g_in.Next(n, buf, 16);
}
void Close(uint32_t) {}
void Pause(uint32_t ms) { HostFakeClock_AdvanceMs(ms * 200); }

const SendFileNetOps kOps = {&Connect, &IsConnected, &Send, &Receive, &Close, &Pause};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    const std::string& dir = FuzzRoot_UseMemory("sendfile");
    if (dir.empty() || !MemFiles_Put(dir + "/log.csv", std::string(1200, 'x'))) return 0;
    HostFakeClock_Install();
    SendFile_SetNetOps(&kOps);
    ready = true;
  }
  g_in = FuzzPieces{data, size};
  SendFile_StartWithoutThread();
  if (!SendFile_Request(SendFileArgs{"127.0.0.1", 4000, "u", "p", 1, "\\in\\log.csv", "\\log.csv"})) return 0;
  for (int k = 0; k < 100 && SendFile_State() >= 1 && SendFile_State() <= 99; ++k) SendFile_Turn();
  return 0;
}
