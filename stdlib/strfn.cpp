#include "stdlib/strfn.h"

#include <algorithm>
#include <cstring>

#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "stdlib/blockpins.h"

bool Z9Str_Locked(const Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& t = db->table[Z9DB_LOCKS];
  if (index >= Z9Db_TableSize(t)) return false;
  return (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}

Z9Str_Array Z9Str_ArrayOf(const Z9Database* db, uint16_t first, uint16_t count, int table, uint32_t width) {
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

namespace {

// 1-based position to the primitives' 0-based one (any negative counts as 0).
int32_t Pos0(int32_t p) { return p > INT32_MIN ? p - 1 : -1; }

bool StrLocked(const Z9BlkCall& c, int k) { return Z9Str_Locked(c.db, c.Op(k), Z9LOCK_STRING); }
bool DintLocked(const Z9BlkCall& c, int k) { return Z9Str_Locked(c.db, c.Op(k), Z9LOCK_32BIT); }

// A 16-bit output (INT), written unless locked.
void SetInt(const Z9BlkCall& c, int k, uint16_t v) {
  uint16_t i = c.Op(k);
  int t = c.db->table[Z9DB_INSTMEM].rawSize != 0 ? Z9DB_VAR32 : Z9DB_VAR16;
  if (i >= c.db->table[t].capacity) return;
  void* p = Z9Db_Get16BitPtr(c.db, i);
  if (p && !Z9Str_Locked(c.db, i, Z9LOCK_16BIT)) z9::StoreLE16(p, v);
}

// Length and characters of STRING operand k.
struct Text {
  const char* chars;
  uint32_t len;
};
Text TextOf(const Z9BlkCall& c, int k) { return {Z9VMStr_Chars(c.db, c.Op(k)), Z9VMStr_Length(c.db, c.Op(k))}; }

// --- IEC text functions ----------------------------------------------------------

Z9VMSF_HANDLER(CharCode) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  int32_t p = c.Dint(2);
  c.SetDint(0, p < 1 ? 0 : Z9VMStr_CharAt(db, c.Op(1), p - 1));
  return 1;
}

Z9VMSF_HANDLER(FromCode) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_SetChar(db, c.Op(0), static_cast<uint8_t>(c.Dint(1)));
  return 1;
}

Z9VMSF_HANDLER(Delete) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_Delete(db, c.Op(0), c.Op(1), c.Dint(2), Pos0(c.Dint(3)));
  return 1;
}

Z9VMSF_HANDLER(Find) {
  Z9BlkCall c{db, nullptr, operands};
  if (!DintLocked(c, 0)) c.SetDint(0, Z9VMStr_Find(db, c.Op(1), c.Op(2)));
  return 1;
}

Z9VMSF_HANDLER(Insert) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_Insert(db, c.Op(0), c.Op(1), c.Op(2), Pos0(c.Dint(3)));
  return 1;
}

Z9VMSF_HANDLER(Left) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_Left(db, c.Op(0), c.Op(1), c.Dint(2));
  return 1;
}

Z9VMSF_HANDLER(Right) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_Right(db, c.Op(0), c.Op(1), c.Dint(2));
  return 1;
}

Z9VMSF_HANDLER(Mid) {
  Z9BlkCall c{db, nullptr, operands};
  if (!StrLocked(c, 0)) Z9VMStr_Mid(db, c.Op(0), c.Op(1), c.Dint(2), Pos0(c.Dint(3)));
  return 1;
}

Z9VMSF_HANDLER(Len) {
  Z9BlkCall c{db, nullptr, operands};
  if (!DintLocked(c, 0)) c.SetDint(0, Z9VMStr_Length(db, c.Op(1)));
  return 1;
}

Z9VMSF_HANDLER(LenInt) {
  Z9BlkCall c{db, nullptr, operands};
  SetInt(c, 0, Z9VMStr_Length(db, c.Op(1)));
  return 1;
}

