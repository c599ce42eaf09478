// Counter and frequency modules: each channel is a 32-bit value in eight
// hexadecimal digits. Frequency blocks output the values as they come;
// counter blocks keep a 64-bit total per channel that grows by the signed
// difference of successive readings while the channel runs, re-based after
// the module was away for 2000 ms or more.
#include <cstring>

#include "io/modblocks.h"
#include "io/remotecounter.h"
#include "kernel/sfc.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

constexpr int kFirst = 3;
// Up to this gap the difference to the last reading is still counted; from 2000 ms on the new
// reading becomes the base.
constexpr uint32_t kRebaseMs = 2000;
// Stored as the tick of a fresh instance, which has no earlier reading to count from.
constexpr uint32_t kNeverTick = 0x5FFFFFFF;
// Byte 2 is the online state of the previous call, word 4 marks an initialised instance, and the
// 64-bit values start at 8.
constexpr int kPrevOnline = 2, kMark = 4, kTotals = 8;

// Variants: 0 three-channel counter (9238), 1 two-channel frequency, 2
// two-channel counter, 3 eight-channel frequency, 4 four-channel counter on
// the eight-channel module, 5 eight-channel counter.
struct Layout {
  int readings;  // channels read from the module
  // Instance offsets: last raw readings (four bytes each), running flags (one byte each) and the
  // tick of the last contact.
  int last, run, tick;
  bool counting;
};

// The last readings follow the 64-bit values, so `last` is 8 + 8 x readings: 24, 32 or 72. The
// running flags and the tick must also stay clear of the status bits and output bytes defined
// below.
Layout LayoutOf(uint8_t variant) {
  switch (variant) {
    case 0: return {3, 32, 44, 52, true};
    case 1: return {2, 24, 34, 40, false};
    case 2: return {2, 24, 34, 40, true};
    case 3: return {8, 72, 104, 112, false};
    case 4: return {8, 72, 104, 112, true};
    default: return {8, 72, 104, 112, true};
  }
}

constexpr int kStatusBits = 47;           // 9238
constexpr int kLastOuts = 32, kCounter = 36;  // two-channel blocks

bool TwoChannel(const ModDef& d) { return d.variant == 1 || d.variant == 2; }

void CntRecord(const ModDef& def, ModRecord& r) {
  if (def.variant == 0) {
    r.Count(4);
    // The status command takes index 0 here, which shifts the three channels to 1 to 3; ReadAll
    // and CntRun depend on this.
    r.Command("$S3", '!', 6);
    r.Command("#0", '>', 10);
    r.Command("#1", '>', 10);
    r.Command("#2", '>', 10);
  } else if (TwoChannel(def)) {
    r.Count(3);
    r.Command("#0", '>', 10);
    r.Command("#1", '>', 10);
    r.Command("@DO00", '!', 4);
  } else {
    r.Count(1);
    // Eight channels of eight digits make 64, plus two characters.
    r.Command("#", '>', 66);
  }
}

void CntInit(const ModDef& def, uint8_t* inst) {
  // The outputs are stored as 0 or 1, so 9 forces the first send.
  if (TwoChannel(def)) std::memset(inst + kLastOuts, 9, 2);
}

void CntRegistered(const ModCall& c) {
  Layout l = LayoutOf(c.def->variant);
  if (!l.counting) {
    c.SetInstWord(kMark, static_cast<uint32_t>(c.def->model));
    return;
  }
  // The subtraction gives the port's index only because c.port points into g_remotePort.
  int index = static_cast<int>(c.port - g_remotePort);
  int32_t address = c.Dint(2);
  // The mask keeps the index within 0 to 255. A later block on the same port and address replaces
  // the entry, and the COUNTER functions then reach that one.
  RemoteCounterTable[index][address & 0xFF] = c.instAddr;
  // A matching mark means the instance was set up before: totals and running flags are kept, and
  // the fresh tick lets a reading within 2000 ms continue the count.
  if (static_cast<int32_t>(c.InstWord(kMark)) == c.def->model) {
    c.SetInstWord(l.tick, c.now);
    return;
  }
  std::memset(c.inst + kTotals, 0, static_cast<size_t>(8 * l.readings));
  // Channels start stopped; RemoteCounter_SetRunning starts them.
  std::memset(c.inst + l.run, 0, static_cast<size_t>(l.readings));
  c.inst[kPrevOnline] = c.inst[1];
  c.SetInstWord(l.tick, kNeverTick);
  // Once the mark is set, the next registration takes the branch above and keeps the totals.
  c.SetInstWord(kMark, static_cast<uint32_t>(c.def->model));
}

