// Array functions of the standard function table: dynamic DINT arrays held
// in the resource table, a typed overlap-safe copy between arrays, single
// variables packed into byte arrays and back (optionally byte-reversed), the
// shift and rotation of a bit string held in an array, and the element count
// of an array argument.
//
// Every index, count, offset and size the code hands over is checked against
// the arrays really present, in 64-bit arithmetic that cannot overflow.
#pragma once

#include <cstdint>
#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Arr_Rows();

// Element size of a type code for these functions: 1, 2, 4 or 8; 0 for
// STRING and codes naming no type.
uint32_t Z9Arr_ElemSize(uint16_t typeCode);
