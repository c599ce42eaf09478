// Public variables: the entries of table 32 (the code's published variables
// and the debugger's subscriptions), the value events built from them every
// cycle, the exchange of published variables with the HMI registers and of
// PUB_STRING registrations with the HMI string registers.
#include "kernel/pubvars.h"

#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/evtsrv.h"
#include "kernel/kclock.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"
#include "kernel/sysflags.h"

// Keeps program variables, remote clients and HMI registers in step. Z9Pub_Open empties the table
// and loads the code's list, and Z9Pub_Cycle then makes one pass per call: a published entry is
// first exchanged with its register, then compared with its kept value and posted to the clients.
// The kept value serves both the exchange and the change detection, so it may be renewed only
// after the exchange. Removing an entry moves the last one into the gap, which is why the loops
// that remove run downward. STRING registers take a separate path, with their own list and a CRC
// as the kept value.
ScheduleOutputsRec ScheduleOutputs{};
PubStringListRec PubStringList{};

// --- Subscription state (table 32) -------------------------------------------
// The entries are kept here; producing value events from them belongs to the
// event server's side (Z9Pub_Cycle).

namespace {

constexpr uint16_t kClients = 32;

Z9PubVar* Entries(Z9Database* db) { return Z9Db_Table<Z9PubVar>(db, Z9DB_PUBVARS); }

// 0 marks a type that cannot be subscribed. A STRING counts as 1 only to pass that test; its real
// extent comes from its length byte.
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
    // The offset is compared first so that the subtraction cannot wrap. In a table of 100 bytes a
    // REAL at offset 96 fits (4 bytes left), one at 97 is refused. A STRING needs its capacity and
    // length bytes inside.
    if (offset > Z9Db_TableSize(im) || need > Z9Db_TableSize(im) - offset) return 0;
    return im.data + offset + (str ? 1 : 0);
  }
  void* p = Z9Db_GetVarPtr(db, type, index, nullptr, nullptr);
  return p != nullptr ? VmMem_Addr(p) + (str ? 1 : 0) : 0;
}

}  // namespace

uint8_t Z9Pub_ClientState(const Z9PubVar* e, uint16_t client) {
  if (client < 1 || client > kClients) return 0;
  // Four clients share a byte: client 6 gives n = 5, so byte 1, shifted by 2.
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
  // The last entry gets a new position and with it a new entry number. Removing the last entry
  // copies it onto itself. A loop that removes and goes on must not skip the moved entry.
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
      // Clients share one entry per variable, but never a published one: that carries a public ID
      // and outlives its subscribers.
      if (e[i].typeCode != type || e[i].index != index || e[i].instanceOffset != offset ||
          (e[i].flags & Z9PUB_PUBLISHED)) {
        continue;
      }
      if (Z9Pub_ClientState(&e[i], client) != 0) return 0;  // already subscribed
      Z9Pub_SetClientState(&e[i], client, 2);
      // The assignment also drops Z9PUB_KEPT, so the next pass takes the value as changed and
      // sends it to all subscribers of the entry, not just the new one.
      e[i].flags = Z9PUB_PENDING;
      ++e[i].subscribers;
      return static_cast<uint16_t>(i + 1);
    }
  }
  if (t.used >= t.capacity || ValueSize(type) == 0) return 0;
  VmAddr value = ValueAddr(db, type, index, offset);
  if (value == 0) return 0;
  Z9PubVar& n = e[t.used];
  // Clears what a removed entry may have left in the slot.
  n = Z9PubVar{};
  n.size = ValueSize(type);
  n.typeCode = static_cast<uint8_t>(type);
  n.index = index;
  n.instanceOffset = offset;
  n.value = value;
  n.subscribers = 1;
  if (client == 0) {
    // 0xAA is 10 10 10 10 in binary, state 2 for four clients in each byte.
    std::memset(n.states, 0xAA, sizeof n.states);  // every client: value due
    n.flags = Z9PUB_PENDING | Z9PUB_PUBLISHED;
    n.publicId = publicId;
  } else {
    // State 1 is enough: without Z9PUB_KEPT the first pass sends to every subscribed client, due
    // or not.
    Z9Pub_SetClientState(&n, client, 1);
  }
  // The answer is position + 1, which leaves 0 free for a refusal.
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
    // Goes on searching, as the same variable can have a published entry and a subscribed one.
    if (published || Z9Pub_ClientState(&e[i], client) == 0) continue;
    Z9Pub_SetClientState(&e[i], client, 0);
    if (e[i].subscribers > 0) --e[i].subscribers;
    // The return right after it means the moved entry cannot upset this scan.
    if (e[i].subscribers == 0) Z9Pub_RemoveEntry(db, i);
    return 0;
  }
  return 1;
}

