// Operand access of the Modbus blocks and control functions: the operand
// list is little-endian u16 variable indexes (literal words where the
// compiler supplies a type code or an element count).
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"

namespace z9mbpin {

inline uint16_t Op(const uint8_t* ops, int k) { return z9::LoadLE16(ops + 2 * k); }

inline bool Bool(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_Get8BitPtr(db, Op(ops, k));
  return p && *static_cast<const uint8_t*>(p) != 0;
}
inline int32_t Dint(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_Get32BitPtr(db, Op(ops, k));
  return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
}
inline uint32_t Time(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Z9Db_GetTimePtr(db, Op(ops, k));
  return p ? z9::LoadLE32(p) : 0;
}
// STRING operand as a NUL-ended text (empty when it names none).
inline const char* Text(Z9Database* db, const uint8_t* ops, int k) {
  const uint8_t* s = Z9VMStr_Ptr(db, Op(ops, k));
  return s ? Z9VMStr_BufChars(s) : "";
}
inline bool Locked(Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& lk = db->table[Z9DB_LOCKS];
  return index < Z9Db_TableSize(lk) && (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}
// Outputs, written only while their lock bit is clear.
inline void SetBool(Z9Database* db, const uint8_t* ops, int k, bool v) {
  uint16_t i = Op(ops, k);
  void* p = Z9Db_Get8BitPtr(db, i);
  if (p && !Locked(db, i, Z9LOCK_8BIT)) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}
inline void SetDint(Z9Database* db, const uint8_t* ops, int k, int32_t v) {
  uint16_t i = Op(ops, k);
  void* p = Z9Db_Get32BitPtr(db, i);
  if (p && !Locked(db, i, Z9LOCK_32BIT)) z9::StoreLE32(p, static_cast<uint32_t>(v));
}

// An array operand: its first element and the elements that really lie in
// its table (or, with instance memory, in table 35), at most `count`.
struct Array {
  uint8_t* data;
  uint32_t count;
};
inline Array ArrayOf(Z9Database* db, uint16_t type, uint16_t first, uint16_t count, uint32_t width) {
  int table = Z9Db_TypeTable(type);
  if (table < 0 || width == 0) return {nullptr, 0};
  if (db->table[Z9DB_INSTMEM].rawSize != 0) {
    if (first >= db->table[Z9DB_VAR32].capacity) return {nullptr, 0};
    uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * first);
    uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
    if (off >= size) return {nullptr, 0};
    return {Z9Db_Table(db, Z9DB_INSTMEM) + off, std::min<uint32_t>(count, (size - off) / width)};
  }
  uint32_t cap = db->table[table].capacity;
  if (first >= cap) return {nullptr, 0};
  return {Z9Db_Table(db, table) + width * first, std::min<uint32_t>(count, cap - first)};
}

}  // namespace z9mbpin
