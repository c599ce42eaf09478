#include "kernel/bindings.h"

#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/convert.h"
#include "kernel/database.h"
#include "kernel/sfc.h"
#include "platform/bytes.h"
#include "platform/sockets.h"

namespace {

constexpr uint8_t kFrameKind = 18;
constexpr uint16_t kValuesSeen = 0x1;
constexpr uint32_t kRecordHeader = 12;
constexpr uint8_t kSubscription[14] = {'Z', '9', 0, 10, kFrameKind, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};

Z9BindPartner* Partners(Z9Database* db) { return Z9Db_Table<Z9BindPartner>(db, Z9DB_PARTNERS); }
Z9BindVar* Vars(Z9Database* db) { return Z9Db_Table<Z9BindVar>(db, Z9DB_BOUNDVARS); }
uint32_t PartnerCount(const Z9Database* db) { return db->table[Z9DB_PARTNERS].used; }

Z9BindVar* VarsOf(const Z9BindPartner* p) { return p->vars ? VmMem_As<Z9BindVar>(p->vars) : nullptr; }
Z9BindVar* PairVarsOf(const Z9BindPartner* p) {
  return p->pairVars ? VmMem_As<Z9BindVar>(p->pairVars) : nullptr;
}
// A partner's bound variables, for a range-for; none when it has none. The
// loops step a pointer, which a sanitizer build checks more cheaply than an
// index into the table.
struct BoundVars {
  Z9BindVar* first;
  Z9BindVar* last;
  Z9BindVar* begin() const { return first; }
  Z9BindVar* end() const { return last; }
};
BoundVars BoundVarsOf(const Z9BindPartner& p) {
  Z9BindVar* v = VarsOf(&p);
  return v != nullptr ? BoundVars{v, v + p.count} : BoundVars{nullptr, nullptr};
}
const uint8_t* RecordOf(const Z9BindPartner* p) { return VmMem_As<const uint8_t>(p->record); }
uint16_t FlagsOf(const Z9BindPartner* p) { return z9::LoadLE16(RecordOf(p) + 4); }

// Walks the partner records of the code (checked when the image was loaded:
// each lies inside the image and names bound variables that exist).
template <typename F>
void ForEachPartner(const Z9CodeImage* code, F&& f) {
  const uint8_t *partners = nullptr, *vars = nullptr;
  if (!Z9Code_BindingLists(code, &partners, &vars)) return;
  for (const uint8_t* r = partners; z9::LoadLE16(r) != 0; r += z9::LoadLE16(r)) f(r);
}

template <typename F>
void ForEachVar(const Z9CodeImage* code, F&& f) {
  const uint8_t *partners = nullptr, *vars = nullptr;
  if (!Z9Code_BindingLists(code, &partners, &vars)) return;
  for (const uint8_t* v = vars; v[0] != 0; v += 6 + ((v[1] & 0x80) ? 4 : 0)) f(v);
}

// Bytes of a received value of a numeric type code; 0 for STRING and codes
// that name no number.
uint32_t ValueSize(uint8_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_TIME: case Z9TYPE_UDINT: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return 8;
    default: return 0;
  }
}

bool IsStatusBit(uint8_t kind) { return (kind & 0x0F) == kZ9BindStatusBit && (kind >> 4) >= 1 && (kind >> 4) <= 7; }
bool IsIntegerStatusType(uint8_t type) {
  switch (type) {
    case Z9TYPE_SINT: case Z9TYPE_USINT: case Z9TYPE_INT: case Z9TYPE_UINT: case Z9TYPE_DINT: case Z9TYPE_UDINT:
      return true;
    default: return false;
  }
}

bool Locked(const Z9BindVar& v) { return v.lock != 0 && (*VmMem_As<uint8_t>(v.lock) & v.lockBit) != 0; }
bool Writable(const Z9BindVar& v) { return v.value != 0 && !Locked(v); }

// A number (as UDINT) into the variable, converted to its type.
void StoreNumber(const Z9BindVar& v, uint32_t n) {
  uint8_t raw[4];
  z9::StoreLE32(raw, n);
  Z9VM_ConvertValue(VmMem_Ptr(v.value), raw, v.type, Z9TYPE_UDINT);
}

