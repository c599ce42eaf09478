// REAL and LREAL mathematics and trigonometry of the standard function table:
// absolute value, truncation, powers, logarithms, exponentials, square roots,
// remainders, linear interpolation and the trigonometric functions with the
// degrees mode (status flag Z9ST_DEGREES). None fails: a value outside a
// function's domain gives a fixed substitute (0, -1.0, +-1e37 / +-1e307).
#pragma once

#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Math_Rows();
