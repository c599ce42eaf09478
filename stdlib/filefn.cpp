/*
 * Runs the file calls of the standard function table: each handler reads its operands through a
 * Z9BlkCall, does one platform file operation and puts the outcome in operand 0. Opening stores
 * the file in a resource entry and gives the program a token; the handle functions turn that token
 * back into the file through HeldFile, until Close releases the entry. Functions that work by name
 * take no entry and test the output lock before touching a file. Names and written lines pass
 * through TextOf first.
 */
#include "stdlib/filefn.h"

#include <array>
#include <cstring>

#include "kernel/database.h"
#include "kernel/resources.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "stdlib/blockpins.h"
#include "stdlib/strfn.h"

namespace {

constexpr uint16_t kTypeString = 5;

// The characters of STRING operand k NUL-terminated (a path or a line); not ok
// when the operand names no STRING or holds a NUL, which would cut it short.
struct CText {
  // Room for 256 characters and the terminating NUL.
  std::array<char, 257> text{};
  bool ok = false;
};
CText TextOf(const Z9BlkCall& c, int k) {
  CText p;
  const char* chars = Z9VMStr_Chars(c.db, c.Op(k));
  uint32_t len = Z9VMStr_Length(c.db, c.Op(k));
  // A length of 256 still passes and puts the NUL in the last element; 257 is refused, which keeps
  // the write to p.text[len] inside the array.
  if (chars == nullptr || len >= p.text.size() || std::memchr(chars, 0, len) != nullptr) return p;
  std::memcpy(p.text.data(), chars, len);
  p.text[len] = '\0';
  p.ok = true;
  return p;
}

// The file of a valid file handle: nonzero and held by a file entry.
struct Held {
  Z9Resource* entry;
  FileHandle file;
};
// Gives either both members set or both null, so callers may test whichever they need. Handle 0 is
// what a failed open returns and is refused before the table is searched.
Held HeldFile(const Z9BlkCall& c, int k) {
  uint32_t h = static_cast<uint32_t>(c.Dint(k));
  if (h == 0) return {nullptr, nullptr};
  Z9Resource* e = Z9Res_FindHandle(c.db, h);
  if (e == nullptr || e->kind != Z9RES_FILE) return {nullptr, nullptr};
  FileHandle f = Z9Res_File(e);
  return f != nullptr ? Held{e, f} : Held{nullptr, nullptr};
}

// The bit must match the width of operand k: Z9LOCK_8BIT for a BOOL output, Z9LOCK_32BIT for a
// DINT.
bool Locked(const Z9BlkCall& c, int k, uint8_t bit) { return Z9Str_Locked(c.db, c.Op(k), bit); }

// Open: a free entry first, then the file; the output is the token or 0.
enum class OpenMode { kRead, kWrite, kAppend };
int Open(Z9Database* db, const uint8_t* operands, OpenMode mode) {
  Z9BlkCall c{db, nullptr, operands};
  uint32_t token = 0;
  Z9Resource* e = Z9Res_FindFree(db);
  CText p = TextOf(c, 1);
  // With no free entry the file is never opened, so no open file can be left without an entry to
  // hold it.
  if (e != nullptr && p.ok) {
    FileHandle f = mode == OpenMode::kAppend ? File_OpenAppend(p.text.data())
                                             : File_Open(p.text.data(), mode == OpenMode::kWrite);
    if (f != nullptr) token = Z9Res_HoldFile(e, f);
  }
  c.SetDint(0, static_cast<int32_t>(token));
  return 1;
}

Z9VMSF_HANDLER(OpenRead) { return Open(db, operands, OpenMode::kRead); }
Z9VMSF_HANDLER(OpenWrite) { return Open(db, operands, OpenMode::kWrite); }
Z9VMSF_HANDLER(OpenAppend) { return Open(db, operands, OpenMode::kAppend); }

Z9VMSF_HANDLER(Close) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  if (h.entry != nullptr) Z9Res_Release(h.entry);
  c.SetBool(0, h.entry != nullptr);
  return 1;
}

// FALSE also comes back for a handle that holds no file, so a loop that waits for TRUE needs
// FILE_VALID as well.
Z9VMSF_HANDLER(Eof) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  c.SetBool(0, h.file != nullptr && File_Eof(h.file));
  return 1;
}

Z9VMSF_HANDLER(Valid) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetBool(0, HeldFile(c, 1).file != nullptr);
  return 1;
}

// Four bytes, lowest first: 01 02 00 00 reads as 513. A failed read gives 0, which looks the same
// as a stored 0.
Z9VMSF_HANDLER(ReadDint) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  uint8_t b[4] = {};
  int32_t v = 0;
  if (h.file != nullptr && File_Read(h.file, b, sizeof b)) v = static_cast<int32_t>(z9::LoadLE32(b));
  c.SetDint(0, v);
  return 1;
}

Z9VMSF_HANDLER(WriteDint) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  uint8_t b[4];
  z9::StoreLE32(b, static_cast<uint32_t>(c.Dint(2)));
  c.SetBool(0, h.file != nullptr && File_Write(h.file, b, sizeof b));
  return 1;
}

