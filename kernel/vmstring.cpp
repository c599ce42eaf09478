/*
 * Implements the STRING operations on buffers found through the database's pointer table. Reads go
 * through a View, whose length is held to the capacity; most writes end in Store, which truncates
 * and terminates. Operations that cut or join pieces build their result in a Text first, since the
 * destination may be one of the sources. Number conversions format into a small local buffer, and
 * the C library's parsers get a terminated copy.
 */
#include "kernel/vmstring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/database.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

// A text built aside before it is assigned, so that a destination may also be
// a source. 255 characters is the largest any STRING holds.
struct Text {
  // One byte more than Append will fill; the text is not NUL-terminated and is described by len
  // alone.
  char chars[256];
  size_t len = 0;
  // Takes what still fits and drops the rest: with 250 characters held, 10 more add 5.
  void Append(const char* p, size_t n) {
    n = std::min(n, sizeof(chars) - 1 - len);
    std::memcpy(chars + len, p, n);
    len += n;
  }
};

// Read-only view of a string: its characters and length; empty for none.
struct View {
  const char* chars;
  size_t len;
};

// The view points into the live buffer, so a later write to that buffer changes what it shows. A
// missing string yields a valid pointer with length 0, so the memory functions can be called on
// it. The minimum keeps a length byte above the capacity from leading reads past the text.
View ViewOf(const uint8_t* buf) {
  if (buf == nullptr) return {"", 0};
  return {Z9VMStr_BufChars(buf), std::min(buf[1], buf[0])};
}

View ViewOf(Z9Database* db, uint16_t index) { return ViewOf(Z9VMStr_Ptr(db, index)); }

// The buffer needs capacity + 3 bytes. With capacity 10 and count 12, ten characters are kept and
// the NUL goes to buf[12]. The move tolerates a source inside the same buffer, as when a string is
// copied to itself.
void Store(uint8_t* buf, const char* src, size_t count) {
  if (buf == nullptr) return;
  size_t n = std::min<size_t>(count, buf[0]);
  std::memmove(buf + 2, src, n);
  buf[1] = static_cast<uint8_t>(n);
  buf[2 + n] = 0;
}

void StoreText(Z9Database* db, uint16_t index, const Text& t) {
  Store(Z9VMStr_Ptr(db, index), t.chars, t.len);
}

// Clamps a position to 0 .. len.
size_t ClampPos(int32_t pos, size_t len) {
  // Tested before the cast, which would turn a negative position into a huge one and clamp it to
  // the end instead of the start.
  if (pos < 0) return 0;
  return std::min(static_cast<size_t>(pos), len);
}

