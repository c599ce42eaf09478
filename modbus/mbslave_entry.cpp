/*
 * Turns a received Modbus frame into its answer frame. The kernel's road and the UDP road meet in
 * Z9MBS_Answer, which picks the slave definition, filters on the unit byte, has
 * Z9MBS_ProcessRequest build the answer and puts the MBAP header back. CRC bytes stay outside that
 * function: its callers cut them off first, and the UDP road appends a new one afterwards. Length
 * 0 means silence on both roads.
 */
#include "modbus/mbslave_entry.h"

#include <cstring>

#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/mbslave.h"
#include "platform/bytes.h"
#include "platform/crc16.h"

namespace {
constexpr uint16_t kMbap = 6;
constexpr uint16_t kUdpMax = 300;
}  // namespace

Z9MbDevice* Z9MBS_FindSlave(uint8_t* runtime, const char* name) {
  if (runtime == nullptr) return nullptr;
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  // No name means the configured default, taken without the slave flag test that the search below
  // applies.
  if (name == nullptr || name[0] == 0) return Z9MB_At<Z9MbDevice>(rt->defaultSlave);
  for (uint32_t i = 0; i < rt->deviceCount; ++i) {
    Z9MbDevice* d = Z9MB_Device(rt, i);
    if (!(d->flags & Z9MB_DEV_SLAVE)) continue;
    // The record's text is NUL-ended inside the record (checked at the build).
    const char* text = reinterpret_cast<const char*>(VmMem_As<uint8_t>(d->config) + z9mbrec::kDevText);
    if (std::strcmp(text, name) == 0) return d;
  }
  return nullptr;
}

uint8_t Z9MBS_SlaveUnit(const Z9MbDevice* slave, uint8_t unitOverride) {
  if (unitOverride != 0) return unitOverride;
  // Only the low byte of the record word is the unit: 0x0111 gives 0x11, unit 17.
  return static_cast<uint8_t>(Z9MB_RecWord(slave->config, z9mbrec::kDevPortOrUnit) & 0xFF);
}

uint16_t Z9MBS_Answer(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer, bool mbap,
                      uint8_t unit, const char* name) {
  Z9MbDevice* slave = Z9MBS_FindSlave(runtime, name);
  if (slave == nullptr) return 0;
  // The body starts at the unit byte, so both framings look alike to the core; a 12-byte MBAP
  // request leaves 6 bytes.
  uint16_t at = mbap ? kMbap : 0;
  if (length <= at) return 0;  // no unit byte
  const uint8_t* body = request + at;
  auto bodyLength = static_cast<uint16_t>(length - at);
  uint8_t u = body[0];
  // Unit 0 passes for whichever slave was chosen; another unit's request is dropped before the
  // core can execute it.
  if (u != 0 && u != Z9MBS_SlaveUnit(slave, unit)) return 0;
  uint16_t n = Z9MBS_ProcessRequest(slave, body, bodyLength, answer + at);
  if (!mbap) return u == 0 ? 0 : n;  // a broadcast is executed, never answered
  // The transaction id is echoed so that the client can match the answer to its request.
  answer[0] = request[0];
  answer[1] = request[1];
  z9::StoreBE16(answer + 2, 0);
  // The length field counts from the unit byte on: a core answer of 5 bytes stores 5 here and
  // returns 11.
  z9::StoreBE16(answer + 4, n);
  return static_cast<uint16_t>(n + kMbap);
}

uint16_t Z9MBS_AnswerFrame(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer, bool mbap,
                           uint8_t unit) {
  return Z9MBS_Answer(runtime, request, length, answer, mbap, unit, nullptr);
}

uint16_t Z9MBS_ServeFrame(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer,
                          bool mbap) {
  if (!mbap) {
    // Without this test a length of 1 would wrap to 65535 in the subtraction below.
    if (length < 2) return 0;
    length = static_cast<uint16_t>(length - 2);  // the RTU frame's CRC, checked by the server
  }
  return Z9MBS_AnswerFrame(runtime, request, length, answer, mbap, 0);
}

int Z9MBS_UdpOpen(uint16_t port, Z9Socket* out) { return Z9Sock_OpenUdp(port, out); }

void Z9MBS_UdpClose(Z9Socket s) {
  if (s != kZ9NoSocket) Z9Sock_Close(s);
}

void Z9MBS_UdpServe(Z9Database* db, Z9Socket s, bool crc, uint8_t unit, const char* name) {
  if (s == kZ9NoSocket || db == nullptr) return;
  uint8_t request[kUdpMax];
  uint8_t answer[kZ9MbsFrameRoom];
  Z9SockAddr from{};
  uint16_t n = Z9Sock_ReceiveFrom(s, request, sizeof request, &from);
  if (n == 0) return;
  // A bare datagram ends in its own CRC, which is not examined.
  if (crc) n = n >= 4 ? static_cast<uint16_t>(n - 2) : n;
  uint16_t len = Z9MBS_Answer(Z9Db_Table(db, Z9DB_MODBUS), request, n, answer, !crc, unit, name);
  if (len == 0) return;
  if (crc) {
    uint16_t c = Crc16_Compute(answer, len);
    // Low byte first, as RTU framing has it: a CRC of 0x1234 goes out as 0x34, 0x12.
    // kZ9MbsFrameRoom includes these two bytes.
    answer[len] = static_cast<uint8_t>(c & 0xFF);
    answer[len + 1] = static_cast<uint8_t>(c >> 8);
    len = static_cast<uint16_t>(len + 2);
  }
  Z9Sock_SendTo(s, &from, answer, len);
}
