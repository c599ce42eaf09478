/*
 * Turns the Modbus records of a code image into the linked arrays of table 30. One record walker
 * serves both the size calculation and the build, so both accept or refuse the same lists. The
 * build counts entries, reserves one array per kind, fills and links them in record order and puts
 * the request data buffers last. Variable addresses are left at 0 until a separate binding step
 * resolves them against the database, so the order is size, build, bind. Links are found by number
 * among the entries filled so far, which makes the order of the records matter.
 */
#include "modbus/mbconfig.h"

#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "modbus/mbcodec.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kHeader = sizeof(Z9MbRuntime);
constexpr uint32_t kConfigHead = 8;  // minimum size u32, 4 bytes not read

// The configuration section and the bytes readable from its start.
struct Section {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
};

// A null pointer in the result means "no configuration" and is not an error. The recorded image
// size is used unless it is 0 or beyond the extent: with extent 1000, size 0 and the section at
// offset 900, 100 bytes are readable.
Section SectionOf(const Z9CodeImage* code) {
  Section s;
  if (code == nullptr) return s;
  const uint8_t* cfg = Z9Code_ModbusConfig(code);
  if (cfg == nullptr) return s;
  uint32_t extent = Z9Code_ImageExtent(code);
  uint32_t size = Z9Code_ImageSize(code);
  if (size == 0 || size > extent) size = extent;
  // If the section pointer lay before the image, the difference would become a huge unsigned
  // number and fail the next test.
  auto off = static_cast<uint64_t>(cfg - reinterpret_cast<const uint8_t*>(code));
  if (off >= size) return s;
  s.p = cfg;
  s.n = static_cast<uint32_t>(size - off);
  return s;
}

// Walks the record list; every record lies wholly inside the section and is
// at least long enough for the fields its kind carries.
class Records {
 public:
  // An absent section is an empty list, but one too short for its 8-byte head is a fault. This
  // also keeps pos_ at or below the section size, on which the subtractions in Next() rely.
  explicit Records(Section s) : s_(s), pos_(kConfigHead), ok_(s.p == nullptr || s.n >= kConfigHead) {}
  bool Ok() const { return ok_; }
  // The next record (null at the end of the list or on a fault).
  const uint8_t* Next() {
    // A fault is sticky: every later call returns null too. Null alone does not tell the end from
    // a fault, so a caller must ask Ok() after its loop.
    if (s_.p == nullptr || !ok_) return nullptr;
    if (s_.n - pos_ < 2) return Fail();
    uint16_t len = z9::LoadLE16(s_.p + pos_);
    // A zero length word ends the list. Reaching the end of the section without one is a fault,
    // caught by the test above.
    if (len == 0) return nullptr;
    // Below 4 bytes a record could not hold its own length and kind, and a tiny length would
    // barely advance the walk.
    if (len < 4 || len > s_.n - pos_) return Fail();
    const uint8_t* r = s_.p + pos_;
    pos_ += len;
    if (!RecordFits(r, len)) return Fail();
    return r;
  }

 private:
  static bool RecordFits(const uint8_t* r, uint16_t len) {
    using namespace z9mbrec;
    switch (z9::LoadLE16(r + kKind)) {
      case Z9MB_REC_DEVICE:
        // The text ends within the record.
        return len > kDevText && std::memchr(r + kDevText, 0, len - kDevText) != nullptr;
      case Z9MB_REC_REQUEST:
        return len >= kReqMinLength;
      case Z9MB_REC_MAP_VAR:
        return len >= kMapMinLength;
      case Z9MB_REC_MAP_INST:
        return len >= kMapInstLength;
      case Z9MB_REC_MAP_VAR_SCALED:
      case Z9MB_REC_MAP_INST_SCALED:
        return len >= kMapScaledLength;
      case Z9MB_REC_STATS:
        return len >= kStatsLength;
      default:
        return true;  // skipped
    }
  }
  const uint8_t* Fail() {
    ok_ = false;
    return nullptr;
  }
  Section s_;
  uint32_t pos_;
  bool ok_;
};

uint16_t W(const uint8_t* r, uint32_t off) { return z9::LoadLE16(r + off); }

bool IsSlaveBuffer(uint16_t areaKind) { return areaKind == Z9MB_AREA_COILS || areaKind == Z9MB_AREA_HOLDING; }