// The readings of every channel; false when a reply area is missing or one
// of its digits is not hexadecimal.
bool ReadAll(const ModCall& c, const Layout& l, uint32_t* readings) {
  // A false result can leave `readings` partly filled, so the caller uses the array only after
  // true.
  int length = 0;
  if (l.readings == 8) {
    const uint8_t* a = c.Area(0, &length);
    if (a == nullptr || length < 64) return false;
    for (int i = 0; i < 8; ++i)
      if (!ModBlock_HexDigits(a + 8 * i, 8, &readings[i])) return false;
    return true;
  }
  int first = c.def->variant == 0 ? 1 : 0;
  for (int i = 0; i < l.readings; ++i) {
    const uint8_t* a = c.Area(first + i, &length);
    if (a == nullptr || length < 8 || !ModBlock_HexDigits(a, 8, &readings[i])) return false;
  }
  return true;
}

void Count(const ModCall& c, const Layout& l, const uint32_t* readings) {
  // Online on the previous call counts as recent whatever the tick says; otherwise the time since
  // the last contact decides.
  bool recent = c.inst[kPrevOnline] == 1 || Z9VM_DayElapsed(c.now, c.InstWord(l.tick)) < kRebaseMs;
  if (!recent) {
    // Re-basing leaves the totals alone: with last = 100 and a reading of 130 after 2500 ms, the
    // 30 are not added, whereas after 1500 ms they would be.
    for (int i = 0; i < l.readings; ++i) c.SetInstWord(l.last + 4 * i, readings[i]);
  } else {
    bool four = c.def->variant == 4;
    int channels = four ? 4 : l.readings;
    for (int k = 0; k < channels; ++k) {
      // Variant 4 counts channel k from reading 2k, so it uses readings 0, 2, 4 and 6.
      int r = four ? 2 * k : k;
      uint32_t last = c.InstWord(l.last + 4 * r);
      if (c.inst[l.run + k] == 1) {
        // Unsigned subtraction carries the count across the 32-bit wrap: from 0xFFFFFFFE to 3
        // gives 5. The cast makes a step back negative, so 100 to 95 lowers the total by 5.
        int32_t diff = static_cast<int32_t>(readings[r] - last);
        c.SetInstLong(kTotals + 8 * k, c.InstLong(kTotals + 8 * k) + diff);
      }
      // Updated for stopped channels too, so pulses that arrive while a channel is stopped are not
      // added when it starts again.
      c.SetInstWord(l.last + 4 * r, readings[r]);
    }
  }
  c.SetInstWord(l.tick, c.now);
}

void CntRun(const ModCall& c) {
  const ModDef& def = *c.def;
  Layout l = LayoutOf(def.variant);
  // Counts only the reading commands; the output command of the two-channel blocks is requested
  // below when needed.
  int reads = def.variant == 0 ? 4 : TwoChannel(def) ? 2 : 1;
  for (int i = 0; i < reads; ++i) c.Request(i);
  uint32_t readings[8];
  if (c.Online() && c.Configured() && ReadAll(c, l, readings)) {
    if (def.variant == 0) {
      uint32_t v;
      int length = 0;
      const uint8_t* a = c.Area(0, &length);
      // The last digit of the status reply holds the three bits, lowest first.
      if (a != nullptr && length > 0 && ModBlock_HexDigits(a + length - 1, 1, &v))
        for (int i = 0; i < 3; ++i) c.inst[kStatusBits + i] = (v >> i) & 1;
    }
    if (!l.counting) {
      // The cast extends the sign, so 0xFFFFFFFF is stored as -1.
      for (int i = 0; i < l.readings; ++i) c.SetInstLong(kTotals + 8 * i, static_cast<int32_t>(readings[i]));
    } else {
      Count(c, l, readings);
    }
  }
  // The call that first finds the module offline restarts the 2000 ms, so the gap is measured from
  // the loss of contact.
  if (l.counting && !c.Online() && c.inst[kPrevOnline] == 1) c.SetInstWord(l.tick, c.now);
  if (TwoChannel(def) && c.Configured()) {
    uint8_t a = c.Bool(kFirst) ? 1 : 0, b = c.Bool(kFirst + 1) ? 1 : 0;
    if (ModBlock_ResendDue(c, kCounter) || c.inst[kLastOuts] != a || c.inst[kLastOuts + 1] != b) {
      c.inst[kLastOuts] = a;
      c.inst[kLastOuts + 1] = b;
      // The second output weighs 2: only it on gives '2', both on give '3'.
      char digit = static_cast<char>('0' + 2 * b + a);
      c.WriteText(2, 3, &digit, 1);
      c.Request(2);
    }
    ModBlock_ResendAdvance(c, kCounter);
  }
  // Must come last, since Count and the offline test above need the state of the previous call.
  c.inst[kPrevOnline] = c.inst[1];
}

