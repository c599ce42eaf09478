#include "stdlib/tablefn.h"

#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"
#include "stdlib/blockpins.h"
#include "stdlib/curveblocks.h"
#include "stdlib/strfn.h"

namespace {

const Z9CodeImage* CodeOf(const Z9Database* db) {
  VmAddr code = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code;
  return code != 0 ? VmMem_As<const Z9CodeImage>(code) : nullptr;
}

// Bytes of one column value of a numeric type (0 for STRING and types 6 to 9).
uint32_t ValueWidth(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_UDINT: case Z9TYPE_TIME: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return 8;
    default: return 0;
  }
}

// Column `col` of a STRING entry's values: its length byte.
const uint8_t* TextColumn(const uint8_t* values, int32_t col) {
  for (int32_t k = 0; k < col; ++k) values += 1 + values[0];
  return values;
}

// The target of an entry in the instance memory (table 35): its address when
// `bytes` from `offset` lie inside it, else null.
uint8_t* InstanceTarget(const Z9Database* db, uint32_t offset, uint32_t bytes) {
  const Z9DbTable& t = db->table[Z9DB_INSTMEM];
  uint64_t size = Z9Db_TableSize(t);
  if (t.rawSize == 0 || uint64_t{offset} + bytes > size) return nullptr;
  return Z9Db_Table(db, Z9DB_INSTMEM) + offset;
}

// One entry of a data table: column `col` into its target.
void ApplyEntry(Z9Database* db, const uint8_t* e, int32_t col) {
  uint16_t type = z9::LoadLE16(e);
  if (type & 0x80) return;
  uint16_t index = z9::LoadLE16(e + 2);
  uint32_t instOffset = z9::LoadLE32(e + 4);
  const uint8_t* values = e + 8;
  if (type == Z9TYPE_STRING) {
    const uint8_t* text = TextColumn(values, col);
    uint8_t* buf = nullptr;
    if (instOffset != 0) {
      buf = InstanceTarget(db, instOffset, 1);
      if (buf != nullptr && InstanceTarget(db, instOffset, Z9VMStr_StorageSize(buf[0])) == nullptr) buf = nullptr;
    } else {
      bool locked = false;
      buf = static_cast<uint8_t*>(Z9Db_GetVarPtr(db, type, index, &locked, nullptr));
      if (locked) return;
    }
    if (buf != nullptr) Z9VMStr_SetRaw(buf, text + 1, text[0]);
    return;
  }
  uint32_t width = ValueWidth(type);
  if (width == 0) return;  // types 6 to 9 and codes outside 1..17 write nothing
  const uint8_t* value = values + uint64_t{width} * static_cast<uint32_t>(col);
  uint8_t* dst = nullptr;
  if (instOffset != 0) {
    dst = InstanceTarget(db, instOffset, width);
  } else {
    bool locked = false;
    dst = static_cast<uint8_t*>(Z9Db_GetVarPtr(db, type, index, &locked, nullptr));
    if (locked) return;
  }
  if (dst != nullptr) std::memcpy(dst, value, width);
}

// DATA_TABLE_APPLY (B; TAB D, COL D): column COL of data table TAB (from 0)
// into the entries' variables. The image's layout was checked when it was
// loaded, so every entry and its values lie inside it.
Z9VMSF_HANDLER(DataTableApply) {
  Z9BlkCall c{db, nullptr, operands};
  if (Z9Str_Locked(db, c.Op(0), Z9LOCK_8BIT)) return 1;
  int32_t tab = c.Dint(1), col = c.Dint(2);
  const Z9CodeImage* code = CodeOf(db);
  const uint8_t* dir = code ? Z9Code_DataTables(code) : nullptr;
  bool ok = tab >= 0 && col >= 0 && dir != nullptr && static_cast<uint32_t>(tab) < z9::LoadLE16(dir + 2);
  const uint8_t* table = nullptr;
  if (ok) {
    table = reinterpret_cast<const uint8_t*>(code) + z9::LoadLE32(dir + 4 + 4 * static_cast<uint32_t>(tab));
    ok = static_cast<uint32_t>(col) < z9::LoadLE16(table + 2);
  }
  if (ok) {
    uint16_t entries = z9::LoadLE16(table);
    for (uint32_t i = 0; i < entries; ++i)
      ApplyEntry(db, reinterpret_cast<const uint8_t*>(code) + z9::LoadLE32(table + 4 + 4 * i), col);
  }
  c.SetBool(0, ok);
  return 1;
}

// SELECT_TEXT_TABLE (B; N D): text table N (from 1) becomes the selected one.
Z9VMSF_HANDLER(SelectTextTable) {
  Z9BlkCall c{db, nullptr, operands};
  if (Z9Str_Locked(db, c.Op(0), Z9LOCK_8BIT)) return 1;
  int32_t n = c.Dint(1);
  const Z9CodeImage* code = CodeOf(db);
  const uint8_t* table = code && n > 0 ? Z9Code_TextTable(code, static_cast<uint32_t>(n)) : nullptr;
  if (table != nullptr) {
    Z9ExecContext* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
    ctx->textTableNo = static_cast<uint32_t>(n);
    ctx->textTable = VmMem_Addr(table);
  }
  c.SetBool(0, table != nullptr);
  return 1;
}

// TEXT_OF_TABLE (STR; N D): text N of the selected table, empty when none.
Z9VMSF_HANDLER(TextOfTable) {
  Z9BlkCall c{db, nullptr, operands};
  if (Z9Str_Locked(db, c.Op(0), Z9LOCK_STRING)) return 1;
  int64_t n = c.Dint(1);
  VmAddr at = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->textTable;
  const uint8_t* text = nullptr;
  if (at != 0) {
    const uint8_t* t = VmMem_As<const uint8_t>(at);
    int64_t first = z9::LoadLE32(t), last = z9::LoadLE32(t + 4);
    if (n >= first && n <= last) {
      uint32_t off = z9::LoadLE32(t + 8 + 4 * static_cast<uint64_t>(n - first));
      if (off != 0) text = t + off;
    }
  }
  if (text != nullptr)
    Z9VMStr_AssignText(db, c.Op(0), reinterpret_cast<const char*>(text + 1), text[0]);
  else
    Z9VMStr_Clear(db, c.Op(0));
  return 1;
}

// SIGNAL_VALUE (R; SIG D, T TIME): the signal's value at T, 0 without it.
Z9VMSF_HANDLER(SignalValue) {
  Z9BlkCall c{db, nullptr, operands};
  uint32_t duration = 0;
  const uint8_t* sig = StdBlock_FindSignal(db, c.Dint(1), &duration);
  c.SetReal(0, sig != nullptr ? StdBlock_SignalValueAt(sig, c.Time(2)) : 0.0f);
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {158, "DATA_TABLE_APPLY", 3, &DataTableApply},
    {175, "SELECT_TEXT_TABLE", 2, &SelectTextTable},
    {176, "TEXT_OF_TABLE", 2, &TextOfTable},
    {177, "SIGNAL_VALUE", 3, &SignalValue},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9Table_Rows() { return kRows; }
