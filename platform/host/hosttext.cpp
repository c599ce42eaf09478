// Line-oriented text files of the host layer.
#include "platform/host/hosttext.h"

#include <cctype>

std::string HostText_Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Appends by byte count, so NUL bytes stay in the text. The caller must not use or close f
// afterwards.
std::string HostText_ReadAll(FILE* f) {
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}
