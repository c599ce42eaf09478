#include "modbus/mbslave_blocks.h"

#include <array>
#include <cstdint>
#include <memory>

#include "kernel/commsrv.h"
#include "kernel/sfc.h"
#include "modbus/mbslave.h"
#include "platform/comport.h"
#include "platform/crc16.h"
#include <cstring>
#include <algorithm>
#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "modbus/mbslave_entry.h"
#include "platform/bytes.h"

namespace {

uint16_t Op(const uint8_t* ops, int k) { return z9::LoadLE16(ops + 2 * k); }

bool Bool(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_Get8BitPtr(db, Op(ops, k));
  return p && *static_cast<const uint8_t*>(p) != 0;
}

int32_t Dint(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_Get32BitPtr(db, Op(ops, k));
  return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
}

// Output BOOL, written only while its lock bit is clear.
void SetBool(Z9Database* db, const uint8_t* ops, int k, bool v) {
  uint16_t i = Op(ops, k);
  void* p = Z9Db_Get8BitPtr(db, i);
  const Z9DbTable& lk = db->table[Z9DB_LOCKS];
  bool locked = i < lk.capacity && (Z9Db_Table(db, Z9DB_LOCKS)[i] & Z9LOCK_8BIT);
  if (p && !locked) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}

// STRING operand as a NUL-ended text (empty when it names none).
const char* Text(Z9Database* db, const uint8_t* ops, int k) {
  const uint8_t* s = Z9VMStr_Ptr(db, Op(ops, k));
  return s ? Z9VMStr_BufChars(s) : "";
}

uint8_t* Table30(Z9Database* db) { return Z9Db_Table(db, Z9DB_MODBUS); }

bool Changed(Z9Database* db) { return (Z9Db_Status(db)->options & Z9OPT_CHANGED) != 0; }

// --- MBSLAVETCP -------------------------------------------------------------
//
// The server lives on the host side (it holds sockets); the instance keeps a
// handle to it (slot + 1 with a generation in the upper bits) and the open
// flag at byte 137,256. The server carries Modbus TCP only: its discovery
// socket is closed and workbench frames are dropped unanswered, so a block's
// port never serves downloads, file transfer or discovery.

constexpr int kTcpServers = 16;
constexpr uint32_t kOpenFlag = 137256;

struct TcpEntry {
  std::unique_ptr<Z9CommServer> server;
  uint32_t generation = 0;
};
std::array<TcpEntry, kTcpServers> g_tcp;
uint32_t g_generation = 0x5A;

Z9CommServer* TcpOf(uint32_t handle) {
  uint32_t slot = (handle & 0xFF) - 1;
  if (handle == 0 || slot >= kTcpServers) return nullptr;
  TcpEntry& e = g_tcp[slot];
  if (!e.server || e.generation != (handle >> 8)) return nullptr;
  return e.server.get();
}

uint32_t TcpOpen(uint16_t port) {
  for (uint32_t i = 0; i < kTcpServers; ++i) {
    TcpEntry& e = g_tcp[i];
    if (e.server) continue;
    auto s = std::make_unique<Z9CommServer>();
    Z9CommSettings settings{port, 1, nullptr};
    Z9Comm_Open(s.get(), &settings);
    Z9Sock_Close(s->discoverySocket);
    s->discoverySocket = kZ9NoSocket;
    if (s->listenSocket == kZ9NoSocket) {
      Z9Comm_Close(s.get());
      return 0;
    }
    e.server = std::move(s);
    e.generation = (++g_generation) & 0xFFFFFF;
    return (i + 1) | (e.generation << 8);
  }
  return 0;
}

void TcpClose(uint32_t handle) {
  Z9CommServer* s = TcpOf(handle);
  if (s == nullptr) return;
  Z9Comm_Close(s);
  g_tcp[(handle & 0xFF) - 1].server.reset();
}

void TcpServe(Z9Database* db, Z9CommServer* s) {
  Z9Comm_Poll(s);
  for (uint16_t slot = 1; slot <= kZ9CommSlots; ++slot) {
    uint16_t length = 0;
    const uint8_t* req = Z9Comm_GetRequest(s, slot, &length);
    if (req == nullptr) continue;
    uint8_t* ans = Z9Comm_GetAnswer(s, slot);
    if (ans == nullptr) continue;  // its previous answer is still going out
    if (!(req[0] == 'Z' && req[1] == '9')) {
      Z9Comm_QueueAnswer(s, slot, Z9MBS_AnswerFrame(Table30(db), req, length, ans, true, 0));
    }
    Z9Comm_ReleaseRequest(s, slot);
    return;  // one request per cycle
  }
}

// --- MBSLAVEUDP -------------------------------------------------------------

Z9Socket UdpSocket(const uint8_t* inst) { return z9::LoadLE32(inst); }
void SetUdpSocket(uint8_t* inst, Z9Socket s) { z9::StoreLE32(inst, s); }

int32_t UdpBlock(uint16_t command, Z9Database* db, VmAddr instance, const uint8_t* ops, bool ex) {
  uint8_t* inst = instance ? VmMem_As<uint8_t>(instance) : nullptr;
  switch (command) {
    case Z9FB_CMD_GET_CLASS_ID: return ex ? 47 : 38;
    case Z9FB_CMD_GET_INSTANCE_SIZE: return 4;
    case Z9FB_CMD_INIT_INSTANCE:
      if (inst) SetUdpSocket(inst, kZ9NoSocket);
      return 0;
    case Z9FB_CMD_EXIT_INSTANCE:
      if (inst) {
        Z9MBS_UdpClose(UdpSocket(inst));
        SetUdpSocket(inst, kZ9NoSocket);
      }
      return 0;
    case Z9FB_CMD_KEEP_INSTANCE:
      // A socket number saved by another process names nothing of ours.
      if (inst) {
        if (Changed(db)) Z9MBS_UdpClose(UdpSocket(inst));
        SetUdpSocket(inst, kZ9NoSocket);
      }
      return 0;
    case Z9FB_CMD_RUN: break;
    default: return 0;
  }
  if (inst == nullptr || ops == nullptr) return 0;
  bool enable = Bool(db, ops, 0);
  auto port = static_cast<uint16_t>(Dint(db, ops, 1));
  auto unit = static_cast<uint8_t>(Dint(db, ops, 2));
  bool crc = Bool(db, ops, 3);
  const char* name = ex ? Text(db, ops, 4) : nullptr;
  int out = ex ? 5 : 4;
  Z9Socket s = UdpSocket(inst);
  if (enable) {
    if (s == kZ9NoSocket && Z9MBS_FindSlave(Table30(db), name) != nullptr) {
      Z9MBS_UdpOpen(port, &s);
      SetUdpSocket(inst, s);
    }
    Z9MBS_UdpServe(db, s, crc, unit, name);
  } else if (s != kZ9NoSocket) {
    Z9MBS_UdpClose(s);
    s = kZ9NoSocket;
    SetUdpSocket(inst, s);
  }
  SetBool(db, ops, out, s != kZ9NoSocket);
  return 0;
}

}  // namespace

