/*
 * Translates between SMS PDU octets and readable text in both directions. For sending, numbers
 * become semi-octets and text becomes packed septets or UCS-2 octets in local buffers, and the PDU
 * is written once all of it is known to fit. For receiving, one offset walks through the PDU, the
 * remaining length is tested before each part is read, and the data coding scheme picks how the
 * body is decoded. Both directions use the same constant character tables, the reverse one being
 * derived from the forward ones at compile time. No mutable state is kept, so calls do not depend
 * on one another.
 */
#include "addons/smspdu.h"

#include <array>
#include <cstring>

namespace {

// GSM default alphabet to ISO 8859-1; 0 where Latin-1 has no character (the
// Greek capitals) and for the escape code.
constexpr uint8_t kGsmToLatin1[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    0x00, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC6, 0xE6, 0xDF, 0xC9,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};

constexpr uint8_t kEscape = 0x1B;

// The extension table's characters that Latin-1 has: code after the escape,
// character. (The euro sign, 0x65, has none.)
struct ExtPair {
  uint8_t code, latin1;
};
constexpr ExtPair kExtension[] = {
    {0x0A, 0x0C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},  {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'},
};

// Latin-1 to GSM: the code, 0x80 | code for an extension character, '?'
// (0x3F) for a character the alphabet lacks.
constexpr std::array<uint8_t, 256> kLatin1ToGsm = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0x3F);
  // Codes stay below 0x80, which leaves bit 7 free to mark an extension character: '[' has code
  // 0x3C and is stored as 0xBC. Users of the table test that bit to know that two septets are
  // needed.
  for (const ExtPair& e : kExtension) t[e.latin1] = 0x80 | e.code;
  for (int code = 127; code >= 0; --code) {
    // Zero entries are skipped because they mean "no Latin-1 character"; without the test the
    // escape code and the Greek capitals would claim the NUL character's entry, which keeps '?'
    // instead.
    if (kGsmToLatin1[code] != 0 || code == 0x00) t[kGsmToLatin1[code]] = static_cast<uint8_t>(code);
  }
  return t;
}();

// Septets a Latin-1 character needs.
int SeptetsOf(uint8_t c) { return (kLatin1ToGsm[c] & 0x80) ? 2 : 1; }

// Which alphabet a data coding scheme names (TS 23.038 coding groups):
// 0 GSM 7-bit, 1 8-bit data, 2 UCS-2, -1 compressed.
int AlphabetOf(uint8_t dcs) {
  int group = dcs >> 4;
  if (group <= 7) {
    // In groups 0 to 7 bit 5 marks compressed text, which the decoder refuses; bits 3 and 2 hold
    // the alphabet. For example 0x08 gives (8 >> 2) & 3 = 2, UCS-2.
    if (dcs & 0x20) return -1;
    int a = (dcs >> 2) & 3;
    return a == 3 ? 0 : a;  // reserved: the default alphabet
  }
  if (group == 0xE) return 2;
  if (group == 0xF) return (dcs & 0x04) ? 1 : 0;
  return 0;  // message waiting groups and reserved groups
}

// Septets to Latin-1 with the extension table; answers the characters.
int MapSeptets(const uint8_t* s, int n, uint8_t* out) {
  // An escape and its code together yield one character, so the result is never longer than n and
  // an output buffer of n bytes is enough.
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] == kEscape) {
      if (i + 1 < n) out[k++] = SmsPdu_GsmToLatin1(s[++i], true);
      continue;  // an escape at the very end stands for nothing
    }
    out[k++] = SmsPdu_GsmToLatin1(s[i]);
  }
  return k;
}

}  // namespace

uint8_t SmsPdu_GsmToLatin1(uint8_t code, bool escaped) {
  code &= 0x7F;
  if (escaped) {
    for (const ExtPair& e : kExtension) {
      if (e.code == code) return e.latin1;
    }
    if (code == 0x65) return '?';  // the euro sign
    // An unknown extension code shows the default alphabet's character.
  }
  // Reached for plain codes and for unknown escaped ones. A zero entry becomes '?', so a NUL never
  // lands inside the decoded text and cuts it short for a reader of C strings.
  uint8_t c = kGsmToLatin1[code];
  return (c == 0 && code != 0x00) ? '?' : c;
}

int SmsPdu_Latin1ToGsm(const uint8_t* text, int n, uint8_t* septets, int max) {
  int k = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t g = kLatin1ToGsm[text[i]];
    int need = (g & 0x80) ? 2 : 1;
    // The room for the whole character is tested first, so an escape is never stored without its
    // code. On -1 the septets written so far remain in the buffer.
    if (k + need > max) return -1;
    if (need == 2) septets[k++] = kEscape;
    septets[k++] = g & 0x7F;
  }
  return k;
}

