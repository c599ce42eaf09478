// Line-oriented text files of the host layer (settings, registry): lines with
// their numbers, trimmed words.
#pragma once

#include <cstdio>
#include <string>

// s without leading and trailing white space.
std::string HostText_Trim(const std::string& s);

// The rest of an open file's bytes; the file is closed.
std::string HostText_ReadAll(FILE* f);

// Calls fn(line, number) for every line of text (without its '\n'), numbered
// from 1; a last line without '\n' counts too.
template <typename Fn>
void HostText_ForEachLine(const std::string& text, Fn fn) {
  int number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    fn(line, ++number);
  }
}
