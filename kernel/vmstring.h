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

#include <cstddef>
#include <cstdint>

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
