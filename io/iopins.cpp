/*
 * Turns operand numbers into addresses in the VM's variable tables and moves values through them.
 * The typed accessors all go through GetInteger or SetInteger, which check the operand number, let
 * Addr find the variable and then load or store it as little-endian bytes. Failures are quiet in
 * the short forms: Bool, Dint and Real answer 0, and SetBool and SetDint drop the result.
 */
#include "io/iopins.h"

#include <bit>

#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"

namespace {

// Address of operand index `index` as type `type`, or null; *locked := its
// lock bit.
uint8_t* Addr(const Z9Database* db, uint16_t type, uint16_t index, bool* locked, uint32_t* width) {
  int t = Z9Db_TypeTable(type);
  if (t < 0 || type == Z9TYPE_STRING) return nullptr;
  uint32_t w = db->table[t].itemSize;
  bool instanceMemory = db->table[Z9DB_INSTMEM].rawSize != 0;
  // With instance memory the index names the 32-bit variable holding the offset.
  if (index >= db->table[instanceMemory ? Z9DB_VAR32 : t].capacity) return nullptr;
  // TIME is picked by its table, because the item size alone would send it to the general 32-bit
  // getter.
  void* p = w == 1 ? Z9Db_Get8BitPtr(db, index)
            : w == 2 ? Z9Db_Get16BitPtr(db, index)
            : w == 8 ? Z9Db_Get64BitPtr(db, index)
            : t == Z9DB_TIME ? Z9Db_GetTimePtr(db, index)
                             : Z9Db_Get32BitPtr(db, index);
  if (p == nullptr) return nullptr;
  // One lock byte serves an index across the types, with a bit for each type. An index past the
  // lock table counts as unlocked.
  const Z9DbTable& lk = db->table[Z9DB_LOCKS];
  *locked = index < lk.capacity && (Z9Db_Table(db, Z9DB_LOCKS)[index] & Z9Db_TypeLockBit(type)) != 0;
  *width = w;
  return static_cast<uint8_t*>(p);
}

}  // namespace

uint16_t IoPins::Count() const { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }

// The 0 given past the list is also a valid variable index, so GetInteger and SetInteger test k
// themselves first.
uint16_t IoPins::Op(int k) const { return k >= 0 && k < Count() ? z9::LoadLE16(ops + 2 * k) : 0; }

bool IoPins::Bool(int k) const {
  int64_t v = 0;
  return GetInteger(k, Z9TYPE_BOOL, &v) && v != 0;
}

int32_t IoPins::Dint(int k) const {
  int64_t v = 0;
  GetInteger(k, Z9TYPE_DINT, &v);
  return static_cast<int32_t>(v);
}

// Read as UDINT so that the 32 bits arrive unconverted: 0x3F800000 becomes 1.0.
float IoPins::Real(int k) const {
  int64_t v = 0;
  GetInteger(k, Z9TYPE_UDINT, &v);
  return std::bit_cast<float>(static_cast<uint32_t>(v));
}

void IoPins::SetBool(int k, bool v) const { SetInteger(k, Z9TYPE_BOOL, v ? 1 : 0); }

void IoPins::SetDint(int k, int32_t v) const { SetInteger(k, Z9TYPE_DINT, static_cast<uint32_t>(v)); }

bool IoPins::GetInteger(int k, uint16_t type, int64_t* v) const {
  if (k < 0 || k >= Count()) return false;
  bool locked = false;
  uint32_t width = 0;
  uint8_t* p = Addr(db, type, Op(k), &locked, &width);
  if (p == nullptr) return false;
  switch (type) {
    case Z9TYPE_BOOL:
    case Z9TYPE_USINT: *v = p[0]; return true;
    // The type decides the extension: byte 0xFF gives -1 as SINT but 255 as USINT.
    case Z9TYPE_SINT: *v = static_cast<int8_t>(p[0]); return true;
    case Z9TYPE_INT: *v = static_cast<int16_t>(z9::LoadLE16(p)); return true;
    case Z9TYPE_UINT: *v = z9::LoadLE16(p); return true;
    case Z9TYPE_DINT: *v = static_cast<int32_t>(z9::LoadLE32(p)); return true;
    case Z9TYPE_UDINT:
    // REAL, like LREAL below, yields its raw bit pattern, not a converted number.
    case Z9TYPE_REAL:
    case Z9TYPE_TIME: *v = z9::LoadLE32(p); return true;
    case Z9TYPE_LINT:
    case Z9TYPE_ULINT:
    case Z9TYPE_LREAL: *v = static_cast<int64_t>(z9::LoadLE64(p)); return true;
    default: return false;
  }
}

bool IoPins::SetInteger(int k, uint16_t type, uint64_t v) const {
  if (k < 0 || k >= Count()) return false;
  bool locked = false;
  uint32_t width = 0;
  uint8_t* p = Addr(db, type, Op(k), &locked, &width);
  if (p == nullptr) return false;
  if (locked) return true;
  switch (width) {
    case 1: p[0] = static_cast<uint8_t>(v); return true;
    case 2: z9::StoreLE16(p, static_cast<uint16_t>(v)); return true;
    case 4: z9::StoreLE32(p, static_cast<uint32_t>(v)); return true;
    case 8: z9::StoreLE64(p, v); return true;
    default: return false;
  }
}

bool IoPins_NotRun(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t need, int32_t instanceSize,
                   int32_t* answer) {
  *answer = command == Z9FB_CMD_CHECK_TYPES ? 1 : command == Z9FB_CMD_GET_INSTANCE_SIZE ? instanceSize : 0;
  // The null test must come before the count is loaded from the word ahead of the list.
  if (command != Z9FB_CMD_RUN || db == nullptr || ops == nullptr) return true;
  return z9::LoadLE16(ops - 2) < need;
}