// A received big-endian value of type `type` into the variable.
void StoreReceived(const Z9BindVar& v, uint8_t type, const uint8_t* bytes) {
  uint32_t n = ValueSize(type);
  if (n == 0 || v.type == Z9TYPE_STRING) return;
  uint8_t raw[8];
  for (uint32_t i = 0; i < n; ++i) raw[i] = bytes[n - 1 - i];
  Z9VM_ConvertValue(VmMem_Ptr(v.value), raw, v.type, type);
}

// Sets or clears bit n of an integer variable of up to 32 bits.
void StoreBit(const Z9BindVar& v, int n, bool on) {
  uint32_t size = ValueSize(v.type);
  uint8_t* p = VmMem_As<uint8_t>(v.value);
  uint8_t& byte = p[n / 8 < static_cast<int>(size) ? n / 8 : 0];
  uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

Z9BindPartner* PairPartnerOf(Z9Database* db, Z9BindPartner* p) {
  if (p->pairVars == 0) return nullptr;
  uint32_t k = static_cast<uint32_t>(p - Partners(db));
  uint16_t flags = FlagsOf(p);
  if (flags & kZ9BindPairFirst) return k + 1 < PartnerCount(db) ? p + 1 : nullptr;
  if (flags & kZ9BindPairSecond) return k > 0 ? p - 1 : nullptr;
  return nullptr;
}

// The partner's status byte: its own status, or for a pair (`other` its
// pair partner) the first partner's in the low nibble and the second's in
// the high nibble.
uint8_t StatusByte(Z9BindPartner* p, Z9BindPartner* other) {
  if (other == nullptr) return Z9Bind_GetPartnerStatus(p);
  Z9BindPartner* first = (FlagsOf(p) & kZ9BindPairFirst) ? p : other;
  Z9BindPartner* second = first == p ? other : p;
  return static_cast<uint8_t>(Z9Bind_GetPartnerStatus(first) | (Z9Bind_GetPartnerStatus(second) << 4));
}

void WriteStatusVarsOf(Z9BindPartner& p, uint8_t b) {
  for (const Z9BindVar& v : BoundVarsOf(p)) {
    if (v.publicId != 0) break;
    if (!Writable(v)) continue;
    if (v.kind == kZ9BindPartnerStatus) {
      if (v.type == Z9TYPE_BOOL) *VmMem_As<uint8_t>(v.value) = b != 0 ? 1 : 0;
      else if (IsIntegerStatusType(v.type)) StoreNumber(v, b);
    } else if (IsStatusBit(v.kind)) {
      if (v.type == Z9TYPE_BOOL) *VmMem_As<uint8_t>(v.value) = b != 0 ? 1 : 0;
      else if (IsIntegerStatusType(v.type)) StoreBit(v, (v.kind >> 4) - 1, b != 0);
    }
  }
}

// The status variables of the partner, and of its pair partner, which show
// the same byte.
void WriteStatusVars(Z9Database* db, Z9BindPartner* p) {
  Z9BindPartner* other = PairPartnerOf(db, p);
  uint8_t b = StatusByte(p, other);
  WriteStatusVarsOf(*p, b);
  if (other != nullptr) WriteStatusVarsOf(*other, b);
}

void WritePairStatusVars(Z9Database* db, Z9BindPartner* p) {
  uint8_t s = Z9Bind_GetPairStatus(db, p);
  for (const Z9BindVar& v : BoundVarsOf(*p))
    if (v.kind == kZ9BindPairStatus && Writable(v)) StoreNumber(v, s);
}

void Connect(Z9Database* db, Z9BindPartner& p) {
  p.stamp = 0;
  p.received = p.expected = 0;
  const uint8_t* r = RecordOf(&p);
  Z9Socket s = kZ9NoSocket;
  int pending = 0;
  if (Z9Sock_Connect(reinterpret_cast<const char*>(r + 10), z9::LoadLE16(r + 2), &s, &pending) == 0 && pending) {
    p.socket = s;
    p.state = kZ9BindConnecting;
  } else {
    if (s != kZ9NoSocket) Z9Sock_Close(s);
    p.socket = kZ9NoSocket;
    p.state = kZ9BindIdle;
  }
  WritePairStatusVars(db, &p);
  WriteStatusVars(db, &p);
}

void Disconnect(Z9Database* db, Z9BindPartner& p) {
  Z9Sock_Close(p.socket);
  p.socket = kZ9NoSocket;
  p.state = kZ9BindIdle;
  p.stamp = 0;
  p.flags &= static_cast<uint16_t>(~kValuesSeen);
  WritePairStatusVars(db, &p);
  WriteStatusVars(db, &p);
}

// Throws away what the partner has sent; false when the connection broke.
// Called once the frame buffer's content is applied or refused, so the
// buffer takes what is thrown away.
bool Discard(Z9BindPartner& p) {
  int broken = 0;
  while (Z9Sock_Receive(p.socket, sizeof p.frame, p.frame, &broken) == sizeof p.frame) {
  }
  return broken == 0;
}

enum class Receive { kPending, kComplete, kDropped };

// The whole length a frame's 4-byte header announces; 0 for a header that is
// not 'Z','9' or a frame longer than the buffer.
uint32_t FrameLength(const uint8_t* header) {
  uint32_t length = 4u + z9::LoadBE16(header + 2);
  return header[0] == 'Z' && header[1] == '9' && length <= kZ9BindFrameSize ? length : 0;
}

// Collects the partner's frame: the 4-byte header, then the announced
// length. A header that is not 'Z','9', a frame longer than the buffer or a
// broken connection drops the connection.
Receive ReceiveFrame(Z9Database* db, Z9BindPartner& p) {
  int broken = 0;
  // The counts are read once and written back after each receive.
  uint16_t received = p.received, expected = p.expected;
  if (expected == 0) {
    received = static_cast<uint16_t>(
        received + Z9Sock_Receive(p.socket, static_cast<uint16_t>(4 - received), p.frame + received, &broken));
    p.received = received;
    if (broken) {
      Disconnect(db, p);
      return Receive::kDropped;
    }
    if (received < 4) return Receive::kPending;
    uint32_t length = FrameLength(p.frame);
    if (length == 0) {
      Discard(p);
      Disconnect(db, p);
      return Receive::kDropped;
    }
    expected = p.expected = static_cast<uint16_t>(length);
  }
  if (received < expected) {
    received = static_cast<uint16_t>(
        received + Z9Sock_Receive(p.socket, static_cast<uint16_t>(expected - received), p.frame + received, &broken));
    p.received = received;
    if (broken) {
      Disconnect(db, p);
      return Receive::kDropped;
    }
  }
  return received == expected ? Receive::kComplete : Receive::kPending;
}

// The time-stamp rule of a redundant pair for bound variable v: passes
// when `other` is null (no pair, or the no-check flag), or when the value is
// not older than the last one taken at the same position from the other
// partner, `other`.
bool CheckTimestamp(Z9BindVar& v, const Z9BindVar* other, uint32_t date, uint32_t timeOfDay) {
  if (other != nullptr && (date < other->date || (date == other->date && timeOfDay < other->timeOfDay))) return false;
  v.date = date;
  v.timeOfDay = timeOfDay;
  return true;
}

// A published value into every bound variable of its public ID.
bool StoreValue(Z9Database* db, Z9BindPartner& p, uint16_t id, uint32_t date, uint32_t timeOfDay, uint8_t type,
                const uint8_t* bytes) {
  BoundVars vars = BoundVarsOf(p);
  // The pair partner's variables, looked up once a value: null when the
  // stamps are not checked.
  const Z9BindVar* pair = PairVarsOf(&p);
  if (pair != nullptr && (FlagsOf(&p) & kZ9BindNoStampCheck)) pair = nullptr;
  bool stored = false;
  for (Z9BindVar& v : vars) {
    if (v.publicId > id) break;
    if (v.publicId != id || v.value == 0 || v.kind == kZ9BindPartnerStatus || IsStatusBit(v.kind)) continue;
    const Z9BindVar* other = pair != nullptr ? pair + (&v - vars.first) : nullptr;
    if (!CheckTimestamp(v, other, date, timeOfDay) || Locked(v)) continue;
    switch (v.kind) {
      case kZ9BindValue: StoreReceived(v, type, bytes); break;
      case kZ9BindPairStatus: StoreNumber(v, Z9Bind_GetPairStatus(db, &p)); break;
      case kZ9BindTimeOfDay: StoreNumber(v, timeOfDay); break;
      case kZ9BindDate: StoreNumber(v, date); break;
      default: continue;
    }
    stored = true;
  }
  return stored;
}

// Applies a complete frame: published values, and the partner's stop. Every
// record must lie inside the received frame; a value must carry as many
// bytes as its type needs; STRING values and unknown types are not stored.
void ProcessFrame(Z9Database* db, Z9BindPartner& p) {
  if (p.received < 6 || p.frame[4] != kFrameKind) return;
  uint32_t end = p.received, at = 6;
  bool stopped = false, stored = false;
  for (uint32_t n = p.frame[5]; n > 0 && at + kRecordHeader <= end; --n) {
    const uint8_t* r = p.frame + at;
    uint32_t length = r[2];
    if (at + kRecordHeader + length > end) break;
    const uint8_t* data = r + kRecordHeader;
    if (r[0] == 4 && r[1] == 255 && length >= 5) {
      uint8_t type = data[2];
      uint32_t size = ValueSize(type);
      if (size != 0 && length >= 5 + size)
        stored |= StoreValue(db, p, z9::LoadBE16(data), z9::LoadBE32(r + 4), z9::LoadBE32(r + 8), type, data + 5);
    } else if (r[0] == 1 && r[1] == 9) {
      stopped = true;
      WritePairStatusVars(db, &p);
    }
    at += kRecordHeader + length;
  }
  if (stopped) {
    p.flags &= static_cast<uint16_t>(~kValuesSeen);
    WriteStatusVars(db, &p);
  } else if (stored && !(p.flags & kValuesSeen)) {
    p.flags |= kValuesSeen;
    WriteStatusVars(db, &p);
  }
}

// Sends the rest of the subscription frame; false when the connection broke.
bool Subscribe(Z9BindPartner& p, bool* complete) {
  int broken = 0;
  uint16_t left = static_cast<uint16_t>(sizeof kSubscription - p.sent);
  p.sent = static_cast<uint16_t>(p.sent + Z9Sock_Send(p.socket, left, p.subscription + p.sent, &broken));
  *complete = p.sent == sizeof kSubscription;
  return broken == 0;
}

// One step of the partner's connection. The poll's steps take the partner
// by reference: a sanitizer build checks it once where it is bound instead
// of at every field they read.
void PollPartner(Z9Database* db, Z9BindPartner& p, uint32_t now) {
  uint16_t state = p.state;
  uint32_t stamp = p.stamp;
  bool timeout = false;
  if (stamp == 0) {
    p.stamp = now;
  } else {
    timeout = state != kZ9BindConnecting && Z9VM_DayElapsed(now, stamp) > kZ9BindTimeout;
  }
  switch (state) {
    case kZ9BindIdle:
      if (timeout) Connect(db, p);
      return;
    case kZ9BindConnecting: {
      int failed = 0;
      if (Z9Sock_IsConnected(p.socket, &failed) == 0) {
        p.received = p.expected = 0;
        p.state = kZ9BindConnected;
        WriteStatusVars(db, &p);
      } else if (failed) {
        Disconnect(db, p);
      }
      return;
    }
    case kZ9BindConnected: {
      Receive r = ReceiveFrame(db, p);
      if (r == Receive::kDropped) return;
      if (r == Receive::kPending) {
        if (timeout) {
          p.state = kZ9BindSilent;
          WriteStatusVars(db, &p);
        }
        return;
      }
      ProcessFrame(db, p);
      p.stamp = 0;
      p.sent = 0;
      p.state = kZ9BindSubscribing;
      [[fallthrough]];
    }
    case kZ9BindSubscribing: {
      bool complete = false;
      if (!Discard(p) || !Subscribe(p, &complete)) {
        Disconnect(db, p);
      } else if (complete) {
        p.stamp = 0;
        p.received = p.expected = 0;
        p.state = kZ9BindConnected;
      }
      return;
    }
    case kZ9BindSilent:
      Disconnect(db, p);
      Connect(db, p);
      return;
    default:
      Disconnect(db, p);
      return;
  }
}

}  // namespace