// REPLACE: DELETE(IN1, L, P) into the output, then INSERT(output, IN2, P)
// into the output. Built aside, so that the output may also be IN1 or IN2.
Z9VMSF_HANDLER(Replace) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t out = c.Op(0);
  if (StrLocked(c, 0) || Z9VMStr_Ptr(db, out) == nullptr) return 1;
  Text in1 = TextOf(c, 1), in2 = TextOf(c, 2);
  int32_t l = c.Dint(3), p0 = Pos0(c.Dint(4));
  uint32_t cap = Z9VMStr_Capacity(db, out);
  auto clamp = [](int32_t p, uint32_t n) { return p < 0 ? 0u : std::min<uint32_t>(static_cast<uint32_t>(p), n); };
  // The deletion, cut to the output's capacity.
  char del[256];
  uint32_t p = clamp(p0, in1.len);
  uint32_t k = l < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(l), in1.len - p);
  std::memcpy(del, in1.chars, p);
  std::memcpy(del + p, in1.chars + p + k, in1.len - p - k);
  uint32_t n = std::min(cap, in1.len - k);
  // The insertion into it, IN2 cut to the free room.
  char res[256];
  uint32_t q = clamp(p0, n);
  uint32_t m = std::min(in2.len, cap - n);
  std::memcpy(res, del, q);
  std::memcpy(res + q, in2.chars, m);
  std::memcpy(res + q + m, del + q, n - q);
  Z9VMStr_AssignText(db, out, res, n + m);
  return 1;
}

// --- Hexadecimal texts and CRC ---------------------------------------------------

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

Z9VMSF_HANDLER(HexToDint) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  Text t = TextOf(c, 1);
  uint32_t v = 0;
  for (uint32_t i = 0; i < t.len && HexDigit(t.chars[i]) >= 0; i++) v = v * 16u + static_cast<uint32_t>(HexDigit(t.chars[i]));
  c.SetDint(0, static_cast<int32_t>(v));
  return 1;
}

Z9VMSF_HANDLER(DintToHex) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t out = c.Op(0);
  if (StrLocked(c, 0)) return 1;
  if (Z9VMStr_Capacity(db, out) < 8) {
    Z9VMStr_Clear(db, out);
    return 1;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint32_t v = static_cast<uint32_t>(c.Dint(1));
  char text[8];
  for (int i = 0; i < 8; i++) text[i] = kHex[(v >> (28 - 4 * i)) & 0xF];
  int start = 0;
  while (8 - start > 2 && text[start] == '0' && text[start + 1] == '0') start += 2;
  Z9VMStr_AssignText(db, out, text + start, static_cast<size_t>(8 - start));
  return 1;
}

Z9VMSF_HANDLER(StrCrc16) {
  Z9BlkCall c{db, nullptr, operands};
  Text t = TextOf(c, 1);
  SetInt(c, 0, Crc16_Compute(t.chars, t.len));
  return 1;
}

// --- Text to and from arrays ------------------------------------------------------

// N (a DINT count) as a bound: negatives allow nothing.
uint32_t Bound(int32_t n) { return n < 0 ? 0u : static_cast<uint32_t>(n); }

// STR_TO_BYTES / _WORDS / _DWORDS (D; IN STR, ARR): k elements of `width`
// characters each, the first character the element's least significant byte.
template <int kTable, uint32_t kWidth>
Z9VMSF_HANDLER(StrToArray) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  Text t = TextOf(c, 1);
  Z9Str_Array a = Z9Str_ArrayOf(db, c.Op(2), c.Op(3), kTable, kWidth);
  uint32_t k = std::min(a.count, t.len / kWidth);
  if (k != 0) std::memcpy(a.data, t.chars, k * kWidth);  // little-endian elements: the bytes in order
  c.SetDint(0, static_cast<int32_t>(k));
  return 1;
}

// BYTES_TO_STR / WORDS_ / DWORDS_ (D; ARR, S STR, N D): S := the bytes of the
// first k elements, k = min(count, N, capacity / width).
template <int kTable, uint32_t kWidth>
Z9VMSF_HANDLER(ArrayToStr) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  Z9Str_Array a = Z9Str_ArrayOf(db, c.Op(1), c.Op(2), kTable, kWidth);
  uint16_t s = c.Op(3);
  uint32_t k = std::min({a.count, Bound(c.Dint(4)), Z9VMStr_Capacity(db, s) / kWidth});
  if (Z9VMStr_Ptr(db, s) == nullptr) k = 0;
  else Z9VMStr_AssignText(db, s, k ? reinterpret_cast<const char*>(a.data) : "", k * kWidth);
  c.SetDint(0, static_cast<int32_t>(k));
  return 1;
}

// Bytes from `from` up to the first zero byte, at most `most`.
uint32_t ZeroEnd(const uint8_t* from, uint32_t most) {
  const void* z = most ? std::memchr(from, 0, most) : nullptr;
  return z ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - from) : most;
}

