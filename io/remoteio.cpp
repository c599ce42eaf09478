/*
 * Polls remote modules on serial lines with one state machine per port, and no step waits for a
 * reply. RemoteIO_Poll leads through RemoteIO_PollAt and RemoteIO_StepPort to Step, which ends the
 * sweep, asks for status or watchdog, or serves the current module's data commands. p.state
 * records which reply is awaited, and later calls collect its bytes until it is complete or its
 * time is over. Commands and the areas for their replies lie together in p.buffer, found through
 * p.recordOffset. The resets must run before a new configuration fills the records.
 */
#include "io/remoteio.h"

#include <cstring>

#include "platform/host/hosttime.h"
#include "kernel/sysflags.h"

RemotePort g_remotePort[kRemotePorts];
// Entries are indexes into g_remotePort, or kRemotePortNone for an entry without a port.
uint8_t RemotePortMap[kRemotePortMapSize];
uint8_t g_remotePortCount = 0;
uint32_t RemoteCounterTable[kRemotePorts][256];

namespace {

constexpr uint8_t kCr = 13;
constexpr uint32_t kMinRunGapMs = 3;
constexpr uint32_t kBroadcastPauseMs = 4;
// Counted from the tick at which the sweep sent its request, not from the last byte received.
constexpr uint32_t kStatusWaitMs = 40, kResetWaitMs = 30, kSetWatchdogWaitMs = 40, kWatchdogWaitMs = 50;

int DefaultOpen(ComPort* p, const char* s) { return ComPort_Open(p, s); }

const RemoteLineOps kComPortOps = {&DefaultOpen, &ComPort_Close, &ComPort_Write, &ComPort_Read,
                                   &ComPort_PurgeInput};
// Only the pointer is kept, so a table given to RemoteIO_SetLineOps must live as long as it is in
// use.
const RemoteLineOps* g_line = &kComPortOps;
uint32_t g_lastRun = 0;

// Unsigned subtraction stays right when the millisecond counter wraps: now 5 and then 0xFFFFFFFB
// give 10.
uint32_t Since(uint32_t now, uint32_t then) { return now - then; }

const char kHex[] = "0123456789ABCDEF";

// --- Sending ----------------------------------------------------------------

bool Transmit(RemotePort& p, int n) {
  // The digits cover the n bytes before them but not the CR, so tx needs room for three more bytes
  // than n. "~**" sums to 0xD2 and goes out as "~**D2" and CR.
  if (p.checksum) {
    RemoteIO_Checksum(p.tx, n, reinterpret_cast<char*>(p.tx + n));
    n += 2;
  }
  p.tx[n++] = kCr;
  // Drops late bytes of an earlier reply, which would otherwise stand at the front of the next one
  // and spoil its length and first character.
  g_line->purge(&p.port);
  return g_line->write(&p.port, n, p.tx) == n;
}

// --- Opening ----------------------------------------------------------------

void InitOpened(RemotePort& p) {
  p.commandIndex = 0;
  p.cursor = 0;
  p.open = 1;
  p.state = kRsIdle;
  p.current = 0;
  p.replyTimeout = RemoteIO_ReplyTimeout(p.baud);
  // A zero first byte marks the module as not yet configured, so DataIdle asks for its
  // configuration before the first command.
  for (auto& c : p.config) c[0] = 0;
  p.broadcastSent = 0;
  p.statusIndex = 0;
  p.configStep = 0;
  p.watchdogIndex = 0;
  // With hostWatchdog set, the timeout already in the record is kept.
  if (!p.hostWatchdog) p.timeoutMs = 6000;
  p.statusPeriod = 5500;
  p.statusTick = 0x7FFFFF;
  p.watchdogPeriod = 8700;
  p.watchdogTick = 0x6FFFFF;
}

void NextModule(RemotePort& p) {
  // May reach moduleCount, which Step takes as the end of the sweep before anything uses it as an
  // index.
  ++p.current;
  p.state = kRsIdle;
  p.commandIndex = 0;
  p.configStep = 0;
}

uint8_t NextIndex(const RemotePort& p, uint8_t index) {
  // The wrap to 0 also ends a status or watchdog sweep: Step goes on asking without waiting for
  // the period as long as the index is not 0.
  return index + 1 >= p.moduleCount ? 0 : static_cast<uint8_t>(index + 1);
}

// --- The sweeps ---------------------------------------------------------------

// Rule 2: the end of a sweep over the modules.
void EndOfSweep(RemotePort& p, uint32_t now) {
  if (p.broadcastSent) {
    // current stays past the last module during this pause, so each step comes back here and no
    // module is addressed too soon after the broadcast.
    if (Since(now, p.broadcastTick) < kBroadcastPauseMs) return;
    p.broadcastSent = 0;
    p.current = 0;
    return;
  }
  // The broadcast repeats at a quarter of the timeout: 6000 ms gives 1500 ms. Sweeps that end
  // earlier start over without one.
  if (Since(now, p.broadcastTick) < static_cast<uint32_t>(p.timeoutMs >> 2)) {
    p.current = 0;
    return;
  }
  p.tx[0] = '~';
  p.tx[1] = '*';
  p.tx[2] = '*';
  Transmit(p, 3);
  p.broadcastTick = now;
  p.lastExchange = now;
  p.broadcastSent = 1;
}

// Rules 3 and 4: a status or watchdog request to the sweep's module. Answers
// false when no module of the sweep takes part (the step ends).
bool SweepRequest(RemotePort& p, uint32_t now, bool status) {
  uint32_t& tick = status ? p.statusTick : p.watchdogTick;
  uint8_t& index = status ? p.statusIndex : p.watchdogIndex;
  // Idle means a fresh request. Otherwise the state asks for a follow-up to the same module: a
  // status reset, or setting its watchdog.
  bool idle = p.state == kRsIdle;
  // Set before the search, so when no module takes part the next attempt still waits a full
  // period.
  tick = now;
  if (index >= p.moduleCount) index = 0;
  // Only modules with bit 0 of their flags take part. A follow-up skips the search, as it must
  // reach the module that just answered.
  if (idle) {
    while (index < p.moduleCount && (p.flags[index] & 1) == 0) ++index;
    if (index >= p.moduleCount) {
      index = 0;
      return false;
    }
  }
  const char* a = p.address[index];
  int n = 0;
  p.tx[n++] = '~';
  p.tx[n++] = static_cast<uint8_t>(a[0]);
  p.tx[n++] = static_cast<uint8_t>(a[1]);
  if (status) {
    p.tx[n++] = idle ? '0' : '1';
    p.state = idle ? kRsWaitStatus : kRsWaitReset;
  } else if (idle) {
    p.tx[n++] = '2';
    p.state = kRsWaitWatchdog;
  } else {
    // Tenths of a second in two hexadecimal digits: 6000 ms gives 60 and is sent as "3C". Two
    // digits hold at most 255 units, 25500 ms.
    int units = p.timeoutMs / 100;
    p.tx[n++] = '3';
    p.tx[n++] = '1';
    p.tx[n++] = static_cast<uint8_t>(kHex[(units >> 4) & 15]);
    p.tx[n++] = static_cast<uint8_t>(kHex[units & 15]);
    p.state = kRsWaitSetWatchdog;
  }
  Transmit(p, n);
  p.rxCount = 0;
  return true;
}

// A status or watchdog reply of `plain` bytes (without checksum digits) from
// the module the sweep asked: '!', its address, CR at the end. The checksum
// digits are counted, not compared.
bool SweepReplyComplete(const RemotePort& p, int plain, uint8_t index) {
  // With checksum a status reply of 6 bytes becomes 8 and its CR is expected at rx[7]. An index
  // beyond the modules skips the address comparison, so no address outside the list is read.
  int n = plain + (p.checksum ? 2 : 0);
  if (p.rxCount < n || p.rx[0] != '!' || p.rx[n - 1] != kCr) return false;
  return index >= p.moduleCount ||
         (p.rx[1] == static_cast<uint8_t>(p.address[index][0]) && p.rx[2] == static_cast<uint8_t>(p.address[index][1]));
}

void WaitStatus(RemotePort& p, uint32_t now) {
  RemoteIO_ReadPending(p);
  if (SweepReplyComplete(p, 6, p.statusIndex)) {
    // Bit 2 of the second status digit calls for a reset. The index stays put so that the
    // follow-up goes to this module.
    if (RemoteIO_HexValue(p.rx[4]) & 4) {
      p.state = kRsResetStatus;
    } else {
      p.state = kRsIdle;
      p.statusIndex = NextIndex(p, p.statusIndex);
    }
    p.lastExchange = now;
  } else if (Since(now, p.statusTick) >= kStatusWaitMs) {
    // A silent module is passed over here without touching its failure count; only the data
    // commands keep that.
    p.lastExchange = now;
    p.statusIndex = NextIndex(p, p.statusIndex);
    p.state = kRsIdle;
  }
}

void WaitAck(RemotePort& p, uint32_t now, bool status) {
  RemoteIO_ReadPending(p);
  uint8_t& index = status ? p.statusIndex : p.watchdogIndex;
  uint32_t tick = status ? p.statusTick : p.watchdogTick;
  uint32_t wait = status ? kResetWaitMs : kSetWatchdogWaitMs;
  // An answer and a timeout end the same way: the sweep moves on, and the next sweep's request
  // shows whether the setting took effect.
  if (SweepReplyComplete(p, 4, index) || Since(now, tick) >= wait) {
    p.state = kRsIdle;
    index = NextIndex(p, index);
    p.lastExchange = now;
  }
}

void WaitWatchdog(RemotePort& p, uint32_t now) {
  RemoteIO_ReadPending(p);
  if (SweepReplyComplete(p, 7, p.watchdogIndex)) {
    int units = RemoteIO_HexValue(p.rx[4]) * 16 + RemoteIO_HexValue(p.rx[5]);
    // RemoteIO_HexValue gives 0 for a bad character, so the digits are tested as well. A timeout
    // of 6000 ms matches only "13C" after the address; another answer leads to kRsSetWatchdog for
    // the same module.
    bool same = p.rx[3] == '1' && RemoteIO_IsHex(p.rx[4]) && RemoteIO_IsHex(p.rx[5]) &&
                units == p.timeoutMs / 100;
    if (same) {
      p.state = kRsIdle;
      p.watchdogIndex = NextIndex(p, p.watchdogIndex);
    } else {
      p.state = kRsSetWatchdog;
    }
    p.lastExchange = now;
  } else if (Since(now, p.watchdogTick) >= kWatchdogWaitMs) {
    p.lastExchange = now;
    p.state = kRsIdle;
    p.watchdogIndex = NextIndex(p, p.watchdogIndex);
  }
}

// --- The data commands ------------------------------------------------------------

bool TimedOut(const RemotePort& p, int m, uint32_t now) {
  // At 9600 baud with extraTime 2 the limit is 120 + 50 x 2 = 220 ms after sending.
  return Since(now, p.sendTick) >= static_cast<uint32_t>(p.replyTimeout + 50 * p.extraTime[m]);
}

void DataTimeout(RemotePort& p, int m, uint32_t now) {
  if (!TimedOut(p, m, now)) return;
  // polled means the module had its turn, with or without an answer; online is set only in
  // ModuleDone.
  p.polled[m] = 1;
  ++p.failures[m];
  NextModule(p);
}

void ModuleDone(RemotePort& p, int m) {
  p.online[m] = 1;
  NextModule(p);
}

void SendCommand(RemotePort& p, int m, const RemoteCommand& c, uint32_t now) {
  int n = 0;
  // The address goes between the first character of the stored text and the rest: "$2" for module
  // "05" is sent as "$052". RemoteIO_Command only accepts texts of at least one character, so the
  // length below can't be negative.
  p.tx[n++] = p.buffer[c.text];
  p.tx[n++] = static_cast<uint8_t>(p.address[m][0]);
  p.tx[n++] = static_cast<uint8_t>(p.address[m][1]);
  std::memcpy(p.tx + n, p.buffer + c.text + 1, static_cast<size_t>(c.textLength - 1));
  n += c.textLength - 1;
  Transmit(p, n);
  p.broadcastSent = 0;
  p.sendTick = now;
  p.state = kRsWaitData;
  p.rxCount = 0;
}

void DataIdle(RemotePort& p, int m, uint32_t now) {
  if (!p.en[m]) {
    p.online[m] = 0;
    NextModule(p);
    return;
  }
  // Tried only before the first command, so a configuration exchange never falls between two data
  // commands of one turn.
  if (p.commandIndex == 0 && p.config[m][0] == 0 && RemoteIO_SendConfigRequest(p, now)) {
    p.state = kRsWaitConfig;
    return;
  }
  if (p.commandIndex == 0) {
    int32_t start = p.recordOffset[m];
    p.commandCount = start >= 0 && start < kRemoteBufferSize ? p.buffer[start] : 0;
    // The length of this model's first reply is judged anew on every turn.
    if (p.model[m] == 94039) p.gpsLengthSeen[m] = p.gpsOneLonger[m] = 0;
  }
  if (p.commandCount == 0 || p.commandCount > kRemoteCommands) {
    NextModule(p);  // a record without commands is never served
    return;
  }
  // Command 0 is sent on every turn, later ones only while their request flag is set. When no
  // flagged command is left, the module has been served.
  while (p.commandIndex != 0 && !p.request[m][p.commandIndex]) {
    ++p.commandIndex;
    if (p.commandIndex >= p.commandCount) {
      ModuleDone(p, m);
      return;
    }
  }
  RemoteCommand c;
  if (!RemoteIO_Command(p, m, p.commandIndex, &c)) {
    NextModule(p);
    return;
  }
  p.cursor = c.text;
  SendCommand(p, m, c, now);
}

void DataWait(RemotePort& p, int m, uint32_t now) {
  if (p.rxCount >= kRemoteRxMax) {
    NextModule(p);
    return;
  }
  if (RemoteIO_ReadPending(p) == 0) {
    DataTimeout(p, m, now);
    return;
  }
  RemoteCommand c;
  if (!RemoteIO_Command(p, m, p.commandIndex, &c)) {
    NextModule(p);
    return;
  }
  // c.length counts the first character and the CR but not the two checksum digits.
  int j = c.length + (p.checksum ? 2 : 0);
  bool gps = p.model[m] == 94039 && p.commandIndex == 0;
  if (gps && !p.gpsLengthSeen[m] && p.rxCount >= j) {
    p.gpsLengthSeen[m] = 1;
    // When the byte at the expected end is not the CR, the reply is taken to be one byte longer,
    // and the length test below waits for that byte.
    if (p.rx[j - 1] != kCr) p.gpsOneLonger[m] = 1;
  }
  if (gps && p.gpsOneLonger[m]) ++j;
  if (p.rxCount < j) {
    DataTimeout(p, m, now);
    return;
  }
  // The checksum digits stand at j - 3 and j - 2, before the CR, and cover the j - 3 bytes ahead
  // of them.
  bool ok = p.rx[0] == c.expected && p.rx[j - 1] == kCr && (!p.checksum || RemoteIO_CheckChecksum(p.rx, j - 3));
  if (!ok) {
    p.lastExchange = now;
    ++p.failures[m];
    NextModule(p);
    return;
  }
  if (gps && p.gpsOneLonger[m]) {
    // Both index forms name rx[c.length - 2], the last byte copied below. The extra byte after it
    // is dropped, and the change comes after the checksum test, which needs the bytes as received.
    p.rx[p.checksum ? j - 5 : j - 3] = '9';
    --j;
  }
  std::memcpy(p.buffer + c.area, p.rx + 1, static_cast<size_t>(c.length - 2));
  p.polled[m] = 1;
  p.failures[m] = 0;
  p.state = kRsIdle;
  p.lastExchange = now;
  // Cleared only after a good reply, so a command that failed keeps its flag for a later turn.
  p.request[m][p.commandIndex] = 0;
  ++p.commandIndex;
  // The next command starts after this one's reply area.
  p.cursor = c.area + c.length - 2;
  if (p.commandIndex >= p.commandCount) ModuleDone(p, m);
}

void DataConfig(RemotePort& p, int m, uint32_t now) {
  if (RemoteIO_ReadConfigReply(p)) {
    p.state = kRsIdle;
    return;
  }
  if (!TimedOut(p, m, now)) return;
  // For some models and steps silence counts as the end of configuration, so the module goes on to
  // its data commands instead of failing.
  if (RemoteIO_ConfigTimeoutIsDone(p.model[m], p.configStep)) {
    p.config[m][0] = 1;
    p.state = kRsIdle;
  } else {
    ++p.failures[m];
    NextModule(p);
  }
}

void Data(RemotePort& p, uint32_t now) {
  int m = p.current;
  int n = p.moduleCount;
  uint8_t& f = p.failures[m];
  // From 3 failures on a module is skipped while its count grows by one per turn; at a limit that
  // depends on the module count it falls back to 2 and gets one more try. With 20 modules it is
  // skipped at counts 3 to 9, tried again at 10, and one more failure returns it to 3.
  if ((n >= 20 && f >= 10) || (n >= 10 && f >= 20) || (n >= 5 && f >= 25) || f >= 30) f = 2;
  // After a failure all commands are flagged, so a module that comes back receives every one of
  // them again.
  if (f >= 1 && f <= 3) std::memset(p.request[m], 1, sizeof p.request[m]);
  if (f >= 3) {
    p.online[m] = 0;
    ++f;
    // Makes the module go through its configuration again when it is next tried.
    p.config[m][0] = 0;
    NextModule(p);
    return;
  }
  switch (p.state) {
    case kRsWaitData: DataWait(p, m, now); break;
    case kRsWaitConfig: DataConfig(p, m, now); break;
    default: DataIdle(p, m, now); break;
  }
}

void Step(RemotePort& p, uint32_t now) {
  uint8_t st = p.state;
  // The line rests delayMs after an exchange before something new is sent. States that wait for a
  // reply are not held back, so their bytes are read at once.
  if ((st == kRsIdle || st == kRsResetStatus || st == kRsSetWatchdog) && Since(now, p.lastExchange) < p.delayMs)
    return;
  // Must come before Data, which uses current as an index without a test.
  if (p.current >= p.moduleCount) {
    EndOfSweep(p, now);
    return;
  }
  // Status goes before watchdog and watchdog before data, but a new request needs the idle state,
  // so a reply under way is never cut off. It may fall between two commands of one module;
  // commandIndex is kept and the data goes on afterwards.
  if ((st == kRsIdle && (p.statusIndex != 0 || Since(now, p.statusTick) >= p.statusPeriod)) || st == kRsResetStatus) {
    SweepRequest(p, now, true);
    return;
  }
  if (p.hostWatchdog == 1 &&
      ((st == kRsIdle && (p.watchdogIndex != 0 || Since(now, p.watchdogTick) >= p.watchdogPeriod)) ||
       st == kRsSetWatchdog)) {
    SweepRequest(p, now, false);
    return;
  }
  switch (st) {
    case kRsWaitStatus: WaitStatus(p, now); return;
    case kRsWaitReset: WaitAck(p, now, true); return;
    case kRsWaitSetWatchdog: WaitAck(p, now, false); return;
    case kRsWaitWatchdog: WaitWatchdog(p, now); return;
    default: Data(p, now); return;
  }
}

}  // namespace

