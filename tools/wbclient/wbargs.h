// Strict reading of the workbench client's command-line numbers and values:
// a text that is not wholly a number in range is refused, never sent.
#pragma once

#include <cstdint>
#include <string>

namespace wb {

// Decimal, or hexadecimal after 0x; no sign, nothing after the digits.
bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out);
// As ParseUnsigned with an optional leading '-'.
bool ParseSigned(const char* text, int64_t min, int64_t max, int64_t* out);

// A variable value of type `type` (bool sint usint int uint dint udint real
// lint ulint lreal time, or 8 16 32 64) as the raw bits the runtime stores.
// False with *why set when the text is no value of that type ("BOOL takes 0
// or 1", "out of range for SINT (-128 to 127)").
bool EncodeTypedValue(const char* type, const char* text, uint64_t* raw, std::string* why);

}  // namespace wb
