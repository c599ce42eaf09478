/*
 * Converts text between numbered code pages and UTF-16 through iconv, one character per step. Both
 * directions look the page up in the same table and open a converter that lives for that one call.
 * Stepping by character lets the output end on a whole character when the buffer fills, and lets
 * one bad character become '?' while the rest still converts.
 */
#include "addons/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace {

struct PageName {
  int32_t page;
  const char* name;
};

// The name is what iconv_open receives, so a listed page still fails with -1 when the host's iconv
// lacks that name. The search is linear and the order of rows is free.
constexpr PageName kPages[] = {
    {437, "CP437"},         {737, "CP737"},         {775, "CP775"},       {850, "CP850"},
    {852, "CP852"},         {855, "CP855"},         {857, "CP857"},       {860, "CP860"},
    {861, "CP861"},         {862, "CP862"},         {863, "CP863"},       {864, "CP864"},
    {865, "CP865"},         {866, "CP866"},         {869, "CP869"},       {874, "CP874"},
    {932, "CP932"},         {936, "GBK"},           {949, "CP949"},       {950, "CP950"},
    {1250, "CP1250"},       {1251, "CP1251"},       {1252, "CP1252"},     {1253, "CP1253"},
    {1254, "CP1254"},       {1255, "CP1255"},       {1256, "CP1256"},     {1257, "CP1257"},
    {1258, "CP1258"},       {10000, "MACINTOSH"},   {20127, "ASCII"},     {20866, "KOI8-R"},
    {21866, "KOI8-U"},      {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {51932, "EUC-JP"},      {51949, "EUC-KR"},      {54936, "GB18030"},   {65001, "UTF-8"},
};

constexpr uint16_t kQuestion = '?';

// One converter for the length of a conversion.
struct Converter {
  iconv_t cd;
  Converter(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1 cast to iconv_t, not as null.
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

bool IsHighSurrogate(uint16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

const char* CodePage_Name(int32_t page) {
  for (const PageName& p : kPages) {
    if (p.page == page) return p.name;
  }
  return nullptr;
}

int CodePage_ToUtf16(int32_t page, const char* in, int n, uint16_t* out, int maxUnits) {
  const char* name = CodePage_Name(page);
  if (name == nullptr) return -1;
  // Naming the byte order keeps iconv from putting a byte order mark in front of the text, where
  // it would count as a unit.
  Converter cv("UTF-16LE", name);
  if (!cv.ok()) return -1;
  int k = 0;
  char* src = const_cast<char*>(in);
  // A negative length counts as empty text and gives 0 units.
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  while (left > 0 && k < maxUnits) {
    // One character at a time, so a cut never splits one.
    uint8_t one[8];
    char* dst = reinterpret_cast<char*>(one);
    size_t room = sizeof one;
    size_t before = left;
    size_t r = 0;
    // Feed the converter byte by byte until it yields a character.
    size_t take = 1;
    // EINVAL means the bytes so far only begin a character, so one more is offered, up to four or
    // the end of the input. The UTF-8 bytes E2 82 AC fail with 1 and 2 bytes and give the single
    // unit 0x20AC with 3.
    for (;;) {
      char* s = src;
      size_t l = take;
      dst = reinterpret_cast<char*>(one);
      room = sizeof one;
      r = iconv(cv.cd, &s, &l, &dst, &room);
      if (r != static_cast<size_t>(-1) || errno != EINVAL || take >= left || take >= 4) break;
      // Back to the initial state, because the next try passes the character again from its first
      // byte.
      iconv(cv.cd, nullptr, nullptr, nullptr, nullptr);
      ++take;
    }
    int units = static_cast<int>((sizeof one - room) / 2);
    if (r == static_cast<size_t>(-1) && units == 0) {
      // Not a character of the page (or cut short at the end).
      iconv(cv.cd, nullptr, nullptr, nullptr, nullptr);
      out[k++] = kQuestion;
      // Skips one byte only, so the byte after a bad one is tried as a start of its own.
      src += 1;
      left -= 1;
      continue;
    }
    // A surrogate pair with one unit of room left ends the conversion, and that last unit stays
    // unwritten.
    if (k + units > maxUnits) break;
    // Putting the units together low byte first gives host order on any host.
    for (int i = 0; i < units; ++i) out[k++] = static_cast<uint16_t>(one[2 * i] | one[2 * i + 1] << 8);
    src += take;
    left = before - take;
  }
  return k;
}

int CodePage_FromUtf16(int32_t page, const uint16_t* in, int n, char* out, int maxBytes) {
  const char* name = CodePage_Name(page);
  if (name == nullptr) return -1;
  Converter cv(name, "UTF-16LE");
  if (!cv.ok()) return -1;
  int k = 0;
  for (int i = 0; i < n && k < maxBytes;) {
    int units = 1;
    if (IsHighSurrogate(in[i]) && i + 1 < n && IsLowSurrogate(in[i + 1])) units = 2;
    uint8_t src[4];
    for (int j = 0; j < units; ++j) {
      src[2 * j] = static_cast<uint8_t>(in[i + j]);
      src[2 * j + 1] = static_cast<uint8_t>(in[i + j] >> 8);
    }
    char one[16];
    char* s = reinterpret_cast<char*>(src);
    size_t l = static_cast<size_t>(units) * 2;
    char* d = one;
    size_t room = sizeof one;
    bool lone = units == 1 && (IsHighSurrogate(in[i]) || IsLowSurrogate(in[i]));
    // A lone surrogate bypasses iconv; room stays at 16, and the branch below writes the '?'.
    size_t r = lone ? static_cast<size_t>(-1) : iconv(cv.cd, &s, &l, &d, &room);
    int bytes = static_cast<int>(sizeof one - room);
    if (r == static_cast<size_t>(-1) || bytes == 0) {
      iconv(cv.cd, nullptr, nullptr, nullptr, nullptr);
      one[0] = '?';
      bytes = 1;
    }
    // A character needing 3 bytes with 2 left is dropped whole, and the count so far is returned.
    if (k + bytes > maxBytes) break;
    std::memcpy(out + k, one, static_cast<size_t>(bytes));
    k += bytes;
    i += units;
  }
  return k;
}
