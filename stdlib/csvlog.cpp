/*
 * Turns a variable list of the code image into one quoted text line and appends it to a file.
 * Z9Blk_Dispatch hands a run to LogRun, which finds the input edges and opens and closes the file
 * within the same call. In between, StdBlock_CsvWriteLine walks the list, ValueAt locates each
 * value and ValueText formats it. Only the two previous input levels last from call to call, so a
 * failed line is not retried until LOG rises again.
 */
#include "stdlib/csvlog.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <string>

#include "kernel/codeimage.h"
#include "kernel/vmstring.h"
#include "platform/files.h"
#include "platform/host/vmmem.h"

namespace {

// Bytes of a value of a type the line can show (0: none).
uint32_t Width(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_UDINT: case Z9TYPE_TIME: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: return 8;
    default: return 0;
  }
}

// The value's address: a variable of its class, or `bytes` at an offset of
// the instance memory; null when it is not there.
const uint8_t* ValueAt(Z9Database* db, uint16_t type, uint16_t index, uint32_t instOffset, uint32_t bytes) {
  // Offset 0 means the value is an ordinary variable found by type and index; any other offset
  // ignores the index.
  if (instOffset == 0) return static_cast<const uint8_t*>(Z9Db_GetVarPtr(db, type, index, nullptr, nullptr));
  const Z9DbTable& t = db->table[Z9DB_INSTMEM];
  // The sum is 64-bit because a 32-bit one could wrap: offset 0xFFFFFFFE plus 4 bytes would become
  // 2 and pass.
  if (t.rawSize == 0 || uint64_t{instOffset} + bytes > Z9Db_TableSize(t)) return nullptr;
  return Z9Db_Table(db, Z9DB_INSTMEM) + instOffset;
}

// The text of one entry's value, false when the entry cannot be shown.
bool ValueText(Z9Database* db, const uint8_t* e, char decimal, std::string* out) {
  // An entry takes 8 bytes: type at 0, variable index at 2, instance offset at 4.
  uint16_t type = z9::LoadLE16(e);
  uint16_t index = z9::LoadLE16(e + 2);
  uint32_t instOffset = z9::LoadLE32(e + 4);
  char text[64];
  if (type == Z9TYPE_STRING) {
    const uint8_t* s = ValueAt(db, type, index, instOffset, 2);
    // The two header bytes must be proven present before s[1] is read; only then can the whole
    // string be checked, 12 bytes for a length of 10.
    if (s == nullptr || (instOffset != 0 && ValueAt(db, type, index, instOffset, 2u + s[1]) == nullptr)) return false;
    // The smaller header byte limits the text: with s[0] 80 and s[1] 90, 80 characters are taken.
    out->assign(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0]));
    return true;
  }
  uint32_t w = Width(type);
  const uint8_t* p = w != 0 ? ValueAt(db, type, index, instOffset, w) : nullptr;
  if (p == nullptr) return false;
  switch (type) {
    case Z9TYPE_BOOL: std::snprintf(text, sizeof text, "%d", p[0] != 0 ? 1 : 0); break;
    case Z9TYPE_SINT: std::snprintf(text, sizeof text, "%d", static_cast<int8_t>(p[0])); break;
    case Z9TYPE_USINT: std::snprintf(text, sizeof text, "%u", p[0]); break;
    case Z9TYPE_INT: std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(z9::LoadLE16(p))); break;
    case Z9TYPE_UINT: std::snprintf(text, sizeof text, "%u", z9::LoadLE16(p)); break;
    case Z9TYPE_DINT: std::snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(z9::LoadLE32(p))); break;
    case Z9TYPE_UDINT: case Z9TYPE_TIME: std::snprintf(text, sizeof text, "%" PRIu32, z9::LoadLE32(p)); break;
    case Z9TYPE_LINT: std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(z9::LoadLE64(p))); break;
    case Z9TYPE_REAL:
      // %g keeps six significant digits, so 1234567 appears as 1.23457e+06.
      std::snprintf(text, sizeof text, "%g", static_cast<double>(std::bit_cast<float>(z9::LoadLE32(p))));
      break;
    case Z9TYPE_LREAL: std::snprintf(text, sizeof text, "%g", std::bit_cast<double>(z9::LoadLE64(p))); break;
    // Width has already turned away other types; one added there but not here ends at this line.
    default: return false;
  }
  if (type == Z9TYPE_REAL || type == Z9TYPE_LREAL)
    for (char* c = text; *c; ++c)
      if (*c == '.') *c = decimal;
  out->assign(text);
  return true;
}

