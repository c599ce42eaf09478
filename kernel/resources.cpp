// Resource table and the host-side table of the files and sockets it names.
#include "kernel/resources.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/database.h"
#include "platform/host/vmmem.h"

namespace {

// --- Host-side table -------------------------------------------------------
//
// Token layout: bit 0 set, bits 1-15 the slot index, bits 16-30 the slot's
// generation (1 to 32767, wrapping past 0), bit 31 clear.

constexpr uint32_t kMaxSlots = 0x8000;
constexpr uint16_t kMaxGeneration = 0x7FFF;

struct HostSlot {
  uint16_t generation = 1;
  uint16_t kind = Z9RES_FREE;  // Z9RES_FILE or Z9RES_SOCKET while in use
  FileHandle file = nullptr;
  Z9Socket socket = kZ9NoSocket;
};

std::mutex g_lock;
std::vector<HostSlot> g_slots;
std::vector<uint16_t> g_free;  // indexes of free slots, reused last-in first

uint32_t TokenOf(uint32_t index, uint16_t generation) {
  return (uint32_t{generation} << 16) | (index << 1) | 1u;
}

// The slot a token names while its object is in use, else null. Lock held.
HostSlot* SlotOf(uint32_t token, uint16_t kind) {
  if ((token & 1u) == 0 || (token >> 31) != 0) return nullptr;
  uint32_t index = (token >> 1) & (kMaxSlots - 1);
  if (index >= g_slots.size()) return nullptr;
  HostSlot& s = g_slots[index];
  if (s.kind != kind || s.generation != (token >> 16)) return nullptr;
  return &s;
}

// A slot for a new object; its token, or 0 when every slot is in use.
uint32_t TakeSlot(uint16_t kind, FileHandle file, Z9Socket socket) {
  std::lock_guard<std::mutex> hold(g_lock);
  uint32_t index;
  if (!g_free.empty()) {
    index = g_free.back();
    g_free.pop_back();
  } else if (g_slots.size() < kMaxSlots) {
    index = static_cast<uint32_t>(g_slots.size());
    g_slots.emplace_back();
  } else {
    return 0;
  }
  HostSlot& s = g_slots[index];
  s.kind = kind;
  s.file = file;
  s.socket = socket;
  return TokenOf(index, s.generation);
}

// Frees the slot a token names and hands its object out; a later token of
// the slot carries the next generation.
HostSlot GiveSlotBack(uint32_t token, uint16_t kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  HostSlot* s = SlotOf(token, kind);
  if (s == nullptr) return {};
  HostSlot out = *s;
  s->kind = Z9RES_FREE;
  s->file = nullptr;
  s->socket = kZ9NoSocket;
  s->generation = s->generation == kMaxGeneration ? 1 : s->generation + 1;
  g_free.push_back(static_cast<uint16_t>(s - g_slots.data()));
  return out;
}

HostSlot Lookup(uint32_t token, uint16_t kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  HostSlot* s = SlotOf(token, kind);
  return s ? *s : HostSlot{};
}

// --- The table in the database ------------------------------------------------

// The entries and their count; none when the descriptor does not describe
// 12-byte entries.
struct Entries {
  Z9Resource* at;
  uint32_t count;
  Z9Resource* begin() const { return at; }
  Z9Resource* end() const { return at + count; }
};

Entries TableOf(Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_RESOURCES];
  if (t.itemSize != sizeof(Z9Resource) || t.rawSize != 0) return {nullptr, 0};
  return {Z9Db_Table<Z9Resource>(db, Z9DB_RESOURCES), t.capacity};
}

template <typename Pred>
Z9Resource* FindIf(Z9Database* db, Pred pred) {
  for (Z9Resource& e : TableOf(db))
    if (pred(e)) return &e;
  return nullptr;
}

bool Held(const Z9Resource& e) { return e.kind != Z9RES_FREE; }

// The byte offset of element [index] when it lies inside the block, else
// false.
bool ElementAt(const Z9Resource& e, int32_t index, uint32_t elemSize, uint32_t* offset) {
  if (index < 0) return false;
  uint64_t end = (uint64_t(index) + 1) * elemSize;
  if (end > e.size) return false;
  *offset = static_cast<uint32_t>(end - elemSize);
  return true;
}

}  // namespace

Z9Resource* Z9Res_FindFree(Z9Database* db) {
  return FindIf(db, [](const Z9Resource& e) { return !Held(e); });
}

Z9Resource* Z9Res_FindHandle(Z9Database* db, uint32_t handle) {
  return FindIf(db, [handle](const Z9Resource& e) { return Held(e) && e.handle == handle; });
}