// Null brings back the real serial port.
void RemoteIO_SetLineOps(const RemoteLineOps* ops) { g_line = ops != nullptr ? ops : &kComPortOps; }
const RemoteLineOps& RemoteIO_Line() { return *g_line; }

// The low 8 bits of the byte sum: "#01" is 0x23 + 0x30 + 0x31 = 0x84 and gives "84".
void RemoteIO_Checksum(const uint8_t* bytes, int n, char out[2]) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) sum += bytes[i];
  out[0] = kHex[(sum >> 4) & 15];
  out[1] = kHex[sum & 15];
}

bool RemoteIO_CheckChecksum(const uint8_t* bytes, int n) {
  // A reply shorter than three bytes gives a negative n in DataWait's call.
  if (n < 0) return false;
  char cs[2];
  RemoteIO_Checksum(bytes, n, cs);
  return bytes[n] == static_cast<uint8_t>(cs[0]) && bytes[n + 1] == static_cast<uint8_t>(cs[1]);
}

bool RemoteIO_IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

uint8_t RemoteIO_HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

int32_t RemoteIO_ReplyTimeout(uint32_t baud) {
  switch (baud) {
    case 1200: return 960;
    case 2400: return 480;
    case 4800: return 240;
    case 9600: return 120;
    case 19200: return 80;
    case 38400: return 70;
    case 57600: return 60;
    case 115200: return 50;
    // An unlisted rate waits as long as 9600 baud.
    default: return 120;
  }
}