uint32_t Z9Bind_CountPartners(const Z9CodeImage* code) {
  uint32_t n = 0;
  ForEachPartner(code, [&](const uint8_t*) { ++n; });
  return n;
}

uint32_t Z9Bind_CountVars(const Z9CodeImage* code) {
  uint32_t n = 0;
  ForEachVar(code, [&](const uint8_t*) { ++n; });
  return n;
}

uint16_t Z9Bind_CheckCapacity(const Z9CodeImage* code, Z9Database* db) {
  return Z9Bind_CountPartners(code) > db->table[Z9DB_PARTNERS].capacity ||
                 Z9Bind_CountVars(code) > db->table[Z9DB_BOUNDVARS].capacity
             ? 1
             : 0;
}

uint16_t Z9Bind_Build(const Z9CodeImage* code, Z9Database* db) {
  Z9DbTable& pt = db->table[Z9DB_PARTNERS];
  Z9DbTable& vt = db->table[Z9DB_BOUNDVARS];
  uint32_t nv = 0;
  Z9BindVar* vars = Vars(db);
  ForEachVar(code, [&](const uint8_t* r) {
    if (nv >= vt.capacity) return;
    Z9BindVar& v = vars[nv++];
    v = Z9BindVar{};
    v.type = r[0];
    v.kind = static_cast<uint8_t>(r[1] & 0x7F);
    v.index = z9::LoadLE16(r + 2);
    v.publicId = z9::LoadLE16(r + 4);
    v.instOffset = (r[1] & 0x80) ? z9::LoadLE32(r + 6) : 0;
  });
  uint32_t np = 0;
  Z9BindPartner* partners = Partners(db);
  ForEachPartner(code, [&](const uint8_t* r) {
    if (np >= pt.capacity) return;
    Z9BindPartner& p = partners[np++];
    std::memset(&p, 0, sizeof p);
    p.record = VmMem_Addr(r);
    p.socket = kZ9NoSocket;
    uint32_t first = z9::LoadLE16(r + 6), count = z9::LoadLE16(r + 8);
    if (first + count <= nv) {
      p.vars = count != 0 ? VmMem_Addr(vars + first) : 0;
      p.count = static_cast<uint16_t>(count);
    }
    std::memcpy(p.subscription, kSubscription, sizeof kSubscription);
  });
  // Pairs: each partner of a pair sees the other's variables, position by
  // position, only when both records say so and their counts agree.
  for (uint32_t k = 0; k + 1 < np; ++k) {
    Z9BindPartner& a = partners[k];
    Z9BindPartner& b = partners[k + 1];
    if ((FlagsOf(&a) & kZ9BindPairFirst) && (FlagsOf(&b) & kZ9BindPairSecond) && a.count == b.count) {
      a.pairVars = b.vars;
      b.pairVars = a.vars;
    }
  }
  pt.used = pt.firstNew = np;
  vt.used = vt.firstNew = nv;
  return 0;
}

