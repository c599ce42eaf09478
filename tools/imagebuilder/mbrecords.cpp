/*
 * Encodes Modbus configuration entries as the little-endian byte records that SetModbusConfig
 * takes. The device, request and mapping encoders write a zero length word, append their fields in
 * a fixed order and end with Close, which fills in the length. The statistics entry has a fixed
 * size and writes it directly. MbArea and MbVarMapping fill a default struct with their arguments
 * and pass it to the full encoders.
 */
#include "tools/imagebuilder/mbrecords.h"

#include <cstring>

namespace z9img {
namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void PutF32(Bytes& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  Put32(b, v);
}
// Length word once the record is complete.
Bytes& Close(Bytes& b) {
  // The length counts its own two bytes, so the caller must have put a placeholder word first.
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

// Bits are packed eight to a byte, rounded up, and registers take two bytes: 10 bits need (10 + 7)
// / 8 = 2 bytes, 10 registers need 20.
uint16_t NeededBytes(const MbRequest& r, bool bits) { return static_cast<uint16_t>(bits ? (r.count + 7) / 8 : 2 * r.count); }

}  // namespace

Bytes EncodeMbDevice(const MbDevice& d) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, d.number);
  Put16(b, d.portOrUnit);
  Put16(b, d.pause);
  Put16(b, d.flags);
  Put16(b, d.reopenDelay);
  b.insert(b.end(), d.text.begin(), d.text.end());
  b.push_back(0);
  // Keeps the record length even: a 2-character text gives 14 + 2 + 1 = 17 bytes, padded to 18.
  if (b.size() % 2) b.push_back(0);
  return Close(b);
}

Bytes EncodeMbRequest(const MbRequest& r) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 2);
  Put16(b, r.number);
  Put16(b, r.device);
  Put16(b, r.unit);
  Put16(b, r.mode);
  Put16(b, r.period);
  Put16(b, r.function);
  Put16(b, r.start);
  Put16(b, r.count);
  Put16(b, r.tries);
  Put16(b, r.timeout);
  bool bits = r.function == 1 || r.function == 2 || r.function == 15;
  // An explicit size wins, even 0. Functions 5 and 6 get one 16-bit value whatever the count.
  uint16_t data = r.dataSize >= 0 ? static_cast<uint16_t>(r.dataSize)
                  : (r.function == 5 || r.function == 6) ? uint16_t{2}
                                                         : NeededBytes(r, bits);
  Put16(b, data);
  if (r.retryPeriod >= 0) Put16(b, static_cast<uint16_t>(r.retryPeriod));
  return Close(b);
}

Bytes EncodeMbMapping(const MbMapping& m) {
  Bytes b;
  Put16(b, 0);
  Put16(b, m.kind);
  Put16(b, m.request);
  Put16(b, m.index);
  Put16(b, m.format);
  Put16(b, m.mask);
  Put16(b, m.typeCode);
  Put16(b, m.variable);
  Put16(b, m.mappingKind);
  Put32(b, m.instanceOffset);
  PutF32(b, m.gain);
  PutF32(b, m.offset);
  return Close(b);
}

Bytes EncodeMbStats(uint16_t device, uint16_t unit) {
  Bytes b;
  Put16(b, 8);
  Put16(b, 7);
  Put16(b, device);
  Put16(b, unit);
  return b;
}

Bytes MbArea(uint16_t number, uint16_t device, uint16_t kind, uint16_t start, uint16_t count, int32_t dataSize) {
  MbRequest r;
  r.number = number;
  r.device = device;
  r.function = kind;
  r.start = start;
  r.count = count;
  r.dataSize = dataSize;
  return EncodeMbRequest(r);
}

Bytes MbVarMapping(uint16_t request, uint16_t index, uint16_t typeCode, uint16_t variable, uint16_t mappingKind,
                   uint16_t format) {
  MbMapping m;
  m.request = request;
  m.index = index;
  m.typeCode = typeCode;
  m.variable = variable;
  m.mappingKind = mappingKind;
  m.format = format;
  return EncodeMbMapping(m);
}

}  // namespace z9img
