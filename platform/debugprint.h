// Formatted diagnostic lines on the console.
#pragma once

// Formats like printf into a 512-byte buffer (longer output is cut to 511
// characters) and writes it, followed by a line feed, to standard output in
// one write, so lines of different threads do not interleave.
void Debug_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
