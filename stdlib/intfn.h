// Integer and bit-pattern functions of the standard function table: bitwise
// logic for three widths, limits and selection, remainder and random numbers,
// rotations and shifts (counts masked to the width, right shifts arithmetic),
// BCD conversion, byte and word extraction and assembly, the clock parts of a
// millisecond count, and bit access and byte swapping by type code. All
// succeed except SWAP_BYTES for ULINT.
#pragma once

#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Int_Rows();