int32_t Z9Blk_MbSlaveTcp(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  uint8_t* inst = instance ? VmMem_As<uint8_t>(instance) : nullptr;
  switch (command) {
    case Z9FB_CMD_GET_CLASS_ID: return 53;
    case Z9FB_CMD_GET_INSTANCE_SIZE: return static_cast<int32_t>(kZ9MbSlaveTcpInstance);
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_INIT_INSTANCE:
      if (inst) std::fill(inst, inst + kZ9MbSlaveTcpInstance, 0);
      return 0;
    case Z9FB_CMD_EXIT_INSTANCE:
      if (inst) {
        TcpClose(z9::LoadLE32(inst));
        std::fill(inst, inst + kZ9MbSlaveTcpInstance, 0);
      }
      return 0;
    case Z9FB_CMD_KEEP_INSTANCE:
      if (inst && !Changed(db)) {
        // Hot start: the server reopens next cycle. A handle of this process
        // (a stop and hot start without a restart) is closed first.
        TcpClose(z9::LoadLE32(inst));
        std::fill(inst, inst + kZ9MbSlaveTcpInstance, 0);
      }
      return 0;
    case Z9FB_CMD_RUN: break;
    default: return 0;
  }
  if (inst == nullptr || ops == nullptr) return 0;
  bool enable = Bool(db, ops, 0);
  uint32_t handle = z9::LoadLE32(inst);
  Z9CommServer* s = TcpOf(handle);
  if (enable && s == nullptr) {
    handle = TcpOpen(static_cast<uint16_t>(Dint(db, ops, 1)));
    z9::StoreLE32(inst, handle);
  } else if (!enable && s != nullptr) {
    TcpClose(handle);
    z9::StoreLE32(inst, 0);
  } else if (enable) {
    TcpServe(db, s);
  }
  bool open = TcpOf(z9::LoadLE32(inst)) != nullptr;
  z9::StoreLE32(inst + kOpenFlag, open ? 1 : 0);
  SetBool(db, ops, 2, open);
  return 0;
}

