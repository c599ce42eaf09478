#include "stdlib/arrfn.h"

#include <algorithm>
#include <cstring>

#include "kernel/database.h"
#include "kernel/resources.h"
#include "platform/bytes.h"
#include "stdlib/blockpins.h"
#include "stdlib/strfn.h"

uint32_t Z9Arr_ElemSize(uint16_t typeCode) {
  switch (typeCode) {
    case 1: case 10: case 14: return 1;
    case 11: case 15: return 2;
    case 2: case 3: case 4: case 16: return 4;
    case 12: case 13: case 17: return 8;
    default: return 0;
  }
}

namespace {

// Highest dynamic array number (key 127).
constexpr int32_t kLastDynArray = 126;
constexpr uint32_t kDintSize = 4;

bool OutLocked(const Z9BlkCall& c, uint8_t bit) { return Z9Str_Locked(c.db, c.Op(0), bit); }

// Key of array number id, 0 (never a dynamic array's key) when id is outside 0 to 126.
int32_t KeyOf(int32_t id) { return id >= 0 && id <= kLastDynArray ? id + 1 : 0; }

// Array operand pair (first, count) at operands k, k + 1 of type code `type`.
Z9Str_Array ArrayAt(const Z9BlkCall& c, int k, uint16_t type) {
  uint32_t e = Z9Arr_ElemSize(type);
  if (e == 0) return {nullptr, 0};
  return Z9Str_ArrayOf(c.db, c.Op(k), c.Op(k + 1), Z9Db_TypeTable(type), e);
}

// A signed code value read as unsigned (a negative number never fits).
uint64_t U(int32_t v) { return static_cast<uint32_t>(v); }

// DYN_ARRAY_CREATE (-; ID D, COUNT D). The status is not returned.
Z9VMSF_HANDLER(DynCreate) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t key = KeyOf(c.Dint(1));
  if (key != 0) (void)Z9Res_AllocBlock(db, key, c.Dint(2), kDintSize);
  return 1;
}

// DYN_ARRAY_READ (D; ID D, INDEX D): the element, 0 when absent or out of range.
Z9VMSF_HANDLER(DynRead) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_32BIT)) return 1;
  uint8_t v[kDintSize] = {};
  int32_t key = KeyOf(c.Dint(1));
  if (key == 0 || Z9Res_ReadBlock(db, key, c.Dint(2), kDintSize, v) != 1) std::memset(v, 0, sizeof v);
  c.SetDint(0, static_cast<int32_t>(z9::LoadLE32(v)));
  return 1;
}

// DYN_ARRAY_WRITE (D; ID D, INDEX D, VALUE D): 1 stored, 2 no array, 3 out of range.
Z9VMSF_HANDLER(DynWrite) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t key = KeyOf(c.Dint(1));
  uint16_t status = 2;
  if (key != 0) {
    uint8_t v[kDintSize];
    z9::StoreLE32(v, static_cast<uint32_t>(c.Dint(3)));
    status = Z9Res_WriteBlock(db, key, c.Dint(2), kDintSize, v);
  }
  c.SetDint(0, status);
  return 1;
}

// ARRAY_COPY (B; T, SRC ARR, DST ARR, SP D, DP D, N D).
Z9VMSF_HANDLER(ArrayCopy) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_8BIT)) return 1;
  uint16_t type = c.Op(1);
  uint32_t e = Z9Arr_ElemSize(type);
  Z9Str_Array src = ArrayAt(c, 2, type), dst = ArrayAt(c, 4, type);
  uint64_t sp = U(c.Dint(6)), dp = U(c.Dint(7)), n = U(c.Dint(8));
  bool ok = e != 0 && n != 0 && sp + n <= src.count && dp + n <= dst.count;
  if (ok) {
    uint8_t* from = src.data + sp * e;
    uint8_t* to = dst.data + dp * e;
    size_t bytes = n * e;
    if (to < from || to >= from + bytes) {
      std::memmove(to, from, bytes);
    } else {
      // The destination starts inside the source: last element first.
      for (size_t k = n; k-- > 0;) std::memmove(to + k * e, from + k * e, e);
    }
  }
  c.SetBool(0, ok);
  return 1;
}

