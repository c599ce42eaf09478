// The runtime's diagnostic lines: one prefix, a severity word, the text, on
// standard error in one write (lines of different threads do not mix).
//   z9runtime: error: cannot open /dev/ttyUSB0: No such file or directory
#pragma once

#include <cstddef>
#include <string>

enum HostLogLevel { kHostLogError, kHostLogWarning, kHostLogInfo };

void HostLog(HostLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Each line of `lines` (separated by '\n', a last one without it included)
// as a diagnostic line of its own.
void HostLog_Lines(HostLogLevel level, const std::string& lines);

// Outside text (a settings value, a registry line) made safe to show: in
// double quotes, control and non-ASCII bytes as \xNN, quotes and backslashes
// escaped, and cut after `limit` input bytes with "..." appended.
std::string HostLog_Quote(const char* text, size_t length, size_t limit = 80);
std::string HostLog_Quote(const std::string& text, size_t limit = 80);