// Bytes of data a request or slave area needs for its count.
uint32_t NeededData(bool slave, uint16_t function, uint16_t count) {
  if (slave) {
    switch (function) {
      case Z9MB_AREA_COILS:
      case Z9MB_AREA_INPUTS:
        // Rounded up to whole bytes: 8 coils need 1 byte, 9 need 2.
        return (count + 7u) / 8u;
      case Z9MB_AREA_HOLDING:
      case Z9MB_AREA_INPUTREGS:
        return 2u * count;
      default:
        return 0;
    }
  }
  return Z9MBM_DataNeeded(function, count);
}

// Size rule, 64-bit sums: false when the section is malformed.
bool ComputeSize(Section s, uint64_t* out) {
  *out = kHeader;
  if (s.p == nullptr) return true;
  Records recs(s);
  uint16_t slaveNumbers[256];
  uint32_t slaveCount = 0;
  bool manySlaves = false;
  uint64_t total = kHeader;
  // Device numbers of slave definitions seen so far; beyond 256 of them the
  // search walks the records again.
  auto earlierSlave = [&](uint16_t dev, const uint8_t* upTo) {
    // Only slave definitions standing before the request count, because the build also finds only
    // devices it has already filled.
    for (uint32_t i = 0; i < slaveCount; ++i) {
      if (slaveNumbers[i] == dev) return true;
    }
    if (!manySlaves) return false;
    Records again(s);
    for (const uint8_t* r = again.Next(); r && r < upTo; r = again.Next()) {
      if (W(r, z9mbrec::kKind) == Z9MB_REC_DEVICE && (W(r, z9mbrec::kDevFlags) & Z9MB_DEV_SLAVE) &&
          W(r, z9mbrec::kDevNumber) == dev) {
        return true;
      }
    }
    return false;
  };
  while (const uint8_t* r = recs.Next()) {
    using namespace z9mbrec;
    switch (W(r, kKind)) {
      case Z9MB_REC_DEVICE:
        total += sizeof(Z9MbDevice);
        if (W(r, kDevFlags) & Z9MB_DEV_SLAVE) {
          if (slaveCount < 256) {
            slaveNumbers[slaveCount++] = W(r, kDevNumber);
          } else {
            manySlaves = true;
          }
        }
        break;
      case Z9MB_REC_REQUEST: {
        uint32_t data = W(r, kReqDataSize);
        total += sizeof(Z9MbRequest) + data;
        // Coil and holding areas of a slave take their data size twice. With 20 data bytes such a
        // request adds 40 + 20 + 20 = 80 bytes.
        if (IsSlaveBuffer(W(r, kReqFunction)) && earlierSlave(W(r, kReqDevice), r)) total += data;
        break;
      }
      case Z9MB_REC_MAP_VAR:
      case Z9MB_REC_MAP_INST:
      case Z9MB_REC_MAP_VAR_SCALED:
      case Z9MB_REC_MAP_INST_SCALED:
        total += sizeof(Z9MbMapping);
        break;
      case Z9MB_REC_STATS:
        total += sizeof(Z9MbStats);
        break;
      default:
        break;
    }
  }
  // Must come before the minimum size is read: a list that passed is known to hold the 8 head
  // bytes.
  if (!recs.Ok()) return false;
  // Rounded up to a multiple of 8: a header, one device and one request with 20 data bytes give 36
  // + 372 + 40 + 20 = 468, so 472.
  total = (total + 7u) & ~uint64_t{7};
  uint64_t minimum = z9::LoadLE32(s.p);
  *out = total > minimum ? total : minimum;
  return true;
}