int SmsPdu_Latin1Fit(const uint8_t* text, int n, int max) {
  int used = 0, i = 0;
  for (; i < n; ++i) {
    int need = SeptetsOf(text[i]);
    // Counts with the same table as SmsPdu_Latin1ToGsm, so the prefix found here encodes within
    // max. The scan stops at the first character that does not fit, even if a cheaper one follows:
    // with one septet left, '[' ends it.
    if (used + need > max) break;
    used += need;
  }
  return i;
}

int SmsPdu_Pack7Bit(const uint8_t* septets, int n, uint8_t* out, int fill) {
  int bits = n * 7 + fill;
  int octets = (bits + 7) / 8;
  std::memset(out, 0, static_cast<size_t>(octets));
  for (int i = 0; i < n; ++i) {
    int at = fill + i * 7;
    // The septet is shifted to its bit position within the octet and may spill into the next one.
    // For 0x68, 0x65 the second starts at bit 7: 0x65 << 7 = 0x3280, so the octets become 0xE8,
    // 0x32.
    uint16_t v = static_cast<uint16_t>((septets[i] & 0x7F) << (at % 8));
    out[at / 8] |= static_cast<uint8_t>(v);
    // At bit offset 0 or 1 the seven bits end within the same octet. Skipping the second write
    // there matters at the end: eight septets fill exactly seven octets, and an eighth must not be
    // touched.
    if ((at % 8) > 1) out[at / 8 + 1] |= static_cast<uint8_t>(v >> 8);
  }
  return octets;
}

int SmsPdu_Unpack7Bit(const uint8_t* in, int octets, int n, uint8_t* septets, int fill) {
  // The needed octets are computed in 64 bits so that a huge n cannot overflow and pass the test.
  // 160 septets need (1120 + 7) / 8 = 140 octets.
  if (n < 0 || fill < 0 || (static_cast<int64_t>(n) * 7 + fill + 7) / 8 > octets) return -1;
  for (int i = 0; i < n; ++i) {
    int at = fill + i * 7;
    uint16_t v = in[at / 8];
    if ((at % 8) > 1) v |= static_cast<uint16_t>(in[at / 8 + 1] << 8);
    septets[i] = static_cast<uint8_t>((v >> (at % 8)) & 0x7F);
  }
  return n;
}

void SmsPdu_SwapUcs2(const uint8_t* in, int n, uint16_t* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
}

void SmsPdu_Ucs2ToOctets(const uint16_t* in, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = static_cast<uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(in[i]);
  }
}

int SmsPdu_EncodeNumber(const char* number, uint8_t* out, int maxDigits) {
  if (number == nullptr) return -1;
  if (*number == '+') ++number;
  int n = 0;
  // The whole text is checked before anything is written, so a refused number leaves out
  // untouched. An empty text, or a lone '+', passes with 0 digits; SmsPdu_EncodeSubmit refuses
  // that itself.
  for (const char* p = number; *p; ++p, ++n) {
    if (*p < '0' || *p > '9' || n >= maxDigits) return -1;
  }
  for (int i = 0; i < n; ++i) {
    uint8_t d = static_cast<uint8_t>(number[i] - '0');
    if (i % 2 == 0) {
      // The first digit of a pair goes into the low half with F above it, and the second digit
      // replaces the F. An odd count thus keeps its filler: "12345" becomes 0x21, 0x43, 0xF5.
      out[i / 2] = static_cast<uint8_t>(0xF0 | d);
    } else {
      out[i / 2] = static_cast<uint8_t>((out[i / 2] & 0x0F) | d << 4);
    }
  }
  return n;
}

int SmsPdu_DecodeNumber(const uint8_t* in, int octets, int digits, char* out, int outSize) {
  static const char kNibble[] = "0123456789*#abc";
  if (digits < 0 || (digits + 1) / 2 > octets || outSize < 1) return -1;
  int k = 0;
  for (int i = 0; i < digits; ++i) {
    uint8_t nib = (i % 2 == 0) ? (in[i / 2] & 0x0F) : (in[i / 2] >> 4);
    // Skipping F also keeps the index within the 15 characters of kNibble. The result can
    // therefore be shorter than digits.
    if (nib == 0x0F) continue;  // filler
    // One place is kept back for the closing NUL.
    if (k + 1 >= outSize) return -1;
    out[k++] = kNibble[nib];
  }
  out[k] = 0;
  return k;
}