void AssignFormatted(Z9Database* db, uint16_t index, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void AssignFormatted(Z9Database* db, uint16_t index, const char* fmt, ...) {
  char tmp[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf answers the length the full text would have had, which may exceed what tmp holds;
  // the minimum limits the copy to the 63 characters it can contain.
  Store(Z9VMStr_Ptr(db, index), tmp, std::min<size_t>(n, sizeof tmp - 1));
}

// Copies a string's characters into a NUL-terminated local buffer, so that
// the C library's readers never run past the characters.
struct CText {
  // A view holds at most 255 characters, as its length comes from a byte, so the NUL has room.
  char chars[256];
  explicit CText(View v) {
    std::memcpy(chars, v.chars, v.len);
    chars[v.len] = 0;
  }
};

}  // namespace

uint8_t* Z9VMStr_Ptr(Z9Database* db, uint16_t index) {
  if (db == nullptr || index == 0) return nullptr;
  const Z9DbTable& t = db->table[Z9DB_STRPTRS];
  // The bound must be checked before the entry is read.
  if (t.data == 0 || index >= t.capacity) return nullptr;
  VmAddr addr = Z9Db_Table<VmAddr>(db, Z9DB_STRPTRS)[index];
  if (addr == 0) return nullptr;
  return VmMem_As<uint8_t>(addr);
}

void Z9VMStr_SetRaw(uint8_t* buf, const void* src, size_t count) {
  Store(buf, static_cast<const char*>(src), count);
}

void Z9VMStr_LiteralToBuffer(uint8_t* buf, const uint8_t* literal) {
  if (buf == nullptr) return;
  size_t n = std::min<size_t>(z9::LoadLE16(literal), buf[0]);
  // Characters sit at literal offsets 2, 4, 6 and so on; the high byte of each word is ignored.
  for (size_t i = 0; i < n; i++) buf[2 + i] = literal[2 + 2 * i];
  buf[1] = static_cast<uint8_t>(n);
  buf[2 + n] = 0;
}

void Z9VMStr_CopyBuffer(uint8_t* dst, const uint8_t* src) {
  View v = ViewOf(src);
  Store(dst, v.chars, v.len);
}

// Sets the capacity that the other writers rely on, so it must run before them. buf must not be
// null and must have capacity + 3 bytes.
void Z9VMStr_InitBuffer(uint8_t* buf, uint8_t capacity) {
  buf[0] = capacity;
  buf[1] = 0;
  buf[2] = 0;
}

void Z9VMStr_Assign(Z9Database* db, uint16_t index, const uint8_t* lenPrefixed) {
  Store(Z9VMStr_Ptr(db, index), reinterpret_cast<const char*>(lenPrefixed + 1), lenPrefixed[0]);
}

void Z9VMStr_AssignLiteral(Z9Database* db, uint16_t index, const uint8_t* literal) {
  Z9VMStr_LiteralToBuffer(Z9VMStr_Ptr(db, index), literal);
}

void Z9VMStr_Copy(Z9Database* db, uint16_t dst, uint16_t src) {
  Z9VMStr_CopyBuffer(Z9VMStr_Ptr(db, dst), Z9VMStr_Ptr(db, src));
}

void Z9VMStr_Clear(Z9Database* db, uint16_t index) { Store(Z9VMStr_Ptr(db, index), "", 0); }

void Z9VMStr_AssignText(Z9Database* db, uint16_t index, const char* src, size_t count) {
  Store(Z9VMStr_Ptr(db, index), src, count);
}

uint8_t Z9VMStr_Length(Z9Database* db, uint16_t index) {
  return static_cast<uint8_t>(ViewOf(db, index).len);
}

uint8_t Z9VMStr_Capacity(Z9Database* db, uint16_t index) {
  const uint8_t* buf = Z9VMStr_Ptr(db, index);
  return buf ? buf[0] : 0;
}

const char* Z9VMStr_Chars(Z9Database* db, uint16_t index) { return ViewOf(db, index).chars; }

bool Z9VMStr_IsEmpty(Z9Database* db, uint16_t index) { return ViewOf(db, index).len == 0; }

uint8_t Z9VMStr_CharAt(Z9Database* db, uint16_t index, int32_t pos) {
  View v = ViewOf(db, index);
  if (pos < 0 || static_cast<size_t>(pos) >= v.len) return 0;
  return static_cast<uint8_t>(v.chars[pos]);
}

// Written in place, without the aside copy (Z9VMStr_ConcatBuffers).
void Z9VMStr_Concat(Z9Database* db, uint16_t dst, uint16_t a, uint16_t b) {
  Z9VMStr_ConcatBuffers(Z9VMStr_Ptr(db, dst), Z9VMStr_Ptr(db, a), Z9VMStr_Ptr(db, b));
}

void Z9VMStr_Left(Z9Database* db, uint16_t dst, uint16_t s, int32_t n) {
  View v = ViewOf(db, s);
  Text t;
  // The sign test comes first, as a negative n would convert to a huge count and copy the whole
  // string.
  if (n > 0) t.Append(v.chars, std::min<size_t>(n, v.len));
  StoreText(db, dst, t);
}

void Z9VMStr_Right(Z9Database* db, uint16_t dst, uint16_t s, int32_t n) {
  View v = ViewOf(db, s);
  Text t;
  if (n > 0) {
    size_t k = std::min<size_t>(n, v.len);
    // From "ABCDE" with n = 2, k is 2 and the copy starts at offset 3, giving "DE".
    t.Append(v.chars + v.len - k, k);
  }
  StoreText(db, dst, t);
}

// "ABCDE" with n = 2 and pos = 1 gives "BC". A position past the end is clamped to it and leaves
// nothing to copy; a negative one starts at the first character.
void Z9VMStr_Mid(Z9Database* db, uint16_t dst, uint16_t s, int32_t n, int32_t pos) {
  View v = ViewOf(db, s);
  size_t p = ClampPos(pos, v.len);
  Text t;
  if (n > 0) t.Append(v.chars + p, std::min<size_t>(n, v.len - p));
  StoreText(db, dst, t);
}

void Z9VMStr_Delete(Z9Database* db, uint16_t dst, uint16_t s, int32_t n, int32_t pos) {
  View v = ViewOf(db, s);
  size_t p = ClampPos(pos, v.len);
  // Limited to what follows p, so the second Append cannot underflow. "ABCDE" with n = 2 and pos =
  // 1 keeps "A" and "DE"; a negative n removes nothing.
  size_t k = n < 0 ? 0 : std::min<size_t>(n, v.len - p);
  Text t;
  t.Append(v.chars, p);
  t.Append(v.chars + p + k, v.len - p - k);
  StoreText(db, dst, t);
}

void Z9VMStr_Insert(Z9Database* db, uint16_t dst, uint16_t s1, uint16_t s2, int32_t pos) {
  const uint8_t* b1 = Z9VMStr_Ptr(db, s1);
  View v1 = ViewOf(b1), v2 = ViewOf(db, s2);
  size_t p = ClampPos(pos, v1.len);
  // The free space of s1, not of dst, limits the inserted text, so that s2 is shortened rather
  // than the tail of s1. With s1 "ABCD" of capacity 6, s2 "xyz" and pos 1, room is 2 and the
  // result is "AxyBCD", which dst's capacity may cut further.
  size_t room = b1 ? b1[0] - v1.len : 0;
  Text t;
  t.Append(v1.chars, p);
  t.Append(v2.chars, std::min(v2.len, room));
  t.Append(v1.chars + p, v1.len - p);
  StoreText(db, dst, t);
}

// Makes the string exactly this one character, whatever it held. A capacity of 0 is refused
// because buf[3] would lie beyond its three bytes.
void Z9VMStr_SetChar(Z9Database* db, uint16_t index, uint8_t ch) {
  uint8_t* buf = Z9VMStr_Ptr(db, index);
  if (buf == nullptr || buf[0] == 0) return;
  buf[2] = ch;
  buf[1] = 1;
  buf[3] = 0;
}

int32_t Z9VMStr_Find(Z9Database* db, uint16_t s1, uint16_t s2) {
  View v1 = ViewOf(db, s1), v2 = ViewOf(db, s2);
  if (v2.len == 0 || v2.len > v1.len) return 0;
  for (size_t i = 0; i + v2.len <= v1.len; i++) {
    if (std::memcmp(v1.chars + i, v2.chars, v2.len) == 0) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

int32_t Z9VMStr_CompareBuffers(const uint8_t* a, const uint8_t* b) {
  View va = ViewOf(a), vb = ViewOf(b);
  size_t common = std::min(va.len, vb.len);
  if (std::memcmp(va.chars, vb.chars, common) != 0) {
    // memcmp guarantees only the sign of its answer, so the byte difference is worked out here:
    // "AB" against "AD" gives -2. The unsigned casts order characters from 128 up after ASCII.
    for (size_t i = 0; i < common; i++) {
      int d = static_cast<uint8_t>(va.chars[i]) - static_cast<uint8_t>(vb.chars[i]);
      if (d != 0) return d;
    }
  }
  if (va.len > vb.len) return 1;
  if (va.len < vb.len) return -1;
  return 0;
}

int32_t Z9VMStr_Compare(Z9Database* db, uint16_t a, uint16_t b) {
  return Z9VMStr_CompareBuffers(Z9VMStr_Ptr(db, a), Z9VMStr_Ptr(db, b));
}

void Z9VMStr_FromDint(Z9Database* db, uint16_t index, int32_t value) {
  AssignFormatted(db, index, "%d", value);
}

void Z9VMStr_FromTime(Z9Database* db, uint16_t index, uint32_t ms) {
  // Printed as signed: 4294967295 ms becomes "-1".
  AssignFormatted(db, index, "%d", static_cast<int32_t>(ms));
}

void Z9VMStr_FromUdint(Z9Database* db, uint16_t index, uint32_t value) {
  char tmp[12];
  int n = Z9VMStr_UdintToText(tmp, value);
  Store(Z9VMStr_Ptr(db, index), tmp, n);
}

void Z9VMStr_FromBool(Z9Database* db, uint16_t index, bool value) {
  Store(Z9VMStr_Ptr(db, index), value ? "1" : "0", 1);
}

void Z9VMStr_FromReal(Z9Database* db, uint16_t index, float value) {
  // %g keeps six significant digits, so 1234567 becomes "1.23457e+06".
  AssignFormatted(db, index, "%g", static_cast<double>(value));
}

void Z9VMStr_FromLreal(Z9Database* db, uint16_t index, double value) {
  AssignFormatted(db, index, "%g", value);
}

int Z9VMStr_UdintToText(char* out, uint32_t value) {
  char rev[10];
  int n = 0;
  // The body runs at least once, so 0 yields "0". Digits come out lowest first (305 as 5, 0, 3)
  // and are reversed into out; ten places hold the largest 32-bit value.
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  out[n] = 0;
  return n;
}

int32_t Z9VMStr_ToDint(Z9Database* db, uint16_t index) {
  CText t(ViewOf(db, index));
  // strtoll itself saturates at the long long limits, so even a very long digit string ends at the
  // proper DINT bound after the clamp.
  long long v = std::strtoll(t.chars, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// No blanks or signs are skipped, so "-5" gives 0; "4294967297" wraps to 1.
uint32_t Z9VMStr_ToUdint(Z9Database* db, uint16_t index) {
  View v = ViewOf(db, index);
  uint32_t value = 0;
  for (size_t i = 0; i < v.len && v.chars[i] >= '0' && v.chars[i] <= '9'; i++) {
    value = value * 10u + static_cast<uint32_t>(v.chars[i] - '0');
  }
  return value;
}

float Z9VMStr_ToReal(Z9Database* db, uint16_t index) {
  // strtof rather than narrowing strtod's double: the same value wherever it
  // fits, and infinity instead of an undefined conversion where it doesn't.
  CText t(ViewOf(db, index));
  return std::strtof(t.chars, nullptr);
}

double Z9VMStr_ToLreal(Z9Database* db, uint16_t index) {
  CText t(ViewOf(db, index));
  return std::strtod(t.chars, nullptr);
}
