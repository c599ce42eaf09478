// STRING primitives.
//
// A STRING variable is a Z9VMString in the STRING buffer (database table 18):
// capacity byte (at most 255), current length byte, the characters, a NUL.
// Table 17 entry i holds the VM address of STRING i's capacity byte. Every
// write here truncates to the destination's capacity and stores the NUL after
// the last character, and every operation works when the destination is also
// one of its sources (results are built aside and assigned at the end).
//
// "Buffer" functions take the host address of a Z9VMString's capacity byte.
// Database functions take a STRING index; an index of 0, one at or above the
// capacity of table 17, or one whose pointer is null names no string: writes
// do nothing and reads answer an empty string.
//
// Text sources: a length-prefixed text (a length byte and the characters), a
// code literal (a u16 count followed by one u16 word per character, the
// character in its low byte, little-endian as in the code), or an address
// with a count. Positions are 0-based.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct Z9Database;

// Bytes a Z9VMString of this capacity occupies: capacity, length, text, NUL.
constexpr uint32_t Z9VMStr_StorageSize(uint8_t capacity) { return capacity + 3u; }

// Host address of STRING index's capacity byte, or null when the index names
// no string (see above).
uint8_t* Z9VMStr_Ptr(Z9Database* db, uint16_t index);

// --- Buffer level ---------------------------------------------------------

// The buffer becomes the first min(count, capacity) bytes at src.
void Z9VMStr_SetRaw(uint8_t* buf, const void* src, size_t count);
// The buffer becomes the code literal's text.
void Z9VMStr_LiteralToBuffer(uint8_t* buf, const uint8_t* literal);
// dst becomes src's text (truncated to dst's capacity).
void Z9VMStr_CopyBuffer(uint8_t* dst, const uint8_t* src);
// Initialises a buffer of that capacity to the empty string.
void Z9VMStr_InitBuffer(uint8_t* buf, uint8_t capacity);

inline uint8_t Z9VMStr_BufCapacity(const uint8_t* buf) { return buf[0]; }
inline uint8_t Z9VMStr_BufLength(const uint8_t* buf) { return buf[1]; }
inline char* Z9VMStr_BufChars(uint8_t* buf) { return reinterpret_cast<char*>(buf + 2); }
inline const char* Z9VMStr_BufChars(const uint8_t* buf) {
  return reinterpret_cast<const char*>(buf + 2);
}

// Texts of up to this many characters are moved and compared inline
// without a library call.
constexpr size_t kZ9VMStr_Short = 32;

