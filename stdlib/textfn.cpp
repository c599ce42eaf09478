#include "stdlib/textfn.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel/convert.h"
#include "kernel/database.h"
#include "kernel/kclock.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "stdlib/blockpins.h"
#include "stdlib/strfn.h"

int Z9VMStr_LintToText(char* buffer, int64_t value) {
  return std::snprintf(buffer, 21, "%" PRId64, value);
}

namespace {

// The output STRING of operand 0 when it has a buffer and is not locked.
uint8_t* Output(Z9Database* db, const uint8_t* operands) {
  uint16_t out = z9::LoadLE16(operands);
  if (Z9Str_Locked(db, out, Z9LOCK_STRING)) return nullptr;
  return Z9VMStr_Ptr(db, out);
}

// CLOCK_TEXT (STR; SEL D): 1 "hh:mm:ss", 2 the weekday name, else "yyyy/mm/dd".
Z9VMSF_HANDLER(ClockText) {
  Z9BlkCall c{db, nullptr, operands};
  uint8_t* out = Output(db, operands);
  if (out == nullptr) return 1;
  int32_t sel = c.Dint(1);
  char text[16];
  uint8_t n = Z9Clock_FormatNow(sel == 1 || sel == 2 ? sel : 0, text);
  Z9VMStr_SetRaw(out, text, n);
  return 1;
}

// DATETIME_FORMAT (STR; PATTERN STR): %H %M %S %d %m %y two digits each, %Y
// four when five characters of room remain (else two), any other %c as it is.
Z9VMSF_HANDLER(DateTimeFormat) {
  Z9BlkCall c{db, nullptr, operands};
  uint8_t* out = Output(db, operands);
  if (out == nullptr) return 1;
  uint32_t date = 0, tod = 0;
  Z9Clock_DateTime(0, &date, &tod, nullptr);
  uint32_t year = date >> 16, month = (date >> 8) & 0xFF, day = date & 0xFF;
  // The pattern aside: it may be the output itself.
  char pat[256];
  uint32_t plen = Z9VMStr_Length(db, c.Op(1));
  std::memcpy(pat, Z9VMStr_Chars(db, c.Op(1)), plen);
  uint32_t cap = Z9VMStr_BufCapacity(out);
  char res[256];
  uint32_t j = 0;
  auto two = [&](uint32_t v) {
    res[j++] = static_cast<char>('0' + (v / 10) % 10);
    res[j++] = static_cast<char>('0' + v % 10);
  };
  for (uint32_t i = 0; i < plen && j < cap; i++) {
    char ch = pat[i];
    if (ch != '%' || j + 1 >= cap || i + 1 >= plen) {
      res[j++] = ch;
      continue;
    }
    char conv = pat[++i];
    switch (conv) {
      case 'H': two(tod / 3600000u); break;
      case 'M': two(tod / 60000u % 60u); break;
      case 'S': two(tod / 1000u % 60u); break;
      case 'd': two(day); break;
      case 'm': two(month); break;
      case 'y': two(year % 100u); break;
      case 'Y':
        if (j + 4 < cap) two(year / 100u);
        two(year % 100u);
        break;
      default:
        res[j++] = '%';
        res[j++] = conv;
        break;
    }
  }
  Z9VMStr_SetRaw(out, res, j);
  return 1;
}

// The integer part of NUM_TO_TEXT's number into text; false when the type or
// the value has no text.
bool IntegerPart(const uint8_t* p, uint16_t type, char* text) {
  switch (type) {
    case Z9TYPE_BOOL: std::strcpy(text, p[0] ? "1" : "0"); return true;
    case Z9TYPE_SINT: std::sprintf(text, "%d", int(int8_t(p[0]))); return true;
    case Z9TYPE_USINT: std::sprintf(text, "%u", unsigned(p[0])); return true;
    case Z9TYPE_INT: std::sprintf(text, "%d", int(int16_t(z9::LoadLE16(p)))); return true;
    case Z9TYPE_UINT: std::sprintf(text, "%u", unsigned(z9::LoadLE16(p))); return true;
    case Z9TYPE_DINT: std::sprintf(text, "%" PRId32, int32_t(z9::LoadLE32(p))); return true;
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: std::sprintf(text, "%" PRIu32, z9::LoadLE32(p)); return true;
    case Z9TYPE_LINT: Z9VMStr_LintToText(text, int64_t(z9::LoadLE64(p))); return true;
    case Z9TYPE_REAL: {
      float x = std::bit_cast<float>(z9::LoadLE32(p));
      if (x < 0 && std::trunc(x) == 0) std::strcpy(text, "-0");
      else std::sprintf(text, "%" PRId32, Z9VM_FloatToI32(x));  // saturates beyond the DINT range
      return true;
    }
    case Z9TYPE_LREAL: {
      double x = std::bit_cast<double>(z9::LoadLE64(p));
      double t0 = std::trunc(x);
      if (t0 != 0 && std::log(std::fabs(t0)) >= 256) return false;  // about 1.5e111 and beyond
      if (x < 0 && t0 == 0) std::strcpy(text, "-0");
      else std::snprintf(text, 32, "%g", t0);
      return true;
    }
    default: return false;
  }
}

// DEC fraction digits of |x|, truncated, each limited to 9.
template <typename F>
void Fraction(F x, int32_t dec, char* out) {
  F a = std::fabs(x);
  F f = a - std::floor(a);
  for (int32_t i = 0; i < dec; i++) {
    F y = f * F(10);
    int d = y >= F(0) && y < F(10) ? int(y) : y >= F(10) ? 9 : 0;
    out[i] = static_cast<char>('0' + d);
    f = y - std::floor(std::fabs(y));
  }
}

// The variable of type code `type` at index v, null when it does not exist
// (with instance memory: when its bytes do not lie inside it).
const uint8_t* NumberVar(Z9Database* db, uint16_t type, uint16_t v) {
  static constexpr uint8_t kWidth[] = {0, 1, 4, 4, 4, 0, 0, 0, 0, 0, 1, 2, 8, 8, 1, 2, 4};
  if (type >= sizeof kWidth || kWidth[type] == 0) return nullptr;
  auto* p = static_cast<const uint8_t*>(Z9Db_GetVarAddr(db, type, v));
  if (p == nullptr || db->table[Z9DB_INSTMEM].rawSize == 0) return p;
  uint32_t off = static_cast<uint32_t>(p - Z9Db_Table(db, Z9DB_INSTMEM));
  return kWidth[type] <= db->table[Z9DB_INSTMEM].rawSize - off ? p : nullptr;
}

// NUM_TO_TEXT (STR; T, V, W D, DEC D): the number right-justified in W
// characters (left-justified for a negative W, the whole text for 0) with
// DEC truncated decimals; asterisks when it does not fit.
Z9VMSF_HANDLER(NumToText) {
  Z9BlkCall c{db, nullptr, operands};
  uint8_t* out = Output(db, operands);
  if (out == nullptr) return 1;
  uint16_t type = c.Op(1);
  int64_t w = c.Dint(3);
  int32_t dec = c.Dint(4);
  bool left = w < 0;
  if (left) w = -w;
  int64_t cap = Z9VMStr_BufCapacity(out);
  int64_t t = w == 0 || w > cap ? cap : w;
  char text[600];
  int64_t len = 0;
  bool ok = w <= cap && !(dec != 0 && dec > t + 2);
  const uint8_t* p = ok ? NumberVar(db, type, c.Op(2)) : nullptr;
  ok = p != nullptr && IntegerPart(p, type, text);
  if (ok) len = static_cast<int64_t>(std::strlen(text));
  ok = ok && len <= t;
  if (ok && dec > 0) {
    ok = len + dec + 1 <= t;
    if (ok) {
      text[len] = '.';
      if (type == Z9TYPE_REAL) Fraction(std::bit_cast<float>(z9::LoadLE32(p)), dec, text + len + 1);
      else if (type == Z9TYPE_LREAL) Fraction(std::bit_cast<double>(z9::LoadLE64(p)), dec, text + len + 1);
      else std::memset(text + len + 1, '0', static_cast<size_t>(dec));
      len += dec + 1;
    }
  }
  char res[256];
  if (!ok) {
    std::memset(res, '*', static_cast<size_t>(t));
    len = t;
  } else if (w == 0) {
    std::memcpy(res, text, static_cast<size_t>(len));
  } else {
    int64_t pad = t - len;
    std::memset(res, ' ', static_cast<size_t>(t));
    std::memcpy(res + (left ? 0 : pad), text, static_cast<size_t>(len));
    len = t;
  }
  Z9VMStr_SetRaw(out, res, static_cast<size_t>(len));
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {63, "CLOCK_TEXT", 2, &ClockText},
    {171, "DATETIME_FORMAT", 2, &DateTimeFormat},
    {196, "NUM_TO_TEXT", 5, &NumToText},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9Text_Rows() { return kRows; }
