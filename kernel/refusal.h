// Why a start, hot start or on-line change was refused, when the check that
// refused it knows more than its result code tells: "the program list runs
// past the end of the image". The start-up report shows it beside the code.
// Kept per thread (the kernel thread starts the application).
#pragma once

#include <cstdint>

// Forgets the last detail (before a start).
void Z9Refusal_Clear();
// Records `text` unless a detail was recorded since the last clear (the
// first check that fails names the cause); answers `code`, so that a check
// can return its refusal through it.
uint16_t Z9Refusal_Say(uint16_t code, const char* text);
// The detail, or "" when none was recorded since the last clear.
const char* Z9Refusal_Detail();
