// Table and signal functions of the standard function table: the data
// tables, text tables and signals that the workbench compiles into the code
// image, read by number.
#pragma once

#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Table_Rows();