Z9Resource* Z9Res_FindSocket(Z9Database* db, uint32_t socket) {
  return FindIf(db, [socket](const Z9Resource& e) { return e.kind == Z9RES_SOCKET && e.handle == socket; });
}

Z9Resource* Z9Res_FindBlock(Z9Database* db, int32_t key) {
  return FindIf(db, [key](const Z9Resource& e) { return e.kind == Z9RES_INDEXED && e.key == key; });
}

bool Z9Res_AnyInUse(Z9Database* db) { return FindIf(db, Held) != nullptr; }

uint16_t Z9Res_AllocBlock(Z9Database* db, int32_t key, int32_t count, uint32_t elemSize) {
  if (key < 0 || key >= Z9RES_KEY_LIMIT || Z9Res_FindBlock(db, key) != nullptr) return 2;
  Z9Resource* e = Z9Res_FindFree(db);
  if (e == nullptr) return 2;
  if (count <= 0) return 3;
  uint64_t size = uint64_t(count) * elemSize;
  if (size == 0 || size > UINT32_MAX) return 4;
  VmAddr block = VmMem_Alloc(static_cast<uint32_t>(size));
  if (block == 0) return 4;
  *e = {block, static_cast<uint32_t>(size), static_cast<uint16_t>(key), Z9RES_INDEXED};
  return 1;
}

uint16_t Z9Res_ReadBlock(Z9Database* db, int32_t key, int32_t index, uint32_t elemSize, void* dst) {
  const Z9Resource* e = Z9Res_FindBlock(db, key);
  uint32_t at = 0;
  if (e == nullptr || !ElementAt(*e, index, elemSize, &at)) return 0;
  std::memcpy(dst, VmMem_As<uint8_t>(e->handle) + at, elemSize);
  return 1;
}

uint16_t Z9Res_WriteBlock(Z9Database* db, int32_t key, int32_t index, uint32_t elemSize,
                          const void* src) {
  const Z9Resource* e = Z9Res_FindBlock(db, key);
  if (e == nullptr) return 2;
  uint32_t at = 0;
  if (!ElementAt(*e, index, elemSize, &at)) return 3;
  std::memcpy(VmMem_As<uint8_t>(e->handle) + at, src, elemSize);
  return 1;
}

uint32_t Z9Res_HoldFile(Z9Resource* entry, FileHandle file) {
  if (file == nullptr) return 0;
  uint32_t token = TakeSlot(Z9RES_FILE, file, kZ9NoSocket);
  if (token == 0) {
    File_Close(file);
    return 0;
  }
  *entry = {token, 0, 1, Z9RES_FILE};
  return token;
}

uint32_t Z9Res_HoldSocket(Z9Resource* entry, Z9Socket socket) {
  if (socket == kZ9NoSocket) return kZ9NoSocket;
  uint32_t token = TakeSlot(Z9RES_SOCKET, nullptr, socket);
  if (token == 0) {
    Z9Sock_Close(socket);
    return kZ9NoSocket;
  }
  *entry = {token, 0, 1, Z9RES_SOCKET};
  return token;
}

FileHandle Z9Res_File(const Z9Resource* entry) {
  if (entry == nullptr || entry->kind != Z9RES_FILE) return nullptr;
  return Lookup(entry->handle, Z9RES_FILE).file;
}

Z9Socket Z9Res_Socket(const Z9Resource* entry) {
  if (entry == nullptr || entry->kind != Z9RES_SOCKET) return kZ9NoSocket;
  return Lookup(entry->handle, Z9RES_SOCKET).socket;
}

void Z9Res_Release(Z9Resource* entry) {
  switch (entry->kind) {
    case Z9RES_BLOCK:
    case Z9RES_INDEXED:
      VmMem_Free(entry->handle);
      break;
    case Z9RES_FILE:
      if (FileHandle f = GiveSlotBack(entry->handle, Z9RES_FILE).file) File_Close(f);
      break;
    case Z9RES_SOCKET:
      if (entry->handle != kZ9NoSocket) Z9Sock_Close(GiveSlotBack(entry->handle, Z9RES_SOCKET).socket);
      break;
    default:
      break;
  }
  *entry = {};
}

void Z9Res_ReleaseAll(Z9Database* db) {
  for (Z9Resource& e : TableOf(db))
    if (Held(e)) Z9Res_Release(&e);
}

void Z9Res_ForgetLoaded(Z9Database* db) {
  for (Z9Resource& e : TableOf(db)) e = {};
}
