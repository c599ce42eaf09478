// Modem replies from the outside: bytes taken into the reply collector (line
// scan for indications and listings into the message queue), then the
// message line of a read reply decoded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "addons/gsmmodem.h"
#include "addons/smspdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GsmModem m;
  std::memset(&m, 0, sizeof m);
  std::strcpy(m.expected, "OK");
  GsmModem_TakeBytes(&m, data, static_cast<int>(size));
  const uint8_t end = '\n';
  GsmModem_TakeBytes(&m, &end, 1);
  if (m.queueCount > kGsmQueueSize || m.replyLength >= kGsmReplySize) __builtin_trap();
  while (GsmModem_HasSms(&m)) GsmModem_RemoveSms(&m, static_cast<int32_t>(GsmModem_NextSmsIndex(&m)) - 1);
  int n = GsmModem_ReplyPdu(&m);
  if (n > 0) {
    SmsPdu_DecodeDeliver(m.pdu, n, m.sms.sender, sizeof m.sms.sender, m.sms.text, sizeof m.sms.text,
                         &m.sms.encoding);
  }
  return 0;
}