int32_t Z9Blk_MbSlaveUdp(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return UdpBlock(command, db, instance, ops, false);
}

int32_t Z9Blk_MbSlaveUdpEx(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return UdpBlock(command, db, instance, ops, true);
}

// --- MBSLAVERTU -------------------------------------------------------------

namespace {

// Instance layout (576 bytes).
// The parse position (bytes 518-519) is how many held bytes the parser has
// already examined without a decision; the next call goes on from there
// instead of examining them again. It is 0 whenever the held bytes move.
constexpr uint32_t kRx = 0, kTx = 256, kRxCount = 512, kExpected = 514, kAlternative = 516,
                   kParsed = 518, kTxLength = 520, kTxDone = 522, kPort = 524, kRtuOpen = 568;
static_assert(kPort + sizeof(ComPort) <= kRtuOpen && kRtuOpen + 4 <= kZ9MbSlaveRtuInstance);

// Shared by the blocks of one port: every port number has its stamp.
std::array<uint32_t, kComPortCount> g_lastByte{};

struct Rtu {
  uint8_t* p;
  uint16_t Get(uint32_t off) const { return z9::LoadLE16(p + off); }
  void Set(uint32_t off, uint16_t v) const { z9::StoreLE16(p + off, v); }
  ComPort* Port() const { return reinterpret_cast<ComPort*>(p + kPort); }
  bool Open() const { return z9::LoadLE32(p + kRtuOpen) != 0; }
  void SetOpen(bool v) const { z9::StoreLE32(p + kRtuOpen, v ? 1 : 0); }
};

bool IsRequestCode(uint8_t fn) {
  return (fn >= 1 && fn <= 8) || fn == 15 || fn == 16 || fn == 17 || fn == 23 || fn == 43;
}

// Drops the bytes before the next plausible frame start.
void Resync(const Rtu& r, uint8_t unit) {
  uint16_t held = r.Get(kRxCount);
  uint8_t* rx = r.p + kRx;
  uint16_t k = 1;
  while (k < held) {
    if (rx[k] == unit || rx[k] == 0) {
      if (k + 1 >= held || IsRequestCode(rx[k + 1])) break;
      k = static_cast<uint16_t>(k + 2);  // a unit-or-0 byte and what follows it
      continue;
    }
    ++k;
  }
  if (k > held) k = held;
  std::memmove(rx, rx + k, held - k);
  r.Set(kRxCount, static_cast<uint16_t>(held - k));
  r.Set(kExpected, 0);
  r.Set(kAlternative, 0);
  r.Set(kParsed, 0);
}

void Drop(const Rtu& r, uint16_t n) {
  uint16_t held = r.Get(kRxCount);
  std::memmove(r.p + kRx, r.p + kRx + n, held - n);
  r.Set(kRxCount, static_cast<uint16_t>(held - n));
  r.Set(kParsed, 0);
}

// Where the parse goes on: past the bytes examined before, when that count
// still fits what is held (the unit may have changed since, and the lengths
// found so far are frame lengths); else from the first byte.
uint16_t ResumeAt(const Rtu& r, uint8_t unit) {
  uint16_t done = r.Get(kParsed), held = r.Get(kRxCount);
  const uint8_t* rx = r.p + kRx;
  bool fits = done <= held && r.Get(kExpected) <= 256 && r.Get(kAlternative) <= 256;
  if (done == 0 || !fits || (rx[0] != unit && rx[0] != 0)) return 0;
  return done;
}

// The next count of examined bytes at which the parse can decide anything
// after deciding nothing at n: the header bytes, the byte count of a
// multiple write, and the two frame lengths; the bytes in between only fill
// up a frame of known length.
uint16_t NextLook(uint16_t n, uint16_t expected, uint16_t alternative) {
  uint16_t next = n < 3 ? static_cast<uint16_t>(n + 1) : n < 7 ? 7 : UINT16_MAX;
  if (expected > n && expected < next) next = expected;
  if (alternative > n && alternative < next) next = alternative;
  return next == UINT16_MAX ? static_cast<uint16_t>(n + 1) : next;
}

// Parses the held bytes until a frame is answered or more bytes are needed;
// every byte is examined once, as n (the bytes examined) grows, and only the
// counts where a decision can fall are looked at.
void Parse(Z9Database* db, const Rtu& r, uint8_t unit, uint8_t unitInput, const char* name) {
  uint8_t* rx = r.p + kRx;
  for (int guard = 0; guard < 512; ++guard) {
    uint16_t held = r.Get(kRxCount);
    bool progressed = false;
    for (uint16_t n = ResumeAt(r, unit) + 1; n <= held; n = NextLook(n, r.Get(kExpected), r.Get(kAlternative))) {
      uint16_t expected = r.Get(kExpected);
      uint16_t alternative = r.Get(kAlternative);
      uint8_t fn = n >= 2 ? rx[1] : 0;
      if (n == 1) {
        if (rx[0] != unit && rx[0] != 0) {
          Resync(r, unit);
          progressed = true;
          break;
        }
        continue;
      }
      if (n == 2) {
        if (fn >= 1 && fn <= 4) {
          expected = 8, alternative = 3;
        } else if (fn == 5 || fn == 6 || fn == 8) {
          expected = 8, alternative = 8;
        } else if (fn == 15 || fn == 16) {
          expected = 7, alternative = 8;
        } else if (fn == 43) {
          expected = 7, alternative = 10;
        } else if (fn & 0x80) {
          expected = 0, alternative = 5;
        } else {
          Drop(r, 1);
          r.Set(kExpected, 0);
          r.Set(kAlternative, 0);
          progressed = true;
          break;
        }
        r.Set(kExpected, expected);
        r.Set(kAlternative, alternative);
      }
      if (n == 3 && fn >= 1 && fn <= 4) {
        alternative = rx[2] > 250 ? 0 : static_cast<uint16_t>(rx[2] + 5);
        r.Set(kAlternative, alternative);
      }
      if (n == 7 && (fn == 15 || fn == 16)) {
        expected = rx[6] > 246 ? 0 : static_cast<uint16_t>(rx[6] + 9);
        r.Set(kExpected, expected);
      } else if (n == expected && n >= 4) {
        uint16_t crc = Crc16_Compute(rx, n - 2u);
        if ((crc & 0xFF) == rx[n - 2] && (crc >> 8) == rx[n - 1]) {
          uint8_t* tx = r.p + kTx;
          uint16_t len = Z9MBS_Answer(Table30(db), rx, static_cast<uint16_t>(n - 2), tx, false, unitInput, name);
          if (len != 0 && len <= kZ9MbsMaxAnswer - 2) {
            uint16_t c = Crc16_Compute(tx, len);
            tx[len] = static_cast<uint8_t>(c & 0xFF);
            tx[len + 1] = static_cast<uint8_t>(c >> 8);
            r.Set(kTxLength, static_cast<uint16_t>(len + 2));
            r.Set(kTxDone, 0);
          }
          Drop(r, n);
          r.Set(kExpected, 0);
          r.Set(kAlternative, 0);
          return;
        }
        r.Set(kExpected, 0);
        expected = 0;
      }
      if (n >= 3 && n >= expected && n >= alternative) {
        // Another station's frame on a shared line (its answer, its length
        // known from the function code and byte count) is skipped whole.
        if (n == alternative && n >= 4) {
          uint16_t crc = Crc16_Compute(rx, n - 2u);
          if ((crc & 0xFF) == rx[n - 2] && (crc >> 8) == rx[n - 1]) {
            Drop(r, n);
            r.Set(kExpected, 0);
            r.Set(kAlternative, 0);
            progressed = true;
            break;
          }
        }
        // Past both lengths (or a length reached with a bad CRC): resynchronise.
        Resync(r, unit);
        progressed = true;
        break;
      }
    }
    if (!progressed) {
      r.Set(kParsed, held);
      return;  // waiting for more bytes
    }
  }
}

int32_t RtuBlock(uint16_t command, Z9Database* db, VmAddr instance, const uint8_t* ops, bool ex) {
  Rtu r{instance ? VmMem_As<uint8_t>(instance) : nullptr};
  switch (command) {
    case Z9FB_CMD_GET_CLASS_ID: return ex ? 48 : 39;
    case Z9FB_CMD_GET_INSTANCE_SIZE: return static_cast<int32_t>(kZ9MbSlaveRtuInstance);
    case Z9FB_CMD_INIT_INSTANCE:
      if (r.p) std::fill(r.p, r.p + kZ9MbSlaveRtuInstance, 0);
      return 0;
    case Z9FB_CMD_EXIT_INSTANCE:
      if (r.p && r.Open()) {
        ComPort_Close(r.Port());
        ComPort_Init(r.Port());
        r.SetOpen(false);
      }
      return 0;
    case Z9FB_CMD_KEEP_INSTANCE:
      if (r.p) r.SetOpen(ComPort_IsOpen(r.Port()));
      return 0;
    case Z9FB_CMD_RUN: break;
    default: return 0;
  }
  if (r.p == nullptr || ops == nullptr) return 0;
  bool enable = Bool(db, ops, 0);
  const char* settings = Text(db, ops, 1);
  auto unitInput = static_cast<uint8_t>(Dint(db, ops, 2));
  const char* name = ex ? Text(db, ops, 3) : nullptr;
  int out = ex ? 4 : 3;
  Z9MbDevice* slave = Z9MBS_FindSlave(Table30(db), name);
  if (enable && !r.Open()) {
    if (slave != nullptr) {
      std::fill(r.p, r.p + kZ9MbSlaveRtuInstance, 0);
      ComPort_Init(r.Port());
      r.SetOpen(ComPort_Open(r.Port(), settings) == 1);
    }
  } else if (!enable && r.Open()) {
    ComPort_Close(r.Port());
    ComPort_Init(r.Port());
    r.SetOpen(false);
  }
  if (r.Open() && slave != nullptr) {
    uint16_t pending = r.Get(kTxLength);
    if (pending != 0) {
      uint16_t done = r.Get(kTxDone);
      if (ComPort_Write(r.Port(), pending - done, r.p + kTx + done) > 0) {
        r.Set(kTxLength, 0);
        r.Set(kTxDone, 0);
      }
    } else {
      uint16_t held = r.Get(kRxCount);
      int got = 0;
      if (held < 256) got = ComPort_Read(r.Port(), 256 - held, r.p + kRx + held);
      if (got < 0) got = 0;
      r.Set(kRxCount, static_cast<uint16_t>(held + got));
      uint32_t now = Z9Db_Status(db)->cycleClock;
      int16_t port = r.Port()->port;
      uint32_t& stamp = g_lastByte[port >= 0 && port < kComPortCount ? port : 0];
      if (got > 0) {
        stamp = now;
      } else if (Z9VM_DayElapsed(now, stamp) > kZ9MbRtuStall) {
        r.Set(kRxCount, 0);
        r.Set(kExpected, 0);
        r.Set(kAlternative, 0);
        r.Set(kParsed, 0);
        stamp = now;
      }
      // The unit this block answers: the unit input, else the definition's.
      Parse(db, r, Z9MBS_SlaveUnit(slave, unitInput), unitInput, name);
    }
  }
  SetBool(db, ops, out, r.Open());
  return 0;
}

}  // namespace

void Z9MBS_ResetRtuStamps() { g_lastByte.fill(0); }

uint16_t Z9MBS_RtuTake(Z9Database* db, uint8_t* instance, const uint8_t* bytes, uint16_t n, uint8_t unit,
                       uint8_t unitInput, const char* name) {
  Rtu r{instance};
  r.Set(kTxLength, 0);
  uint16_t held = r.Get(kRxCount);
  if (held > 256) {
    held = 0;
    r.Set(kParsed, 0);
  }
  uint16_t take = n < 256 - held ? n : static_cast<uint16_t>(256 - held);
  std::memcpy(instance + kRx + held, bytes, take);
  r.Set(kRxCount, static_cast<uint16_t>(held + take));
  Parse(db, r, unit, unitInput, name);
  return r.Get(kTxLength);
}

int32_t Z9Blk_MbSlaveRtu(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return RtuBlock(command, db, instance, ops, false);
}

int32_t Z9Blk_MbSlaveRtuEx(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return RtuBlock(command, db, instance, ops, true);
}
