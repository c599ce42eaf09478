/*
 * Prints formatted console lines, each flushed at once; a null format or a failed formatting gives
 * an empty line.
 */
#include "platform/debugprint.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void Debug_Print(const char* format, ...) {
  char line[512 + 1];
  int n = 0;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    n = std::vsnprintf(line, 512, format, args);
    va_end(args);
  }
  if (n < 0) n = 0;
  if (n > 511) n = 511;
  line[n] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n) + 1, stdout);
  std::fflush(stdout);
}
