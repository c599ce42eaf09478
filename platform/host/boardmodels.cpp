/*
 * Simulated digital, counter, frequency, analog and PWM boards that answer the backplane's
 * register reads and writes. An access reaches Read / Write or IoRead / IoWrite with the board as
 * context; those record it in the trace, and the I/O pair hands it on to the handler for the
 * board's kind, which works on the board's state. Tests drive the same state from the other side
 * through the SimBoard_ and SimIo_ accessors, under the same lock. Boards come from the New
 * functions or from the settings factories, which set a flag so that the backplane's release
 * deletes them. SimBoards_Register has to run before the settings are plugged, or their type names
 * are unknown.
 */
#include "platform/host/boardmodels.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/atomicfile.h"
#include "platform/host/hostpath.h"

namespace {

// The digital boards of the backplane by ID byte.
constexpr SimBoardShape kShapes[] = {
    // output boards
    {45, 0, 16, false}, {28, 0, 16, false}, {20, 0, 16, false}, {47, 0, 32, false},
    {16, 0, 8, false}, {25, 0, 8, false}, {17, 0, 8, false}, {31, 0, 8, false},
    // input boards
    {44, 32, 0, false}, {98, 16, 0, false}, {23, 16, 0, false}, {24, 16, 0, false},
    {18, 8, 0, false}, {19, 8, 0, false},
    // mixed boards
    {46, 16, 16, false}, {30, 16, 16, true}, {21, 8, 8, false}, {22, 8, 8, false},
    {29, 8, 8, false},
};

// The state of every model is guarded by the backplane's lock: the register
// callbacks run under it, and the accessors below take it, so a register
// access takes one lock.
struct BoardLock {
  // The lock is not recursive: an accessor that holds it must not call another one that takes it,
  // or the thread spins for ever.
  std::lock_guard<BackplaneLock> lock{Backplane_Mutex()};
};

}  // namespace

struct SimDigitalBoard {
  SimBoardShape shape;
  bool owned = false;  // deleted when the backplane releases it
  // Bit n is line n, 1 meaning on; the inversion the registers show is applied in Read.
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  // A 1 bit makes that line an output. Only shapes with directionMask ever change it.
  uint16_t direction = 0;
  bool tracing = true;
  std::vector<SimRegAccess> trace;
};

namespace {

uint8_t Read(void* ctx, uint32_t reg) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  uint8_t v = 0xFF;
  if (reg == 0) {
    v = b->shape.id;
  } else if (reg % 2 == 0 && reg / 2 <= b->shape.inputs / 8u) {
    uint32_t k = reg / 2 - 1;  // input byte
    uint32_t lines = b->inputs;
    // A line switched to output reads back what was written to it, whatever its simulated input
    // says.
    if (b->shape.directionMask) lines = (lines & ~uint32_t{b->direction}) | (b->outputs & b->direction);
    v = static_cast<uint8_t>(~(lines >> (8 * k)));
  }
  if (b->tracing) b->trace.push_back({false, static_cast<uint8_t>(reg), v});
  return v;
}

// Output byte k sits at offset 2k, so a write to offset 0 sets the first outputs although a read
// there gives the ID.
void Write(void* ctx, uint32_t reg, uint8_t value) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  if (b->tracing) b->trace.push_back({true, static_cast<uint8_t>(reg), value});
  if (reg % 2 != 0) return;
  uint32_t k = reg / 2;
  // Offsets 10 and 12 hold the low and high direction bytes. They lie beyond the output bytes of a
  // 16-output board, so the two ranges do not collide.
  if (b->shape.directionMask && (reg == 10 || reg == 12)) {
    int sh = reg == 10 ? 0 : 8;
    b->direction = static_cast<uint16_t>((b->direction & ~(0xFF << sh)) | (value << sh));
  } else if (k < b->shape.outputs / 8u) {
    b->outputs = (b->outputs & ~(0xFFu << (8 * k))) | (uint32_t{value} << (8 * k));
  }
}

// Boards made by a caller stay alive after a pull, so a test can still inspect them and must
// delete them itself.
void Release(void* ctx) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  if (b->owned) delete b;
}

