/*
 * Serves uploads and downloads of the schedule file, and reads and writes of the clock, to one TCP
 * client at a time. ScheduleServer_Poll runs the one step that the state selects, and what must
 * outlive a call sits in g_ctx: sockets, open file, buffers and byte counters. Steps move bytes
 * through ReceiveItem and SendItem, which answer 0 when the same step must be called again, and
 * change state through Go, which rewinds the counters. A broken connection or a long silence ends
 * in Drop, after which the machine accepts again. ScheduleServer_Start only arms the machine; the
 * listening socket is opened by a later poll.
 */
#include "addons/scheduleserver.h"

#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "addons/addonfiles.h"
#include "addons/timeschedule.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/files.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"
#include "platform/sockets.h"

namespace {

constexpr uint32_t kNoSocket = kZ9NoSocket;
// Shortest time between two tries to accept, whether or not a client was waiting.
constexpr uint32_t kAcceptPaceMs = 1000;
constexpr uint32_t kFailurePauseMs = 1000;      // after the first failed login
constexpr uint32_t kFailurePauseMaxMs = 30000;  // doubled per failure up to this

const ScheduleServerNetOps kSocketOps = {&Z9Sock_Listen, &Z9Sock_Accept, &Z9Sock_Send, &Z9Sock_Receive,
                                         &Z9Sock_Close};

// What the machine remembers between two polls. The buffers are shared by several steps, so a step
// may rely on their contents only where the step before it left them there.
struct Ctx {
  int32_t state = kSchedListen;
  bool running = false;
  uint8_t key[4] = {};
  uint32_t listener = kNoSocket;
  uint32_t client = kNoSocket;
  bool phase = false;  // the step must first prepare
  bool connected = false;
  bool granted = false;
  // Bytes of the current item moved so far; a partial transfer resumes from here at the next poll.
  int32_t received = 0;
  int32_t sent = 0;
  uint8_t rx[kScheduleBlock] = {};
  uint8_t tx[kScheduleBlock] = {};
  // Holds the challenge until the login is checked, then the six login bytes that end an upload,
  // or the checksum of a clock read.
  uint8_t ack[6] = {};
  uint8_t crcList[kScheduleBlock] = {};  // 2 bytes per block, at most 1000 blocks
  FileHandle file = nullptr;
  int32_t blocks = 0;  // entries in crcList
  // Bytes of the whole file. Together with total, the bytes of the finished blocks, it gives the
  // length of the next block.
  int32_t size = 0;
  int32_t total = 0;
  int32_t itemLength = 0;  // bytes of the item being sent
  bool refused = false;     // the refusal mark of a download or clock read
  uint32_t lastTraffic = 0;
  // 0 means that no accept was tried yet, so the first try is not paced.
  uint32_t lastAccept = 0;
  uint32_t failures = 0;      // failed logins in a row
  uint32_t pauseFrom = 0;     // tick of the last failed login
  uint32_t pauseMs = 0;
};

std::mutex g_lock;  // one poll, start, close or key change at a time
Ctx g_ctx;
const ScheduleServerNetOps* g_net = &kSocketOps;

uint32_t Now() { return HostTime_TickMs(); }

uint16_t Crc(const uint8_t* p, size_t n) { return Crc16_Compute(p, n); }

void PutCrc(uint8_t* at, uint16_t crc) {
  at[0] = static_cast<uint8_t>(crc & 0xFF);
  at[1] = static_cast<uint8_t>(crc >> 8);
}

// The last block is the short one: a 4500-byte file goes as 2000, 2000 and 500 bytes. Callers need
// total below size, since an item of length 0 would count as complete at once.
int32_t BlockLength(const Ctx& c) {
  int32_t left = c.size - c.total;
  return left < kScheduleBlock ? left : kScheduleBlock;
}

void ResetCounters(Ctx& c) {
  c.received = 0;
  c.sent = 0;
  c.blocks = 0;
  c.total = 0;
  c.size = 0;
  c.itemLength = 0;
}

// Releases socket and file and forgets the login; calling it with both already gone is fine. It
// leaves the state alone, so the caller must move on to kSchedAccept. The failure count and its
// pause stay, so a new connection does not shorten the wait.
void Drop(Ctx& c) {
  if (c.client != kNoSocket) g_net->close(c.client);
  c.client = kNoSocket;
  if (c.file != nullptr) File_Close(c.file);
  c.file = nullptr;
  c.connected = false;
  c.granted = false;
  ResetCounters(c);
}

// A failed login: the client is done, and the next accept waits.
void CountFailure(Ctx& c) {
  // Failures 1, 2 and 3 give pauses of 1000, 2000 and 4000 ms; the sixth gives 32000, cut to
  // 30000. Stopping the count at 16 keeps the shift at 15 or less, and 1000 << 15 still fits 32
  // bits.
  c.failures = c.failures < 16 ? c.failures + 1 : c.failures;
  uint32_t pause = kFailurePauseMs << (c.failures - 1);
  c.pauseMs = pause > kFailurePauseMaxMs ? kFailurePauseMaxMs : pause;
  c.pauseFrom = Now();
}

void Touch(Ctx& c) { c.lastTraffic = Now(); }

// Would-block: the client is dropped when it has been silent too long.
int CheckIdle(Ctx& c) {
  // Silence counts from the last byte moved in either direction, or from the accept when none has
  // moved yet.
  if (HostTime_TickDiff(Now(), c.lastTraffic) > kScheduleIdleMs) {
    Drop(c);
    return -1;
  }
  return 0;
}

// Receives the rest of an item of `length` bytes into buf at c.received.
// 1 when complete, 0 to be called again, -1 when the client was dropped.
int ReceiveItem(Ctx& c, uint8_t* buf, int32_t length) {
  if (c.received >= length) return 1;
  int broken = 0;
  // Item lengths stay within the 2000-byte buffers, so the 16-bit count holds the rest.
  uint16_t got = g_net->receive(c.client, static_cast<uint16_t>(length - c.received), buf + c.received, &broken);
  if (broken) {
    Drop(c);
    return -1;
  }
  if (got == 0) return CheckIdle(c);
  Touch(c);
  c.received += got;
  return c.received >= length ? 1 : 0;
}

// Sends the rest of an item of `length` bytes from buf at c.sent.
int SendItem(Ctx& c, const uint8_t* buf, int32_t length) {
  if (c.sent >= length) return 1;
  int broken = 0;
  uint16_t put = g_net->send(c.client, static_cast<uint16_t>(length - c.sent), buf + c.sent, &broken);
  if (broken) {
    Drop(c);
    return -1;
  }
  if (put == 0) return CheckIdle(c);
  Touch(c);
  c.sent += put;
  return c.sent >= length ? 1 : 0;
}

// Enters a state with phase set, so that a step with something to prepare does it once. Size,
// total, blocks and the buffers stay as they are because later steps need them: the CRC list steps
// use blocks, and StepSendClockAck reads what StepReceiveClock left in rx.
void Go(Ctx& c, int32_t state) {
  c.state = state;
  c.phase = true;
  c.received = 0;
  c.sent = 0;
}

void DropAndAccept(Ctx& c) {
  Drop(c);
  c.state = kSchedAccept;
}

void KernelRandom(uint8_t* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those it has.
    ssize_t r = getrandom(out + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  // The kernel's source does not fail on Linux; a counter keeps the
  // challenge changing should it ever.
  static uint32_t fallback = 0x9E3779B9u;
  // The top byte is taken because the low bits of such a sequence repeat after a few steps.
  for (; have < n; ++have) out[have] = static_cast<uint8_t>((fallback = fallback * 1664525u + 1013904223u) >> 24);
}

void (*g_challenge)(uint8_t*, size_t) = &KernelRandom;

// ---- steps --------------------------------------------------------------------

void StepListen(Ctx& c) {
  // Must come before the listen: it closes a listener left from an earlier start and resets the
  // context, which would lose a socket opened first. When the listen fails the state stays, and
  // the next poll tries again.
  ScheduleServer_Init();
  uint32_t s = kNoSocket;
  if (g_net->listen(kScheduleServerPort, 10, &s) != 0) return;
  c.listener = s;
  c.state = kSchedAccept;
}

void StepAccept(Ctx& c) {
  uint32_t now = Now();
  // Both waits must be over: the pace between two tries and the pause after a failed login. The
  // tick is noted before the accept, so a try that finds nobody also counts.
  if (c.lastAccept != 0 && HostTime_TickDiff(now, c.lastAccept) < kAcceptPaceMs) return;
  if (c.pauseMs != 0 && HostTime_TickDiff(now, c.pauseFrom) < c.pauseMs) return;
  c.lastAccept = now;
  uint32_t s = g_net->accept(c.listener);
  if (s == kNoSocket) return;
  c.client = s;
  // Starts the idle time of this client; otherwise its silence would be measured from the traffic
  // of the one before.
  Touch(c);
  c.connected = true;
  Go(c, kSchedLogin);
}

// Runs in two halves told apart by phase: the challenge goes out, then the six-byte answer comes
// in. It is entered again on the same connection after a clock command or a command below -2, each
// time with a new challenge.
void StepLogin(Ctx& c) {
  if (c.phase) {
    // While no byte has gone out, each poll may draw a new challenge, since the client has not
    // seen one. After the first byte it must stay the same.
    if (c.sent == 0) g_challenge(c.tx, 4);
    int r = SendItem(c, c.tx, 4);
    // At -1 the client is already dropped and only the state is left to set. The other transfer
    // steps repeat this pair of lines.
    if (r < 0) c.state = kSchedAccept;
    if (r != 1) return;
    std::memcpy(c.ack, c.tx, 4);  // the challenge, kept for the check
    c.received = 0;
    std::memset(c.rx, 0, sizeof c.rx);
    c.phase = false;
    return;
  }
  int r = ReceiveItem(c, c.rx, 6);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  uint8_t challenge[4];
  std::memcpy(challenge, c.ack, 4);
  int32_t command = static_cast<int32_t>(z9::LoadLE32(c.rx));
  uint32_t key = z9::LoadLE32(c.key);
  uint16_t crc = ScheduleServer_LoginCrc(key, challenge, command);
  bool right = c.rx[4] == (crc & 0xFF) && c.rx[5] == (crc >> 8);
  // Settled before the command is looked at, so a wrong answer counts as a failure even where the
  // client still gets a reply.
  if (right) {
    c.failures = 0;
    c.pauseMs = 0;
  } else {
    CountFailure(c);
  }
  if (command >= 1) {
    // A size above the limit ends the connection too, but with a right login it is not counted as
    // a failure.
    if (!right || command > kScheduleMaxUpload) {
      DropAndAccept(c);
      return;
    }
    c.size = command;
    c.blocks = 0;
    c.total = 0;
    std::memcpy(c.ack, c.rx, 6);
    c.granted = true;
    Go(c, kSchedReceiveFile);
  } else if (command == 0) {
    // A refused download is not cut off: StepSendSize answers it with -1. A refused clock read
    // likewise gets zeros.
    c.refused = !right;
    c.granted = right;
    Go(c, kSchedSendSize);
  } else if (command == -1) {
    c.refused = !right;
    c.granted = right;
    Go(c, kSchedSendClock);
  } else if (!right) {
    DropAndAccept(c);
  } else {
    c.granted = true;
    Go(c, command == -2 ? kSchedReceiveClock : kSchedLogin);
  }
}

void StepReceiveFile(Ctx& c) {
  if (c.phase) {
    Addon_MakeFolderOf(kScheduleUploadFile);
    // "wb": an earlier, longer upload leaves no tail behind.
    c.file = File_Open(kScheduleUploadFile, true);
    if (c.file == nullptr) {
      DropAndAccept(c);
      return;
    }
    c.phase = false;
    c.received = 0;
  }
  int32_t length = BlockLength(c);
  int r = ReceiveItem(c, c.rx, length);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  // crcList has room for 1000 entries of 2 bytes; the test on blocks keeps PutCrc inside it.
  if (!File_Write(c.file, c.rx, static_cast<size_t>(length)) || c.blocks >= kScheduleBlock / 2) {
    DropAndAccept(c);
    return;
  }
  PutCrc(c.crcList + 2 * c.blocks, Crc(c.rx, static_cast<size_t>(length)));
  ++c.blocks;
  c.total += length;
  c.received = 0;
  // phase stays false between blocks. Setting it would open the file for writing again and lose
  // the blocks already stored.
  if (c.total < c.size) return;
  // A tail that does not reach the disk at the close fails the upload: a
  // cut file would be stored and acknowledged.
  const bool whole = File_Close(c.file);
  c.file = nullptr;
  if (!whole) {
    DropAndAccept(c);
    return;
  }
  Go(c, kSchedReceiveCrcList);
}

// The client's list must match the one built while receiving. The 4500-byte file has three blocks,
// so 6 bytes are expected here.
void StepReceiveCrcList(Ctx& c) {
  int r = ReceiveItem(c, c.rx, 2 * c.blocks);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  if (std::memcmp(c.rx, c.crcList, static_cast<size_t>(2 * c.blocks)) != 0) {
    DropAndAccept(c);
    return;
  }
  Go(c, kSchedStore);
}

// Stored before the acknowledgement: a client sees success only for a file
// that is in place, and register 8215 is raised only then.
void StepStore(Ctx& c) {
  Addon_MakeFolderOf(kScheduleStoredFile);
  if (!File_Copy(kScheduleUploadFile, kScheduleStoredFile)) {
    DropAndAccept(c);
    return;
  }
  File_Delete(kScheduleUploadFile);
  UserShare_Set_Short(kScheduleReloadRegister, 1);
  Go(c, kSchedSendAck);
}

// Sends the command and CRC of the login back unchanged, then closes, so an upload is the last
// command of its connection.
void StepSendAck(Ctx& c) {
  int r = SendItem(c, c.ack, 6);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  DropAndAccept(c);
}

// Leaves closing to the client after a refusal or a download with nothing to send. One byte is
// read per poll just to notice the close.
void StepWaitClose(Ctx& c) {
  uint8_t byte;
  int broken = 0;
  g_net->receive(c.client, 1, &byte, &broken);
  if (broken) {
    DropAndAccept(c);
    return;
  }
  // Discarded bytes are not traffic: a client that never closes is dropped
  // once the idle time has passed.
  if (CheckIdle(c) < 0) c.state = kSchedAccept;
}

void StepSendSize(Ctx& c) {
  if (c.phase) {
    // The size word is -1 for a refused login, 0 when there is nothing to serve or the file does
    // not open, and otherwise the byte count.
    int32_t word = -1;
    c.size = 0;
    c.total = 0;
    c.blocks = 0;
    if (c.granted) {
      word = 0;
      uint32_t size = File_Size(kScheduleStoredFile);
      // A stored file larger than one CRC list can describe is not served.
      if (size > 0 && size <= static_cast<uint32_t>(kScheduleMaxUpload)) {
        c.file = File_Open(kScheduleStoredFile, false);
        if (c.file != nullptr) word = static_cast<int32_t>(size);
      }
    }
    c.size = word > 0 ? word : 0;
    z9::StoreLE32(c.tx, static_cast<uint32_t>(word));
    c.phase = false;
    c.sent = 0;
  }
  int r = SendItem(c, c.tx, 4);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  if (c.refused || c.size == 0) {
    if (c.file != nullptr) File_Close(c.file);
    c.file = nullptr;
    Go(c, kSchedWaitClose);
  } else {
    Go(c, kSchedSendFile);
  }
}

// phase is set once per block: the block is read and its CRC noted a single time, then sent over
// as many polls as the socket needs. total grows only when the whole block is out.
void StepSendFile(Ctx& c) {
  if (c.phase) {
    c.itemLength = BlockLength(c);
    if (!File_Read(c.file, c.tx, static_cast<size_t>(c.itemLength)) || c.blocks >= kScheduleBlock / 2) {
      DropAndAccept(c);
      return;
    }
    PutCrc(c.crcList + 2 * c.blocks, Crc(c.tx, static_cast<size_t>(c.itemLength)));
    ++c.blocks;
    c.phase = false;
    c.sent = 0;
  }
  int r = SendItem(c, c.tx, c.itemLength);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  c.total += c.itemLength;
  if (c.total < c.size) {
    c.phase = true;
    return;
  }
  File_Close(c.file);
  c.file = nullptr;
  Go(c, kSchedSendCrcList);
}

void StepSendCrcList(Ctx& c) {
  int r = SendItem(c, c.crcList, 2 * c.blocks);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  DropAndAccept(c);
}

// Sends ten bytes: date, time and the CRC of these eight. 2024-03-05 14:07:09 goes out as 20240305
// and 140709. A clock that cannot be read gives zeros, as a refusal does.
void StepSendClock(Ctx& c) {
  if (c.phase) {
    int32_t date = 0, time = 0;
    ScheduleClock k{};
    if (!c.refused && Schedule_ReadClock(&k)) {
      date = k.year * 10000 + k.month * 100 + k.day;
      time = k.hour * 10000 + k.minute * 100 + k.second;
    }
    z9::StoreLE32(c.tx, static_cast<uint32_t>(date));
    z9::StoreLE32(c.tx + 4, static_cast<uint32_t>(time));
    PutCrc(c.tx + 8, Crc(c.tx, 8));
    c.phase = false;
    c.sent = 0;
  }
  int r = SendItem(c, c.tx, 10);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  if (c.refused) {
    Go(c, kSchedWaitClose);
    return;
  }
  const uint8_t picked[4] = {c.tx[0], c.tx[2], c.tx[4], c.tx[6]};
  PutCrc(c.ack, Crc(picked, 4));  // the acknowledgement expected
  Go(c, kSchedReceiveClockAck);
}

void StepReceiveClockAck(Ctx& c) {
  // These two bytes must be taken off the stream, or they would be read as the start of the next
  // login answer.
  int r = ReceiveItem(c, c.rx, 2);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  // Matching or not, the client may send its next command.
  Go(c, kSchedLogin);
}

void StepReceiveClock(Ctx& c) {
  int r = ReceiveItem(c, c.rx, 10);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  uint16_t crc = Crc(c.rx, 8);
  if (c.rx[8] != (crc & 0xFF) || c.rx[9] != (crc >> 8)) {
    DropAndAccept(c);
    return;
  }
  int32_t date = static_cast<int32_t>(z9::LoadLE32(c.rx));
  int32_t time = static_cast<int32_t>(z9::LoadLE32(c.rx + 4));
  HostLocalTime t = HostTime_LocalNow();
  t.year = date / 10000;
  // Undoes the packing of StepSendClock: 20240305 gives month 202403 % 100 = 3 and day 5.
  t.month = (date / 100) % 100;
  t.day = date % 100;
  t.hour = time / 10000;
  t.minute = (time / 100) % 100;
  t.second = time % 100;
  // The signs are tested first, so a negative date or time never reaches HostTime_SetLocal.
  if (date < 0 || time < 0 || !HostTime_SetLocal(t)) {
    DropAndAccept(c);
    return;
  }
  Go(c, kSchedSendClockAck);
}

void StepSendClockAck(Ctx& c) {
  if (c.phase) {
    // Takes the odd bytes, where the clock read takes the even ones. rx must still hold the date
    // and time just received.
    const uint8_t picked[4] = {c.rx[1], c.rx[3], c.rx[5], c.rx[7]};
    PutCrc(c.tx, Crc(picked, 4));
    c.phase = false;
    c.sent = 0;
  }
  int r = SendItem(c, c.tx, 2);
  if (r < 0) c.state = kSchedAccept;
  if (r != 1) return;
  Go(c, kSchedLogin);
}

}  // namespace

// With key 0x04030201, challenge A0 A1 A2 A3 and command -1 the mix is 01 A0 FF 02 A1 FF 03 A2 FF
// 04 A3 FF. The command is made unsigned first so that its bytes shift out plainly.
uint16_t ScheduleServer_LoginCrc(uint32_t key, const uint8_t challenge[4], int32_t command) {
  uint8_t mix[12];
  uint32_t cmd = static_cast<uint32_t>(command);
  for (int k = 0; k < 4; ++k) {
    mix[3 * k] = static_cast<uint8_t>(key >> (8 * k));
    mix[3 * k + 1] = challenge[k];
    mix[3 * k + 2] = static_cast<uint8_t>(cmd >> (8 * k));
  }
  return Crc(mix, sizeof mix);
}

// Takes no lock: StepListen calls it with g_lock held, and a std::mutex cannot be locked twice by
// one thread. Besides state, running and key it carries over the failure count and the pause, so a
// restart does not lift the wait after failed logins.
void ScheduleServer_Init() {
  Ctx& c = g_ctx;
  if (c.listener != kNoSocket) g_net->close(c.listener);
  Drop(c);
  Ctx fresh;
  fresh.state = c.state;
  fresh.running = c.running;
  std::memcpy(fresh.key, c.key, 4);
  fresh.failures = c.failures;
  fresh.pauseFrom = c.pauseFrom;
  fresh.pauseMs = c.pauseMs;
  c = fresh;
  Crc16_BuildTable();
}

void ScheduleServer_SetKey(uint32_t key) {
  std::lock_guard<std::mutex> hold(g_lock);
  z9::StoreLE32(g_ctx.key, key);
}

void ScheduleServer_Start() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ctx.running = true;
  // A listener still open from an earlier start is closed by StepListen, not here.
  g_ctx.state = kSchedListen;
}