// --- Value events ----------------------------------------------------------------

namespace {

constexpr uint32_t kLongString = 222;

void Empty(Z9Database* db) { db->table[Z9DB_PUBVARS].used = 0; }

// A slot whose client went no longer wants what its old client subscribed.
void DropGoneClients(Z9Database* db, uint32_t gone) {
  if (gone == 0) return;
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  Z9PubVar* e = Entries(db);
  for (uint16_t i = 0; i < t.used; ++i) {
    for (uint16_t n = 1; n <= kClients; ++n) {
      // Bit n - 1 of `gone` stands for client n. An entry left without subscribers is not removed
      // here but at the end of its turn in Z9Pub_Produce.
      if ((gone & (1u << (n - 1))) == 0 || Z9Pub_ClientState(&e[i], n) == 0) continue;
      Z9Pub_SetClientState(&e[i], n, 0);
      if (e[i].subscribers > 0) --e[i].subscribers;
    }
  }
}

struct Stamp {
  uint32_t date, timeOfDay;
};

// The value event's data: key, type, index, value and the instance offset.
// Answers the length; *longText is set for a STRING above 222 characters.
uint16_t EventData(const Z9PubVar* e, uint16_t position, uint8_t* out, const uint8_t** longText,
                   uint8_t* longLength) {
  bool published = (e->flags & Z9PUB_PUBLISHED) != 0;
  // A subscription's key is the entry number as Z9Pub_Subscribe counts it, from 1.
  z9::StoreBE16(out, published ? e->publicId : static_cast<uint16_t>(position + 1));
  out[2] = e->typeCode;
  // Index 0 on the wire tells that four offset bytes follow the value. A REAL takes 5 + 4 = 9
  // bytes by index and 13 by offset.
  bool byOffset = e->instanceOffset != 0 || e->index == 0;
  z9::StoreBE16(out + 3, byOffset ? 0 : e->index);
  uint16_t n = 5;
  const uint8_t* v = VmMem_As<uint8_t>(e->value);
  *longText = nullptr;
  if (e->typeCode == Z9TYPE_STRING) {
    uint8_t len = v[0];
    if (len > kLongString) {
      *longText = v + 1;
      *longLength = len;
      // Length 0 stands in for the text, which SendTo posts as an event of its own.
      out[n++] = 0;
    } else {
      out[n++] = len;
      std::memcpy(out + n, v + 1, len);
      n = static_cast<uint16_t>(n + len);
    }
  } else {
    switch (e->size) {
      case 1: out[n] = v[0]; break;
      // Variables are little-endian in memory and big-endian in the event: 34 12 goes out as 12
      // 34.
      case 2: z9::StoreBE16(out + n, z9::LoadLE16(v)); break;
      case 4: z9::StoreBE32(out + n, z9::LoadLE32(v)); break;
      default: z9::StoreBE64(out + n, z9::LoadLE64(v)); break;
    }
    n = static_cast<uint16_t>(n + e->size);
  }
  if (byOffset) {
    z9::StoreBE32(out + n, e->instanceOffset);
    n = static_cast<uint16_t>(n + 4);
  }
  return n;
}

// Sends the entry's value to client slot n: 0 unconnected, 1 refused, 2 queued.
int SendTo(Z9EventServer* evt, const Z9PubVar* e, uint16_t position, uint16_t n, const Stamp& at) {
  // The longest event is 5 + 1 + 222 + 4 = 232 bytes, a STRING of 222 characters addressed by
  // offset. Raising kLongString needs this buffer checked.
  uint8_t data[256];
  const uint8_t* longText = nullptr;
  uint8_t longLength = 0;
  uint16_t length = EventData(e, position, data, &longText, &longLength);
  uint8_t sub = (e->flags & Z9PUB_PUBLISHED) ? 255 : 2;
  int unconnected = 0;
  // The text goes ahead of its value event, and if it is not accepted the value event is not
  // posted. If only the value event is refused, the retry posts both again. The server counts its
  // slots from 0, hence n - 1.
  if (longText != nullptr &&
      Z9EvtSrv_PostToClient(evt, kZ9EvtClassLongString, sub, longLength, longText, n - 1, &unconnected,
                            at.date, at.timeOfDay) != 0) {
    return unconnected ? 0 : 1;
  }
  if (Z9EvtSrv_PostToClient(evt, kZ9EvtClassValue, sub, length, data, n - 1, &unconnected, at.date,
                            at.timeOfDay) != 0) {
    return unconnected ? 0 : 1;
  }
  return 2;
}

void SendToClients(Z9EventServer* evt, Z9PubVar* e, uint16_t position, bool onlyDue, const Stamp& at) {
  for (uint16_t n = 1; n <= kClients; ++n) {
    uint8_t state = Z9Pub_ClientState(e, n);
    // A retry passes over clients that are up to date, so one full queue does not cause repeats
    // for the others.
    if (state == 0 || (onlyDue && state != 2)) continue;
    switch (SendTo(evt, e, position, n, at)) {
      case 0:
        Z9Pub_SetClientState(e, n, 0);
        if (e->subscribers > 0) --e->subscribers;
        break;
      case 1:
        // State 2 and the pending flag together bring about the retry: the flag makes the next
        // pass look at the entry, the state picks the client.
        Z9Pub_SetClientState(e, n, 2);
        e->flags |= Z9PUB_PENDING;
        break;
      default: Z9Pub_SetClientState(e, n, 1); break;
    }
  }
}

}  // namespace