uint16_t Z9Bind_Rebuild(const Z9CodeImage* code, Z9Database* db) {
  if (Z9Bind_CheckCapacity(code, db) != 0) return 1;
  // The partners may have changed: the old connections end here, and
  // Z9Bind_Reconnect opens the new ones once the variables are linked.
  Z9Bind_Close(db);
  return Z9Bind_Build(code, db);
}

void Z9Bind_Reconnect(Z9Database* db) {
  for (uint32_t k = 0; k < PartnerCount(db); ++k) Connect(db, Partners(db)[k]);
}

uint16_t Z9Bind_LinkVars(Z9Database* db) {
  Z9BindVar* vars = Vars(db);
  const Z9DbTable& locks = db->table[Z9DB_LOCKS];
  const Z9DbTable& inst = db->table[Z9DB_INSTMEM];
  for (uint32_t i = 0; i < db->table[Z9DB_BOUNDVARS].used; ++i) {
    Z9BindVar& v = vars[i];
    v.value = v.lock = 0;
    v.lockBit = 0;
    if (v.instOffset != 0) {
      uint32_t size = v.type == Z9TYPE_STRING ? 3 : ValueSize(v.type);
      if (inst.rawSize != 0 && size != 0 && uint64_t{v.instOffset} + size <= Z9Db_TableSize(inst))
        v.value = VmMem_Addr(Z9Db_Table(db, Z9DB_INSTMEM) + v.instOffset);
    } else {
      bool locked = false;
      void* p = Z9Db_GetVarPtr(db, v.type, v.index, &locked, nullptr);
      if (p != nullptr) {
        v.value = VmMem_Addr(p);
        v.lockBit = Z9Db_TypeLockBit(v.type);
      }
    }
    if (v.index < Z9Db_TableSize(locks)) v.lock = VmMem_Addr(Z9Db_Table(db, Z9DB_LOCKS) + v.index);
  }
  return 0;
}

