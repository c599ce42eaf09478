// Public variables: the subscription state of table 32. Publishing and the
// value events are not built yet: nothing is sent.
#include "kernel/pubvars.h"

#include <cstring>

#include "kernel/database.h"

uint16_t Z9Pub_Open(const Z9CodeImage*, Z9Database*, Z9EventServer*) { return 0; }
void Z9Pub_Close(Z9Database*, Z9EventServer*) {}
void Z9Pub_Cycle(Z9Database*, Z9EventServer*) {}
void Z9Pub_SyncHmiStrings(Z9Database*) {}

// --- Subscription state (table 32) -------------------------------------------
// The entries are kept here; producing value events from them belongs to the
// event server's side (Z9Pub_Cycle).

namespace {

constexpr uint16_t kClients = 32;

Z9PubVar* Entries(Z9Database* db) { return Z9Db_Table<Z9PubVar>(db, Z9DB_PUBVARS); }

uint8_t ValueSize(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_STRING: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_TIME: case Z9TYPE_UDINT: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return 8;
    default: return 0;
  }
}

// The value's address (a STRING's length byte), 0 when the variable is not
// inside its table.
VmAddr ValueAddr(const Z9Database* db, uint16_t type, uint16_t index, uint32_t offset) {
  uint32_t size = ValueSize(type);
  bool str = type == Z9TYPE_STRING;
  if (offset != 0) {
    const Z9DbTable& im = db->table[Z9DB_INSTMEM];
    uint32_t need = str ? 2 : size;
    if (offset > Z9Db_TableSize(im) || need > Z9Db_TableSize(im) - offset) return 0;
    return im.data + offset + (str ? 1 : 0);
  }
  void* p = Z9Db_GetVarPtr(db, type, index, nullptr, nullptr);
  return p != nullptr ? VmMem_Addr(p) + (str ? 1 : 0) : 0;
}

}  // namespace

uint8_t Z9Pub_ClientState(const Z9PubVar* e, uint16_t client) {
  if (client < 1 || client > kClients) return 0;
  unsigned n = client - 1u;
  return (e->states[n / 4] >> (2 * (n % 4))) & 3;
}

void Z9Pub_SetClientState(Z9PubVar* e, uint16_t client, uint8_t state) {
  if (client < 1 || client > kClients) return;
  unsigned n = client - 1u, shift = 2 * (n % 4);
  e->states[n / 4] = static_cast<uint8_t>((e->states[n / 4] & ~(3u << shift)) | ((state & 3u) << shift));
}

void Z9Pub_RemoveEntry(Z9Database* db, uint16_t position) {
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  if (position >= t.used) return;
  Z9PubVar* e = Entries(db);
  e[position] = e[t.used - 1];
  --t.used;
}

uint16_t Z9Pub_Subscribe(Z9Database* db, uint16_t client, uint16_t type, uint16_t index,
                         uint16_t publicId, uint32_t offset) {
  if (db == nullptr || client > kClients) return 0;
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  Z9PubVar* e = Entries(db);
  if (client != 0) {
    for (uint16_t i = 0; i < t.used; ++i) {
      if (e[i].typeCode != type || e[i].index != index || e[i].instanceOffset != offset ||
          (e[i].flags & Z9PUB_PUBLISHED)) {
        continue;
      }
      if (Z9Pub_ClientState(&e[i], client) != 0) return 0;  // already subscribed
      Z9Pub_SetClientState(&e[i], client, 2);
      e[i].flags = Z9PUB_PENDING;
      ++e[i].subscribers;
      return static_cast<uint16_t>(i + 1);
    }
  }
  if (t.used >= t.capacity || ValueSize(type) == 0) return 0;
  VmAddr value = ValueAddr(db, type, index, offset);
  if (value == 0) return 0;
  Z9PubVar& n = e[t.used];
  n = Z9PubVar{};
  n.size = ValueSize(type);
  n.typeCode = static_cast<uint8_t>(type);
  n.index = index;
  n.instanceOffset = offset;
  n.value = value;
  n.subscribers = 1;
  if (client == 0) {
    std::memset(n.states, 0xAA, sizeof n.states);  // every client: value due
    n.flags = Z9PUB_PENDING | Z9PUB_PUBLISHED;
    n.publicId = publicId;
  } else {
    Z9Pub_SetClientState(&n, client, 1);
  }
  return ++t.used;
}

uint16_t Z9Pub_Unsubscribe(Z9Database* db, uint16_t client, uint16_t type, uint16_t index,
                           uint32_t offset) {
  if (db == nullptr || client > kClients) return 1;
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  Z9PubVar* e = Entries(db);
  for (uint16_t i = 0; i < t.used; ++i) {
    if (e[i].typeCode != type || e[i].index != index || e[i].instanceOffset != offset) continue;
    bool published = (e[i].flags & Z9PUB_PUBLISHED) != 0;
    if (client == 0) {
      if (!published) return 1;
      Z9Pub_RemoveEntry(db, i);
      return 0;
    }
    if (published || Z9Pub_ClientState(&e[i], client) == 0) continue;
    Z9Pub_SetClientState(&e[i], client, 0);
    if (e[i].subscribers > 0) --e[i].subscribers;
    if (e[i].subscribers == 0) Z9Pub_RemoveEntry(db, i);
    return 0;
  }
  return 1;
}
