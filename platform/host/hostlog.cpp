/*
 * Builds each diagnostic line in a fixed stack buffer and hands it to write() directly, past the
 * stderr stream. HostLog_Lines sends each piece through HostLog; HostLog_Quote only builds a
 * string.
 */
#include "platform/host/hostlog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

const char* Word(HostLogLevel level) {
  switch (level) {
    case kHostLogError: return "error";
    case kHostLogWarning: return "warning";
    default: return "info";
  }
}

}  // namespace

void HostLog(HostLogLevel level, const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "z9runtime: %s: ", Word(level));
  if (n < 0) n = 0;
  va_list args;
  va_start(args, format);
  int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
  va_end(args);
  size_t len = static_cast<size_t>(n);
  if (m > 0) len += static_cast<size_t>(m);
  // vsnprintf returns the untruncated length, so a 2000-character text is cut back here to 1022
  // characters, prefix included, which leaves room for the newline.
  if (len > sizeof line - 2) len = sizeof line - 2;
  line[len++] = '\n';
  // Text still buffered in the stream goes out first, which keeps the order.
  std::fflush(stderr);
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(STDERR_FILENO, line + done, len - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

void HostLog_Lines(HostLogLevel level, const std::string& lines) {
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    // Passed through %s so that a percent sign in the text is not read as a conversion.
    HostLog(level, "%s", lines.substr(at, end - at).c_str());
    at = end + 1;
  }
}

std::string HostLog_Quote(const char* text, size_t length, size_t limit) {
  std::string out = "\"";
  size_t n = length < limit ? length : limit;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that byte 0xE9 formats as \xE9 and not from a sign-extended FFFFFFE9.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (length > limit) out += "...";
  return out;
}

std::string HostLog_Quote(const std::string& text, size_t limit) {
  return HostLog_Quote(text.data(), text.size(), limit);
}