bool Z9Pub_HasChanged(const Z9PubVar* e) {
  const uint8_t* v = VmMem_As<uint8_t>(e->value);
  if (e->typeCode == Z9TYPE_STRING) {
    // `kept` holds the CRC in bytes 0 and 1 and the length in byte 2, as Z9Pub_KeepValue lays them
    // out; the two must change together.
    return v[0] != e->kept[2] || Crc16_Compute(v + 1, v[0]) != z9::LoadLE16(e->kept);
  }
  // Bitwise, so a REAL going from 0 to -0 counts as a change here, unlike in SameAsKept.
  return std::memcmp(v, e->kept, e->size) != 0;
}

void Z9Pub_KeepValue(Z9PubVar* e) {
  const uint8_t* v = VmMem_As<uint8_t>(e->value);
  if (e->typeCode == Z9TYPE_STRING) {
    z9::StoreLE16(e->kept, Crc16_Compute(v + 1, v[0]));
    e->kept[2] = v[0];
  } else {
    std::memcpy(e->kept, v, e->size);
  }
}


// --- HMI registers -----------------------------------------------------------

namespace {

constexpr uint16_t kHmiIdMax = 8192;
constexpr uint16_t kScheduleFirstId = 5001;
constexpr uint16_t kScheduleLastId = 5030;

// Write mode: the first cycle, or the first cycle after an on-line change.
bool HmiWriteMode(const Z9Database* db) {
  return FirstCycleFlag.load() == 1 || (Z9Db_Status(db)->options & Z9OPT_CHANGED) != 0;
}

bool HasRegister(uint8_t type) { return type != Z9TYPE_STRING && ValueSize(type) != 0; }

// The register as the value's bytes (little-endian, the entry's size).
void GetRegister(uint8_t type, int reg, uint8_t* out) {
  // The locals start at 0, so a getter that leaves its argument alone gives 0. USINT is read
  // straight into `out`, which the caller has zeroed for the same result.
  switch (type) {
    case Z9TYPE_BOOL: { bool v = false; UserShare_Get_Coil(reg, &v); out[0] = v ? 1 : 0; break; }
    case Z9TYPE_SINT: { int8_t v = 0; UserShare_Get_Char(reg, &v); out[0] = static_cast<uint8_t>(v); break; }
    case Z9TYPE_USINT: UserShare_Get_UChar(reg, out); break;
    case Z9TYPE_INT: { int16_t v = 0; UserShare_Get_Short(reg, &v); z9::StoreLE16(out, static_cast<uint16_t>(v)); break; }
    case Z9TYPE_UINT: { uint16_t v = 0; UserShare_Get_UShort(reg, &v); z9::StoreLE16(out, v); break; }
    case Z9TYPE_DINT: { int32_t v = 0; UserShare_Get_Long(reg, &v); z9::StoreLE32(out, static_cast<uint32_t>(v)); break; }
    case Z9TYPE_TIME: case Z9TYPE_UDINT: { uint32_t v = 0; UserShare_Get_ULong(reg, &v); z9::StoreLE32(out, v); break; }
    case Z9TYPE_REAL: { float v = 0; UserShare_Get_Float(reg, &v); std::memcpy(out, &v, 4); break; }
    case Z9TYPE_LINT: { int64_t v = 0; UserShare_Get_Int64(reg, &v); z9::StoreLE64(out, static_cast<uint64_t>(v)); break; }
    case Z9TYPE_ULINT: { uint64_t v = 0; UserShare_Get_UInt64(reg, &v); z9::StoreLE64(out, v); break; }
    case Z9TYPE_LREAL: { double v = 0; UserShare_Get_Double(reg, &v); std::memcpy(out, &v, 8); break; }
    default: break;
  }
}

void SetRegister(uint8_t type, int reg, const uint8_t* in) {
  switch (type) {
    case Z9TYPE_BOOL: UserShare_Set_Coil(reg, in[0] != 0); break;
    case Z9TYPE_SINT: UserShare_Set_Char(reg, static_cast<int8_t>(in[0])); break;
    case Z9TYPE_USINT: UserShare_Set_UChar(reg, in[0]); break;
    case Z9TYPE_INT: UserShare_Set_Short(reg, static_cast<int16_t>(z9::LoadLE16(in))); break;
    case Z9TYPE_UINT: UserShare_Set_UShort(reg, z9::LoadLE16(in)); break;
    case Z9TYPE_DINT: UserShare_Set_Long(reg, static_cast<int32_t>(z9::LoadLE32(in))); break;
    case Z9TYPE_TIME: case Z9TYPE_UDINT: UserShare_Set_ULong(reg, z9::LoadLE32(in)); break;
    case Z9TYPE_REAL: { float v; std::memcpy(&v, in, 4); UserShare_Set_Float(reg, v); break; }
    case Z9TYPE_LINT: UserShare_Set_Int64(reg, static_cast<int64_t>(z9::LoadLE64(in))); break;
    case Z9TYPE_ULINT: UserShare_Set_UInt64(reg, z9::LoadLE64(in)); break;
    case Z9TYPE_LREAL: { double v; std::memcpy(&v, in, 8); UserShare_Set_Double(reg, v); break; }
    default: break;
  }
}

// The register against the kept value: REAL and LREAL as numbers (0 and -0
// equal), except that equal bits are always equal (a NaN kept and still in
// the register is not a change by the HMI program), the others bitwise.
bool SameAsKept(uint8_t type, const uint8_t* reg, const uint8_t* kept, uint8_t size) {
  if (std::memcmp(reg, kept, size) == 0) return true;
  if (type == Z9TYPE_REAL) {
    float a, b;
    std::memcpy(&a, reg, 4), std::memcpy(&b, kept, 4);
    return a == b;
  }
  if (type == Z9TYPE_LREAL) {
    double a, b;
    std::memcpy(&a, reg, 8), std::memcpy(&b, kept, 8);
    return a == b;
  }
  return false;
}

// Schedule n's BOOL, DINT and REAL outputs are the variables published at
// 5001 + 3n, 5002 + 3n and 5003 + 3n (only with the matching type).
void BindScheduleOutput(const Z9PubVar* e) {
  if (e->publicId < kScheduleFirstId || e->publicId > kScheduleLastId) return;
  // ID 5008 gives k = 7, so n = 2 and k % 3 = 1: the DINT of schedule 2. The last ID, 5030, gives
  // k = 29, the REAL of schedule 9, which still fits the ten slots.
  unsigned k = e->publicId - kScheduleFirstId, n = k / 3;
  static constexpr uint8_t kTypes[3] = {Z9TYPE_BOOL, Z9TYPE_DINT, Z9TYPE_REAL};
  if (e->typeCode != kTypes[k % 3]) return;
  VmAddr* slot[3] = {ScheduleOutputs.boolOut, ScheduleOutputs.dintOut, ScheduleOutputs.realOut};
  slot[k % 3][n] = e->value;
}

// Exchanges a published entry with its register: write mode writes the
// register; otherwise a register that still holds the kept value takes the
// variable when that changed, and a register the HMI program changed is
// written into the variable.
void ExchangeHmi(Z9PubVar* e, bool writeMode) {
  if (e->publicId < 1 || e->publicId > kHmiIdMax || !HasRegister(e->typeCode) || e->value == 0) return;
  uint8_t* v = VmMem_As<uint8_t>(e->value);
  int reg = e->publicId;
  if (writeMode) {
    SetRegister(e->typeCode, reg, v);
    BindScheduleOutput(e);
    return;
  }
  uint8_t r[8] = {};
  GetRegister(e->typeCode, reg, r);
  // The kept value shows which side moved. With 5 kept, register 5 and variable 7, the register
  // becomes 7; with 5 kept, register 9 and variable 7, the variable becomes 9, so the HMI wins
  // when both changed. Z9Pub_Produce must renew the kept value afterwards, or the register would
  // look changed again.
  if (SameAsKept(e->typeCode, r, e->kept, e->size)) {
    if (std::memcmp(v, e->kept, e->size) != 0) SetRegister(e->typeCode, reg, v);
  } else {
    std::memcpy(v, r, e->size);
  }
}

}  // namespace

