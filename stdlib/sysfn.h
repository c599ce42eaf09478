// System functions of the standard function table: message and error
// events, status and load figures, the kernel clock, pausing, switching the
// production of public variable values and the CSV separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Sys_Rows();

// Formats `format` (count characters) with four 32-bit integer arguments
// into out (size bytes, NUL-terminated). Only integer conversions (d i u x X
// o c) with flags, width and precision take an argument; any other
// conversion, '*' widths and %n are copied literally. Answers the length.
size_t Z9Sys_FormatInts(const char* format, size_t count, const int32_t args[4], char* out, size_t size);