bool FromSettings(int, const char* args, BoardModel* out) {
  char* end = nullptr;
  long id = std::strtol(args, &end, 0);
  if (end == args || id < 0 || id > 255) return false;
  SimDigitalBoard* b = SimBoard_New(static_cast<uint8_t>(id));
  if (b == nullptr) return false;
  const char* rest = end;
  unsigned long on = std::strtoul(rest, &end, 0);
  if (end != rest) b->inputs = static_cast<uint32_t>(on);
  b->owned = true;
  *out = SimBoard_Model(b);
  return true;
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run; an unknown ID
// gives null.
const SimBoardShape* SimBoard_ShapeOf(uint8_t id) {
  for (const SimBoardShape& s : kShapes)
    if (s.id == id) return &s;
  return nullptr;
}

SimDigitalBoard* SimBoard_New(uint8_t id) {
  const SimBoardShape* s = SimBoard_ShapeOf(id);
  if (s == nullptr) return nullptr;
  auto* b = new SimDigitalBoard;
  b->shape = *s;
  return b;
}

void SimBoard_Delete(SimDigitalBoard* board) { delete board; }

// The model only borrows the board: it must outlive its time in the slot unless its owned flag is
// set.
BoardModel SimBoard_Model(SimDigitalBoard* board) {
  return BoardModel{"digital", board, Read, Write, Release};
}

bool SimBoard_Insert(int slot, SimDigitalBoard* board) {
  return board != nullptr && Backplane_Plug(slot, SimBoard_Model(board));
}

void SimBoard_Pull(int slot) { Backplane_Pull(slot); }

void SimBoard_SetInputs(SimDigitalBoard* board, uint32_t on) {
  BoardLock lock;
  board->inputs = on;
}

uint32_t SimBoard_Outputs(const SimDigitalBoard* board) {
  BoardLock lock;
  return board->outputs;
}

uint16_t SimBoard_DirectionMask(const SimDigitalBoard* board) {
  BoardLock lock;
  return board->direction;
}

// No lock is needed, as the shape is set in SimBoard_New and not changed afterwards.
const SimBoardShape& SimBoard_Shape(const SimDigitalBoard* board) { return board->shape; }

// Returns a copy made under the lock, so the caller can walk it while register accesses go on.
std::vector<SimRegAccess> SimBoard_Trace(const SimDigitalBoard* board) {
  BoardLock lock;
  return board->trace;
}

// Filters the copy from SimBoard_Trace, which takes the lock itself; taking it here as well would
// hang.
std::vector<SimRegAccess> SimBoard_Writes(const SimDigitalBoard* board) {
  std::vector<SimRegAccess> w;
  for (const SimRegAccess& a : SimBoard_Trace(board))
    if (a.write) w.push_back(a);
  return w;
}

void SimBoard_ClearTrace(SimDigitalBoard* board) {
  BoardLock lock;
  board->trace.clear();
}

void SimBoard_SetTracing(SimDigitalBoard* board, bool on) {
  BoardLock lock;
  board->tracing = on;
}


// --- Counter, frequency, analog and PWM boards ------------------------------

namespace {

// Both serial protocols send a six-bit address, so an address they shift in always lies within
// these 64 words.
constexpr int kCalWords = 64;

// Bit-banged calibration memory: the line states and where a command stands.
struct SimSerialMem {
  bool sel = false, clk = false;
  int phase = 0;  // 0 idle / waiting, 1 command, 2 reading out, 3 write data, 4 done, 5 write ready
  // bits counts what has been shifted in during the current phase; edges counts clock edges while
  // a word is read out.
  int bits = 0, edges = 0;
  uint32_t cmd = 0;
  int addr = 0;
  uint16_t data = 0;
  // The data line's level. The board registers show it only in phase 2 and read 0 there otherwise.
  bool out = false;
  bool writeEnable = false;
};

// started is kept apart from the mode's enable bit, since both are needed for a channel to run.
// starts only counts up, so a test can tell a repeated start from a single one.
struct SimPwmRegs {
  uint16_t high = 0, low = 0, pulses = 0;
  uint8_t mode = 0;
  bool started = false;
  int starts = 0;
};

}  // namespace

// One struct serves every kind; kind decides which groups of fields the register handlers use.
// Apart from the name strings and the trace it is plain state, all of it under the backplane's
// lock.
struct SimIoBoard {
  SimIoKind kind = SimIoKind::kCounter3;
  int channels = 8;
  int slot = -1;       // set when made from the settings
  bool owned = false;  // deleted when the backplane releases it
  bool tracing = true;
  std::vector<SimRegAccess> trace;
  // The last byte written to each register, indexed by offset / 2. IoWrite stores it after the
  // handler has run.
  uint8_t reg[32] = {};
  // Calibration memory.
  uint16_t cal[kCalWords];
  // An empty name means that nothing is loaded or saved.
  std::string calFile, outFile;
  SimSerialMem mem;
  // busyReads is how many status reads report busy after a calibration write; a negative number
  // means busy without end.
  int busyReads = 2, busyLeft = 0, calWrites = 0;
  // Counters.
  uint32_t count[8] = {};
  double hz[8] = {};
  int restarts[8] = {};
  uint8_t control[3] = {};
  bool flag[3] = {};
  uint32_t latch = 0, latch3[3] = {};
  // Set while register 15 still owes the top byte of channel 2's latch; see ReadCounter3.
  bool latch2Pending = false;
  uint8_t boardReg = 0x01;
  uint8_t select = 0;
  // Analog input.
  double volts[16] = {};
  // A raw value set by a test takes precedence over volts for as long as rawSet is true.
  int raw[16] = {};
  bool rawSet[16] = {};
  int convReads = 0, convLeft = 0, conversions = 0;
  bool converting = false;
  int pendingRaw = 0, result = 0;
  // The previous write to register 0, needed to detect its edges.
  uint8_t reg0 = 0;
  // Analog output.
  uint16_t staged[4] = {}, out[4] = {};
  uint8_t codeLow = 0;
  int latches = 0;
  // PWM.
  SimPwmRegs pwm[8];
  uint8_t pwmSelect = 0, gate = 0, stop = 0, inputs = 0;
  bool echoFault = false;
};

namespace {

// Stores each word low byte first, 128 bytes in all, the layout LoadCal expects. Callers hold the
// lock.
void SaveCal(const SimIoBoard* b) {
  if (b->calFile.empty()) return;
  uint8_t bytes[2 * kCalWords];
  for (int w = 0; w < kCalWords; ++w) {
    bytes[2 * w] = static_cast<uint8_t>(b->cal[w]);
    bytes[2 * w + 1] = static_cast<uint8_t>(b->cal[w] >> 8);
  }
  // Replaced in one step: a write that finds no room keeps the old words.
  HostAtomic_Replace(b->calFile, bytes, sizeof bytes);
}

void LoadCal(SimIoBoard* b) {
  FILE* f = std::fopen(b->calFile.c_str(), "rb");
  if (f == nullptr) return;
  uint8_t bytes[2 * kCalWords];
  size_t n = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  // Only complete pairs are taken: a 5-byte file replaces words 0 and 1 and leaves the others as
  // they were. A missing file changes nothing.
  for (size_t w = 0; 2 * w + 1 < n; ++w) b->cal[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
}

// Starts a new transaction: phase, counters, address and data go back to zero while the line
// levels and the write enable carry over.
SimSerialMem Fresh(bool sel, bool clk, bool writeEnable) {
  SimSerialMem m;
  m.sel = sel;
  m.clk = clk;
  m.writeEnable = writeEnable;
  return m;
}

// Calibration memory of the counter/frequency board: start bit, opcode and
// address most significant first.
void FreqMemLines(SimIoBoard* b, uint8_t v) {
  SimSerialMem& m = b->mem;
  bool sel = v & 0x01, clk = v & 0x02, di = v & 0x04;
  if (!sel) {
    // A write takes effect on deselect, and only after all 16 data bits and with writing enabled;
    // a transfer cut short changes nothing.
    if (m.sel && m.phase == 5 && m.writeEnable) {
      // Writing the value already held skips the file but still counts as a write and still makes
      // the memory busy.
      if (b->cal[m.addr] != m.data) {
        b->cal[m.addr] = m.data;
        SaveCal(b);
      }
      ++b->calWrites;
      b->busyLeft = b->busyReads < 0 ? -1 : b->busyReads;
    }
    m = Fresh(false, clk, m.writeEnable);
    return;
  }
  // The old clock level is carried over, so a clock that was already high on select is not taken
  // for a rising edge.
  if (!m.sel) m = Fresh(true, m.clk, m.writeEnable);
  if (clk && !m.clk) {
    switch (m.phase) {
      case 0:
        // Zeros before the start bit are skipped.
        if (di) m.phase = 1;
        break;
      case 1:
        m.cmd = (m.cmd << 1) | di;
        // Two opcode bits, then six address bits: 0x85 reads word 5 and 0x45 writes it, while 0x30
        // turns writing on and 0x00 turns it off. The enable lasts across deselects.
        if (++m.bits == 8) {
          int op = static_cast<int>(m.cmd >> 6);
          m.addr = static_cast<int>(m.cmd & 0x3F);
          m.bits = 0;
          if (op == 2) {
            m.phase = 2;
          } else if (op == 1) {
            m.phase = 3;
          } else {
            if ((m.addr >> 4) == 3) m.writeEnable = true;
            if ((m.addr >> 4) == 0) m.writeEnable = false;
            m.phase = 4;
          }
        }
        break;
      case 2:  // a dummy 0, then the data on the following rising edges
        ++m.edges;
        // Edge 1 puts out bit 15 and edge 16 bit 0. The dummy 0 is the false that out still has
        // from Fresh; past edge 16 the line is low again.
        m.out = m.edges >= 1 && m.edges <= 16 && ((b->cal[m.addr] >> (16 - m.edges)) & 1);
        break;
      case 3:
        m.data = static_cast<uint16_t>((m.data << 1) | di);
        // Further clocks fall into the default case, so extra bits cannot shift the finished word.
        if (++m.bits == 16) m.phase = 5;
        break;
      default:
        break;
    }
  }
  m.sel = sel;
  m.clk = clk;
}

// Calibration memory of the analog boards: 0 1 1 0, then address and data
// least significant first.
void AnalogMemLines(SimIoBoard* b, uint8_t v) {
  SimSerialMem& m = b->mem;
  bool sel = v & 0x02, clk = v & 0x04, di = v & 0x08;
  if (!sel) {
    // This protocol has no write command here, so a deselect has nothing to store and simply drops
    // the transfer.
    m = Fresh(false, clk, false);
    return;
  }
  if (!m.sel) {
    m = Fresh(true, m.clk, false);
    // There is no start bit to wait for: the first clocked bit already belongs to the command.
    m.phase = 1;
  }
  if (clk && !m.clk) {
    if (m.phase == 1) {
      static constexpr bool kCommand[4] = {false, true, true, false};
      if (m.bits < 4 && di != kCommand[m.bits]) {
        // After a wrong command bit no phase matches, so clocks are ignored until the memory is
        // deselected and selected again.
        m.phase = 0;
      } else {
        // Bits 4 to 9 of the transfer are the address; word 5 is sent as 1, 0, 1, 0, 0, 0.
        if (m.bits >= 4) m.addr |= di << (m.bits - 4);
        if (++m.bits == 10) {  // data bit 0 comes out with the last address bit
          m.phase = 2;
          m.out = b->cal[m.addr] & 1;
        }
      }
    } else if (m.phase == 2) {
      ++m.edges;
      // Bit 0 is already out, so edge 1 gives bit 1 and edge 15 gives bit 15.
      m.out = m.edges < 16 && ((b->cal[m.addr] >> m.edges) & 1);
    }
  }
  m.sel = sel;
  m.clk = clk;
}

int RawOf(const SimIoBoard* b, int ch, int gain) {
  if (b->rawSet[ch]) return b->raw[ch];
  // Each gain step halves the 10 V full scale, down to 0.625 V at step 4 and above. 2.5 V at gain
  // 1 is half of 5 V and gives 4096.
  double fs = 10.0 / static_cast<double>(1 << (gain > 4 ? 4 : gain));
  long r = std::lround(b->volts[ch] / fs * 8192.0);
  // Held to the signed 14-bit range: 10 V at gain 0 would be 8192 and becomes 8191.
  return static_cast<int>(r < -8192 ? -8192 : r > 8191 ? 8191 : r);
}

// Turns a latched code back into an output value through the board's own calibration. Types '0'
// and '1' run from 0 to 20 between words 48 + c and 52 + c; other types run from -10 to 10 between
// words 56 + c and 60 + c. Equal end points give 0 instead of a division by zero.
double OutValue(const SimIoBoard* b, int c) {
  int type = b->cal[44 + c] >> 8;
  double code = b->out[c];
  if (type == '0' || type == '1') {
    double lo = b->cal[48 + c], hi = b->cal[52 + c];
    return hi == lo ? 0.0 : (code - lo) * 20.0 / (hi - lo);
  }
  double lo = b->cal[56 + c], hi = b->cal[60 + c];
  return hi == lo ? 0.0 : (code - lo) * 20.0 / (hi - lo) - 10.0;
}

SimPwmChannel PwmOf(const SimIoBoard* b, int c) {
  const SimPwmRegs& r = b->pwm[c];
  SimPwmChannel p{};
  uint8_t mask = static_cast<uint8_t>(1u << c);
  // Needs a start, the enable bit in the mode, an open gate and no stop bit, all at once.
  p.running = r.started && (r.mode & 0x08) && (b->gate & mask) && !(b->stop & mask);
  p.continuous = (r.mode & 0x10) != 0;
  p.high = r.high;
  p.low = r.low;
  p.pulses = r.pulses;
  p.prescaler = r.mode & 7;
  // A count of 0 stands for 65536. High 250 and low 750 with prescaler 0 give a duty of 0.25 and
  // 10000 Hz; prescaler 2 divides that to 2500 Hz. The duty is reported for a stopped channel too,
  // but its frequency is 0.
  double nh = r.high ? r.high : 65536.0, nl = r.low ? r.low : 65536.0;
  p.duty = nh / (nh + nl);
  p.hz = p.running ? 10000000.0 / ((nh + nl) * static_cast<double>(1u << p.prescaler)) : 0.0;
  p.starts = r.starts;
  return p;
}

void WriteOutFile(const SimIoBoard* b) {
  if (b->outFile.empty()) return;
  FILE* f = std::fopen(b->outFile.c_str(), "w");
  if (f == nullptr) {
    HostWrite_Failed(b->outFile, errno);
    return;
  }
  if (b->kind == SimIoKind::kAnalogOut) {
    for (int c = 0; c < 4; ++c) std::fprintf(f, "ch%d code=%u value=%.3f\n", c, b->out[c], OutValue(b, c));
  } else {
    for (int c = 0; c < 8; ++c) {
      SimPwmChannel p = PwmOf(b, c);
      std::fprintf(f, "ch%d running=%d hz=%.1f duty=%.3f pulses=%u continuous=%d\n", c, p.running, p.hz,
                   p.duty, p.pulses, p.continuous);
    }
  }
  // The error flag has to be read before fclose ends the stream; fclose is checked as well,
  // because it flushes the last buffered text and can fail on its own.
  const bool wrote = std::ferror(f) == 0;
  if (std::fclose(f) == 0 && wrote) HostWrite_Succeeded(b->outFile);
  else HostWrite_Failed(b->outFile, errno);
}

uint8_t Byte(uint32_t v, int k) { return static_cast<uint8_t>(v >> (8 * k)); }

uint8_t ReadCounter3(SimIoBoard* b, uint32_t n) {
  if (n == 0) return '2';
  // Register 15 has two uses. After channel 2 is latched, one read gives the top byte of that
  // latch; after that it reads as the board register again.
  if (n == 15 && !b->latch2Pending) return b->boardReg;
  for (int c = 0; c < 3; ++c) {
    // Each channel takes five registers from 1, 6 or 11: control first, then the four latch bytes,
    // low byte first.
    uint32_t base = 5u * c + 1;
    if (n == base) return static_cast<uint8_t>(b->control[c] | (b->flag[c] ? 0x20 : 0));
    if (n > base && n <= base + 4) {
      if (n == 15) b->latch2Pending = false;
      return Byte(b->latch3[c], static_cast<int>(n - base - 1));
    }
  }
  return 0xFF;
}

void WriteCounter3(SimIoBoard* b, uint32_t n, uint8_t v) {
  if (n == 15) {
    b->boardReg = v;
    return;
  }
  for (int c = 0; c < 3; ++c) {
    uint32_t base = 5u * c + 1;
    if (n == base) {
      // Any control write also restarts the channel: count to zero, flag cleared.
      b->control[c] = v & 0x07;
      b->count[c] = 0;
      b->flag[c] = false;
    } else if (n == base + 1) {
      // The written value does not matter. The count is frozen here so that four single-byte reads
      // belong to the same moment even if it moves on.
      b->latch3[c] = b->count[c];
      if (c == 2) b->latch2Pending = true;
    }
  }
}

uint32_t FreqPeriod(const SimIoBoard* b, int c) {
  double f = b->hz[c];
  // Register 9 holds one divide-by-ten bit per channel, taken from the last byte written there.
  if ((b->reg[9] >> c) & 1) f /= 10.0;
  // Written this way round so that NaN gives 0 as well as zero and negative frequencies.
  if (!(f > 0.0)) return 0;
  // The period in units of 10 ns: 1000 Hz gives 100000, or 1000000 with the divider on. Periods
  // too long for 32 bits stop at the maximum.
  double p = std::floor(100000000.0 / f);
  return p >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(p);
}

uint8_t ReadFreq(SimIoBoard* b, uint32_t n) {
  switch (n) {
    case 0: {
      bool ready = b->busyLeft == 0;
      // Each status read uses up one busy count, so with busyReads at 2 the register reads 'p'
      // twice and then 'q'. A negative count is never used up.
      if (b->busyLeft > 0) --b->busyLeft;
      return static_cast<uint8_t>('q' & ~1) | (ready ? 1 : 0);
    }
    case 1: return b->mem.phase == 2 && b->mem.out ? 1 : 0;
    case 16: case 17: case 18: case 19: return Byte(b->latch, static_cast<int>(n - 16));
    default: return 0xFF;
  }
}

void WriteFreq(SimIoBoard* b, uint32_t n, uint8_t v) {
  switch (n) {
    case 1: FreqMemLines(b, v); break;
    case 16: b->select = v; break;
    case 17:
      // Selections 0 to 7 latch a count and 8 to 15 a period, so 10 means the period of channel 2.
      // The selection must be written first.
      b->latch = b->select < 8 ? b->count[b->select] : b->select < 16 ? FreqPeriod(b, b->select - 8) : 0;
      break;
    case 19:
      for (int c = 0; c < 8; ++c)
        if ((v >> c) & 1) {
          b->count[c] = 0;
          ++b->restarts[c];
        }
      break;
    default: break;
  }
}

uint8_t ReadAnalogIn(SimIoBoard* b, uint32_t n) {
  switch (n) {
    case 0: return 3;
    // The 14-bit result is left-aligned over two registers: its low six bits are in bits 7 to 2
    // here, the upper eight in the next one. 4096 reads as 0x00 and 0x40.
    case 1: return static_cast<uint8_t>((b->result & 0x3F) << 2);
    case 2: return static_cast<uint8_t>((b->result >> 6) & 0xFF);
    case 3:
      // The read that brings the count to zero already reports ready: with convReads at 3, two
      // reads show busy and the third shows done. A negative count never finishes.
      if (b->converting && b->convLeft > 0 && --b->convLeft == 0) {
        b->converting = false;
        b->result = b->pendingRaw;
      }
      return static_cast<uint8_t>((b->converting ? 0 : 0x80) | (b->mem.phase == 2 && b->mem.out ? 0x40 : 0));
    default: return 0xFF;
  }
}

void WriteAnalogIn(SimIoBoard* b, uint32_t n, uint8_t v) {
  if (n != 0) return;
  // Only a rise of bit 7 starts a conversion; writing it high again does nothing until it has been
  // low.
  if ((v & 0x80) && !(b->reg0 & 0x80)) {
    uint8_t sel = b->reg[1];
    // On a 16-channel board a selection of 0x8A is channel 10 at gain 1. It must be in register 1
    // before the start.
    int ch = (sel & 7) + ((sel & 0x80) && b->channels == 16 ? 8 : 0);
    // The input is sampled at the start, so changing the volts during a conversion affects only
    // the next one.
    b->pendingRaw = RawOf(b, ch, (sel >> 3) & 0x0F);
    ++b->conversions;
    b->convLeft = b->convReads;
    b->converting = b->convReads != 0;
    if (!b->converting) b->result = b->pendingRaw;
  }
  if (!(v & 0x80)) AnalogMemLines(b, v);
  b->reg0 = v;
}

uint8_t ReadAnalogOut(SimIoBoard* b, uint32_t n) {
  if (n == 0) return 5;
  if (n == 1) return b->mem.phase == 2 && b->mem.out ? 0x40 : 0;
  return 0xFF;
}

void WriteAnalogOut(SimIoBoard* b, uint32_t n, uint8_t v) {
  if (n == 1) {
    b->codeLow = v;
  } else if (n == 2) {
    // The top two bits choose the channel and the low byte must already be written: 0x34 and then
    // 0x92 stage code 0x1234 for channel 2.
    b->staged[v >> 6] = static_cast<uint16_t>(((v & 0x3F) << 8) | b->codeLow);
  } else if (n == 0) {
    // Only 0xFF directly after 0x00 in this register moves the staged codes to the outputs, all
    // four together.
    if (v == 0xFF && b->reg0 == 0) {
      std::memcpy(b->out, b->staged, sizeof b->out);
      ++b->latches;
      WriteOutFile(b);
    }
    if (!(v & 0x80)) AnalogMemLines(b, v);
    b->reg0 = v;
  }
}

uint8_t ReadPwm(SimIoBoard* b, uint32_t n) {
  switch (n) {
    case 0: return 'd';
    case 1: return static_cast<uint8_t>(~b->inputs);
    case 3: return b->gate;
    case 4: return b->stop;
    // Register 5 reads back the channel selection written to register 7; the simulated fault
    // inverts the readback and leaves the selection itself intact.
    case 5: return b->echoFault ? static_cast<uint8_t>(b->pwmSelect ^ 0xFF) : b->pwmSelect;
    default: return 0xFF;
  }
}

void WritePwm(SimIoBoard* b, uint32_t n, uint8_t v) {
  if (n == 7) b->pwmSelect = v;
  if (n == 3) b->gate = v;
  if (n == 4) {
    // A stop also forgets the start, so clearing the stop bit later does not set the channel
    // running again.
    for (int c = 0; c < 8; ++c)
      if ((v >> c) & 1) b->pwm[c].started = false;
    b->stop = v;
  }
  if (n >= 8 && n <= 15) {
    for (int c = 0; c < 8; ++c) {
      // One write goes to every selected channel, so several can be programmed or started
      // together.
      if (!((b->pwmSelect >> c) & 1)) continue;
      SimPwmRegs& r = b->pwm[c];
      auto lo = [v](uint16_t& w) { w = static_cast<uint16_t>((w & 0xFF00) | v); };
      auto hi = [v](uint16_t& w) { w = static_cast<uint16_t>((w & 0x00FF) | v << 8); };
      switch (n) {
        case 8: lo(r.high); break;
        case 9: hi(r.high); break;
        case 10: lo(r.low); break;
        case 11: hi(r.low); break;
        case 12: lo(r.pulses); break;
        case 13: hi(r.pulses); break;
        case 14:
          r.mode = v;
          // Dropping the enable bit cancels the start; enabling again needs a new write to
          // register 15.
          if (!(v & 0x08)) r.started = false;
          break;
        default:
          r.started = true;
          ++r.starts;
          break;
      }
    }
  }
  // Changes to the high, low and pulse counts alone do not rewrite the file; they show up with the
  // next gate, stop, mode or start write.
  if (n == 3 || n == 4 || n == 14 || n == 15) WriteOutFile(b);
}

uint8_t IoRead(void* ctx, uint32_t offset) {
  auto* b = static_cast<SimIoBoard*>(ctx);
  uint8_t v = 0xFF;
  if (offset % 2 == 0) {
    uint32_t n = offset / 2;
    switch (b->kind) {
      case SimIoKind::kCounter3: v = ReadCounter3(b, n); break;
      case SimIoKind::kFreq: v = ReadFreq(b, n); break;
      case SimIoKind::kAnalogIn: v = ReadAnalogIn(b, n); break;
      case SimIoKind::kAnalogOut: v = ReadAnalogOut(b, n); break;
      case SimIoKind::kPwm: v = ReadPwm(b, n); break;
    }
  }
  if (b->tracing) b->trace.push_back({false, static_cast<uint8_t>(offset), v});
  return v;
}

void IoWrite(void* ctx, uint32_t offset, uint8_t v) {
  auto* b = static_cast<SimIoBoard*>(ctx);
  if (b->tracing) b->trace.push_back({true, static_cast<uint8_t>(offset), v});
  // Keeps n within reg, whose 32 entries cover less than the slot's whole window.
  if (offset % 2 != 0 || offset / 2 >= 32) return;
  uint32_t n = offset / 2;
  switch (b->kind) {
    case SimIoKind::kCounter3: WriteCounter3(b, n, v); break;
    case SimIoKind::kFreq: WriteFreq(b, n, v); break;
    case SimIoKind::kAnalogIn: WriteAnalogIn(b, n, v); break;
    case SimIoKind::kAnalogOut: WriteAnalogOut(b, n, v); break;
    case SimIoKind::kPwm: WritePwm(b, n, v); break;
  }
  // Stored last, so that a handler still sees the old contents of the register being written.
  b->reg[n] = v;
}

void IoRelease(void* ctx) {
  auto* b = static_cast<SimIoBoard*>(ctx);
  if (b->owned) delete b;
}

// "a,b,c" into up to max numbers; false on a bad number.
bool NumberList(const std::string& text, double* out, int max) {
  const char* p = text.c_str();
  for (int i = 0; i < max && *p; ++i) {
    char* end = nullptr;
    out[i] = std::strtod(p, &end);
    if (end == p) return false;
    p = *end == ',' ? end + 1 : end;
    // A number must end at a comma or at the end of the text, so "5x" is refused.
    if (*end != ',' && *end != 0) return false;
  }
  // Text left over after max numbers is an error. Fewer numbers are fine and leave the rest of out
  // untouched.
  return *p == 0;
}

// Settings factory: "key=value" words by board kind.
bool IoFromSettings(SimIoKind kind, int slot, const char* args, BoardModel* out) {
  std::vector<std::pair<std::string, std::string>> words;
  for (const char* p = args; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t') ++end;
    std::string w(p, end);
    size_t eq = w.find('=');
    if (eq == std::string::npos) return false;
    words.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    p = end;
  }
  int channels = 8;
  // The channel count is looked up first because the board has to be made with it before the other
  // words apply.
  for (auto& [k, v] : words)
    if (kind == SimIoKind::kAnalogIn && k == "channels") channels = std::atoi(v.c_str());
  if (channels != 8 && channels != 16) return false;
  SimIoBoard* b = SimIo_New(kind, channels);
  b->slot = slot;
  std::string dir = HostPath_HostDir() + "/slot" + std::to_string(slot);
  bool ok = true;
  for (auto& [k, v] : words) {
    double n[16] = {};
    if (k == "channels" && kind == SimIoKind::kAnalogIn) continue;
    if (k == "counts" && (kind == SimIoKind::kCounter3 || kind == SimIoKind::kFreq) && NumberList(v, n, 8)) {
      // Going through a signed 64-bit value lets a negative count wrap: -1 becomes 0xFFFFFFFF.
      for (int c = 0; c < 8; ++c) b->count[c] = static_cast<uint32_t>(static_cast<int64_t>(n[c]));
    } else if (k == "hz" && kind == SimIoKind::kFreq && NumberList(v, n, 8)) {
      std::copy(n, n + 8, b->hz);
    } else if (k == "volts" && kind == SimIoKind::kAnalogIn && NumberList(v, n, 16)) {
      std::copy(n, n + 16, b->volts);
    } else if (k == "ma" && kind == SimIoKind::kAnalogIn && NumberList(v, n, 16)) {
      for (int c = 0; c < 16; ++c)
        if (n[c] != 0.0) b->volts[c] = n[c] * 0.125;
    } else if (k == "types" && kind == SimIoKind::kAnalogOut && v.size() <= 4) {
      for (size_t c = 0; c < v.size(); ++c) b->cal[44 + c] = static_cast<uint16_t>(v[c] << 8);
    } else if (k == "inputs" && kind == SimIoKind::kPwm) {
      b->inputs = static_cast<uint8_t>(std::strtoul(v.c_str(), nullptr, 0));
    } else {
      // An unknown key, a key for another kind and a bad number list all end here and refuse the
      // whole line.
      ok = false;
    }
  }
  if (!ok) {
    delete b;
    return false;
  }
  if (kind == SimIoKind::kFreq || kind == SimIoKind::kAnalogIn || kind == SimIoKind::kAnalogOut) {
    b->calFile = dir + "-cal.bin";
    // Loaded after the words, so words found in the file replace those set by "types", and before
    // WriteOutFile, whose values depend on them.
    LoadCal(b);
  }
  if (kind == SimIoKind::kAnalogOut || kind == SimIoKind::kPwm) {
    b->outFile = dir + "-out.txt";
    WriteOutFile(b);
  }
  // Set only on success; until then the board belongs to this function, which deletes it on
  // refusal.
  b->owned = true;
  *out = SimIo_Model(b);
  return true;
}

// A BoardFactory is a plain function pointer with no room for a kind, hence one small function for
// each.
bool Counter3FromSettings(int slot, const char* a, BoardModel* o) { return IoFromSettings(SimIoKind::kCounter3, slot, a, o); }
bool FreqFromSettings(int slot, const char* a, BoardModel* o) { return IoFromSettings(SimIoKind::kFreq, slot, a, o); }
bool AnalogInFromSettings(int slot, const char* a, BoardModel* o) { return IoFromSettings(SimIoKind::kAnalogIn, slot, a, o); }
bool AnalogOutFromSettings(int slot, const char* a, BoardModel* o) { return IoFromSettings(SimIoKind::kAnalogOut, slot, a, o); }
bool PwmFromSettings(int slot, const char* a, BoardModel* o) { return IoFromSettings(SimIoKind::kPwm, slot, a, o); }

// n is the length of the array the caller is about to index, which differs between the field
// groups.
bool ValidCh(const SimIoBoard* b, int c, int n) { return b != nullptr && c >= 0 && c < n; }

}  // namespace

SimIoBoard* SimIo_New(SimIoKind kind, int channels) {
  auto* b = new SimIoBoard;
  b->kind = kind;
  b->channels = kind == SimIoKind::kAnalogIn && channels == 16 ? 16 : 8;
  // Every word starts as 0xFFFF; the kinds below then get usable defaults, which a calibration
  // file may replace.
  std::fill(std::begin(b->cal), std::end(b->cal), 0xFFFF);
  if (kind == SimIoKind::kAnalogIn) {
    for (int g = 0; g < 5; ++g) {
      b->cal[g] = 8192;
      b->cal[5 + g] = 0;
    }
  } else if (kind == SimIoKind::kAnalogOut) {
    b->cal[39] = 0;
    for (int c = 0; c < 4; ++c) {
      b->cal[40 + c] = 0;
      // Type '2' with end points 0 and 16383 makes OutValue run from -10 at code 0 to +10 at code
      // 16383.
      b->cal[44 + c] = '2' << 8;
      b->cal[48 + c] = 0;
      b->cal[52 + c] = 16383;
      b->cal[56 + c] = 0;
      b->cal[60 + c] = 16383;
    }
  }
  return b;
}

void SimIo_Delete(SimIoBoard* board) { delete board; }

BoardModel SimIo_Model(SimIoBoard* board) {
  // Indexed by the enum's value, so the order must follow SimIoKind; the same goes for kIds below.
  static constexpr const char* kNames[] = {"counter3", "freq", "analog-in", "analog-out", "pwm"};
  return BoardModel{kNames[static_cast<int>(board->kind)], board, IoRead, IoWrite, IoRelease};
}

bool SimIo_Insert(int slot, SimIoBoard* board) { return board != nullptr && Backplane_Plug(slot, SimIo_Model(board)); }

uint8_t SimIo_Id(SimIoKind kind) {
  static constexpr uint8_t kIds[] = {'2', 'q', 3, 5, 'd'};
  return kIds[static_cast<int>(kind)];
}

std::vector<SimRegAccess> SimIo_Trace(const SimIoBoard* board) {
  BoardLock lock;
  return board->trace;
}

std::vector<SimRegAccess> SimIo_Writes(const SimIoBoard* board) {
  std::vector<SimRegAccess> w;
  for (const SimRegAccess& a : SimIo_Trace(board))
    if (a.write) w.push_back(a);
  return w;
}

void SimIo_ClearTrace(SimIoBoard* board) {
  BoardLock lock;
  board->trace.clear();
}

void SimIo_SetTracing(SimIoBoard* board, bool on) {
  BoardLock lock;
  board->tracing = on;
}

// reg is the register number, offset / 2, not the byte offset.
uint8_t SimIo_Reg(const SimIoBoard* board, uint32_t reg) {
  BoardLock lock;
  return reg < 32 ? board->reg[reg] : 0;
}

uint16_t SimIo_Cal(const SimIoBoard* board, int word) {
  BoardLock lock;
  return word >= 0 && word < kCalWords ? board->cal[word] : 0;
}

void SimIo_SetCal(SimIoBoard* board, int word, uint16_t value) {
  BoardLock lock;
  if (word < 0 || word >= kCalWords) return;
  board->cal[word] = value;
  SaveCal(board);
}

// Reads the file at once, replacing the words it holds; nothing is written until a word is next
// changed.
void SimIo_SetCalFile(SimIoBoard* board, const std::string& path) {
  BoardLock lock;
  board->calFile = path;
  LoadCal(board);
}

void SimIo_SetCalBusyReads(SimIoBoard* board, int reads) {
  BoardLock lock;
  board->busyReads = reads;
}

int SimIo_CalWrites(const SimIoBoard* board) {
  BoardLock lock;
  return board->calWrites;
}

void SimIo_SetCount(SimIoBoard* board, int channel, uint32_t count) {
  BoardLock lock;
  if (ValidCh(board, channel, 8)) board->count[channel] = count;
}

void SimIo_AddCount(SimIoBoard* board, int channel, int32_t delta) {
  BoardLock lock;
  // Unsigned arithmetic makes the count wrap both ways: -1 from 0 gives 0xFFFFFFFF.
  if (ValidCh(board, channel, 8)) board->count[channel] += static_cast<uint32_t>(delta);
}

uint32_t SimIo_Count(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 8) ? board->count[channel] : 0;
}

void SimIo_SetHz(SimIoBoard* board, int channel, double hz) {
  BoardLock lock;
  if (ValidCh(board, channel, 8)) board->hz[channel] = hz;
}

// The flag shows as bit 5 of the channel's control register until the next control write clears
// it.
void SimIo_SetFlag(SimIoBoard* board, int channel, bool on) {
  BoardLock lock;
  if (ValidCh(board, channel, 3)) board->flag[channel] = on;
}

uint8_t SimIo_Control(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 3) ? board->control[channel] : 0;
}