uint16_t Z9Pub_Produce(Z9Database* db, Z9EventServer* evt, bool publishedOn, bool subscriptionsOn) {
  if (db == nullptr || evt == nullptr) return 0;
  // Comes before the connection check below, so that a new client in a reused slot does not
  // inherit the old one's subscriptions.
  DropGoneClients(db, Z9EvtSrv_TakeGoneClients(evt));
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  if (t.used == 0) return 0;
  Stamp at{};
  Z9Clock_DateTime(0, &at.date, &at.timeOfDay, nullptr);
  bool writeMode = HmiWriteMode(db);
  bool clientsChanged = Z9EvtSrv_TakeClientsChanged(evt) != 0;
  Z9PubVar* e = Entries(db);
  uint16_t built = 0;
  // Runs downward because the removal at the end of a turn fills position i with the last entry,
  // which has already had its turn.
  for (uint16_t i = t.used; i-- > 0;) {
    Z9PubVar* v = &e[i];
    bool published = (v->flags & Z9PUB_PUBLISHED) != 0;
    // Done before the comparison, so a value entered at the HMI goes out to the clients in the
    // same pass.
    if (published) ExchangeHmi(v, writeMode);
    if (published && !publishedOn && v->value != 0) {
      // No events now: the kept value still follows what the exchange
      // settled on (else the register would win over every change of the
      // application); unmarked, so the next pass with events sends it.
      Z9Pub_KeepValue(v);
      v->flags &= static_cast<uint16_t>(~Z9PUB_KEPT);
    } else if (v->typeCode != 0 && v->value != 0 && (published ? publishedOn : subscriptionsOn)) {
      bool changed;
      if (clientsChanged) {
        for (uint16_t n = 1; n <= kClients; ++n) {
          uint8_t state = Z9Pub_ClientState(v, n);
          // After a connection change a published entry is due for all 32 slots, and SendTo drops
          // the unconnected ones again. A subscription is renewed only for the clients that
          // already hold it.
          if (published && state == 0) {
            Z9Pub_SetClientState(v, n, 2);
            ++v->subscribers;
          } else if (!published && state != 0) {
            Z9Pub_SetClientState(v, n, 2);
          }
        }
        v->flags |= Z9PUB_PENDING;
        changed = true;
      } else if (v->flags & Z9PUB_KEPT) {
        changed = Z9Pub_HasChanged(v);
      } else {
        // Nothing has been kept yet, so there is nothing to compare with and the value is sent.
        v->flags |= Z9PUB_KEPT;
        changed = true;
      }
      if (changed) {
        // Kept even if a client then refuses the event; from here on that client's state, not the
        // kept value, remembers what is owed.
        Z9Pub_KeepValue(v);
        // Cleared before the send, because SendToClients sets it again for a refusal.
        v->flags &= static_cast<uint16_t>(~Z9PUB_PENDING);
        SendToClients(evt, v, i, false, at);
        // Counts entries rather than posts, and also an entry whose posts were refused.
        ++built;
      } else if (v->flags & Z9PUB_PENDING) {
        v->flags &= static_cast<uint16_t>(~Z9PUB_PENDING);
        SendToClients(evt, v, i, true, at);
        ++built;
      }
    }
    // Published entries stay at a count of 0, since the code's list owns them and a later client
    // may want them.
    if (!published && v->subscribers == 0) Z9Pub_RemoveEntry(db, i);
  }
  return built;
}