// BYTES_TO_STR_AT (D; ARR, S, POS, N, ZT, LP): the next position, 0 when the
// text does not lie inside the array. Positions compare as unsigned numbers.
Z9VMSF_HANDLER(BytesToStrAt) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  Z9Str_Array a = Z9Str_ArrayOf(db, c.Op(1), c.Op(2), Z9DB_VAR8, 1);
  uint16_t s = c.Op(3);
  uint64_t pos = static_cast<uint32_t>(c.Dint(4)), n = static_cast<uint32_t>(c.Dint(5)), cnt = a.count;
  uint64_t next = 0;
  if (n != 0) {
    if (pos + n <= cnt) {
      const uint8_t* from = a.data + pos;
      Z9VMStr_AssignText(db, s, reinterpret_cast<const char*>(from), ZeroEnd(from, std::min<uint32_t>(uint32_t(n), 255)));
      next = pos + n;
    }
  } else if (c.Bool(6)) {
    if (pos < cnt) {
      const uint8_t* from = a.data + pos;
      uint32_t k = ZeroEnd(from, std::min<uint32_t>(uint32_t(cnt - pos), 255));
      Z9VMStr_AssignText(db, s, reinterpret_cast<const char*>(from), k);
      next = pos + k + 1;
    }
  } else if (c.Bool(7)) {
    if (pos < cnt) {
      uint32_t l = a.data[pos];
      if (pos + l + 1 <= cnt) {
        Z9VMStr_AssignText(db, s, reinterpret_cast<const char*>(a.data + pos + 1), l);
        next = pos + l + 1;
      }
    }
  }
  c.SetDint(0, static_cast<int32_t>(next));
  return 1;
}

// STR_TO_BYTES_AT (D; ARR, S, POS, N, ZT, LP): the next position, 0 when the
// text would not fit inside the array (nothing is written then).
Z9VMSF_HANDLER(StrToBytesAt) {
  Z9BlkCall c{db, nullptr, operands};
  if (DintLocked(c, 0)) return 1;
  Z9Str_Array a = Z9Str_ArrayOf(db, c.Op(1), c.Op(2), Z9DB_VAR8, 1);
  Text t = TextOf(c, 3);
  uint64_t pos = static_cast<uint32_t>(c.Dint(4)), n = static_cast<uint32_t>(c.Dint(5)), cnt = a.count;
  uint64_t next = 0;
  if (n != 0) {
    if (pos + n <= cnt) {
      std::memset(a.data + pos, 0, n);
      std::memcpy(a.data + pos, t.chars, std::min<uint64_t>(n, t.len));
      next = pos + n;
    }
  } else if (c.Bool(6) || c.Bool(7)) {
    if (pos + t.len + 1 <= cnt) {
      uint8_t* at = a.data + pos;
      if (c.Bool(6)) {
        std::memcpy(at, t.chars, t.len);
        at[t.len] = 0;
      } else {
        at[0] = static_cast<uint8_t>(t.len);
        std::memcpy(at + 1, t.chars, t.len);
      }
      next = pos + t.len + 1;
    }
  }
  c.SetDint(0, static_cast<int32_t>(next));
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {40, "STR_CHAR_CODE", 3, &CharCode},
    {41, "STR_FROM_CODE", 2, &FromCode},
    {42, "DELETE", 4, &Delete},
    {43, "FIND", 3, &Find},
    {44, "INSERT", 4, &Insert},
    {45, "LEFT", 3, &Left},
    {46, "MID", 4, &Mid},
    {47, "LEN", 2, &Len},
    {48, "REPLACE", 5, &Replace},
    {49, "RIGHT", 3, &Right},
    {89, "HEXTEXT_TO_DINT", 2, &HexToDint},
    {90, "DINT_TO_HEXTEXT", 2, &DintToHex},
    {93, "STR_CRC16", 2, &StrCrc16},
    {137, "STR_TO_BYTES", 4, &StrToArray<Z9DB_VAR8, 1>},
    {138, "BYTES_TO_STR", 5, &ArrayToStr<Z9DB_VAR8, 1>},
    {139, "STR_TO_DWORDS", 4, &StrToArray<Z9DB_VAR32, 4>},
    {140, "DWORDS_TO_STR", 5, &ArrayToStr<Z9DB_VAR32, 4>},
    {141, "STR_TO_WORDS", 4, &StrToArray<Z9DB_VAR16, 2>},
    {142, "WORDS_TO_STR", 5, &ArrayToStr<Z9DB_VAR16, 2>},
    {159, "BYTES_TO_STR_AT", 8, &BytesToStrAt},
    {160, "STR_TO_BYTES_AT", 8, &StrToBytesAt},
    {205, "LEN_INT", 2, &LenInt},
};
static_assert(sizeof kRows / sizeof kRows[0] == 22);

}  // namespace

std::span<const Z9VMSf_Row> Z9Str_Rows() { return kRows; }
