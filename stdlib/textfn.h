// Number, date and clock texts of the standard function table: the current
// clock as one of three fixed texts, the current date and time after a
// pattern, and a number of any numeric type with a field width and decimals.
// Each function tests its output's lock bit first and does nothing at all
// when it is set; every write is cut to the output's capacity.
//
// The LINT texts of the CONVERT instruction (Z9VMStr_FromLint,
// Z9VMStr_ToLint) live in kernel/convert.h; the character-buffer form is here.
#pragma once

#include <cstdint>
#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Text_Rows();

// Decimal text of a LINT ("-" for negatives) with its NUL into buffer (at
// least 21 bytes); answers the character count.
int Z9VMStr_LintToText(char* buffer, int64_t value);
