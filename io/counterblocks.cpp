#include "io/counterblocks.h"

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/counterboards.h"
#include "io/iopins.h"
#include "io/remoteio.h"
#include "kernel/database.h"
#include "platform/bytes.h"

CounterSlotModuleOps g_counterSlotModules{};

namespace {

constexpr RemoteCounterLayout kLayouts[] = {
    {91441, 2, 34, 48},
    {9238, 3, 44, 56},
    {91454, 8, 104, 120},
    {91458, 8, 104, 120},
};

enum class Source : uint8_t { kNone, kCounter3, kFreq, kSlotModule, kRemote };

// A counter found by its name.
struct Counter {
  Source source = Source::kNone;
  int slot = 0, channel = 0;
  uint8_t* instance = nullptr;  // RS-485 module block instance
  const RemoteCounterLayout* layout = nullptr;
};

bool ModelCodeFits(int32_t model, int32_t code) {
  switch (model) {
    case 9144:
    case 9237: return code == 91441;
    case 9238: return code == 9238;
    case 9145: return code == 91454 || code == 91458;
    default: return false;
  }
}

Counter FindRemote(int32_t port, int32_t address, int32_t model, int32_t channel) {
  Counter c;
  if (port < 1 || port > 37 || address < 1 || address > 255) return c;
  uint8_t index = RemotePortMap[port];
  if (index >= kRemotePorts) return c;
  VmAddr inst = RemoteCounterTable[index][address];
  if (inst == 0 || !VmMem_Contains(inst, 8)) return c;
  uint8_t* p = VmMem_As<uint8_t>(inst);
  int32_t code = static_cast<int32_t>(z9::LoadLE32(p + 4));
  const RemoteCounterLayout* layout = CounterBlocks_RemoteLayout(code);
  if (layout == nullptr || !ModelCodeFits(model, code) || !VmMem_Contains(inst, layout->size)) return c;
  if (channel < 0 || channel >= layout->channels) return c;
  c.source = Source::kRemote;
  c.channel = channel;
  c.instance = p;
  c.layout = layout;
  return c;
}

Counter Find(const IoPins& pins, int first) {
  int32_t port = pins.Dint(first), slot = pins.Dint(first + 1), model = pins.Dint(first + 2),
          channel = pins.Dint(first + 3);
  Counter c;
  c.slot = slot;
  c.channel = channel;
  bool boardModel = model == 9323 || model == 9322;
  if (boardModel) {
    if (port != 0 || slot < 0 || slot >= kBoardSlots || channel < 0) return Counter{};
    const BoardCfgState& cfg = BoardCfg_State();
    if (model == 9323) {
      if (!cfg.counterConfigured[slot] || channel >= kCounter3Channels) return Counter{};
      c.source = Source::kCounter3;
      return c;
    }
    if (cfg.freqConfigured[slot] != 2 || channel >= kFreqChannels) return Counter{};
    int mode = FreqBoard_Mode(slot, channel);
    bool fits = mode == 3 || ((mode == 0 || mode == 1 || mode == 4) && channel < 4);
    if (!fits) return Counter{};
    c.source = Source::kFreq;
    return c;
  }
  if (port == 0) {
    if ((model != 9144 && model != 9145) || slot < 0 || slot >= kBoardSlots) return Counter{};
    if (g_counterSlotModules.find == nullptr || !g_counterSlotModules.find(slot, model, channel)) return Counter{};
    c.source = Source::kSlotModule;
    return c;
  }
  return FindRemote(port, slot, model, channel);
}

uint32_t ReadRaw(const Counter& c) {
  return c.source == Source::kCounter3 ? CounterBoard_Read(c.slot, c.channel) : FreqBoard_ReadCount(c.slot, c.channel);
}

bool BoardEnabled(const Counter& c) {
  const uint8_t* run = CounterTotals_RunFlag(c.slot, c.channel);
  return run != nullptr && *run != 0;
}

uint8_t* RemoteTotal(const Counter& c) { return c.instance + 8 + 8 * c.channel; }
uint8_t* RemoteRun(const Counter& c) { return c.instance + c.layout->runFlags + c.channel; }

bool Board(const Counter& c) { return c.source == Source::kCounter3 || c.source == Source::kFreq; }

bool ReadTotal(const Counter& c, uint64_t* total) {
  switch (c.source) {
    case Source::kCounter3:
    case Source::kFreq:
      if (BoardEnabled(c)) CounterTotals_Step(c.slot, c.channel, ReadRaw(c));
      return CounterTotals_Get(c.slot, c.channel, total);
    case Source::kSlotModule: *total = g_counterSlotModules.read(c.slot, c.channel); return true;
    case Source::kRemote: *total = z9::LoadLE64(RemoteTotal(c)); return true;
    default: return false;
  }
}

// The preset operand by its type: signed types sign-extended, unsigned
// ones zero-extended.
bool Preset(const IoPins& pins, uint16_t type, int k, uint64_t* v) {
  switch (type) {
    case Z9TYPE_DINT: case Z9TYPE_SINT: case Z9TYPE_INT: case Z9TYPE_LINT:
    case Z9TYPE_USINT: case Z9TYPE_UINT: case Z9TYPE_UDINT: case Z9TYPE_ULINT: break;
    default: return false;
  }
  int64_t s = 0;
  if (!pins.GetInteger(k, type, &s)) return false;
  *v = static_cast<uint64_t>(s);
  return true;
}

int32_t Run(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t need,
            void (*body)(const IoPins& pins, int out)) {
  int32_t answer = 0;
  if (IoPins_NotRun(command, db, ops, need, 0, &answer)) return answer;
  IoPins pins{db, ops};
  int out = pins.Count() - 1;
  pins.SetBool(out, false);
  body(pins, out);
  return 0;
}

void Get(const IoPins& pins, int out) {
  uint16_t type = pins.Op(0);
  if (type != Z9TYPE_DINT && type != Z9TYPE_UDINT && type != Z9TYPE_LINT && type != Z9TYPE_ULINT) return;
  Counter c = Find(pins, 1);
  uint64_t total = 0;
  if (c.source == Source::kNone || !ReadTotal(c, &total)) return;
  if (pins.SetInteger(5, type, total)) pins.SetBool(out, true);
}

void Reset(const IoPins& pins, int out) {
  uint64_t preset = 0;
  if (!Preset(pins, pins.Op(0), 5, &preset)) return;
  Counter c = Find(pins, 1);
  switch (c.source) {
    case Source::kFreq:
      FreqBoard_RestartCount(c.slot, c.channel);
      BoardCfg_State().lastRaw[c.slot][c.channel] = FreqBoard_ReadCount(c.slot, c.channel);
      break;
    case Source::kCounter3:
      CounterBoard_Clear(c.slot, c.channel);
      BoardCfg_State().lastRaw[c.slot][c.channel] = CounterBoard_Read(c.slot, c.channel);
      break;
    case Source::kSlotModule:
      pins.SetBool(out, g_counterSlotModules.preset(c.slot, c.channel, preset) != 0);
      return;
    case Source::kRemote:
      z9::StoreLE64(RemoteTotal(c), preset);
      pins.SetBool(out, true);
      return;
    default: return;
  }
  CounterTotals_Set(c.slot, c.channel, preset);
  pins.SetBool(out, true);
}

void Start(const IoPins& pins, int out) {
  Counter c = Find(pins, 0);
  if (Board(c)) {
    uint8_t* run = CounterTotals_RunFlag(c.slot, c.channel);
    if (run == nullptr) return;
    if (!*run) {
      *run = 1;
      BoardCfg_State().lastRaw[c.slot][c.channel] = ReadRaw(c);
    }
    pins.SetBool(out, true);
  } else if (c.source == Source::kSlotModule) {
    pins.SetBool(out, g_counterSlotModules.start(c.slot, c.channel) != 0);
  } else if (c.source == Source::kRemote) {
    *RemoteRun(c) = 1;
    pins.SetBool(out, true);
  }
}

void Stop(const IoPins& pins, int out) {
  Counter c = Find(pins, 0);
  if (Board(c)) {
    uint8_t* run = CounterTotals_RunFlag(c.slot, c.channel);
    if (run == nullptr) return;
    if (*run) {
      CounterTotals_Step(c.slot, c.channel, ReadRaw(c));
      *run = 0;
    }
    pins.SetBool(out, true);
  } else if (c.source == Source::kSlotModule) {
    pins.SetBool(out, g_counterSlotModules.stop(c.slot, c.channel) != 0);
  } else if (c.source == Source::kRemote) {
    *RemoteRun(c) = 0;
    pins.SetBool(out, true);
  }
}

void State(const IoPins& pins, int out) {
  Counter c = Find(pins, 0);
  bool on = Board(c)                            ? BoardEnabled(c)
            : c.source == Source::kSlotModule ? g_counterSlotModules.isRunning(c.slot, c.channel)
            : c.source == Source::kRemote     ? *RemoteRun(c) != 0
                                              : false;
  pins.SetBool(out, on);
}

}  // namespace

const RemoteCounterLayout* CounterBlocks_RemoteLayout(int32_t modelCode) {
  for (const RemoteCounterLayout& l : kLayouts)
    if (l.modelCode == modelCode) return &l;
  return nullptr;
}

int32_t Z9Blk_COUNTER_GET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 7, Get);
}
int32_t Z9Blk_COUNTER_RESET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 7, Reset);
}
int32_t Z9Blk_COUNTER_START(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 5, Start);
}
int32_t Z9Blk_COUNTER_STOP(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 5, Stop);
}
int32_t Z9Blk_COUNTER_STATE(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 5, State);
}
