/*
 * Sizes, lays out and addresses the single memory block that holds the runtime's tables. Sizing
 * turns a code image into table descriptors before any block exists; installing copies them into
 * the block's header and links each table to its address, one behind the other. Sizing and linking
 * must pad alike, or the last tables would run past the block. The access functions then turn a
 * type code and index into a pointer, or null when it is out of range. When the instance memory
 * table has a size, most of them go through offsets held in the 32-bit variables instead.
 */
#include "kernel/database.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernel/entry.h"
#include "kernel/bindings.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"

namespace {

// Rounds up to a multiple of 8, so 13 gives 16 and 16 stays 16. The 64-bit type keeps sizes near 4
// GiB from wrapping to 0.
uint64_t Pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Descriptor filler that refuses sizes the 16-bit capacity or the 32-bit raw
// size cannot hold, instead of letting them wrap to a small table.
class Sizer {
 public:
  // Clearing matters beyond tidiness: a rawSize left at 0 is what tells Z9Db_TableSize to multiply
  // item size by capacity.
  explicit Sizer(Z9DbTable* d) : d_(d) { std::memset(d_, 0, sizeof(Z9DbTable) * Z9DB_TABLE_COUNT); }
  void Items(int n, uint16_t itemSize, uint64_t capacity) {
    // A refusal leaves this descriptor empty and is remembered, so the caller can fill all tables
    // and ask Ok() once at the end. A negative count turns into a huge unsigned one and is refused
    // too.
    if (capacity > UINT16_MAX) { ok_ = false; return; }
    d_[n].itemSize = itemSize;
    d_[n].capacity = static_cast<uint16_t>(capacity);
  }
  void Raw(int n, uint64_t size) {
    if (size > UINT32_MAX) { ok_ = false; return; }
    d_[n].itemSize = 1;
    d_[n].rawSize = static_cast<uint32_t>(size);
  }
  bool Ok() const { return ok_; }

 private:
  Z9DbTable* d_;
  bool ok_ = true;
};

// Summed in 64 bits because the tables can each fit 32 bits while their total does not.
uint64_t TotalSize64(const Z9DbTable* desc) {
  uint64_t total = Z9DB_HEADER_SIZE;
  for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) total += Pad8(Z9Db_TableSize(desc[n]));
  return total;
}

}  // namespace