int SmsPdu_EncodeSubmit(const char* smsc, const char* dest, const void* text, int textLength,
                        uint8_t* out, int outSize, int dcs) {
  if (out == nullptr || outSize < 1) return kSmsErrHeader;
  uint8_t sc[kSmsMaxAddressDigits / 2];
  int scDigits = 0;
  if (smsc != nullptr && *smsc != 0) {
    scDigits = SmsPdu_EncodeNumber(smsc, sc, kSmsMaxAddressDigits);
    if (scDigits <= 0) return kSmsErrNumber;
  }
  uint8_t da[kSmsMaxAddressDigits / 2];
  int daDigits = SmsPdu_EncodeNumber(dest, da, kSmsMaxAddressDigits);
  if (daDigits <= 0) return kSmsErrNumber;
  int scOctets = (scDigits + 1) / 2, daOctets = (daDigits + 1) / 2;
  // The fixed parts are the service-centre length, then four octets before the destination digits
  // and four after them. Without a service centre and with 11 destination digits this is 1 + 0 + 4
  // + 6 + 4 = 15.
  int header = 1 + (scDigits ? 1 + scOctets : 0) + 4 + daOctets + 4;
  if (outSize < header) return kSmsErrHeader;
  if (dcs != kSmsDcs7Bit && dcs != kSmsDcsUcs2) return kSmsErrUserData;
  if (textLength < 0 || (textLength > 0 && text == nullptr)) return kSmsErrTooLong;

  uint8_t ud[kSmsMaxUserData];
  int udl, udOctets;
  if (dcs == kSmsDcs7Bit) {
    uint8_t septets[kSmsMaxSeptets];
    // The limit of 160 applies after expansion, so each extension character uses up two places.
    // The length sent later counts these septets, not the packed octets.
    udl = SmsPdu_Latin1ToGsm(static_cast<const uint8_t*>(text), textLength, septets, kSmsMaxSeptets);
    if (udl < 0) return kSmsErrTooLong;
    udOctets = SmsPdu_Pack7Bit(septets, udl, ud);
  } else {
    if (textLength > kSmsMaxUcs2Units) return kSmsErrTooLong;
    uint16_t units[kSmsMaxUcs2Units];
    // Copied as bytes, so the caller's text needs no 16-bit alignment.
    std::memcpy(units, text, static_cast<size_t>(textLength) * 2);
    SmsPdu_Ucs2ToOctets(units, textLength, ud);
    udl = udOctets = textLength * 2;
  }
  if (header + udOctets > outSize) return kSmsErrUserData;

  // Nothing has been written to out before this point, so every error return above leaves it as it
  // was.
  int p = 0;
  if (scDigits) {
    // This length counts octets, including the type-of-address octet after it, whereas the
    // destination's length below counts digits. Mixing the two up would shift all that follows.
    out[p++] = static_cast<uint8_t>(1 + scOctets);
    out[p++] = 0x91;
    std::memcpy(out + p, sc, static_cast<size_t>(scOctets));
    p += scOctets;
  } else {
    out[p++] = 0;
  }
  out[p++] = 0x11;  // SMS-SUBMIT, relative validity period
  out[p++] = 0;     // message reference
  out[p++] = static_cast<uint8_t>(daDigits);
  out[p++] = 0x91;
  std::memcpy(out + p, da, static_cast<size_t>(daOctets));
  p += daOctets;
  out[p++] = 0;  // protocol identifier
  out[p++] = static_cast<uint8_t>(dcs);
  // Values from 168 to 196 mean the value less 166 in days, and 0xB0 is 176.
  out[p++] = 0xB0;  // validity: 10 days
  out[p++] = static_cast<uint8_t>(udl);
  std::memcpy(out + p, ud, static_cast<size_t>(udOctets));
  return p + udOctets;
}

