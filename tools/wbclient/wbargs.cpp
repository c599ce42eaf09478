/*
 * Turns command-line text into integers or raw bits, refusing it as a whole if any part does not
 * fit. ParseUnsigned does the digit work, and ParseSigned strips a minus sign and hands it the
 * magnitude. EncodeTypedValue looks the type up in kTypes, handles BOOL and the floating types
 * itself and leaves the integers to Range.
 */
#include "tools/wbclient/wbargs.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wb {

bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character has to be a digit.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != 0 || v > max) return false;
  *out = v;
  return true;
}

bool ParseSigned(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (text == nullptr) return false;
  bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  // The largest magnitude allowed. For min -128 this is 127 + 1 = 128; adding 1 before negating
  // avoids overflow at the lowest int64_t.
  uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (negative && min >= 0) return false;
  if (!ParseUnsigned(text + (negative ? 1 : 0), limit, &magnitude)) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

namespace {

struct TypeRow {
  const char* name;
  int kind;  // 0 unsigned, 1 signed, 2 REAL, 3 LREAL, 4 BOOL, 5 any of the width
  int bits;
};

const TypeRow kTypes[] = {
    {"bool", 4, 8},   {"sint", 1, 8},   {"usint", 0, 8}, {"int", 1, 16},   {"uint", 0, 16},
    {"dint", 1, 32},  {"udint", 0, 32}, {"real", 2, 32}, {"lint", 1, 64},  {"ulint", 0, 64},
    {"lreal", 3, 64}, {"time", 0, 32},  {"8", 5, 8},     {"16", 5, 16},    {"32", 5, 32},
    {"64", 5, 64},
};

// Shifting a 64-bit value by 64 is undefined, hence the separate case.
uint64_t Mask(int bits) { return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

bool Range(const TypeRow& t, const char* text, uint64_t* raw, std::string* why) {
  char msg[120];
  uint64_t umax = Mask(t.bits);
  // For 8 bits umax is 255, so smax is 127 and smin -128.
  int64_t smax = static_cast<int64_t>(umax >> 1);
  int64_t smin = -smax - 1;
  uint64_t u = 0;
  int64_t s = 0;
  if (t.kind == 0 && ParseUnsigned(text, umax, &u)) {
    *raw = u;
    return true;
  }
  if (t.kind == 1 && ParseSigned(text, smin, smax, &s)) {
    *raw = static_cast<uint64_t>(s) & umax;
    return true;
  }
  // A bare width takes either reading: for "8", both 255 and -1 become raw 0xFF.
  if (t.kind == 5) {
    if (ParseUnsigned(text, umax, &u)) {
      *raw = u;
      return true;
    }
    if (ParseSigned(text, smin, smax, &s)) {
      *raw = static_cast<uint64_t>(s) & umax;
      return true;
    }
  }
  if (t.kind == 0)
    std::snprintf(msg, sizeof msg, "not a number from 0 to %llu for %s",
                  static_cast<unsigned long long>(umax), t.name);
  else
    std::snprintf(msg, sizeof msg, "not a number from %lld to %llu for %s",
                  static_cast<long long>(smin),
                  static_cast<unsigned long long>(t.kind == 5 ? umax : static_cast<uint64_t>(smax)),
                  t.name);
  *why = msg;
  return false;
}

}  // namespace

bool EncodeTypedValue(const char* type, const char* text, uint64_t* raw, std::string* why) {
  const TypeRow* t = nullptr;
  for (const TypeRow& r : kTypes) {
    if (strcasecmp(type, r.name) == 0) t = &r;
  }
  if (t == nullptr) {
    *why = std::string("unknown type ") + type;
    return false;
  }
  if (t->kind == 4) {
    if (!std::strcmp(text, "0") || !strcasecmp(text, "false")) *raw = 0;
    else if (!std::strcmp(text, "1") || !strcasecmp(text, "true")) *raw = 1;
    else {
      *why = "BOOL takes 0 or 1";
      return false;
    }
    return true;
  }
  if (t->kind == 2 || t->kind == 3) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text, &end);
    // Refuses empty text, trailing characters, range errors, and the "inf" and "nan" that strtod
    // accepts.
    bool ok = end != text && *end == 0 && errno == 0 && std::isfinite(d);
    if (ok && t->kind == 2) {
      float f = static_cast<float>(d);
      // A finite double can still be too large for a float: 1e39 becomes infinity here and is
      // refused.
      ok = std::isfinite(f);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      *raw = bits;
    } else if (ok) {
      // LREAL keeps the double's own bit pattern, whereas REAL fills just the low 32 bits of *raw.
      std::memcpy(raw, &d, 8);
    }
    if (!ok) *why = std::string("not a finite number for ") + t->name;
    return ok;
  }
  return Range(*t, text, raw, why);
}

}  // namespace wb