int RemoteIO_ReadPending(RemotePort& p) {
  if (p.rxCount >= kRemoteRxMax) return 0;
  int room = kRemoteRxMax - p.rxCount;
  int got = g_line->read(&p.port, room, p.rx + p.rxCount);
  // Returns only the bytes new in this call; the reply builds up in p.rx across calls. Whoever
  // sends must set rxCount to 0 first.
  if (got <= 0) return 0;
  if (got > room) got = room;
  p.rxCount = static_cast<uint8_t>(p.rxCount + got);
  return got;
}

bool RemoteIO_SendRequest(RemotePort& p, int m, char lead, const char* tail, int n) {
  // The limits keep the address lookup and the copy into tx in bounds. State, send tick and
  // rxCount are left to the caller.
  if (m < 0 || m >= kRemoteModules || n < 0 || n > kRemoteTextMax) return false;
  p.tx[0] = static_cast<uint8_t>(lead);
  p.tx[1] = static_cast<uint8_t>(p.address[m][0]);
  p.tx[2] = static_cast<uint8_t>(p.address[m][1]);
  std::memcpy(p.tx + 3, tail, static_cast<size_t>(n));
  return Transmit(p, 3 + n);
}

// Walks a module's record from its start, since commands vary in length: a count byte, then for
// each command its text, CR, expected first character, reply length and reply area. With the
// record at 100 and a text of 3 characters, the text starts at 101, CR is at 104, the length at
// 106 and the area at 107; length 10 takes 8 bytes, so the next text starts at 115.
bool RemoteIO_Command(const RemotePort& p, int m, int c, RemoteCommand* out) {
  if (m < 0 || m >= p.moduleCount || c < 0 || c >= kRemoteCommands) return false;
  int32_t start = p.recordOffset[m];
  int32_t end = p.recordOffset[m + 1];
  if (start < 0 || end > kRemoteBufferSize || start >= end) return false;
  int count = p.buffer[start];
  if (count < 1 || count > kRemoteCommands || c >= count) return false;
  int32_t pos = start + 1;
  for (int i = 0;; ++i) {
    int32_t cr = pos + 1;
    while (cr < end && cr <= pos + 1 + kRemoteTextMax && p.buffer[cr] != kCr) ++cr;
    if (cr + 2 >= end || p.buffer[cr] != kCr || cr == pos) return false;
    int length = p.buffer[cr + 2];
    int32_t area = cr + 3;
    // The area holds the reply without its first character and CR. This test lets DataWait copy
    // length - 2 bytes without leaving the record.
    if (length < 2 || area + length - 2 > end) return false;
    if (i == c) {
      *out = RemoteCommand{pos, static_cast<int>(cr - pos), p.buffer[cr + 1], length, area};
      return true;
    }
    pos = area + length - 2;
  }
}