// LOGFILECSV instance: byte 0 previous LOG, byte 1 previous RST. Pins: LOG,
// RST, LIST, PATH, then OK and ERR.
void LogRun(const Z9BlkCall& c) {
  bool log = c.Bool(0), rst = c.Bool(1);
  const char* path = Z9VMStr_Chars(c.db, c.Op(3));
  // Both results start afresh, so a call without an edge reports FALSE and 0, and an error shows
  // for one call only.
  bool ok = false;
  int32_t err = 0;
  // RST goes first: if both inputs rise together the file is only emptied, and that LOG edge is
  // used up as well.
  if (rst && !c.Byte(1)) {
    FileHandle f = path ? File_Open(path, true) : nullptr;
    ok = f != nullptr;
    err = ok ? 0 : 1;
    File_Close(f);
  } else if (log && !c.Byte(0)) {
    FileHandle f = path ? File_OpenAppend(path) : nullptr;
    if (f == nullptr) {
      err = 2;
    } else {
      ok = StdBlock_CsvWriteLine(c.db, f, static_cast<uint32_t>(c.Dint(2)), &err);
      // The line reaches the file at the close, which a full disk can fail.
      if (!File_Close(f) && ok) {
        // The close comes first in the condition, so it also happens after a failed line, whose
        // own error code is kept.
        ok = false;
        err = 5;
      }
    }
  }
  c.SetBool(4, ok);
  c.SetDint(5, err);
  c.Byte(0) = log ? 1 : 0;
  c.Byte(1) = rst ? 1 : 0;
}

constexpr Z9BlkDef kLogFileCsv{35, 2, true, 6, &LogRun};

}  // namespace

bool StdBlock_CsvWriteLine(Z9Database* db, std::FILE* file, uint32_t list, int32_t* error) {
  VmAddr codeAddr = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code;
  const Z9CodeImage* code = codeAddr != 0 ? VmMem_As<const Z9CodeImage>(codeAddr) : nullptr;
  const uint8_t* dir = code ? Z9Code_CsvSection(code) : nullptr;
  if (dir == nullptr) {
    *error = 3;
    return false;
  }
  // A negative LIST arrives here as a huge unsigned number and is refused too.
  if (list >= z9::LoadLE16(dir + 2)) {
    *error = 4;
    return false;
  }
  *error = 5;
  // The image's layout was checked at load: the list and its entries lie inside it.
  const uint8_t* l = reinterpret_cast<const uint8_t*>(code) + z9::LoadLE32(dir + 4 + 4 * list);
  const Z9Status* st = Z9Db_Status(db);
  const char sep = static_cast<char>(st->listSeparator), dec = static_cast<char>(st->decimalPoint);
  // The entry count stands at the start of the list and the entries begin at byte 8, so entry 2 is
  // at byte 24.
  uint16_t entries = z9::LoadLE16(l);
  std::string value;
  for (uint32_t i = 0; i < entries; ++i) {
    // The error is already 5 here, so this return and those after a failed write need not set it.
    if (!ValueText(db, l + 8 + 8 * i, dec, &value)) return false;
    std::string field;
    if (i != 0) field += sep;
    // The quotes keep a value in one field even when the decimal character equals the separator.
    field += '"';
    field += value;
    field += '"';
    if (!File_Write(file, field.data(), field.size())) return false;
  }
  if (!File_Write(file, "\r\n", 2)) return false;
  *error = 0;
  return true;
}

Z9BLK_HANDLER(Z9Blk_LOGFILECSV) { return Z9Blk_Dispatch(kLogFileCsv, command, db, instance, operands); }