uint16_t Z9Pub_Open(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt) {
  if (db == nullptr) return 0;
  Empty(db);
  if (evt != nullptr) {
    Z9EvtSrv_TakeGoneClients(evt);  // the emptied table holds nobody's subscriptions
    Z9EvtSrv_Broadcast(evt, kZ9EvtClassSystem, 8, 0, nullptr);
  }
  return code != nullptr ? Z9Pub_LoadFromCode(code, db) : 0;
}

// Records {type (0 ends), flags (0x80: an instance offset follows), u16
// index, u16 public ID, u16 k, k words, u32 offset}; each read is checked
// against the image's extent (a list running past it ends with a refusal).
uint16_t Z9Pub_LoadFromCode(const Z9CodeImage* code, Z9Database* db) {
  if (code == nullptr || db == nullptr) return 0;
  const uint8_t* list = Z9Code_PublicVarList(code);
  if (list == nullptr) return 0;
  const uint8_t* base = Z9Code_Bytes(code);
  uint64_t extent = Z9Code_ImageExtent(code);
  uint64_t p = static_cast<uint64_t>(list - base);
  // Testing `at` first keeps the subtraction from wrapping. With an extent of 100, 8 bytes at 96
  // are refused, as only 4 remain. Entries added before such a refusal stay in the table.
  auto in = [&](uint64_t at, uint64_t len) { return at <= extent && len <= extent - at; };
  uint16_t refused = 0;
  for (;;) {
    if (!in(p, 1)) return 1;
    const uint8_t* r = base + p;
    if (r[0] == 0) return refused;
    if (!in(p, 8)) return 1;
    bool byOffset = (r[1] & 0x80) != 0;
    // The k words are skipped unread. With k = 2 and an offset the record is 8 + 4 + 4 = 16 bytes
    // long, and the offset is its last four, from byte 12.
    uint64_t len = 8 + 2ull * z9::LoadLE16(r + 6) + (byOffset ? 4 : 0);
    if (!in(p, len)) return 1;
    uint32_t offset = byOffset ? z9::LoadLE32(r + len - 4) : 0;
    // A refused variable does not end the load; the records after it are still tried.
    if (Z9Pub_Subscribe(db, 0, r[0], z9::LoadLE16(r + 2), z9::LoadLE16(r + 4), offset) == 0) refused = 1;
    p += len;
  }
}

