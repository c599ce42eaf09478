// Replies to the configured master's requests, taken as each transport takes
// them (TCP stream, UDP datagram, RTU and ASCII serial bytes), checked, and
// moved into the variables by the exchange.
//
// Input: byte 0 bits 0-1 pick the connection (TCP, UDP, RTU, ASCII), bits 2-4
// the request (bit, register, write, change-list, single coil, coils), bit 5
// a change-list request in its full form; the rest is what arrives.
#include <cstdint>

#include "fuzz/mbmaster_fuzz_db.h"
#include "modbus/mbcodec.h"
#include "modbus/mbexchange.h"
#include "modbus/mbmaster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Z9Database* db = mbmfuzz::Db();
  uint8_t* table = Z9Db_Table(db, Z9DB_MODBUS);
  auto* rt = reinterpret_cast<Z9MbRuntime*>(table);
  uint32_t dev = data[0] & 3;
  uint32_t req = ((data[0] >> 2) & 7) % mbmfuzz::kRequestsPerDevice;
  Z9MbDevice* d = Z9MB_Device(rt, dev);
  Z9MbRequest* q = Z9MB_Request(rt, dev * mbmfuzz::kRequestsPerDevice + req);
  bool serial = dev >= 2;
  d->serialMode = dev == 3 ? kZ9MbSerialAscii : 0;
  d->currentRequest = static_cast<uint16_t>(req);
  d->transactionId = 0;
  d->error = 0;
  q->change = (data[0] & 0x20) ? -1 : 0;
  q->noData = 1;
  Z9MBM_BuildRequest(d, serial, 1, q);
  Z9MBM_ExpectReply(d, 0);
  Z9MBM_FeedReply(d, data + 1, static_cast<uint32_t>(size - 1));
  if (d->bytesDone > sizeof d->frame || d->frameLength > sizeof d->frame) __builtin_trap();
  if (d->state == 6) {
    Z9MBM_CheckReply(d, serial, 1, q);
    q->noData = 0;
    Z9MBM_Exchange(table);
  }
  d->state = 0;
  return 0;
}
