// What the kernel's result codes mean, for the lines that report them
// (the runtime's start-up report, the workbench client's answers).
#pragma once

#include <cstdint>

// A short text for `code` ("the code image is invalid"), or nullptr when
// the code has no known meaning.
const char* Z9_ResultMeaning(uint16_t code);