// desc needs room for Z9DB_TABLE_COUNT entries and is meaningful only when 0 is returned. The
// image is checked first, since the counts below are taken from it.
uint16_t Z9Db_SizeTables(const Z9CodeImage* code, Z9DbTable* desc) {
  if (uint16_t s = Z9Code_CheckImage(code); s != 0) return s;
  Sizer z(desc);
  z.Items(Z9DB_STATUS, sizeof(Z9Status), 1);
  z.Raw(Z9DB_ERRORS, Z9DB_ERRORQ_ENTRIES * sizeof(Z9ErrorEvent));
  z.Items(Z9DB_ONESHOT, 1, Z9DB_ONESHOT_SIZE);
  int32_t heap = Z9Code_HeapSize(code);
  // A negative heap size counts as 0; cast directly it would become a value near 2^64.
  z.Raw(Z9DB_EXEC, uint64_t{Z9DB_EXEC_SIZE} + (heap > 0 ? static_cast<uint64_t>(heap) : 0));
  // At least one entry more than the program total, or extension word 19 if larger: a total of 5
  // gives 6 entries with word 3, and 10 with word 10.
  z.Items(Z9DB_PROGRAMS, Z9DB_PROGRAM_ITEM,
          std::max<uint64_t>(uint64_t{Z9Code_ProgramTotal(code)} + 1, Z9Code_ExtensionWord(code, 19)));
  z.Items(Z9DB_LOCKS, 1, Z9Code_LockFlagCount(code));
  z.Items(Z9DB_VAR8, 1, Z9Code_Count8Bit(code));
  z.Items(Z9DB_VAR16, 2, Z9Code_Count16Bit(code));
  z.Items(Z9DB_VAR32, 4, Z9Code_Count32Bit(code));
  z.Items(Z9DB_VAR64, 8, Z9Code_Count64Bit(code));
  z.Items(Z9DB_TIME, 4, Z9Code_CountTime(code));
  z.Items(Z9DB_TIMERS, Z9DB_TIMER_ITEM, Z9Code_CountTimers(code));
  z.Items(Z9DB_CLASSES, Z9DB_CLASS_ITEM, Z9FB_CountClasses());
  z.Items(Z9DB_INSTANCES, Z9DB_INSTANCE_ITEM, Z9Code_InstanceCount(code));
  z.Raw(Z9DB_CLASSDATA, Z9FB_ClassDataSize());
  z.Raw(Z9DB_INSTDATA, Z9FB_InstanceDataSize(code));
  z.Items(Z9DB_FUNCTIONS, Z9DB_FUNCTION_ITEM, Z9Code_FunctionCount(code));
  uint32_t strBuf = 0;
  // This call also fills strBuf, so it must come before the buffer table is sized.
  z.Items(Z9DB_STRPTRS, 4, Z9Code_StringCount(code, &strBuf));
  z.Raw(Z9DB_STRBUF, strBuf);
  z.Items(Z9DB_RESOURCES, Z9DB_RESOURCE_ITEM, Z9DB_RESOURCE_COUNT);
  z.Items(Z9DB_STEPS, Z9DB_STEP_ITEM, Z9Code_CountSteps(code));
  z.Items(Z9DB_TRANSITIONS, Z9DB_TRANSITION_ITEM, Z9Code_CountTransitions(code));
  z.Items(Z9DB_UNRESOLVED, Z9DB_UNRESOLVED_ITEM, Z9DB_UNRESOLVED_COUNT);
  z.Raw(Z9DB_BOARDIO, Z9Entry_Call(Z9Entry_Io.dataSize, 0));
  z.Items(Z9DB_TRACE, Z9DB_TRACE_ITEM, 1);
  z.Items(Z9DB_NAMED, Z9DB_NAMED_ITEM, Z9DB_NAMED_COUNT);
  z.Items(Z9DB_CALLSTACK, Z9DB_CALLFRAME_ITEM, Z9Code_CallStackSize(code));
  z.Raw(Z9DB_MODBUS, Z9Entry_Call(Z9Entry_Modbus.runtimeSize, 0, code));
  z.Items(Z9DB_PUBVARS, Z9DB_PUBVAR_ITEM, Z9DB_PUBVAR_COUNT);
  z.Items(Z9DB_PARTNERS, Z9DB_PARTNER_ITEM, Z9Bind_CountPartners(code));
  z.Items(Z9DB_BOUNDVARS, Z9DB_BOUNDVAR_ITEM, Z9Bind_CountVars(code));
  z.Raw(Z9DB_INSTMEM, Z9Code_InstanceMemorySize(code));
  if (!z.Ok() || TotalSize64(desc) > UINT32_MAX) return Z9_ERR_IMAGE_INVALID;
  return 0;
}

// A raw size takes precedence over items. The product cannot overflow: 65535 * 65535 is still
// below 2^32.
uint32_t Z9Db_TableSize(const Z9DbTable& t) {
  return t.rawSize ? t.rawSize : uint32_t{t.itemSize} * t.capacity;
}

// 0 reports a total beyond 32 bits; a real total includes the header and so is never 0.
uint32_t Z9Db_TotalSize(const Z9DbTable* desc) {
  uint64_t total = TotalSize64(desc);
  return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

VmAddr Z9Db_Addr(const Z9Database* db) { return VmMem_Addr(db); }

// The addresses depend on where the block lies, so a block whose contents move to another place
// must be linked again.
void Z9Db_LinkTables(Z9Database* db) {
  VmAddr at = Z9Db_Addr(db) + Z9DB_HEADER_SIZE;
  for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
    db->table[n].data = at;
    at += static_cast<uint32_t>(Pad8(Z9Db_TableSize(db->table[n])));
  }
}