void Z9Pub_DropCodeEntries(Z9Database* db) {
  if (db == nullptr) return;
  Z9DbTable& t = db->table[Z9DB_PUBVARS];
  Z9PubVar* e = Entries(db);
  // Downward, so that the entry moved into a gap is one already examined.
  for (uint16_t i = t.used; i-- > 0;) {
    if (e[i].flags & Z9PUB_PUBLISHED) Z9Pub_RemoveEntry(db, i);
  }
}

void Z9Pub_Close(Z9Database* db, Z9EventServer* evt) {
  if (evt != nullptr) {
    // Old value events are cleared before the broadcast, so that the clearing cannot touch an
    // event posted after it.
    Z9EvtSrv_ClearValueQueues(evt);
    Z9EvtSrv_Broadcast(evt, kZ9EvtClassSystem, 9, 0, nullptr);
  }
  if (db != nullptr) Empty(db);
}

void Z9Pub_Cycle(Z9Database* db, Z9EventServer* evt) {
  if (db == nullptr || evt == nullptr) return;
  // This bit stops only the events of published entries; their register exchange and the
  // subscriptions go on.
  bool publishedOn = (Z9Db_Status(db)->state & Z9ST_NO_PUBLISH) == 0;
  Z9Pub_Produce(db, evt, publishedOn, true);
}

