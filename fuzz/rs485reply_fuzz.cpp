// Module replies on an RS-485 line: whatever bytes arrive, in whatever
// pieces and at whatever times, the poller keeps its receive count, cursor,
// module index and state inside their ranges and writes only into the reply
// areas of the registered records (the rest of the command buffer is
// compared with the registered one after every input); the value parsers
// take any reply area. They parse the areas that an input's replies or
// range codes changed: the others hold what they held when registered,
// which the parsers take once at set-up.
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

// The reply areas of the configured records, in buffer order.
struct Area {
  int module;
  int32_t at;
  int length;  // L - 2
};
Area g_areas[kRemoteModules * kRemoteCommands];
int g_areaCount = 0;

void FindAreas(const RemotePort& p) {
  int32_t end = 0;
  for (int m = 0; m < p.moduleCount; ++m) {
    for (int c = 0; c < kRemoteCommands; ++c) {
      RemoteCommand rc;
      if (!RemoteIO_Command(p, m, c, &rc)) break;
      if (rc.area < end) std::abort();
      g_areas[g_areaCount++] = Area{m, rc.area, rc.length - 2};
      end = rc.area + rc.length - 2;
    }
  }
}

// The value parsers over one reply area, with its module's range codes.
void Parse(const RemotePort& p, const Area& a) {
  const uint8_t* b = p.buffer + a.at;
  for (int i = 0; i + 4 <= a.length; i += 4) {
    int32_t r;
    if (ModBlock_ParseHex16(b + i, &r)) ModBlock_TypeCodeToEng(r, p.config[a.module][1 + (i / 4) % 30], i & 2);
  }
  float v;
  for (int i = 0; i + 7 <= a.length; i += 7) ModBlock_ParseFixed2(b + i, &v);
}

// Range codes of a module: what the parsers read besides its areas.
bool SameCodes(const RemotePort& p, const RemotePort& built, int m) {
  return std::memcmp(p.config[m] + 1, built.config[m] + 1, kRemoteRangeCodes) == 0;
}

// Outside the reply areas the command buffer is as registered; the areas
// whose bytes or module's range codes differ from the registered port go
// through the parsers. Most inputs store no reply and change no code: a
// comparison of the whole buffer and of each module's codes finds that.
void CheckAndParse(const RemotePort& p, const RemotePort& built) {
  bool sameCodes = true;
  for (int m = 0; m < p.moduleCount && sameCodes; ++m) sameCodes = SameCodes(p, built, m);
  if (sameCodes && std::memcmp(p.buffer, built.buffer, sizeof p.buffer) == 0) return;
  int32_t from = 0;
  for (int k = 0; k < g_areaCount; ++k) {
    const Area& a = g_areas[k];
    if (std::memcmp(p.buffer + from, built.buffer + from, static_cast<size_t>(a.at - from)) != 0) std::abort();
    from = a.at + a.length;
    if (!SameCodes(p, built, a.module) ||
        std::memcmp(p.buffer + a.at, built.buffer + a.at, static_cast<size_t>(a.length)) != 0)
      Parse(p, a);
  }
  if (std::memcmp(p.buffer + from, built.buffer + from, static_cast<size_t>(kRemoteBufferSize - from)) != 0)
    std::abort();
}

// A tick far from every tick an input polls at (they start at 1003).
constexpr uint32_t kFarTick = 0x80000000u;

const RemotePort* Setup() {
  const RemotePort* built = MakePort();
  FindAreas(*built);
  for (int k = 0; k < g_areaCount; ++k) Parse(*built, g_areas[k]);
  RemoteIO_SetLineOps(&kOps);
  RemoteIO_FirstCycleReset();
  RemotePortMap[3] = 0;
  g_remotePortCount = 1;
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made in the first input that is not empty (the fuzzer's first input is
  // empty and not counted), so that the fuzzer counts the set-up's edges.
  if (size == 0) return 0;
  static const RemotePort* const configured = Setup();
  g_data = data;
  g_size = size;
  g_pos = 0;
  // The port is copied in whole; the map, the port count and the other
  // ports stay as the first-cycle reset of the set-up left them.
  RemotePort& p = g_remotePort[0];
  p = *configured;
  uint8_t mode = Next();
  p.checksum = mode & 1;
  p.hostWatchdog = (mode >> 1) & 1;
  p.delayMs = (mode >> 2) & 7;
  uint32_t now = 1000;
  while (g_pos < g_size) {
    now += 3 + Next() % 64;
    RemoteIO_PollAt(now);
    Check(p);
  }
  CheckAndParse(p, *configured);
  RemoteIO_CloseAll();
  // The stopped port is unconfigured, so this poll only moves the poller's
  // last run away from the ticks of the next input: its first poll runs
  // as after a first-cycle reset.
  RemoteIO_PollAt(kFarTick);
  return 0;
}