uint16_t Z9Bind_Open(Z9Database* db) {
  VmAddr code = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code;
  if (code != 0) {
    // A hot start takes the database back at another address: link anew.
    Z9Bind_Build(VmMem_As<const Z9CodeImage>(code), db);
    Z9Bind_LinkVars(db);
  }
  Z9Bind_Reconnect(db);
  return 0;
}

void Z9Bind_Close(Z9Database* db) {
  for (uint32_t k = 0; k < PartnerCount(db); ++k) {
    Z9BindPartner* p = Partners(db) + k;
    Z9Sock_Close(p->socket);
    p->socket = kZ9NoSocket;
    p->state = kZ9BindIdle;
  }
}

bool Z9Bind_ApplyFrame(Z9Database* db, Z9BindPartner* p, const uint8_t* frame, uint32_t size) {
  if (size < 4 || FrameLength(frame) != size) return false;
  std::memcpy(p->frame, frame, size);
  p->received = p->expected = static_cast<uint16_t>(size);
  ProcessFrame(db, *p);
  p->received = p->expected = 0;
  return true;
}

void Z9Bind_Poll(Z9Database* db, uint32_t now) {
  const Z9DbTable& t = db->table[Z9DB_PARTNERS];
  Z9BindPartner* p = VmMem_As<Z9BindPartner>(t.data);
  // Counted down with a stepped pointer, as the bound variables are walked.
  for (uint32_t n = t.used; n != 0; --n, ++p) PollPartner(db, *p, now);
}

uint8_t Z9Bind_GetPartnerStatus(const Z9BindPartner* p) {
  switch (p->state) {
    case kZ9BindConnecting: return 1;
    case kZ9BindConnected:
    case kZ9BindSubscribing: return (p->flags & kValuesSeen) ? 0 : 4;
    case kZ9BindSilent: return 3;
    default: return 2;
  }
}

uint8_t Z9Bind_GetPairStatus(Z9Database* db, const Z9BindPartner* p) {
  Z9BindPartner* self = const_cast<Z9BindPartner*>(p);
  Z9BindPartner* other = PairPartnerOf(db, self);
  if (other == nullptr) return Z9Bind_GetPartnerStatus(p) != 0 ? 1 : 0;
  const Z9BindPartner* first = (FlagsOf(p) & kZ9BindPairFirst) ? p : other;
  const Z9BindPartner* second = first == p ? other : p;
  return static_cast<uint8_t>((Z9Bind_GetPartnerStatus(first) != 0 ? 1 : 0) |
                              (Z9Bind_GetPartnerStatus(second) != 0 ? 2 : 0));
}