namespace {

// Records in use: those below the port count and any that a map entry names.
// The configuration takes records in order from index 0 and reaches them
// through the map, so the ones past this hold what the last first-cycle
// reset left (zeros), and the resets need not clear them again.
int PortsInUse() {
  int n = g_remotePortCount < kRemotePorts ? g_remotePortCount : kRemotePorts;
  for (uint8_t index : RemotePortMap)
    if (index != kRemotePortNone && index < kRemotePorts && index >= n) n = index + 1;
  return n;
}

}  // namespace

void RemoteIO_FirstCycleReset() {
  // Has to be counted before the map and the port count are cleared, as both feed the answer.
  int used = PortsInUse();
  std::memset(RemotePortMap, kRemotePortNone, sizeof RemotePortMap);
  std::memset(RemoteCounterTable, 0, sizeof RemoteCounterTable[0] * used);
  g_remotePortCount = 0;
  g_lastRun = 0;
  for (int k = 0; k < used; ++k) {
    RemotePort& p = g_remotePort[k];
    // Closed before the record is wiped, since the port's own data lies inside it.
    if (p.open) g_line->close(&p.port);  // left open by a run that never closed
    std::memset(&p, 0, sizeof p);
  }
}

void RemoteIO_ResetForChange() {
  for (int k = 0, used = PortsInUse(); k < used; ++k) {
    RemotePort& p = g_remotePort[k];
    if (p.open) p.state = kRsIdle;
    // Keeps an open line open, but with no modules RemoteIO_StepPort does nothing until a
    // configuration fills the list again.
    p.moduleCount = 0;
    p.commandIndex = 0;
    p.current = 0;
    p.cursor = 0;
    p.configStep = 0;
    std::memset(p.prevEn, 0, sizeof p.prevEn);
    std::memset(p.recordOffset, 0, sizeof p.recordOffset);
    std::memset(p.polled, 0, sizeof p.polled);
    std::memset(p.online, 0, sizeof p.online);
    std::memset(p.failures, 0, sizeof p.failures);
    std::memset(p.owner, 0, sizeof p.owner);
    for (auto& c : p.config) c[0] = 0;
  }
}