// Places entries one after another behind the header.
class Placer {
 public:
  Placer(uint8_t* table, uint32_t size) : t_(table), size_(size), pos_(kHeader) {}
  template <typename T>
  T* Take() {
    uint8_t* p = TakeBytes(sizeof(T));
    return reinterpret_cast<T*>(p);
  }
  uint8_t* TakeBytes(uint32_t n) {
    // Compared by subtraction, since pos_ + n could wrap. It needs a table of at least header
    // size, which BuildIn tests first. A request for 0 bytes succeeds even at the very end of the
    // table.
    if (n > size_ - pos_) return nullptr;
    uint8_t* p = t_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  uint8_t* t_;
  uint32_t size_;
  uint32_t pos_;
};

VmAddr A(const void* p) { return VmMem_Addr(p); }

// Works in two passes over the same records and then places the data buffers. A refusal returns at
// once and may leave the table partly filled, so its content counts only when the result is 0.
uint16_t BuildIn(Section s, uint8_t* table, uint32_t size) {
  if (size < kHeader) return Z9_ERR_MODBUS_CONFIG;
  // The entry counts must start at 0 because the second pass uses them as fill positions. Links
  // that are not set later stay 0.
  std::memset(table, 0, size);
  auto* rt = reinterpret_cast<Z9MbRuntime*>(table);
  rt->tableSize = size;
  if (s.p == nullptr) return 0;

  // Pass 1: count the entries by kind, so each kind's array is contiguous as
  // the record order would lay it out in the size rule; arrays in the order
  // devices, statistics, requests, mappings.
  uint32_t nDev = 0, nStats = 0, nReq = 0, nMap = 0;
  {
    Records recs(s);
    while (const uint8_t* r = recs.Next()) {
      switch (W(r, z9mbrec::kKind)) {
        case Z9MB_REC_DEVICE: ++nDev; break;
        case Z9MB_REC_REQUEST: ++nReq; break;
        case Z9MB_REC_STATS: ++nStats; break;
        case Z9MB_REC_MAP_VAR:
        case Z9MB_REC_MAP_INST:
        case Z9MB_REC_MAP_VAR_SCALED:
        case Z9MB_REC_MAP_INST_SCALED: ++nMap; break;
        default: break;
      }
    }
    if (!recs.Ok()) return Z9_ERR_MODBUS_CONFIG;
  }
  // The counts are kept in 16-bit fields of the header; a larger number would wrap there and lose
  // entries.
  if (nDev > 0xFFFF || nStats > 0xFFFF || nReq > 0xFFFF || nMap > 0xFFFF) return Z9_ERR_MODBUS_CONFIG;
  Placer place(table, size);
  auto* devs = reinterpret_cast<Z9MbDevice*>(place.TakeBytes(nDev * sizeof(Z9MbDevice)));
  auto* stats = reinterpret_cast<Z9MbStats*>(place.TakeBytes(nStats * sizeof(Z9MbStats)));
  auto* reqs = reinterpret_cast<Z9MbRequest*>(place.TakeBytes(nReq * sizeof(Z9MbRequest)));
  auto* maps = reinterpret_cast<Z9MbMapping*>(place.TakeBytes(nMap * sizeof(Z9MbMapping)));
  // Null means that the array did not fit. An array of no entries still gets a pointer, so its
  // address is set to 0 by the count tests below.
  if (!devs || !stats || !reqs || !maps) return Z9_ERR_MODBUS_CONFIG;
  rt->devices = nDev ? A(devs) : 0;
  rt->stats = nStats ? A(stats) : 0;
  rt->requests = nReq ? A(reqs) : 0;
  rt->mappings = nMap ? A(maps) : 0;

  // Pass 2: the entries.
  Records recs(s);
  // The searches here see only what this pass has already filled. A device must therefore precede
  // its statistics and requests, and a request its mappings. The list itself was proved sound by
  // the first pass.
  while (const uint8_t* r = recs.Next()) {
    using namespace z9mbrec;
    switch (W(r, kKind)) {
      case Z9MB_REC_DEVICE: {
        Z9MbDevice* d = devs + rt->deviceCount++;
        d->config = A(r);
        d->number = W(r, kDevNumber);
        d->flags = W(r, kDevFlags);
        d->serial = d->flags & Z9MB_DEV_SERIAL;
        d->socket = 0xFFFFFFFFu;
        if ((d->flags & Z9MB_DEV_SLAVE) && rt->defaultSlave == 0) rt->defaultSlave = A(d);
        break;
      }
      case Z9MB_REC_STATS: {
        // The entry is used up even when its device is unknown; it then belongs to no device's
        // run.
        Z9MbStats* e = stats + rt->statsCount++;
        e->unit = W(r, kStatsUnit);
        Z9MbDevice* d = Z9MB_FindDevice(rt, W(r, kStatsDevice));
        if (d != nullptr) {
          // A device's entries are one run: a device whose run another
          // device's entry interrupted would read that entry as its own.
          if (d->statsCount != 0 && VmMem_As<Z9MbStats>(d->stats) + d->statsCount != e) {
            return Z9_ERR_MODBUS_CONFIG;
          }
          if (d->statsCount == 0) d->stats = A(e);
          ++d->statsCount;
        }
        break;
      }
      case Z9MB_REC_REQUEST: {
        Z9MbDevice* d = Z9MB_FindDevice(rt, W(r, kReqDevice));
        // A request of an unknown device is dropped before requestCount moves, so the filled
        // entries have no gap and the spare ones stay zero at the end.
        if (d == nullptr) break;
        Z9MbRequest* q = reqs + rt->requestCount;
        bool slave = (d->flags & Z9MB_DEV_SLAVE) != 0;
        uint16_t fn = W(r, kReqFunction);
        uint16_t count = W(r, kReqCount);
        uint32_t dataSize = W(r, kReqDataSize);
        // The data buffer holds what the count needs; a slave area's range
        // stays inside the 16-bit address space.
        if (dataSize < NeededData(slave, fn, count)) return Z9_ERR_MODBUS_CONFIG;
        // A master request's count must fit one frame each way.
        if (!slave && !Z9MBM_CountFits(fn, count)) return Z9_ERR_MODBUS_CONFIG;
        // Summed in 32 bits so that the end cannot wrap: start 65530 with count 6 reaches 65536
        // and passes, count 7 is refused.
        if (slave && (fn < Z9MB_AREA_COILS || fn > Z9MB_AREA_INPUTREGS ||
                      uint32_t{W(r, kReqStart)} + count > 0x10000u)) {
          return Z9_ERR_MODBUS_CONFIG;
        }
        // A device's requests must be one run, as it keeps only the first address and a count. If
        // entries 0 and 2 belong to one device and 1 to another, entry 2 is refused: the first
        // device's run would continue at 1.
        if (d->requestCount != 0 && VmMem_As<Z9MbRequest>(d->requests) + d->requestCount != q) {
          return Z9_ERR_MODBUS_CONFIG;
        }
        ++rt->requestCount;
        q->config = A(r);
        // Searches the statistics filled so far, so a statistics record that follows the request
        // is not linked to it.
        q->stats = A(Z9MB_FindStats(d, W(r, kReqUnit)));
        q->slave = slave ? 1 : 0;
        q->noData = slave ? 0 : 1;
        if (fn == 101 && !slave) q->change = -1;
        uint16_t mode = W(r, kReqMode);
        q->send = (mode == 1 || mode == 3) ? 1 : 0;
        if (d->requestCount == 0) d->requests = A(q);
        ++d->requestCount;
        break;
      }
      case Z9MB_REC_MAP_VAR:
      case Z9MB_REC_MAP_INST:
      case Z9MB_REC_MAP_VAR_SCALED:
      case Z9MB_REC_MAP_INST_SCALED: {
        Z9MbRequest* q = Z9MB_FindRequest(rt, W(r, kMapRequest));
        // A mapping whose request is unknown or was dropped is skipped, so each mapping that is
        // kept has a request and the binding step can follow the link untested.
        if (q == nullptr) break;
        Z9MbMapping* m = maps + rt->mappingCount++;
        m->config = A(r);
        m->request = A(q);
        break;
      }
      default:
        break;
    }
  }
  // Data area: the buffers in request order.
  for (uint32_t i = 0; i < rt->requestCount; ++i) {
    // Runs after the second pass because the buffer size depends on the config link and slave flag
    // set there. Dropped requests take no data space.
    Z9MbRequest* q = reqs + i;
    uint32_t n = Z9MB_RequestDataSize(q);
    uint8_t* p = place.TakeBytes(n);
    if (p == nullptr) return Z9_ERR_MODBUS_CONFIG;
    if (i == 0) rt->data = A(p);
    // A request without data gets address 0, which Z9MB_RequestData turns into a null pointer.
    q->data = n ? A(p) : 0;
  }
  return 0;
}

// The result 0 stands for a type that cannot be bound; callers then leave the mapping without an
// address.
uint8_t LockMaskOf(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL:
    case Z9TYPE_SINT:
    case Z9TYPE_USINT: return Z9LOCK_8BIT;
    case Z9TYPE_INT:
    case Z9TYPE_UINT: return Z9LOCK_16BIT;
    case Z9TYPE_DINT:
    case Z9TYPE_REAL:
    case Z9TYPE_UDINT: return Z9LOCK_32BIT;
    case Z9TYPE_LINT:
    case Z9TYPE_LREAL:
    case Z9TYPE_ULINT: return Z9LOCK_64BIT;
    case Z9TYPE_TIME: return Z9LOCK_TIME;
    case Z9TYPE_STRING: return Z9LOCK_STRING;
    default: return 0;
  }
}

