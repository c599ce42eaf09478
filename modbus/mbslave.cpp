/*
 * Answers one Modbus request frame, without transport header or CRC, from the areas of a slave
 * definition. Z9MBS_ProcessRequest checks the function code and length, then hands over to one
 * handler per kind of function. A data handler finds its area through Z9MBS_FindArea and works on
 * the area's data; a write also sets the matching marks. Each handler returns the answer length,
 * refusals being three-byte exceptions. The identification texts and words of function 43 are one
 * set shared by all slaves, changed through Z9MBS_SetDeviceId or the standard function at the end.
 */
#include "modbus/mbslave.h"

#include <cstring>

#include "kernel/database.h"
#include "kernel/kclock.h"
#include "kernel/vmstring.h"
#include "modbus/mbconfig.h"
#include "platform/bytes.h"

namespace {

constexpr uint8_t kExIllegalFunction = 1;
constexpr uint8_t kExIllegalAddress = 2;
constexpr uint8_t kExIllegalValue = 3;

// Both read limits come to 250 data bytes, so the byte count fits its single byte and the answer,
// 253 bytes, fits the 256-byte buffer.
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint8_t kMeiDeviceId = 0x0E;

// Indexed by object id 0 to 2, so the order must match the ids.
const char* const kDefaults[3] = {"Dravex", "Z9", "8.6.131128"};

Z9MbDeviceId g_id{};

uint16_t Exception(const uint8_t* req, uint8_t* ans, uint8_t code) {
  ans[0] = req[0];
  ans[1] = static_cast<uint8_t>(req[1] | 0x80);
  ans[2] = code;
  return 3;
}

// The marks follow the data and use the same offsets: one bit per coil, or one 16-bit word per
// register, set when a master writes that element.
uint8_t* Marks(const Z9MbRequest* area) {
  return Z9MB_RequestData(area) + Z9MB_RecWord(area->config, z9mbrec::kReqDataSize);
}

uint16_t Start(const Z9MbRequest* area) { return Z9MB_RecWord(area->config, z9mbrec::kReqStart); }

uint16_t ReadBits(Z9MbDevice* slave, const uint8_t* req, uint8_t* ans, uint16_t kind, uint16_t addr,
                  uint16_t qty) {
  if (qty > kMaxReadBits) return Exception(req, ans, kExIllegalAddress);
  Z9MbRequest* a = Z9MBS_FindArea(slave, kind, addr, qty);
  if (a == nullptr) return Exception(req, ans, kExIllegalAddress);
  const uint8_t* bits = Z9MB_RequestData(a);
  // Cannot go below zero, because the area found starts at or before addr. With an area from 100,
  // a read of 10 bits at 110 begins at bit 10 and returns 2 data bytes.
  uint32_t first = addr - Start(a);
  uint16_t bytes = static_cast<uint16_t>((qty + 7) / 8);
  ans[2] = static_cast<uint8_t>(bytes);
  // The loop only sets bits, so the bytes must start at zero; this also leaves the unused high
  // bits of the last byte clear.
  std::memset(ans + 3, 0, bytes);
  for (uint32_t j = 0; j < qty; ++j) {
    if (Z9MBS_GetBit(bits, first + j)) ans[3 + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  }
  return static_cast<uint16_t>(3 + bytes);
}

uint16_t ReadRegisters(Z9MbDevice* slave, const uint8_t* req, uint8_t* ans, uint16_t kind, uint16_t addr,
                       uint16_t qty) {
  if (qty > kMaxReadRegisters) return Exception(req, ans, kExIllegalAddress);
  Z9MbRequest* a = Z9MBS_FindArea(slave, kind, addr, qty);
  if (a == nullptr) return Exception(req, ans, kExIllegalAddress);
  const uint8_t* regs = Z9MB_RequestData(a) + 2u * (addr - Start(a));
  ans[2] = static_cast<uint8_t>(2 * qty);
  // Registers are held low byte first but travel high byte first, so each one is swapped on the
  // way out.
  for (uint32_t j = 0; j < qty; ++j) z9::StoreBE16(ans + 3 + 2 * j, z9::LoadLE16(regs + 2 * j));
  return static_cast<uint16_t>(3 + 2 * qty);
}

// Copies six bytes unchecked; callers must have made sure the request is that long.
uint16_t Echo(const uint8_t* req, uint8_t* ans) {
  std::memcpy(ans, req, 6);
  return 6;
}

uint16_t WriteCoil(Z9MbDevice* slave, const uint8_t* req, uint8_t* ans, uint16_t addr, uint16_t value) {
  Z9MbRequest* a = Z9MBS_FindArea(slave, Z9MB_AREA_COILS, addr, 1);
  if (a == nullptr) return Exception(req, ans, kExIllegalAddress);
  uint32_t i = addr - Start(a);
  Z9MBS_SetBit(Z9MB_RequestData(a), i, value != 0);
  Z9MBS_SetBit(Marks(a), i, true);
  return Echo(req, ans);
}

uint16_t WriteRegister(Z9MbDevice* slave, const uint8_t* req, uint8_t* ans, uint16_t addr, uint16_t value) {
  Z9MbRequest* a = Z9MBS_FindArea(slave, Z9MB_AREA_HOLDING, addr, 1);
  if (a == nullptr) return Exception(req, ans, kExIllegalAddress);
  uint32_t off = 2u * (addr - Start(a));
  z9::StoreLE16(Z9MB_RequestData(a) + off, value);
  z9::StoreLE16(Marks(a) + off, 0xFFFF);
  return Echo(req, ans);
}

// Functions 15 and 16: the data must be in the frame and the byte count must
// be what the quantity needs.
uint16_t WriteMultiple(Z9MbDevice* slave, const uint8_t* req, uint16_t length, uint8_t* ans, bool coils,
                       uint16_t addr, uint16_t qty) {
  uint32_t need = coils ? (qty + 7u) / 8u : 2u * qty;
  // The order matters: the length test protects the read of req[6] and keeps length - 7 from
  // wrapping. Ten coils need 2 data bytes and so a frame of at least 9. All checks come before the
  // first store, so a refused request changes nothing.
  if (length < 7 || req[6] != need || length - 7u < need) return Exception(req, ans, kExIllegalValue);
  Z9MbRequest* a = Z9MBS_FindArea(slave, coils ? Z9MB_AREA_COILS : Z9MB_AREA_HOLDING, addr, qty);
  if (a == nullptr) return Exception(req, ans, kExIllegalAddress);
  uint8_t* data = Z9MB_RequestData(a);
  uint8_t* marks = Marks(a);
  uint32_t first = addr - Start(a);
  const uint8_t* src = req + 7;
  for (uint32_t j = 0; j < qty; ++j) {
    if (coils) {
      Z9MBS_SetBit(data, first + j, (src[j / 8] >> (j % 8)) & 1);
      Z9MBS_SetBit(marks, first + j, true);
    } else {
      uint32_t off = 2u * (first + j);
      z9::StoreLE16(data + off, z9::LoadBE16(src + 2 * j));
      z9::StoreLE16(marks + off, 0xFFFF);
    }
  }
  std::memcpy(ans, req, 6);
  return 6;
}

uint16_t Diagnostics(const uint8_t* req, uint16_t length, uint8_t* ans) {
  if (length < 6) return Exception(req, ans, kExIllegalValue);
  if (z9::LoadBE16(req + 2) != 0) return Exception(req, ans, kExIllegalFunction);
  return Echo(req, ans);
}

// Appends id, length and text at offset n and returns the offset after them, so calls can be
// chained. Texts hold at most 51 characters, so three objects after the 8-byte header end by byte
// 167.
uint16_t PutObject(uint8_t* ans, uint16_t n, uint8_t id) {
  const char* t = Z9MBS_DeviceIdText(id);
  auto len = static_cast<uint8_t>(std::strlen(t));
  ans[n] = id;
  ans[n + 1] = len;
  std::memcpy(ans + n + 2, t, len);
  return static_cast<uint16_t>(n + 2 + len);
}

// Function 43. Failures are answered as Modbus exceptions (unit, 0xAB, code),
// which every client parses: 1 for another MEI type, 3 for a read code other
// than 1 and 4 or a short request, 2 for an object id out of range.
uint16_t ReadDeviceId(const uint8_t* req, uint16_t length, uint8_t* ans) {
  if (length < 5) return Exception(req, ans, kExIllegalValue);
  if (req[2] != kMeiDeviceId) return Exception(req, ans, kExIllegalFunction);
  uint8_t code = req[3];
  uint8_t object = req[4];
  if (code != 1 && code != 4) return Exception(req, ans, kExIllegalValue);
  if ((code == 1 && object > 2) || (code == 4 && (object < 0x80 || object > 0x87))) {
    return Exception(req, ans, kExIllegalAddress);
  }
  std::memcpy(ans, req, 4);
  ans[5] = 0;
  ans[6] = 0;
  if (code == 1) {
    ans[4] = 1;
    // The list runs from the requested object to 2, so a start at object 1 announces two objects.
    ans[7] = static_cast<uint8_t>(3 - object);
    uint16_t n = 8;
    for (uint8_t id = object; id <= 2; ++id) n = PutObject(ans, n, id);
    return n;
  }
  ans[4] = 0x83;
  ans[7] = 1;
  ans[8] = object;
  ans[9] = 2;
  // The range check above keeps the index within 0 to 7; object 0x82 reads word 2.
  z9::StoreBE16(ans + 10, g_id.priv[object - 0x80]);
  return 12;
}

// dst must have 52 bytes: up to 51 characters and the NUL.
void CopyText(char* dst, const char* src) {
  size_t n = src ? strnlen(src, 51) : 0;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

// Bits are numbered from the lowest bit of each byte: bit 10 is mask 0x04 in byte 1. The caller
// keeps i inside the buffer.
bool Z9MBS_GetBit(const uint8_t* bits, uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

void Z9MBS_SetBit(uint8_t* bits, uint32_t i, bool on) {
  auto m = static_cast<uint8_t>(1u << (i % 8));
  if (on) {
    bits[i / 8] |= m;
  } else {
    bits[i / 8] &= static_cast<uint8_t>(~m);
  }
}

// Returns the first area of the kind that holds the whole range; a range spread over two adjoining
// areas is not found. A match also stamps the area with the current date and time, so this is not
// a pure lookup.
Z9MbRequest* Z9MBS_FindArea(Z9MbDevice* slave, uint16_t kind, uint16_t address, uint16_t quantity) {
  if (slave == nullptr || slave->requests == 0) return nullptr;
  auto* areas = VmMem_As<Z9MbRequest>(slave->requests);
  for (uint32_t i = 0; i < slave->requestCount; ++i) {
    Z9MbRequest* a = areas + i;
    if (Z9MB_RequestKind(a) != kind) continue;
    uint32_t start = Start(a);
    uint32_t count = Z9MB_RecWord(a->config, z9mbrec::kReqCount);
    // The sum is taken in 32 bits so that addresses near 65535 cannot wrap. An area of 50 from 100
    // accepts 10 elements at 140, but not 11.
    if (start <= address && uint32_t{address} + quantity <= start + count) {
      a->date = Z9Clock_Date();
      a->timeOfDay = Z9Clock_TimeOfDay();
      return a;
    }
  }
  return nullptr;
}

uint16_t Z9MBS_ProcessRequest(Z9MbDevice* slave, const uint8_t* req, uint16_t length, uint8_t* ans) {
  // The answer always begins with the unit and the function code; a frame
  // too short to carry them is still answered in that form.
  uint8_t head[2] = {length > 0 ? req[0] : uint8_t{0}, length > 1 ? req[1] : uint8_t{0}};
  if (length < 2) return Exception(head, ans, kExIllegalValue);
  uint8_t fn = req[1];
  ans[0] = req[0];
  ans[1] = fn;
  // These two functions check their own lengths, and identification needs only 5 bytes, so they
  // branch off before the 6-byte test below.
  if (fn == 43) return ReadDeviceId(req, length, ans);
  if (fn == 8) return Diagnostics(req, length, ans);
  // Unknown functions are sorted out before the length test, so a short frame with one gets
  // exception 1 rather than 3.
  switch (fn) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16: break;
    default: return Exception(req, ans, kExIllegalFunction);
  }
  if (length < 6) return Exception(req, ans, kExIllegalValue);
  uint16_t addr = z9::LoadBE16(req + 2);
  uint16_t qty = z9::LoadBE16(req + 4);
  switch (fn) {
    case 1: return ReadBits(slave, req, ans, Z9MB_AREA_COILS, addr, qty);
    case 2: return ReadBits(slave, req, ans, Z9MB_AREA_INPUTS, addr, qty);
    case 3: return ReadRegisters(slave, req, ans, Z9MB_AREA_HOLDING, addr, qty);
    case 4: return ReadRegisters(slave, req, ans, Z9MB_AREA_INPUTREGS, addr, qty);
    case 5: return WriteCoil(slave, req, ans, addr, qty);
    case 6: return WriteRegister(slave, req, ans, addr, qty);
    case 15: return WriteMultiple(slave, req, length, ans, true, addr, qty);
    default: return WriteMultiple(slave, req, length, ans, false, addr, qty);
  }
}

int Z9MBS_SetDeviceId(const char* vendor, const char* product, const char* revision, const int16_t* words,
                      uint32_t count) {
  CopyText(g_id.vendor, vendor);
  CopyText(g_id.product, product);
  CopyText(g_id.revision, revision);
  if (words == nullptr) {
    std::memset(g_id.priv, 0, sizeof g_id.priv);
  } else {
    uint32_t n = count <= 8 ? count : 8;
    // With fewer than 8 words, the remaining private objects keep their earlier values.
    for (uint32_t i = 0; i < n; ++i) g_id.priv[i] = static_cast<uint16_t>(words[i]);
  }
  return 1;
}

const char* Z9MBS_DeviceIdText(int object) {
  const char* t = object == 0 ? g_id.vendor : object == 1 ? g_id.product : g_id.revision;
  return t[0] ? t : kDefaults[object < 0 || object > 2 ? 2 : object];
}

uint16_t Z9MBS_DeviceIdWord(int index) { return index >= 0 && index < 8 ? g_id.priv[index] : 0; }

int Z9VMSf_ModbusDeviceId(Z9Database* db, const uint8_t* ops) {
  // A locked output skips the call: the identification stays as it was.
  uint16_t out = z9::LoadLE16(ops);
  const Z9DbTable& lk = db->table[Z9DB_LOCKS];
  if (out < lk.capacity && (Z9Db_Table(db, Z9DB_LOCKS)[out] & Z9LOCK_8BIT)) return 1;
  // An operand that names no string leaves an empty text, which selects the default.
  auto text = [&](int k, char* out) {
    out[0] = 0;
    const uint8_t* s = Z9VMStr_Ptr(db, z9::LoadLE16(ops + 2 * k));
    if (s == nullptr) return;
    std::memcpy(out, Z9VMStr_BufChars(s), Z9VMStr_BufLength(s));
    out[Z9VMStr_BufLength(s)] = 0;
  };
  char t[3][256];
  for (int k = 0; k < 3; ++k) text(1 + k, t[k]);
  uint16_t first = z9::LoadLE16(ops + 8);
  uint16_t count = z9::LoadLE16(ops + 10);
  int16_t words[8] = {};
  uint32_t n = count <= 8 ? count : 8;
  // Elements are read one by one through the operand addressing, so an array
  // that reaches past its table reads no further than it goes.
  uint32_t got = 0;
  // With instance memory in use, the array is bounded by the end of that memory; otherwise by the
  // capacity of the 16-bit table. With capacity 100 and first 97, a count of 8 reads three words.
  bool inst = db->table[Z9DB_INSTMEM].rawSize != 0;
  const void* base = Z9Db_Get16BitPtr(db, first);
  for (; got < n && base != nullptr; ++got) {
    const uint8_t* p;
    if (inst) {
      p = static_cast<const uint8_t*>(base) + 2 * got;
      const uint8_t* end = Z9Db_Table(db, Z9DB_INSTMEM) + db->table[Z9DB_INSTMEM].rawSize;
      if (p + 2 > end) break;
    } else {
      if (uint32_t{first} + got >= db->table[Z9DB_VAR16].capacity) break;
      p = static_cast<const uint8_t*>(base) + 2 * got;
    }
    words[got] = static_cast<int16_t>(z9::LoadLE16(p));
  }
  // Passes the number of words really read, so private objects beyond them stay as they were.
  int r = Z9MBS_SetDeviceId(t[0], t[1], t[2], words, got);
  if (void* o = Z9Db_Get8BitPtr(db, out)) *static_cast<uint8_t*>(o) = 1;
  return r;
}