// 16 bytes, moved and compared as two words.
struct Z9VMStr_Bytes16 {
  uint64_t lo, hi;
};
inline Z9VMStr_Bytes16 operator^(Z9VMStr_Bytes16 a, Z9VMStr_Bytes16 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
inline Z9VMStr_Bytes16 operator|(Z9VMStr_Bytes16 a, Z9VMStr_Bytes16 b) { return {a.lo | b.lo, a.hi | b.hi}; }
inline bool Z9VMStr_IsZero(Z9VMStr_Bytes16 v) { return (v.lo | v.hi) == 0; }
template <class T>
inline bool Z9VMStr_IsZero(T v) { return v == 0; }

// memmove of n bytes; up to kZ9VMStr_Short of them as two (possibly
// overlapping) halves, both loaded before they are stored, so that the ranges
// may overlap. Short: n is at most kZ9VMStr_Short, no library call.
template <class T>
inline void Z9VMStr_MoveHalves(char* dst, const char* src, size_t n) {
  T head, tail;
  std::memcpy(&head, src, sizeof head);
  std::memcpy(&tail, src + n - sizeof tail, sizeof tail);
  std::memcpy(dst, &head, sizeof head);
  std::memcpy(dst + n - sizeof tail, &tail, sizeof tail);
}
template <bool Short = false>
inline void Z9VMStr_Move(char* dst, const char* src, size_t n) {
  if (!Short && n > kZ9VMStr_Short) std::memmove(dst, src, n);
  else if (n >= 16) Z9VMStr_MoveHalves<Z9VMStr_Bytes16>(dst, src, n);
  else if (n >= 8) Z9VMStr_MoveHalves<uint64_t>(dst, src, n);
  else if (n >= 4) Z9VMStr_MoveHalves<uint32_t>(dst, src, n);
  else if (n >= 2) Z9VMStr_MoveHalves<uint16_t>(dst, src, n);
  else if (n == 1) *dst = *src;
}

// d := d + b (b null: empty, or d itself), truncated to d's capacity; answers
// d's new length. Short: answers -1, having done nothing, when that moves
// more than kZ9VMStr_Short characters; it then calls no library function (the
// interpreter's inline form).
template <bool Short = false>
[[gnu::always_inline]] inline int Z9VMStr_AppendBuffer(uint8_t* d, const uint8_t* b) {
  size_t na = std::min(d[1], d[0]);
  size_t nb = std::min<size_t>(b ? std::min(b[1], b[0]) : 0, d[0] - na);
  if (Short && nb > kZ9VMStr_Short) return -1;
  char* out = Z9VMStr_BufChars(d);
  // When b is d, its first nb <= na characters are copied.
  if (nb) Z9VMStr_Move<Short>(out + na, Z9VMStr_BufChars(b), nb);
  d[1] = static_cast<uint8_t>(na + nb);
  out[na + nb] = 0;
  return static_cast<int>(na + nb);
}

// d := a + b, truncated to d's capacity; a null a or b reads as empty, a null
// d takes nothing. d may also be a or b.
inline void Z9VMStr_ConcatBuffers(uint8_t* d, const uint8_t* a, const uint8_t* b) {
  if (d == nullptr) return;
  if (a == d) {
    Z9VMStr_AppendBuffer(d, b);
    return;
  }
  size_t na = std::min<size_t>(a ? std::min(a[1], a[0]) : 0, d[0]);
  size_t nb = std::min<size_t>(b ? std::min(b[1], b[0]) : 0, d[0] - na);
  char* out = Z9VMStr_BufChars(d);
  if (b == d) {
    // d := a + d: move d's characters up, then put a in front.
    Z9VMStr_Move(out + na, out, nb);
    if (na) Z9VMStr_Move(out, Z9VMStr_BufChars(a), na);
  } else {
    if (na) Z9VMStr_Move(out, Z9VMStr_BufChars(a), na);
    if (nb) Z9VMStr_Move(out + na, Z9VMStr_BufChars(b), nb);
  }
  d[1] = static_cast<uint8_t>(na + nb);
  out[na + nb] = 0;
}

// 1 when buffers a and b (null: empty) hold the same text, else 0; -1 when
// that takes a look at more than kZ9VMStr_Short characters. Texts of
// different lengths differ without a look at their characters.
template <class T>
inline bool Z9VMStr_SameHalves(const char* a, const char* b, size_t n) {
  T ha, ta, hb, tb;
  std::memcpy(&ha, a, sizeof ha);
  std::memcpy(&ta, a + n - sizeof ta, sizeof ta);
  std::memcpy(&hb, b, sizeof hb);
  std::memcpy(&tb, b + n - sizeof tb, sizeof tb);
  return Z9VMStr_IsZero((ha ^ hb) | (ta ^ tb));
}
// True when the n characters at a and b (1 to kZ9VMStr_Short of them) are
// the same.
inline bool Z9VMStr_SameChars(const char* a, const char* b, size_t n) {
  if (n >= 16) return Z9VMStr_SameHalves<Z9VMStr_Bytes16>(a, b, n);
  if (n >= 8) return Z9VMStr_SameHalves<uint64_t>(a, b, n);
  if (n >= 4) return Z9VMStr_SameHalves<uint32_t>(a, b, n);
  if (n >= 2) return Z9VMStr_SameHalves<uint16_t>(a, b, n);
  return *a == *b;
}
// The same with a's length n in hand.
inline int Z9VMStr_SameShort(const uint8_t* a, size_t n, const uint8_t* b) {
  if (n != (b ? std::min(b[1], b[0]) : 0)) return 0;
  if (n == 0) return 1;
  if (n > kZ9VMStr_Short) return -1;
  return Z9VMStr_SameChars(Z9VMStr_BufChars(a), Z9VMStr_BufChars(b), n);
}
inline int Z9VMStr_SameShort(const uint8_t* a, const uint8_t* b) {
  return Z9VMStr_SameShort(a, a ? std::min(a[1], a[0]) : 0, b);
}

// --- Assignment -------------------------------------------------------------

void Z9VMStr_Assign(Z9Database* db, uint16_t index, const uint8_t* lenPrefixed);
void Z9VMStr_AssignLiteral(Z9Database* db, uint16_t index, const uint8_t* literal);
void Z9VMStr_Copy(Z9Database* db, uint16_t dst, uint16_t src);
void Z9VMStr_Clear(Z9Database* db, uint16_t index);
// The string becomes count bytes at src (truncated): the common form the
// standard functions use.
void Z9VMStr_AssignText(Z9Database* db, uint16_t index, const char* src, size_t count);

// --- Queries ----------------------------------------------------------------

uint8_t Z9VMStr_Length(Z9Database* db, uint16_t index);
uint8_t Z9VMStr_Capacity(Z9Database* db, uint16_t index);
// Address of the first character (NUL-terminated); "" for no string.
const char* Z9VMStr_Chars(Z9Database* db, uint16_t index);
bool Z9VMStr_IsEmpty(Z9Database* db, uint16_t index);
// Character code at pos, 0 for a negative position or one at or after the length.
uint8_t Z9VMStr_CharAt(Z9Database* db, uint16_t index, int32_t pos);

// --- Operations (result assigned to dst with truncation) -----------------

void Z9VMStr_Concat(Z9Database* db, uint16_t dst, uint16_t a, uint16_t b);
void Z9VMStr_Left(Z9Database* db, uint16_t dst, uint16_t s, int32_t n);
void Z9VMStr_Right(Z9Database* db, uint16_t dst, uint16_t s, int32_t n);
void Z9VMStr_Mid(Z9Database* db, uint16_t dst, uint16_t s, int32_t n, int32_t pos);
void Z9VMStr_Delete(Z9Database* db, uint16_t dst, uint16_t s, int32_t n, int32_t pos);
void Z9VMStr_Insert(Z9Database* db, uint16_t dst, uint16_t s1, uint16_t s2, int32_t pos);
void Z9VMStr_SetChar(Z9Database* db, uint16_t index, uint8_t ch);
// 1-based position of the first occurrence of s2 in s1; 0 when s2 is empty,
// longer than s1 or absent.
int32_t Z9VMStr_Find(Z9Database* db, uint16_t s1, uint16_t s2);
// First differing byte (unsigned) a - b over the common length; all equal:
// 1 when a is longer, -1 when b is longer, else 0.
int32_t Z9VMStr_Compare(Z9Database* db, uint16_t a, uint16_t b);
int32_t Z9VMStr_CompareBuffers(const uint8_t* a, const uint8_t* b);

// --- Number texts -----------------------------------------------------------

void Z9VMStr_FromDint(Z9Database* db, uint16_t index, int32_t value);
void Z9VMStr_FromTime(Z9Database* db, uint16_t index, uint32_t ms);
void Z9VMStr_FromUdint(Z9Database* db, uint16_t index, uint32_t value);
void Z9VMStr_FromBool(Z9Database* db, uint16_t index, bool value);
void Z9VMStr_FromReal(Z9Database* db, uint16_t index, float value);
void Z9VMStr_FromLreal(Z9Database* db, uint16_t index, double value);
// Unsigned decimal digits and a NUL into out (at least 11 bytes); answers the
// digit count.
int Z9VMStr_UdintToText(char* out, uint32_t value);

// --- Text to number ---------------------------------------------------------

// Decimal integer reading as the C library does it (leading blanks, sign);
// values outside the DINT range saturate, no digits give 0.
int32_t Z9VMStr_ToDint(Z9Database* db, uint16_t index);
// Leading decimal digits only, stopping at the first other character,
// wrapping on overflow.
uint32_t Z9VMStr_ToUdint(Z9Database* db, uint16_t index);
float Z9VMStr_ToReal(Z9Database* db, uint16_t index);
double Z9VMStr_ToLreal(Z9Database* db, uint16_t index);