// Bytes a mapping reads or writes in instance memory, by type.
uint32_t WidthOf(uint16_t type) {
  // Strings and unknown types fall to width 0, so they are not bound in instance memory.
  switch (LockMaskOf(type)) {
    case Z9LOCK_8BIT: return 1;
    case Z9LOCK_16BIT: return 2;
    case Z9LOCK_64BIT: return 8;
    case Z9LOCK_32BIT:
    case Z9LOCK_TIME: return 4;
    default: return 0;
  }
}

}  // namespace

// The offset is not tested here. It must lie within the length proved for the record's kind: a
// request record is sure of 26 bytes, so a word at offset 26 needs the record's own length checked
// first.
uint16_t Z9MB_RecWord(VmAddr record, uint32_t offset) { return z9::LoadLE16(VmMem_As<uint8_t>(record) + offset); }

uint16_t Z9MB_RequestKind(const Z9MbRequest* r) { return Z9MB_RecWord(r->config, z9mbrec::kReqFunction); }

uint32_t Z9MB_RequestDataSize(const Z9MbRequest* r) {
  uint32_t n = Z9MB_RecWord(r->config, z9mbrec::kReqDataSize);
  // Must agree with what ComputeSize adds for the same request, or the build runs out of table
  // while placing the buffers.
  return (r->slave && IsSlaveBuffer(Z9MB_RequestKind(r))) ? 2 * n : n;
}

