// Module replies on an RS-485 line: whatever bytes arrive, in whatever
// pieces and at whatever times, the poller keeps its receive count, cursor,
// module index and state inside their ranges and writes only into the reply
// areas of the registered records; the value parsers take any reply area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "io/modblock.h"
#include "io/modrange.h"
#include "io/remoteio.h"

namespace {

const uint8_t* g_data;
size_t g_size, g_pos;

uint8_t Next() { return g_pos < g_size ? g_data[g_pos++] : 0; }

int Open(ComPort* p, const char*) {
  p->handle = 1;
  return 1;
}
void Close(ComPort* p) { p->handle = 0; }
int Write(ComPort*, int n, const void*) { return n; }
// Each read takes a length byte and then that many bytes of the input.
int Read(ComPort*, int n, void* buffer) {
  int want = Next() % 48;
  int k = 0;
  while (k < want && k < n && g_pos < g_size) static_cast<uint8_t*>(buffer)[k++] = g_data[g_pos++];
  return k;
}
void Purge(ComPort*) {}
const RemoteLineOps kOps = {&Open, &Close, &Write, &Read, &Purge};

struct Cmd {
  const char* text;
  uint8_t expected;
  int length;
};

void Add(RemotePort& p, int address, int32_t model, uint8_t flags, std::initializer_list<Cmd> cmds) {
  int d = p.moduleCount++;
  p.address[d][0] = ModBlock_Hex(static_cast<uint32_t>(address) >> 4);
  p.address[d][1] = ModBlock_Hex(static_cast<uint32_t>(address));
  p.model[d] = model;
  p.flags[d] = flags;
  p.en[d] = 1;
  std::memset(p.request[d], 1, sizeof p.request[d]);
  ModRecord r{p.buffer, p.recordOffset[d], p.recordOffset[d] + 108, true};
  r.Count(static_cast<int>(cmds.size()));
  for (const Cmd& c : cmds) r.Command(c.text, c.expected, c.length);
  if (!r.ok) std::abort();
  p.recordOffset[d + 1] = p.recordOffset[d] + 108;
}

void Check(const RemotePort& p) {
  if (p.rxCount > kRemoteRxMax || p.current > p.moduleCount || p.cursor < 0 || p.cursor >= kRemoteBufferSize ||
      p.configStep > 40)
    std::abort();
}

// The configured port with its nine modules and their records, made once
// and copied in for each input.
RemotePort* MakePort() {
  static RemotePort port{};
  RemotePort& p = port;
  p.timeoutMs = 3000;
  p.baud = 115200;
  std::memcpy(p.settings, "COM3:115200,N,8,1", 18);
  p.configured = 1;
  Add(p, 1, 9999, 1, {{"#0", '>', 10}, {"#1", '>', 10}, {"@DO00", '!', 4}});
  Add(p, 2, 94039, 1, {{"#", '!', 43}, {"$D", '!', 4}, {"#4", '!', 10}, {"@0", '>', 2}});
  Add(p, 3, 9213, 0, {{"#", '>', 34}});
  Add(p, 4, 91441, 1, {{"#0", '>', 10}, {"#1", '>', 10}, {"@DO00", '!', 4}});
  Add(p, 5, 9148, 1, {{"#", '>', 26}, {"@DI", '!', 8}});
  Add(p, 6, 910508, 0, {{"#", '>', 34}});
  Add(p, 7, 914721, 1, {{"#0+00.000", '>', 2}});
  Add(p, 8, 91458, 0, {{"#", '>', 66}});
  Add(p, 9, 9402, 0, {{"#", '>', 23}});
  return &port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RemotePort* const configured = MakePort();
  g_data = data;
  g_size = size;
  g_pos = 0;
  RemoteIO_SetLineOps(&kOps);
  RemoteIO_FirstCycleReset();
  RemotePort& p = g_remotePort[0];
  p = *configured;
  uint8_t mode = Next();
  p.checksum = mode & 1;
  p.hostWatchdog = (mode >> 1) & 1;
  p.delayMs = (mode >> 2) & 7;
  RemotePortMap[3] = 0;
  g_remotePortCount = 1;
  uint32_t now = 1000;
  while (g_pos < g_size) {
    now += 3 + Next() % 64;
    RemoteIO_PollAt(now);
    Check(p);
  }
  // Whatever the reply areas hold, the parsers take them.
  for (int m = 0; m < p.moduleCount; ++m) {
    for (int c = 0; c < kRemoteCommands; ++c) {
      RemoteCommand rc;
      if (!RemoteIO_Command(p, m, c, &rc)) break;
      const uint8_t* a = p.buffer + rc.area;
      for (int i = 0; i + 4 <= rc.length - 2; i += 4) {
        int32_t r;
        if (ModBlock_ParseHex16(a + i, &r)) ModBlock_TypeCodeToEng(r, p.config[m][1 + (i / 4) % 30], i & 2);
      }
      float v;
      for (int i = 0; i + 7 <= rc.length - 2; i += 7) ModBlock_ParseFixed2(a + i, &v);
    }
  }
  RemoteIO_CloseAll();
  RemoteIO_SetLineOps(nullptr);
  return 0;
}