void RemoteIO_CloseAll() {
  for (RemotePort& p : g_remotePort) {
    if (!p.configured) continue;
    if (p.open) g_line->close(&p.port);
    p.open = 0;
    p.state = kRsClosed;
    p.configured = 0;
    // With both flags cleared, a port that is configured again is seen as new and opened by
    // RemoteIO_StepPort.
    p.configuredSeen = 0;
  }
  std::memset(RemoteCounterTable, 0, sizeof RemoteCounterTable[0] * PortsInUse());
}

void RemoteIO_StepPort(RemotePort& p, uint32_t now) {
  if (!p.configured) {
    if (p.configuredSeen && p.open) {
      g_line->close(&p.port);
      p.open = 0;
      p.state = kRsClosed;
    }
    p.configuredSeen = 0;
    return;
  }
  if (!p.configuredSeen) {
    // Set whatever the opening gives, so a failed open is not repeated on every step; it is tried
    // again after configured has been dropped and set anew.
    p.configuredSeen = 1;
    if (!p.open && g_line->open(&p.port, p.settings) == 1) InitOpened(p);
    return;
  }
  if (!p.open || p.moduleCount == 0) return;
  Step(p, now);
}

void RemoteIO_PollAt(uint32_t now) {
  if (g_remotePortCount == 0) return;
  // Calls closer than 3 ms to the last accepted one do nothing and leave g_lastRun as it is, so
  // quick callers can't postpone the next run.
  if (Since(now, g_lastRun) < kMinRunGapMs) return;
  g_lastRun = now;
  // Ports are configured in order from the first, so those past the count
  // were never configured and have nothing to do.
  int ports = g_remotePortCount < kRemotePorts ? g_remotePortCount : kRemotePorts;
  for (int k = 0; k < ports; ++k) RemoteIO_StepPort(g_remotePort[k], now);
}

void RemoteIO_Poll() {
  // No line is touched while the first-cycle flag is set.
  if (FirstCycleFlag.load() != 0) return;
  RemoteIO_PollAt(HostTime_TickMs());
}