uint8_t* Z9MB_RequestData(const Z9MbRequest* r) { return r->data ? VmMem_As<uint8_t>(r->data) : nullptr; }

uint32_t Z9MB_RuntimeSize(const Z9CodeImage* code) {
  uint64_t n = kHeader;
  if (!ComputeSize(SectionOf(code), &n)) return kHeader;  // refused by the build
  // Capped before narrowing: a need of 0x100000010 would otherwise become 16 and look like a tiny
  // table.
  return n > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(n);
}

uint16_t Z9MB_Build(const Z9CodeImage* code, uint8_t* table, uint32_t size) {
  if (table == nullptr) return 1;
  return BuildIn(SectionOf(code), table, size);
}

// Does the same as Z9MB_Build, so request data, states and counters are cleared as well. Mapping
// addresses are 0 again and have to be bound anew.
uint16_t Z9MB_Rebuild(const Z9CodeImage* code, uint8_t* table, uint32_t size) {
  if (table == nullptr) return 1;
  return BuildIn(SectionOf(code), table, size);
}

// A table larger than needed passes. The need includes the minimum size stated at the start of the
// section, not just the sum of the entries.
bool Z9MB_CheckSize(const Z9CodeImage* code, const uint8_t* table, uint32_t size) {
  if (table == nullptr) return true;
  uint64_t need = kHeader;
  if (!ComputeSize(SectionOf(code), &need)) return true;
  return need > size;
}