// The line is consumed even when the output is locked; only its assignment
// is skipped then.
Z9VMSF_HANDLER(ReadLine) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  uint16_t out = c.Op(0);
  // Tested before the read, so an output that is no STRING does not cost the file a line.
  if (h.file == nullptr || Z9VMStr_Ptr(db, out) == nullptr) return 1;
  char line[256];
  uint32_t n = File_ReadLine(h.file, line, Z9VMStr_Capacity(db, out));
  if (!Locked(c, 0, Z9LOCK_STRING)) Z9VMStr_AssignText(db, out, line, n);
  return 1;
}

Z9VMSF_HANDLER(WriteLine) {
  Z9BlkCall c{db, nullptr, operands};
  Held h = HeldFile(c, 1);
  CText text = TextOf(c, 2);
  c.SetBool(0, h.file != nullptr && text.ok && File_WriteLine(h.file, text.text.data()));
  return 1;
}

// Raw variable transfer: operands output, type code, handle, variable.
int VarTransfer(Z9Database* db, const uint8_t* operands, bool write) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t type = c.Op(1);
  bool ok = false;
  // A STRING type code skips the handle lookup; the null file then leaves v null and the output
  // FALSE without any transfer.
  Held h = type != kTypeString ? HeldFile(c, 2) : Held{nullptr, nullptr};
  uint8_t width = 0;
  uint8_t* v = h.file != nullptr ? c.Typed(3, type, &width) : nullptr;
  if (v != nullptr && width != 0) {
    if (write) {
      ok = File_Write(h.file, v, width);
    } else if (c.LockedAs(3, type)) {
      // A locked variable counts as success, but nothing is read and the file position stays where
      // it was, unlike in ReadLine.
      ok = true;
    } else {
      ok = File_Read(h.file, v, width);
    }
  }
  c.SetBool(0, ok);
  return 1;
}

Z9VMSF_HANDLER(ReadVar) { return VarTransfer(db, operands, false); }
Z9VMSF_HANDLER(WriteVar) { return VarTransfer(db, operands, true); }

// --- By name: nothing at all is done while the output is locked -----------

// BOOL := op(name) or op(from, to); the whole call is skipped while the
// output is locked.
int BoolByName(Z9Database* db, const uint8_t* operands, bool (*op)(const char*)) {
  Z9BlkCall c{db, nullptr, operands};
  // Leaving before op runs means that a locked output also keeps FILE_DELETE from removing the
  // file.
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  CText p = TextOf(c, 1);
  c.SetBool(0, p.ok && op(p.text.data()));
  return 1;
}

int BoolByNames(Z9Database* db, const uint8_t* operands, bool (*op)(const char*, const char*)) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  CText from = TextOf(c, 1), to = TextOf(c, 2);
  c.SetBool(0, from.ok && to.ok && op(from.text.data(), to.text.data()));
  return 1;
}

Z9VMSF_HANDLER(Exists) { return BoolByName(db, operands, File_Exists); }

// An unusable name gives 0, as an empty file does; FILE_EXISTS tells the two apart.
Z9VMSF_HANDLER(Size) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_32BIT)) return 1;
  CText p = TextOf(c, 1);
  c.SetDint(0, p.ok ? static_cast<int32_t>(File_Size(p.text.data())) : 0);
  return 1;
}

Z9VMSF_HANDLER(Copy) { return BoolByNames(db, operands, File_Copy); }
Z9VMSF_HANDLER(Delete) { return BoolByName(db, operands, File_Delete); }
Z9VMSF_HANDLER(Rename) { return BoolByNames(db, operands, File_Move); }

// The third column counts the operands with the output included, so it must be one more than the
// highest operand index the handler uses: WriteDint reads operand 2 and has 3.
const Z9VMSf_Row kRows[] = {
    {70, "FILE_OPEN_READ", 2, &OpenRead},     {71, "FILE_OPEN_WRITE", 2, &OpenWrite},
    {174, "FILE_OPEN_APPEND", 2, &OpenAppend}, {76, "FILE_CLOSE", 2, &Close},
    {77, "FILE_EOF", 2, &Eof},                 {197, "FILE_VALID", 2, &Valid},
    {72, "FILE_READ_DINT", 2, &ReadDint},      {74, "FILE_WRITE_DINT", 3, &WriteDint},
    {73, "FILE_READ_LINE", 2, &ReadLine},      {75, "FILE_WRITE_LINE", 3, &WriteLine},
    {172, "FILE_READ_VAR", 4, &ReadVar},       {173, "FILE_WRITE_VAR", 4, &WriteVar},
    {178, "FILE_EXISTS", 2, &Exists},          {179, "FILE_SIZE", 2, &Size},
    {180, "FILE_COPY", 3, &Copy},              {181, "FILE_DELETE", 2, &Delete},
    {182, "FILE_RENAME", 3, &Rename},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9File_Rows() { return kRows; }