// The byte area of VAR_TO_BYTES / BYTES_TO_VAR (D; T, BUF ARR, V, POS D,
// SWAP B): variable and buffer place, null when they do not fit.
struct Pack {
  uint8_t* var;
  uint8_t* buf;
  uint32_t size;
  uint64_t next;
};
Pack PackOf(const Z9BlkCall& c) {
  uint16_t type = c.Op(1);
  uint32_t e = Z9Arr_ElemSize(type);
  Z9Str_Array buf = Z9Str_ArrayOf(c.db, c.Op(2), c.Op(3), Z9DB_VAR8, 1);
  uint8_t w = 0;
  uint8_t* var = e ? c.Typed(4, type, &w) : nullptr;
  uint64_t pos = U(c.Dint(5));
  if (var == nullptr || w != e || pos + e > buf.count) return {nullptr, nullptr, 0, 0};
  return {var, buf.data + pos, e, pos + e};
}

// Copies n bytes, reversed when swap.
void CopyBytes(uint8_t* to, const uint8_t* from, uint32_t n, bool swap) {
  for (uint32_t k = 0; k < n; ++k) to[k] = from[swap ? n - 1 - k : k];
}

Z9VMSF_HANDLER(VarToBytes) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_32BIT)) return 1;
  Pack p = PackOf(c);
  if (p.var) {
    uint8_t tmp[8];
    CopyBytes(tmp, p.var, p.size, c.Bool(6));
    std::memcpy(p.buf, tmp, p.size);
  }
  c.SetDint(0, static_cast<int32_t>(p.next));
  return 1;
}

Z9VMSF_HANDLER(BytesToVar) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_32BIT)) return 1;
  Pack p = PackOf(c);
  if (p.var && !c.LockedAs(4, c.Op(1))) {
    uint8_t tmp[8];
    CopyBytes(tmp, p.buf, p.size, c.Bool(6));
    std::memcpy(p.var, tmp, p.size);
  }
  c.SetDint(0, static_cast<int32_t>(p.next));
  return 1;
}

// One bit shift of the string s[0..n-1], s[0] the most significant byte.
void ShiftOnce(uint8_t* s, size_t n, bool right, bool rot, bool bit) {
  if (right) {
    unsigned fill = rot ? s[n - 1] & 1u : bit;
    for (size_t k = n; k-- > 0;) {
      unsigned in = k ? s[k - 1] & 1u : fill;
      s[k] = static_cast<uint8_t>((s[k] >> 1) | (in << 7));
    }
  } else {
    unsigned fill = rot ? s[0] >> 7 : bit;
    for (size_t k = 0; k < n; ++k) {
      unsigned in = k + 1 < n ? s[k + 1] >> 7 : fill;
      s[k] = static_cast<uint8_t>((s[k] << 1) | in);
    }
  }
}

// BITS_SHIFT (B; T, A ARR, POS D, NB D, TIMES D, RDIR B, ROT B, BIT B).
Z9VMSF_HANDLER(BitsShift) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_8BIT)) return 1;
  uint16_t type = c.Op(1);
  // BOOL, REAL, TIME and LREAL arrays hold no bit strings.
  uint32_t e = type == 1 || type == 3 || type == 4 || type == 13 ? 0 : Z9Arr_ElemSize(type);
  Z9Str_Array a = ArrayAt(c, 2, type);
  uint64_t pos = U(c.Dint(4)), nb = U(c.Dint(5)), times = U(c.Dint(6));
  bool ok = e != 0 && nb != 0 && times <= 255 && pos * e + nb <= uint64_t{a.count} * e;
  if (ok) {
    uint8_t* s = a.data + pos * e;
    for (uint64_t t = 0; t < times; ++t) ShiftOnce(s, nb, c.Bool(7), c.Bool(8), c.Bool(9));
  }
  c.SetBool(0, ok);
  return 1;
}

// ARRAY_SIZE (D; first, count, count): operand 3 itself.
Z9VMSF_HANDLER(ArraySize) {
  Z9BlkCall c{db, nullptr, operands};
  if (OutLocked(c, Z9LOCK_32BIT)) return 1;
  c.SetDint(0, c.Op(3));
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {60, "DYN_ARRAY_CREATE", 3, &DynCreate},
    {61, "DYN_ARRAY_READ", 3, &DynRead},
    {62, "DYN_ARRAY_WRITE", 4, &DynWrite},
    {95, "ARRAY_COPY", 9, &ArrayCopy},
    {104, "VAR_TO_BYTES", 7, &VarToBytes},
    {105, "BYTES_TO_VAR", 7, &BytesToVar},
    {134, "BITS_SHIFT", 10, &BitsShift},
    {161, "ARRAY_SIZE", 4, &ArraySize},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9Arr_Rows() { return kRows; }
