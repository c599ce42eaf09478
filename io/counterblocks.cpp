/*
 * Five custom functions read, preset, start, stop and query a counter on whichever hardware it
 * sits. Each entry point hands its operand count and a body to Run, which clears the success
 * output before the body resolves the operands with Find and branches on the source found. Board
 * counters live as a 64-bit total and a run flag, advanced by the difference between the raw
 * reading and lastRaw, so that reference has to be renewed whenever the hardware is cleared or
 * counting resumes. Slot modules and RS-485 blocks are served by their own drivers' calls.
 */
#include "io/counterblocks.h"

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/counterboards.h"
#include "io/iopins.h"
#include "io/remotecounter.h"
#include "kernel/database.h"

// Find tests only the find pointer; the other pointers are called without a test, so the table has
// to be filled as a whole.
CounterSlotModuleOps g_counterSlotModules{};

namespace {

enum class Source : uint8_t { kNone, kCounter3, kFreq, kSlotModule, kRemote };

// A counter found by its name.
struct Counter {
  // A default Counter doubles as the "not found" answer.
  Source source = Source::kNone;
  // For kRemote, slot holds the module's RS-485 address.
  int32_t port = 0, slot = 0, model = 0, channel = 0;
};

// An RS-485 counter module block registered at (port, address).
Counter FindRemote(int32_t port, int32_t address, int32_t model, int32_t channel) {
  bool running = false;
  if (!RemoteCounter_IsRunning(port, address, model, channel, &running)) return Counter{};
  return Counter{Source::kRemote, port, address, model, channel};
}

// The operands from index first on are port, slot, model and channel in that order; the checks on
// slot come before it indexes the configuration tables.
Counter Find(const IoPins& pins, int first) {
  int32_t port = pins.Dint(first), slot = pins.Dint(first + 1), model = pins.Dint(first + 2),
          channel = pins.Dint(first + 3);
  Counter c{Source::kNone, port, slot, model, channel};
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
    // Mode 3 counts each input by itself, so all eight channels fit. Modes 0, 1 and 4 join two
    // inputs into one counter, which leaves channels 0 to 3: channel 5 is found in mode 3 but not
    // in mode 0. Mode 2 measures frequency and has no count.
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

// Call it only when Board(c) holds, because every source other than kCounter3 is read as a
// frequency board.
uint32_t ReadRaw(const Counter& c) {
  return c.source == Source::kCounter3 ? CounterBoard_Read(c.slot, c.channel) : FreqBoard_ReadCount(c.slot, c.channel);
}

bool BoardEnabled(const Counter& c) {
  const uint8_t* run = CounterTotals_RunFlag(c.slot, c.channel);
  return run != nullptr && *run != 0;
}

bool RemoteRunning(const Counter& c) {
  bool running = false;
  return RemoteCounter_IsRunning(c.port, c.slot, c.model, c.channel, &running) && running;
}

bool Board(const Counter& c) { return c.source == Source::kCounter3 || c.source == Source::kFreq; }

bool ReadTotal(const Counter& c, uint64_t* total) {
  switch (c.source) {
    case Source::kCounter3:
    case Source::kFreq:
      // Booking the newest pulses first keeps the answer from lagging behind the periodic scan.
      // With lastRaw 100, raw 130 and total 1000 the result is 1030, and lastRaw becomes 130 so
      // the scan does not add them again. A stopped counter returns its frozen total.
      if (BoardEnabled(c)) CounterTotals_Step(c.slot, c.channel, ReadRaw(c));
      return CounterTotals_Get(c.slot, c.channel, total);
    case Source::kSlotModule: *total = g_counterSlotModules.read(c.slot, c.channel); return true;
    case Source::kRemote: {
      int64_t t = 0;
      if (!RemoteCounter_Get(c.port, c.slot, c.model, c.channel, &t)) return false;
      *total = static_cast<uint64_t>(t);
      return true;
    }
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
  // The last operand is the success output. Clearing it first lets a body report failure by simply
  // returning; the function's own result stays 0 then.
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
  // The preset is decoded before the counter is touched, so a bad operand changes nothing.
  if (!Preset(pins, pins.Op(0), 5, &preset)) return;
  Counter c = Find(pins, 1);
  switch (c.source) {
    case Source::kFreq:
      FreqBoard_RestartCount(c.slot, c.channel);
      // The reference is read back after the restart; otherwise the drop in the raw count would be
      // booked as a step.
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
      pins.SetBool(out, RemoteCounter_Preset(c.port, c.slot, c.model, c.channel, static_cast<int64_t>(preset)));
      return;
    default: return;
  }
  // The preset goes in last because CounterBoard_Clear has zeroed the total. The run flag is not
  // changed: a stopped counter stays stopped at its new value.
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
      // The hardware goes on counting while stopped. If lastRaw is 100 and the raw count is now
      // 500, a missing update would add 400 pulses from the stopped time. A counter already
      // running is left alone, since a new reference would lose its unbooked pulses.
      BoardCfg_State().lastRaw[c.slot][c.channel] = ReadRaw(c);
    }
    pins.SetBool(out, true);
  } else if (c.source == Source::kSlotModule) {
    pins.SetBool(out, g_counterSlotModules.start(c.slot, c.channel) != 0);
  } else if (c.source == Source::kRemote) {
    pins.SetBool(out, RemoteCounter_SetRunning(c.port, c.slot, c.model, c.channel, true));
  }
}

void Stop(const IoPins& pins, int out) {
  Counter c = Find(pins, 0);
  if (Board(c)) {
    uint8_t* run = CounterTotals_RunFlag(c.slot, c.channel);
    if (run == nullptr) return;
    if (*run) {
      // Pulses since the last scan are booked before the flag falls, as nothing steps the total
      // afterwards.
      CounterTotals_Step(c.slot, c.channel, ReadRaw(c));
      *run = 0;
    }
    pins.SetBool(out, true);
  } else if (c.source == Source::kSlotModule) {
    pins.SetBool(out, g_counterSlotModules.stop(c.slot, c.channel) != 0);
  } else if (c.source == Source::kRemote) {
    pins.SetBool(out, RemoteCounter_SetRunning(c.port, c.slot, c.model, c.channel, false));
  }
}

// The output is the run state itself, so a stopped counter and one not found both give false.
void State(const IoPins& pins, int out) {
  Counter c = Find(pins, 0);
  bool on = Board(c)                            ? BoardEnabled(c)
            : c.source == Source::kSlotModule ? g_counterSlotModules.isRunning(c.slot, c.channel)
            : c.source == Source::kRemote     ? RemoteRunning(c)
                                              : false;
  pins.SetBool(out, on);
}

}  // namespace

// Seven operands: the type at 0, the counter at 1 to 4, the value at 5 and the output last.
int32_t Z9Blk_COUNTER_GET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 7, Get);
}
int32_t Z9Blk_COUNTER_RESET(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 7, Reset);
}
int32_t Z9Blk_COUNTER_START(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  // Without a type and a value the counter starts at operand 0, which leaves five operands.
  return Run(command, db, ops, 5, Start);
}
int32_t Z9Blk_COUNTER_STOP(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 5, Stop);
}
int32_t Z9Blk_COUNTER_STATE(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return Run(command, db, ops, 5, State);
}