bool Z9Db_FitsBlock(const Z9Database* db, uint32_t blockSize) {
  // Tested before the table descriptors are read, as they lie in the header and a shorter block
  // would not contain them.
  if (blockSize < Z9DB_HEADER_SIZE) return false;
  uint32_t total = Z9Db_TotalSize(db->table);
  return total != 0 && total <= blockSize;
}

void Z9Db_Install(Z9Database* db, const Z9DbTable* desc) {
  std::memcpy(db->table, desc, sizeof db->table);
  Z9Db_LinkTables(db);
}

// On success the caller owns the block and gives it back with Z9Db_Free. On failure neither *db
// nor *size is written.
uint16_t Z9Db_Create(const Z9CodeImage* code, Z9Database** db, uint32_t* size) {
  Z9DbTable desc[Z9DB_TABLE_COUNT];
  if (uint16_t s = Z9Db_SizeTables(code, desc); s != 0) return s;
  uint32_t total = Z9Db_TotalSize(desc);
  VmAddr block = VmMem_Alloc(total);
  if (block == 0) return 1;
  Z9Database* d = VmMem_As<Z9Database>(block);
  Z9Db_Install(d, desc);
  *db = d;
  if (size) *size = total;
  return 0;
}

namespace {
std::atomic<Z9DbForgetFn> gForget{nullptr};
}  // namespace

// Release here pairs with acquire in Z9Db_ForgetDerived: a thread that sees the hook also sees
// everything written before it was set.
void Z9Db_SetForgetHook(Z9DbForgetFn forget) { gForget.store(forget, std::memory_order_release); }

void Z9Db_ForgetDerived(const Z9Database* db) {
  if (Z9DbForgetFn forget = gForget.load(std::memory_order_acquire)) forget(db);
}

void Z9Db_Free(Z9Database* db) {
  if (db == nullptr) return;
  // The hook must run before the block is released: afterwards the same address could be handed
  // out again while data derived from the old database still refers to it.
  Z9Db_ForgetDerived(db);
  VmMem_Free(Z9Db_Addr(db));
}

// --- Variable access ---------------------------------------------------------

int Z9Db_TypeTable(uint16_t typeCode) {
  switch (typeCode) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return Z9DB_VAR8;
    case Z9TYPE_INT: case Z9TYPE_UINT: return Z9DB_VAR16;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_UDINT: return Z9DB_VAR32;
    // ULINT has storage and a lock bit here, although the conversion matrix does not accept it.
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return Z9DB_VAR64;
    case Z9TYPE_TIME: return Z9DB_TIME;
    case Z9TYPE_STRING: return Z9DB_STRPTRS;
    default: return -1;
  }
}

// Derived from the table, so types that share storage share a lock bit. An unknown type gives 0,
// which makes a lock test false.
uint8_t Z9Db_TypeLockBit(uint16_t typeCode) {
  switch (Z9Db_TypeTable(typeCode)) {
    case Z9DB_VAR8: return Z9LOCK_8BIT;
    case Z9DB_VAR16: return Z9LOCK_16BIT;
    case Z9DB_VAR32: return Z9LOCK_32BIT;
    case Z9DB_VAR64: return Z9LOCK_64BIT;
    case Z9DB_TIME: return Z9LOCK_TIME;
    case Z9DB_STRPTRS: return Z9LOCK_STRING;
    default: return 0;
  }
}

