/*
 * Resolves operand numbers to strings and byte windows inside the database, and settles which
 * calls of a custom function go on to run.
 */
#include "addons/addonpins.h"

#include <algorithm>

#include "kernel/vmstring.h"

uint8_t* AddonCall::Str(int k) const { return Z9VMStr_Ptr(db, Op(k)); }

std::string AddonCall::Text(int k) const {
  const uint8_t* s = Str(k);
  if (s == nullptr) return std::string();
  // A stored length above the capacity is cut: length 200 in a buffer of capacity 80 gives 80
  // characters.
  size_t n = std::min(Z9VMStr_BufLength(s), Z9VMStr_BufCapacity(s));
  return std::string(Z9VMStr_BufChars(s), n);
}

AddonCall::Bytes AddonCall::Array8(int k) const {
  uint16_t first = Op(k), count = Op(k + 1);
  // With instance memory, the operand indexes a VAR32 entry holding the array's byte offset;
  // without it, the operand indexes VAR8 directly.
  if (db->table[Z9DB_INSTMEM].rawSize != 0) {
    if (first >= db->table[Z9DB_VAR32].capacity) return {nullptr, 0};
    uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * first);
    uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
    if (off >= size) return {nullptr, 0};
    // Offset 90 in 100 bytes with count 20 leaves 10.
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
