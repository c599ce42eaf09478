#include "modbus/mbslave_blocks.h"

#include <array>
#include <memory>

#include "kernel/commsrv.h"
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
