/*
 * Turns operand positions of one block call into reads and writes of database variables. Each
 * access takes the 16-bit index from the operand list, has Pin check it and look up the address,
 * then loads or stores the value there in little-endian order. Writers also consult the lock
 * table, by the same operand index, unless ignoreLocks is set. Typed and LockedAs offer the two
 * halves separately for blocks that learn an operand's type only at run time.
 */
#include "kernel/blockcall.h"

#include <bit>

namespace {

// True when operand index `index` carries the lock bit of its class.
bool Locked(const Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& t = db->table[Z9DB_LOCKS];
  // An index past the lock table counts as unlocked, so the variable stays writable.
  if (index >= Z9Db_TableSize(t)) return false;
  // One lock byte serves the same index in several size classes, so only the bit of the caller's
  // class is tested.
  return (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}

// A pin's address, or null when its index lies outside its table (block
// operands are not checked before the call). With instance memory the index
// names the 32-bit variable that holds the offset.
void* Pin(const Z9Database* db, uint16_t index, int table, void* (*get)(const Z9Database*, uint16_t)) {
  // The bound has to come from the table that is really indexed: with instance memory that is the
  // 32-bit table, even for an 8-bit or 64-bit pin.
  int t = db->table[Z9DB_INSTMEM].rawSize != 0 ? Z9DB_VAR32 : table;
  return index < db->table[t].capacity ? get(db, index) : nullptr;
}

}  // namespace

bool Z9BlkCall::Bool(int k) const { return Usint(k) != 0; }

uint8_t Z9BlkCall::Usint(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR8, Z9Db_Get8BitPtr);
  return p ? *static_cast<const uint8_t*>(p) : 0;
}

int32_t Z9BlkCall::Dint(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR32, Z9Db_Get32BitPtr);
  return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
}

uint32_t Z9BlkCall::Time(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_TIME, Z9Db_GetTimePtr);
  return p ? z9::LoadLE32(p) : 0;
}

int16_t Z9BlkCall::Int(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR16, Z9Db_Get16BitPtr);
  return p ? static_cast<int16_t>(z9::LoadLE16(p)) : 0;
}

// REAL shares the 32-bit table with DINT, so the bits are reinterpreted, not converted: 0x3F800000
// reads as 1.0.
float Z9BlkCall::Real(int k) const { return std::bit_cast<float>(static_cast<uint32_t>(Dint(k))); }

double Z9BlkCall::Lreal(int k) const {
  const void* p = Pin(db, Op(k), Z9DB_VAR64, Z9Db_Get64BitPtr);
  return p ? std::bit_cast<double>(z9::LoadLE64(p)) : 0.0;
}

void Z9BlkCall::SetBool(int k, bool v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR8, Z9Db_Get8BitPtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_8BIT))) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}

void Z9BlkCall::SetUsint(int k, uint8_t v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR8, Z9Db_Get8BitPtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_8BIT))) *static_cast<uint8_t*>(p) = v;
}

void Z9BlkCall::SetInt(int k, int16_t v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR16, Z9Db_Get16BitPtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_16BIT))) z9::StoreLE16(p, static_cast<uint16_t>(v));
}

void Z9BlkCall::SetDint(int k, int32_t v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR32, Z9Db_Get32BitPtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_32BIT))) z9::StoreLE32(p, static_cast<uint32_t>(v));
}

void Z9BlkCall::SetTime(int k, uint32_t v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_TIME, Z9Db_GetTimePtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_TIME))) z9::StoreLE32(p, v);
}

// Passing the bits through SetDint also applies the 32-bit lock test.
void Z9BlkCall::SetReal(int k, float v) const { SetDint(k, std::bit_cast<int32_t>(v)); }

void Z9BlkCall::SetLreal(int k, double v) const {
  uint16_t i = Op(k);
  void* p = Pin(db, i, Z9DB_VAR64, Z9Db_Get64BitPtr);
  if (p && (ignoreLocks || !Locked(db, i, Z9LOCK_64BIT))) z9::StoreLE64(p, std::bit_cast<uint64_t>(v));
}

// The width is set before the index is checked, so a null result with a nonzero width means a bad
// index, and width 0 means an unsupported type. No lock is tested here; a caller that writes
// through the address must ask LockedAs first.
uint8_t* Z9BlkCall::Typed(int k, uint16_t type, uint8_t* width) const {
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

bool Z9BlkCall::LockedAs(int k, uint16_t type) const {
  uint8_t bit = Z9Db_TypeLockBit(type);
  // A type without a lock bit is never locked. ignoreLocks plays no part in this answer.
  return bit != 0 && Locked(db, Op(k), bit);
}

uint32_t Z9BlkCall::Now() const { return Z9Db_Status(db)->cycleClock; }
uint32_t Z9BlkCall::RunSeconds() const { return Z9Db_Status(db)->runSeconds; }
uint32_t Z9BlkCall::Options() const { return Z9Db_Status(db)->options; }
