// STRING functions of the standard function table: character codes, length,
// left, right, middle, delete, insert, replace and find (1-based positions
// handed to the 0-based STRING primitives), hexadecimal texts, the CRC-16 of
// a text, and the copying of text to and from byte, word and double-word
// arrays, whole or at a position inside a byte array.
//
// Every function first tests its output's lock bit and does nothing at all
// when it is set. An array operand pair (first element, count) is cut to the
// elements its table (or the instance memory) really holds.
#pragma once

#include <cstdint>
#include <span>

#include "stdlib/stdfunc.h"

struct Z9Database;

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Str_Rows();

// True when variable `index` carries lock bit `bit` (Z9LOCK_*).
bool Z9Str_Locked(const Z9Database* db, uint16_t index, uint8_t bit);

// An array argument: host address of its first element and the number of
// elements that lie inside its table (at most the operand's count).
struct Z9Str_Array {
  uint8_t* data;
  uint32_t count;
};
// The array of operand pair (first, count) in table `table` of elements
// `width` bytes wide; with instance memory `first` names the DINT variable
// holding the byte offset inside it.
Z9Str_Array Z9Str_ArrayOf(const Z9Database* db, uint16_t first, uint16_t count, int table, uint32_t width);