uint8_t SimIo_BoardRegister(const SimIoBoard* board) {
  BoardLock lock;
  return board->boardReg;
}

int SimIo_Restarts(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 8) ? board->restarts[channel] : 0;
}

void SimIo_SetVolts(SimIoBoard* board, int channel, double volts) {
  BoardLock lock;
  if (!ValidCh(board, channel, 16)) return;
  board->volts[channel] = volts;
  // Drops an earlier SimIo_SetRaw, which would otherwise keep hiding the new voltage.
  board->rawSet[channel] = false;
}

// Takes no lock of its own because SimIo_SetVolts does.
void SimIo_SetMilliAmps(SimIoBoard* board, int channel, double mA) { SimIo_SetVolts(board, channel, mA * 0.125); }

void SimIo_SetRaw(SimIoBoard* board, int channel, int raw14) {
  BoardLock lock;
  if (!ValidCh(board, channel, 16)) return;
  board->raw[channel] = raw14 < -8192 ? -8192 : raw14 > 8191 ? 8191 : raw14;
  board->rawSet[channel] = true;
}

void SimIo_SetConversionReads(SimIoBoard* board, int reads) {
  BoardLock lock;
  board->convReads = reads;
}

int SimIo_Conversions(const SimIoBoard* board) {
  BoardLock lock;
  return board->conversions;
}