int SmsPdu_DecodeDeliver(const uint8_t* pdu, int length, char* sender, int senderSize, uint8_t* text,
                         int textSize, int* encoding) {
  if (pdu == nullptr || length <= 0) return kSmsErrEmpty;
  // The first octet gives the length of the service-centre part, so the message itself starts just
  // behind it. A length ending exactly at the PDU's end counts as truncated, one beyond it as too
  // short.
  int p = 1 + pdu[0];
  if (p > length) return kSmsErrShort;
  if (p >= length) return kSmsErrTruncated;
  uint8_t first = pdu[p++];
  if ((first & 0x03) != 0) return kSmsErrNotDeliver;  // message type 0: SMS-DELIVER
  // This bit says that the user data begins with a header, which is cut off before the text is
  // returned.
  bool hasHeader = (first & 0x40) != 0;

  // Sender: length in semi-octets, type of address, the address.
  if (p + 2 > length) return kSmsErrTruncated;
  int digits = pdu[p], toa = pdu[p + 1];
  p += 2;
  int oaOctets = (digits + 1) / 2;
  if (p + oaOctets > length) return kSmsErrTruncated;
  if (sender == nullptr || senderSize < 1) return kSmsErrSender;
  // For an alphanumeric sender the length still counts semi-octets of 4 bits, while characters
  // take 7: a length of 14 is 56 bits, or 8 characters. The character limit is tested before
  // unpacking because the local arrays hold only kSmsMaxAddressDigits.
  if ((toa & 0x70) == 0x50) {
    // Alphanumeric: GSM characters packed in the semi-octets.
    int chars = digits * 4 / 7;
    uint8_t septets[kSmsMaxAddressDigits];
    if (chars > kSmsMaxAddressDigits) return kSmsErrSender;
    if (SmsPdu_Unpack7Bit(pdu + p, oaOctets, chars, septets) < 0) return kSmsErrTruncated;
    uint8_t name[kSmsMaxAddressDigits];
    int n = MapSeptets(septets, chars, name);
    if (n + 1 > senderSize) return kSmsErrSender;
    std::memcpy(sender, name, static_cast<size_t>(n));
    sender[n] = 0;
  } else if (SmsPdu_DecodeNumber(pdu + p, oaOctets, digits, sender, senderSize) < 0) {
    return kSmsErrSender;
  }
  p += oaOctets;

  // Protocol identifier, coding scheme, time stamp, user data length.
  if (p + 10 > length) return kSmsErrTruncated;
  uint8_t dcs = pdu[p + 1];
  // The ten octets are protocol identifier, coding scheme, seven of time stamp and the user data
  // length. That length counts septets for the GSM alphabet and octets for the other two.
  int udl = pdu[p + 9];
  p += 10;
  const uint8_t* ud = pdu + p;
  int rest = length - p;
  int alphabet = AlphabetOf(dcs);
  if (alphabet < 0) return kSmsErrCoding;
  if (text == nullptr) return kSmsErrTextSize;

  if (alphabet == 0) {
    if (udl > kSmsMaxSeptets) return kSmsErrUdl;
    // Tested against the full length, header included, so a message with a header needs a slightly
    // larger buffer than its visible text.
    if (udl + 1 > textSize) return kSmsErrTextSize;
    uint8_t septets[kSmsMaxSeptets];
    if (SmsPdu_Unpack7Bit(ud, rest, udl, septets) < 0) return kSmsErrUdl;
    int skip = 0;
    if (hasHeader) {
      if (udl == 0) return kSmsErrUdl;
      // Text resumes on a septet boundary behind the header. With ud[0] = 5 the header is 6 octets
      // or 48 bits, (48 + 6) / 7 = 7 septets, so one fill bit is passed over. This is why
      // unpacking from bit 0 and dropping whole septets works.
      skip = ((ud[0] + 1) * 8 + 6) / 7;  // header octets and fill bits, in septets
      if (skip > udl) return kSmsErrUdl;
    }
    int n = MapSeptets(septets + skip, udl - skip, text);
    text[n] = 0;
    *encoding = kSmsText7Bit;
    return n;
  }

  if (udl > kSmsMaxUserData || udl > rest) return kSmsErrUdl;
  int terminator = alphabet == 2 ? 2 : 1;
  if (udl + terminator > textSize) return kSmsErrTextSize;
  int skip = 0;
  if (hasHeader) {
    if (udl == 0 || ud[0] + 1 > udl) return kSmsErrUdl;
    skip = ud[0] + 1;
  }
  int n = udl - skip;
  if (alphabet == 1) {
    std::memcpy(text, ud + skip, static_cast<size_t>(n));
    text[n] = 0;
    *encoding = kSmsText8Bit;
    return n;
  }
  // An odd last octet is dropped, and the returned length is that of the whole units. The copy
  // goes through buf, so text may have any alignment.
  int units = n / 2;
  uint16_t buf[kSmsMaxUserData / 2 + 1];
  SmsPdu_SwapUcs2(ud + skip, units, buf);
  buf[units] = 0;
  std::memcpy(text, buf, static_cast<size_t>(units + 1) * 2);
  *encoding = kSmsTextUcs2;
  return units * 2;
}

void HexEncodeBytes(const uint8_t* in, int n, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  // With n of 0 or less the result is an empty string.
  out[n > 0 ? 2 * n : 0] = 0;
}

int HexDecodeBytes(const char* in, int length, uint8_t* out, int outSize) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (length < 0 || length % 2 != 0 || length / 2 > outSize) return -1;
  for (int i = 0; i < length / 2; ++i) {
    int hi = digit(in[2 * i]), lo = digit(in[2 * i + 1]);
    // A bad digit stops the conversion, but octets decoded before it are already in out.
    if (hi < 0 || lo < 0) return -1;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return length / 2;
}