void ScheduleServer_Poll() {
  std::lock_guard<std::mutex> hold(g_lock);
  Ctx& c = g_ctx;
  if (!c.running) return;
  switch (c.state) {
    case kSchedListen: StepListen(c); break;
    case kSchedAccept: StepAccept(c); break;
    case kSchedLogin: StepLogin(c); break;
    case kSchedReceiveFile: StepReceiveFile(c); break;
    case kSchedSendFile: StepSendFile(c); break;
    case kSchedReceiveCrcList: StepReceiveCrcList(c); break;
    case kSchedStore: StepStore(c); break;
    case kSchedWaitClose: StepWaitClose(c); break;
    case kSchedSendAck: StepSendAck(c); break;
    case kSchedSendSize: StepSendSize(c); break;
    case kSchedSendCrcList: StepSendCrcList(c); break;
    case kSchedSendClock: StepSendClock(c); break;
    case kSchedReceiveClock: StepReceiveClock(c); break;
    case kSchedReceiveClockAck: StepReceiveClockAck(c); break;
    case kSchedSendClockAck: StepSendClockAck(c); break;
    // A state outside the list drops the client and goes back to accepting.
    default: DropAndAccept(c); break;
  }
}

// The state keeps its last value. With running off the polls do nothing until ScheduleServer_Start
// sets it to listen again.
void ScheduleServer_Close() {
  std::lock_guard<std::mutex> hold(g_lock);
  Ctx& c = g_ctx;
  if (c.listener != kNoSocket) g_net->close(c.listener);
  c.listener = kNoSocket;
  Drop(c);
  c.running = false;
}

int32_t ScheduleServer_State() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_ctx.state;
}

bool ScheduleServer_Running() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_ctx.running;
}

// Sockets are closed through the table in force at that moment, so change it only while none is
// open.
void ScheduleServer_SetNetOps(const ScheduleServerNetOps* ops) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_net = ops != nullptr ? ops : &kSocketOps;
}

void ScheduleServer_SetChallengeSource(void (*source)(uint8_t* out, size_t n)) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_challenge = source != nullptr ? source : &KernelRandom;
}
