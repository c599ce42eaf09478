#include "addons/addonpins.h"

#include <algorithm>
#include <bit>

#include "kernel/vmstring.h"

namespace {

bool Locked(const Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& t = db->table[Z9DB_LOCKS];
  if (index >= Z9Db_TableSize(t)) return false;
  return (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}

// A pin's address, or null when its index lies outside its table. With
// instance memory the index names the 32-bit variable holding the offset.
void* Pin(const Z9Database* db, uint16_t index, int table, void* (*get)(const Z9Database*, uint16_t)) {
  int t = db->table[Z9DB_INSTMEM].rawSize != 0 ? Z9DB_VAR32 : table;
  return index < db->table[t].capacity ? get(db, index) : nullptr;
}

}  // namespace

bool AddonCall::Bool(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR8, Z9Db_Get8BitPtr);
  return p && *static_cast<const uint8_t*>(p) != 0;
}

int16_t AddonCall::Int(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR16, Z9Db_Get16BitPtr);
  return p ? static_cast<int16_t>(z9::LoadLE16(p)) : 0;
}

int32_t AddonCall::Dint(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR32, Z9Db_Get32BitPtr);
  return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
}

uint32_t AddonCall::Time(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_TIME, Z9Db_GetTimePtr);
  return p ? z9::LoadLE32(p) : 0;
}

float AddonCall::Real(int k) const { return std::bit_cast<float>(static_cast<uint32_t>(Dint(k))); }

void AddonCall::SetBool(int k, bool v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR8, Z9Db_Get8BitPtr);
  if (p && !Locked(db, i, Z9LOCK_8BIT)) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}

void AddonCall::SetDint(int k, int32_t v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR32, Z9Db_Get32BitPtr);
  if (p && !Locked(db, i, Z9LOCK_32BIT)) z9::StoreLE32(p, static_cast<uint32_t>(v));
}

void AddonCall::SetReal(int k, float v) const { SetDint(k, std::bit_cast<int32_t>(v)); }

uint8_t* AddonCall::Typed(int k, uint16_t type, uint8_t* width) const {
  void* (*get)(const Z9Database*, uint16_t) = nullptr;
  int table = Z9Db_TypeTable(type);
  switch (table) {
    case Z9DB_VAR8: get = Z9Db_Get8BitPtr; *width = 1; break;
    case Z9DB_VAR16: get = Z9Db_Get16BitPtr; *width = 2; break;
    case Z9DB_VAR32: get = Z9Db_Get32BitPtr; *width = 4; break;
    case Z9DB_TIME: get = Z9Db_GetTimePtr; *width = 4; break;
    case Z9DB_VAR64: get = Z9Db_Get64BitPtr; *width = 8; break;
    default: *width = 0; return nullptr;
  }
  return static_cast<uint8_t*>(Pin(db, Op(k), table, get));
}

bool AddonCall::LockedAs(int k, uint16_t type) const {
  uint8_t bit = Z9Db_TypeLockBit(type);
  return bit != 0 && Locked(db, Op(k), bit);
}

uint8_t* AddonCall::Str(int k) const { return Z9VMStr_Ptr(db, Op(k)); }

std::string AddonCall::Text(int k) const {
  const uint8_t* s = Str(k);
  if (s == nullptr) return std::string();
  size_t n = std::min(Z9VMStr_BufLength(s), Z9VMStr_BufCapacity(s));
  return std::string(Z9VMStr_BufChars(s), n);
}

bool AddonCall::StrLocked(int k) const { return Locked(db, Op(k), Z9LOCK_STRING); }

AddonCall::Bytes AddonCall::Array8(int k) const {
  uint16_t first = Op(k), count = Op(k + 1);
  if (db->table[Z9DB_INSTMEM].rawSize != 0) {
    if (first >= db->table[Z9DB_VAR32].capacity) return {nullptr, 0};
    uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * first);
    uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
    if (off >= size) return {nullptr, 0};
    return {Z9Db_Table(db, Z9DB_INSTMEM) + off, std::min<uint32_t>(count, size - off)};
  }
  uint32_t cap = db->table[Z9DB_VAR8].capacity;
  if (first >= cap) return {nullptr, 0};
  return {Z9Db_Table(db, Z9DB_VAR8) + first, std::min<uint32_t>(count, cap - first)};
}

bool AddonFn_Command(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t pins,
                     int32_t* answer) {
  *answer = command == Z9FB_CMD_CHECK_TYPES ? 1 : 0;
  if (command != Z9FB_CMD_RUN || db == nullptr || ops == nullptr) return true;
  return z9::LoadLE16(ops - 2) < pins;
}