void CntFall(const ModCall& c) {
  Layout l = LayoutOf(c.def->variant);
  // With this cleared, the tick alone decides whether the next reading is counted or becomes the
  // base. Last readings and running flags are kept.
  c.inst[kPrevOnline] = 0;
  std::memset(c.inst + kTotals, 0, static_cast<size_t>(8 * l.readings));
  if (c.def->variant == 0) std::memset(c.inst + kStatusBits, 0, 3);
}

void CntOutputs(const ModCall& c, bool zero) {
  const ModDef& def = *c.def;
  int online = kFirst + (TwoChannel(def) ? 2 : 0);
  c.SetBool(online, !zero && c.inst[1] != 0);
  if (def.variant == 0)
    for (int i = 0; i < 3; ++i) c.SetBool(online + 1 + i, !zero && c.inst[kStatusBits + i] != 0);
  // Only the frequency variants have value operands; totals are read through RemoteCounter_Get.
  if (def.variant == 1 || def.variant == 3) {
    int n = def.variant == 1 ? 2 : 8;
    for (int i = 0; i < n; ++i)
      c.SetDint(online + 1 + i, zero ? 0 : static_cast<int32_t>(c.InstLong(kTotals + 8 * i)));
  }
}

// --- The counters for the COUNTER functions ------------------------------------

struct Found {
  uint8_t* inst;
  int run;
};

bool Find(int32_t port, int32_t address, int32_t model, int32_t channel, Found* out) {
  // Checked first because port and address index the tables on the next line.
  if (!ModBlock_CheckPortAddress(port, address, false, 0)) return false;
  uint32_t addr = RemoteCounterTable[RemotePortMap[port]][address];
  // Entry 0 means that no counter block has registered for this address.
  uint8_t* inst = addr != 0 ? VmMem_As<uint8_t>(addr) : nullptr;
  if (inst == nullptr) return false;
  // The mark tells which block owns the instance; it must fit the requested model, or the offsets
  // below would not apply.
  int32_t mark = static_cast<int32_t>(z9::LoadLE32(inst + kMark));
  int channels;
  if ((model == 9144 || model == 9237) && mark == 91441)
    channels = 2;
  else if (model == 9238 && mark == 9238)
    channels = 3;
  else if (model == 9145 && (mark == 91454 || mark == 91458))
    channels = 8;
  else
    return false;
  if (channel < 0 || channel >= channels) return false;
  out->inst = inst;
  // These repeat the `run` offsets of LayoutOf and must be changed together with them.
  out->run = mark == 9238 ? 44 : mark == 91441 ? 34 : 104;
  return true;
}

}  // namespace

const ModFamily kModCounter = {&CntRecord, &CntInit, &CntRegistered, &CntRun, &CntFall, &CntOutputs};

// On false, *total keeps what the caller had in it.
bool RemoteCounter_Get(int32_t port, int32_t address, int32_t model, int32_t channel, int64_t* total) {
  Found f;
  if (!Find(port, address, model, channel, &f)) return false;
  *total = static_cast<int64_t>(z9::LoadLE64(f.inst + kTotals + 8 * channel));
  return true;
}

// Only the total is replaced; the last reading and the running flag stay, so a running channel
// goes on counting from the preset.
bool RemoteCounter_Preset(int32_t port, int32_t address, int32_t model, int32_t channel, int64_t total) {
  Found f;
  if (!Find(port, address, model, channel, &f)) return false;
  z9::StoreLE64(f.inst + kTotals + 8 * channel, static_cast<uint64_t>(total));
  return true;
}

bool RemoteCounter_SetRunning(int32_t port, int32_t address, int32_t model, int32_t channel, bool run) {
  Found f;
  if (!Find(port, address, model, channel, &f)) return false;
  // Count tests for exactly 1, so the flag is stored as 0 or 1.
  f.inst[f.run + channel] = run ? 1 : 0;
  return true;
}

bool RemoteCounter_IsRunning(int32_t port, int32_t address, int32_t model, int32_t channel, bool* running) {
  Found f;
  if (!Find(port, address, model, channel, &f)) return false;
  *running = f.inst[f.run + channel] != 0;
  return true;
}