// locked and size may be null; neither is written when the result is null.
void* Z9Db_GetVarPtr(const Z9Database* db, uint16_t typeCode, uint16_t index, bool* locked,
                     uint32_t* size) {
  int n = Z9Db_TypeTable(typeCode);
  if (n < 0 || index >= db->table[n].capacity) return nullptr;
  uint8_t* p;
  uint32_t bytes;
  if (n == Z9DB_STRPTRS) {
    // A string entry holds the 32-bit address of the text's record, not the text itself; 0 means
    // there is none. The record's first byte determines the size reported.
    VmAddr s = z9::LoadLE32(Z9Db_Table(db, n) + 4u * index);
    if (s == 0) return nullptr;
    p = VmMem_As<uint8_t>(s);
    bytes = p[0] + Z9STR_OVERHEAD;
  } else {
    bytes = db->table[n].itemSize;
    p = Z9Db_Table(db, n) + bytes * index;
  }
  // One lock byte serves an index across all types, one bit per table: BOOL 7 and DINT 7 test
  // different bits of byte 7. An index past the lock table counts as unlocked.
  if (locked) {
    const Z9DbTable& lk = db->table[Z9DB_LOCKS];
    *locked = index < lk.capacity && (Z9Db_Table(db, Z9DB_LOCKS)[index] & Z9Db_TypeLockBit(typeCode)) != 0;
  }
  if (size) *size = bytes;
  return p;
}

namespace {

bool HasInstanceMemory(const Z9Database* db) { return db->table[Z9DB_INSTMEM].rawSize != 0; }

// Table 35 + the byte offset held by 32-bit variable index, when width bytes
// fit there.
void* InstanceAddr(const Z9Database* db, uint16_t index, uint32_t width) {
  // The caller must have checked index against the 32-bit table's capacity.
  uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * index);
  uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
  // Subtracting avoids the wrap that off + width could have, and the first test keeps the
  // difference positive. With size 100 and width 4, offset 96 fits and 98 gives null.
  if (off >= size || width > size - off) return nullptr;
  return Z9Db_Table(db, Z9DB_INSTMEM) + off;
}

// Null for an index at or above its table's capacity (with instance memory,
// that of the 32-bit table holding the offsets).
void* ClassPtr(const Z9Database* db, int table, uint32_t width, uint16_t index) {
  // In this mode the table argument plays no part: index selects the 32-bit variable that holds
  // the offset.
  if (HasInstanceMemory(db)) {
    if (index >= db->table[Z9DB_VAR32].capacity) return nullptr;
    return InstanceAddr(db, index, width);
  }
  if (index >= db->table[table].capacity) return nullptr;
  // width must equal the item size set in Z9Db_SizeTables, or the address would miss the entry.
  return Z9Db_Table(db, table) + width * index;
}

}  // namespace

// Without instance memory a STRING gives the address of its record, as in Z9Db_GetVarPtr. With it
// the type code is not consulted.
void* Z9Db_GetVarAddr(const Z9Database* db, uint16_t typeCode, uint16_t index) {
  if (!HasInstanceMemory(db)) return Z9Db_GetVarPtr(db, typeCode, index, nullptr, nullptr);
  if (index >= db->table[Z9DB_VAR32].capacity) return nullptr;
  return InstanceAddr(db, index, 1);
}

// These accessors differ only in table and width. With instance memory just the width counts:
// Z9Db_Get64BitPtr with index 3 takes 32-bit variable 3 as the offset and needs 8 bytes from
// there.
void* Z9Db_Get8BitPtr(const Z9Database* db, uint16_t index) { return ClassPtr(db, Z9DB_VAR8, 1, index); }
void* Z9Db_Get16BitPtr(const Z9Database* db, uint16_t index) { return ClassPtr(db, Z9DB_VAR16, 2, index); }
void* Z9Db_Get32BitPtr(const Z9Database* db, uint16_t index) { return ClassPtr(db, Z9DB_VAR32, 4, index); }
void* Z9Db_GetTimePtr(const Z9Database* db, uint16_t index) { return ClassPtr(db, Z9DB_TIME, 4, index); }
void* Z9Db_Get64BitPtr(const Z9Database* db, uint16_t index) { return ClassPtr(db, Z9DB_VAR64, 8, index); }
