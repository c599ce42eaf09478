// Type conversion: one matrix over the type codes, for the CONVERT
// instruction (variables of the database, STRING included) and for raw values
// in memory (bindings, Modbus mapping; numeric types only).
//
// A type code outside 1 to 16 (6 to 9 and ULINT among them), on either side,
// converts nothing. Floating-point values that an integer cannot hold
// saturate at the integer's range and NaN gives 0 (the host's conversion
// would be undefined there).
#pragma once

#include <cstdint>

struct Z9Database;

// CONVERT: operands = the instruction's w1 (destination index), w2 (source
// index), w3 (destination type code), w4 (source type code).
void Z9VM_ConvertOp(Z9Database* db, const uint8_t* operands);

// The same conversions between raw values (64-bit types as 8 bytes,
// little-endian); nothing when STRING is on either side.
void Z9VM_ConvertValue(void* dst, const void* src, uint16_t dstType, uint16_t srcType);

// Saturating float-to-integer conversions (NaN gives 0).
int32_t Z9VM_FloatToI32(double v);
uint32_t Z9VM_FloatToU32(double v);
int64_t Z9VM_FloatToI64(double v);

// LINT texts: decimal text of a LINT ("-" for negatives, the leading
// characters kept when cut to the capacity), and the reading of an optional
// "-" and the leading decimal digits (64-bit wrap-around; none gives 0).
void Z9VMStr_FromLint(Z9Database* db, uint16_t index, int64_t value);
int64_t Z9VMStr_ToLint(Z9Database* db, uint16_t index);
