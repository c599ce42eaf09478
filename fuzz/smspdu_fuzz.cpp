// SMS PDUs from the outside: a received PDU decoded into buffers of every
// size the first byte picks, its hex text decoded, and the rest sent back
// through the encoder as a text in both schemes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "addons/smspdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int textSize = data[0] % 200;
  const uint8_t* pdu = data + 1;
  int n = static_cast<int>(size - 1 > 400 ? 400 : size - 1);
  char sender[32];
  uint8_t text[200];
  int encoding = -1;
  int r = SmsPdu_DecodeDeliver(pdu, n, sender, 1 + data[0] % 32, text, textSize, &encoding);
  if (r >= 0 && r >= textSize) __builtin_trap();

  uint8_t octets[200];
  HexDecodeBytes(reinterpret_cast<const char*>(pdu), n, octets, sizeof octets);

  uint8_t out[kSmsMaxPdu];
  SmsPdu_EncodeSubmit(nullptr, "4912345", pdu, n, out, sizeof out, kSmsDcs7Bit);
  uint16_t units[kSmsMaxUcs2Units];
  int u = n / 2 > kSmsMaxUcs2Units ? kSmsMaxUcs2Units : n / 2;
  std::memcpy(units, pdu, static_cast<size_t>(u) * 2);
  SmsPdu_EncodeSubmit(nullptr, "+4912345", units, u, out, sizeof out, kSmsDcsUcs2);
  return 0;
}
