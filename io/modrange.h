// Value conversions of the remote module blocks: analog input readings by
// their channel's range code into engineering units, the texts and counts of
// analog output values by output type, and the fixed-point fields of the
// data logger.
#pragma once

#include <cstdint>

// Four upper-case hexadecimal characters as a signed 16-bit reading; false
// (and *out untouched) when one of them is not such a digit.
bool ModBlock_ParseHex16(const uint8_t* chars, int32_t* out);

// The engineering value of reading `r` under range code `code`; unit 2 asks
// for degrees Fahrenheit on temperature codes. Codes not known give 0.0.
float ModBlock_TypeCodeToEng(int32_t r, uint8_t code, int32_t unit);
// True for the temperature codes (the ones that unit 2 converts).
bool ModBlock_IsTemperatureCode(uint8_t code);

// The value in thousandths, truncated toward zero and held inside [lo, hi];
// NaN and infinities give lo.
int32_t ModBlock_Thousandths(float value, int32_t lo, int32_t hi);

// Sign and two digits, point, three digits ("+12.345") by output type 0..6;
// other types give "+00.000". out receives 7 characters (no NUL).
void ModBlock_FormatAOText(float value, int32_t type, char out[7]);
// The same with the type as the character '0'..'5'.
void ModBlock_FormatAOChar(float value, uint8_t type, char out[7]);
// Two digits, point, three digits without sign ("07.500") by type 0, 1, 2, 4.
void ModBlock_FormatAOCode(float value, int32_t type, char out[6]);
// Four upper-case hexadecimal digits of counts by the type character '0'..'5'.
void ModBlock_FormatAOHex(float value, uint8_t type, char out[4]);

// A 7-character field "+ddd.dd": false when it is not one; else its value.
bool ModBlock_ParseFixed2(const uint8_t* chars, float* out);