// Needs a table that was built successfully. It stops at the first mapping that does not fit,
// leaving the later ones unbound.
uint16_t Z9MB_BindVariables(uint8_t* runtime, Z9Database* db) {
  if (runtime == nullptr || db == nullptr) return 1;
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  const Z9DbTable& locks = db->table[Z9DB_LOCKS];
  for (uint32_t i = 0; i < rt->mappingCount; ++i) {
    using namespace z9mbrec;
    Z9MbMapping* m = Z9MB_Mapping(rt, i);
    const uint8_t* r = VmMem_As<uint8_t>(m->config);
    const auto* q = VmMem_As<Z9MbRequest>(m->request);
    uint16_t recKind = W(r, kKind);
    uint16_t fn = Z9MB_RequestKind(q);
    uint16_t index = W(r, kMapIndex);
    uint16_t format = W(r, kMapFormat);
    uint16_t kind = W(r, kMapKind);
    uint16_t type = W(r, kMapType);
    uint16_t var = W(r, kMapVariable);
    // The undoubled size from the record, so no data mapping can reach the second half of a
    // slave's coil or holding buffer.
    uint32_t dataSize = Z9MB_RecWord(q->config, kReqDataSize);
    // For a slave area the same field holds the area kind, so 1 and 2 (coils, inputs) count as
    // bits and 3 and 4 as registers.
    bool bits = fn == 1 || fn == 2 || fn == 5 || fn == 15;
    uint32_t end;  // data bytes the mapping reaches
    if (bits) {
      // Index 10 gives byte 1, mask 4 and end 2.
      m->byteOffset = static_cast<uint16_t>(index / 8);
      m->mask = static_cast<uint16_t>(1u << (index % 8));
      m->bitFlag = 1;
      end = index / 8u + 1u;
    } else {
      // Index 3 gives byte 6; with two registers the end is 10. The narrowing loses nothing for a
      // data mapping that is accepted: end is held in 32 bits and the data size is at most 65535,
      // so an index that would wrap is refused below.
      m->byteOffset = static_cast<uint16_t>(2u * index);
      m->mask = W(r, kMapMask);
      m->bitFlag = 0;
      uint32_t regs = (format & 0x0F) == 2 ? 2 : 1;
      // For these two kinds the format word is itself the number of registers, capped at 127.
      if (kind == 19 || kind == 20) regs = format > 127 ? 127 : format;
      end = 2u * index + 2u * regs;
    }
    // Only data mappings touch the buffer; status, trigger and statistics
    // kinds name no position in it.
    bool touchesData = kind == 0 || kind == 1 || kind == 19 || kind == 20;
    // A function-101 mapping beyond the change word reads entry index - 1.
    if (fn == 101 && !q->slave && kind == 0 && index != 0) {
      // Counts the change word and index entries of 6 bytes: index 1 ends at 8, index 16 at 98.
      end = 2u + kZ9MbFc101EntrySize * index;
      if (index > kZ9MbFc101Entries) return Z9_ERR_MODBUS_CONFIG;
    }
    if (touchesData && end > dataSize) return Z9_ERR_MODBUS_CONFIG;
    m->kind = kind;
    // Reset before the branches below, so that each early continue leaves a mapping with no
    // address.
    m->lockFlag = 0;
    m->variable = 0;
    if (recKind == Z9MB_REC_MAP_INST || recKind == Z9MB_REC_MAP_INST_SCALED) {
      const Z9DbTable& inst = db->table[Z9DB_INSTMEM];
      uint32_t off = z9::LoadLE32(r + kMapInstOffset);
      uint32_t width = WidthOf(type);
      if (width == 0) continue;  // no address: the mapping does nothing
      // The offset is tested before the subtraction, which therefore cannot wrap. With 100 bytes
      // of instance memory and width 4, offset 96 fits and 97 is refused.
      if (inst.rawSize == 0 || off >= inst.rawSize || width > inst.rawSize - off) return Z9_ERR_MODBUS_CONFIG;
      m->variable = inst.data + off;
      m->lockMask = 0;
      continue;
    }
    // Such a type keeps variable address 0 and skips the lock table and variable lookup.
    if (type & 0x80) {
      m->lockMask = 0x80;
      continue;
    }
    uint8_t mask = LockMaskOf(type);
    m->lockMask = mask;
    if (mask == 0) continue;  // other codes: no address
    // The variable index also selects the lock byte, so it must lie inside the lock table before
    // the address is formed.
    if (var >= Z9Db_TableSize(locks)) return Z9_ERR_MODBUS_CONFIG;
    m->lockFlag = locks.data + var;
    void* p = Z9Db_GetVarPtr(db, type, var, nullptr, nullptr);
    if (p == nullptr) return Z9_ERR_MODBUS_CONFIG;
    m->variable = VmMem_Addr(p);
  }
  return 0;
}

// Linear search up to the present count, so during a build it sees only devices already read. With
// duplicate numbers the first one wins.
Z9MbDevice* Z9MB_FindDevice(Z9MbRuntime* rt, uint16_t number) {
  for (uint32_t i = 0; i < rt->deviceCount; ++i) {
    Z9MbDevice* d = Z9MB_Device(rt, i);
    if (d->number == number) return d;
  }
  return nullptr;
}

// The number is read from the configuration record, as the entry holds no copy; the first match
// wins.
Z9MbRequest* Z9MB_FindRequest(Z9MbRuntime* rt, uint16_t number) {
  for (uint32_t i = 0; i < rt->requestCount; ++i) {
    Z9MbRequest* q = Z9MB_Request(rt, i);
    if (Z9MB_RecWord(q->config, z9mbrec::kReqNumber) == number) return q;
  }
  return nullptr;
}

// Indexes straight on from the first entry, which works because the build refuses a device whose
// entries are not one run.
Z9MbStats* Z9MB_FindStats(Z9MbDevice* device, uint16_t unit) {
  if (device == nullptr || device->stats == 0) return nullptr;
  auto* s = VmMem_As<Z9MbStats>(device->stats);
  for (uint32_t i = 0; i < device->statsCount; ++i) {
    if (s[i].unit == unit) return s + i;
  }
  return nullptr;
}