// Gives the latched code; one that is only staged does not show yet.
uint16_t SimIo_OutputCode(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 4) ? board->out[channel] : 0;
}

double SimIo_OutputValue(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 4) ? OutValue(board, channel) : 0.0;
}

int SimIo_Latches(const SimIoBoard* board) {
  BoardLock lock;
  return board->latches;
}

SimPwmChannel SimIo_Pwm(const SimIoBoard* board, int channel) {
  BoardLock lock;
  return ValidCh(board, channel, 8) ? PwmOf(board, channel) : SimPwmChannel{};
}

void SimIo_SetInputs(SimIoBoard* board, uint8_t on) {
  BoardLock lock;
  board->inputs = on;
}

void SimIo_SetEchoFault(SimIoBoard* board, bool fault) {
  BoardLock lock;
  board->echoFault = fault;
}

void SimBoards_Register() {
  Backplane_RegisterBoardType("digital", FromSettings);
  Backplane_RegisterBoardType("counter3", Counter3FromSettings);
  Backplane_RegisterBoardType("freq", FreqFromSettings);
  Backplane_RegisterBoardType("analog-in", AnalogInFromSettings);
  Backplane_RegisterBoardType("analog-out", AnalogOutFromSettings);
  Backplane_RegisterBoardType("pwm", PwmFromSettings);
}