// --- String registers ------------------------------------------------------------

namespace {

// Tells a first run from a last run at tick 0, so the first call is not held back.
bool g_stringsRan = false;
uint32_t g_stringsLastRun = 0;
constexpr uint32_t kStringSyncMs = 100;
constexpr uint16_t kStringRegMax = 1024;

}  // namespace

void PubStringList_Clear() {
  PubStringList = PubStringListRec{};
  g_stringsRan = false;
}

bool PubStringList_Add(uint16_t reg, VmAddr str, uint16_t crc) {
  if (PubStringList.count >= kPubStringMax) return false;
  // Duplicates are not looked for: a register added twice is handled twice per run, in the order
  // added.
  PubStringList.entries[PubStringList.count++] = PubStringEntry{str, reg, crc};
  return true;
}

// A STRING is its capacity byte, length byte, capacity characters and a NUL.
void Z9Pub_SyncHmiStrings(Z9Database* db) {
  if (db == nullptr || PubStringList.count == 0) return;
  uint32_t now = HostTime_TickMs();
  if (g_stringsRan && HostTime_TickDiff(now, g_stringsLastRun) < kStringSyncMs) return;
  g_stringsRan = true;
  g_stringsLastRun = now;
  bool writeMode = HmiWriteMode(db);
  // `count` is in a record open to other code, so it is limited before it is used as an index.
  uint16_t count = PubStringList.count > kPubStringMax ? kPubStringMax : PubStringList.count;
  for (uint16_t i = 0; i < count; ++i) {
    PubStringEntry& r = PubStringList.entries[i];
    // Two bytes must be inside before the capacity can be read; the second check then covers the
    // characters, 22 bytes for a capacity of 20.
    if (r.reg < 1 || r.reg > kStringRegMax || r.str == 0 || !VmMem_Contains(r.str, 2)) continue;
    uint8_t* s = VmMem_As<uint8_t>(r.str);
    uint8_t capacity = s[0];
    if (!VmMem_Contains(r.str, capacity + 2u)) continue;
    char* chars = reinterpret_cast<char*>(s + 2);
    if (writeMode) {
      UserSetReg_Str_Orvane(r.reg, chars, capacity);
      continue;
    }
    if (UserGetReg_Str_flag_for_Lumora(r.reg)) continue;  // the HMI program holds it
    // A capacity is at most 255, so the zeroed buffer keeps a NUL after the longest text.
    char reg[256] = {};
    UserGetReg_Str_Orvane(r.reg, reg, capacity);
    // Both CRCs run over the full capacity, not the length, so they can be compared with each
    // other; bytes behind a NUL count too.
    uint16_t regCrc = Crc16_Compute(reinterpret_cast<const uint8_t*>(reg), capacity);
    // The same rule as for numbers: a register still at the last seen CRC takes a changed
    // variable, otherwise the register's text goes into the variable, even if that changed as
    // well.
    if (regCrc == r.crc) {
      uint16_t varCrc = Crc16_Compute(s + 2, capacity);
      if (varCrc != r.crc) {
        UserSetReg_Str_Orvane(r.reg, chars, capacity);
        r.crc = varCrc;
      }
    } else {
      std::memcpy(chars, reg, capacity);
      r.crc = regCrc;
      const void* nul = std::memchr(reg, 0, capacity);
      // The length byte must follow the new text: "RUN" in a capacity of 20 has its NUL at 3,
      // giving 3; a text without a NUL fills the variable and gives 20.
      s[1] = nul ? static_cast<uint8_t>(static_cast<const char*>(nul) - reg) : capacity;
    }
  }
}
