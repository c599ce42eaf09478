// Replies of modules on the internal serial line: whatever bytes a module
// sends, in whatever pieces, the engine and every family's reply halves stay
// inside their buffers and records. The input picks three families and then
// feeds the line reply bytes, a piece per engine step.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/boardio.h"
#include "io/slotbus.h"
#include "io/slotdata.h"
#include "platform/host/hosttime.h"
#include "platform/host/slotline.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
};
Feed g_feed;

void Receive(void*, const uint8_t*, uint32_t, uint32_t) {}
uint32_t Send(void*, uint8_t* out, uint32_t max, uint32_t) {
  if (g_feed.pos >= g_feed.size) return 0;
  uint32_t n = g_feed.data[g_feed.pos++] % 24;  // piece length
  if (n > max) n = max;
  if (n > g_feed.size - g_feed.pos) n = static_cast<uint32_t>(g_feed.size - g_feed.pos);
  std::memcpy(out, g_feed.data + g_feed.pos, n);
  g_feed.pos += n;
  return n;
}

const int32_t kTypes[] = {0x9102, 0x9105, 0x9110, 0x9146, 0x9105c, 0x9105a5, 0x9103, 0x91011, 0x91041,
                          0x9110e, 0x9113e, 0x9105d1, 0x9105fa, 0x9110fa, 0x9113fa, 0x9148e1, 0x9148e5,
                          0x9116, 0x9147d, 0x9147e, 0x9147, 0x9116b, 0x9147c, 0x91471, 0x9116b1, 0x9125,
                          0x9131, 0x9126, 0x9134, 0x9139, 0x9127a, 0x9132a, 0x9138a, 0x9144cb, 0x9144fa,
                          0x9145ca, 0x9145cb, 0x9145fa};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

uint8_t g_data[kBoardIoDataSize];

// Milliseconds until the first retry when every module of the bus waits
// unidentified for its retry (nothing is on the line until then); 0 when
// one of them has work now.
uint32_t IdleMs(SlotBus* bus) {
  for (uint32_t k = 0; k < bus->moduleCount; ++k) {
    const SlotBusModule& mod = bus->modules[k];
    if ((mod.status & kSlotBusIdentified) != 0 || mod.retryDeadline == 0) return 0;
  }
  uint32_t now = HostTime_TickMs(), idle = UINT32_MAX;
  for (uint32_t k = 0; k < bus->moduleCount; ++k) {
    int32_t left = static_cast<int32_t>(bus->modules[k].retryDeadline - now);
    if (left <= 0) return 0;
    if (static_cast<uint32_t>(left) < idle) idle = static_cast<uint32_t>(left);
  }
  return idle == UINT32_MAX ? 0 : idle;
}

// What a HART block and a counter block ask of their module each cycle.
void Hart(SlotBusModule* mod, const SlotHartRecord& req) {
  SlotHart_Send(mod, 1, &req);
  SlotHartRecord reply;
  SlotHart_Read(mod, &reply);
  SlotHart_Status(mod);
}
void Counter(SlotBusModule* mod) {
  SlotCounter_Start(mod, 0);
  SlotCounter_Read(mod, 0);
}

// The line models are plugged and the bus opened once (after one whole
// plug, open, close and pull, the life each input used to give the line);
// each input starts from the bus as it was right after the open (no module
// yet), copied in.
SlotBus g_opened;

SlotBus* OpenLine() {
  for (int s = 0; s < 3; ++s) SlotLine_Plug(s, SlotLineModel{"fuzz", nullptr, &Receive, &Send, nullptr, nullptr});
  SlotBus* bus = SlotBus_Open("COM0:115200,N,8,1");
  if (bus == nullptr) std::abort();
  return bus;
}

SlotBus* Setup() {
  HostFakeClock_Install();
  BoardIO_Init(nullptr, nullptr, g_data);
  SlotBus_Close(OpenLine());
  SlotLine_PullAll();
  SlotBus* bus = OpenLine();
  g_opened = *bus;
  return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Made in the first input that gets here (not in the fuzzer's first,
  // empty one), so that the fuzzer counts the set-up's edges.
  static SlotBus* const bus = Setup();
  std::memset(g_data, 0, sizeof g_data);
  g_feed = Feed{data + 3, size - 3, 0};
  *bus = g_opened;
  SlotBusModule* m[3];
  for (int s = 0; s < 3; ++s) m[s] = SlotBus_AddModule(bus, s, kTypes[data[s] % kTypeCount]);
  if (bus->moduleCount == 0) return 0;
  SlotHartRecord req{};
  req.preambles = 5;
  req.delimiter = 0x80;
  // The HART calls do something only for a HART module and the counter
  // calls only for a module with a counter block; for the others they are
  // made once, after the steps.
  bool hart[3], counter[3];
  for (int s = 0; s < 3; ++s) {
    hart[s] = m[s] != nullptr && SlotHart_Status(m[s]) != -101;
    counter[s] = m[s] != nullptr && m[s]->data.slotBlock >= 0;
  }
  for (int step = 0; step < 2000 && g_feed.pos < g_feed.size; ++step) {
    SlotBus_Poll(bus);
    HostFakeClock_AdvanceMs(1 + (step % 7 == 0 ? 40 : 0));
    // The line's silence while every module waits for its retry passes at once.
    HostFakeClock_AdvanceMs(IdleMs(bus));
    // The values are converted from the raw words only every 32 steps and
    // at the end: the conversion is a pure function of what the replies
    // stored, and running it every step would take most of an input's time.
    bool convert = step % 32 == 31;
    for (int s = 0; s < 3; ++s) {
      if (m[s] == nullptr) continue;
      float v[20];
      if (convert) SlotData_ReadAnalog(m[s], v, 20);
      if (hart[s]) Hart(m[s], req);
      if (counter[s]) Counter(m[s]);
    }
  }
  for (int s = 0; s < 3; ++s) {
    float v[20];
    SlotData_ReadAnalog(m[s], v, 20);
    if (!hart[s]) Hart(m[s], req);
    if (!counter[s]) Counter(m[s]);
  }
  return 0;
}
