// Serial transport of the communication server (see commserial.h).
#include "kernel/commserial.h"

#include <cstring>

#include "kernel/commsrv.h"
#include "kernel/errlog.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/host/hosttime.h"

namespace {

constexpr uint32_t kDayMs = 86400000u;
constexpr uint16_t kFlagsIdle = kZ9SlotSerial | kZ9SlotInUse;

bool IsWorkbench(const uint8_t* r) { return r[0] == 'Z' && r[1] == '9'; }

// First length tried for a Modbus request by its function code; 0 = none.
uint16_t ModbusLength(uint8_t function) {
  switch (function) {
    case 1: case 2: case 3: case 4: return 6;
    case 5: case 6: case 8: case 15: case 16: return 8;
    case 43: return 7;
    default: return 0;
  }
}

// The last two of count bytes hold the CRC of the ones before them.
bool CrcMatches(const uint8_t* r, uint16_t count, bool highFirst) {
  uint16_t crc = Z9Comm_Crc16(r, static_cast<uint16_t>(count - 2));
  uint16_t got = highFirst ? z9::LoadBE16(r + count - 2) : z9::LoadLE16(r + count - 2);
  return crc == got;
}

// Drops the request being received and whatever the port holds; the answer
// side of the slot stays as it is.
void Drop(Z9CommSlot* s) {
  s->received = 0;
  s->expected = 0;
  ComPort_PurgeInput(&s->serialPort);
  s->flags = static_cast<uint16_t>((s->flags & ~(kZ9SlotRequest | kZ9SlotReceiving)) | kFlagsIdle);
}

void Complete(Z9CommSlot* s) {
  // Texts of a workbench request end with the frame: a NUL takes the
  // checked CRC's place. A Modbus request keeps its CRC; the NUL follows it.
  s->request[IsWorkbench(s->request) ? s->expected - 2 : s->expected] = 0;
  s->flags = static_cast<uint16_t>((s->flags & ~kZ9SlotReceiving) | kZ9SlotRequest);
}

// The received count has just reached the expected length.
void FrameEnd(Z9CommSlot* s) {
  const uint8_t* r = s->request;
  uint16_t count = s->received;
  if (!IsWorkbench(r)) {
    uint8_t fn = r[1];
    if (fn >= 1 && fn <= 4 && count <= 8) {
      if (CrcMatches(r, count, false)) return Complete(s);
      if (count < 8) {
        s->expected = static_cast<uint16_t>(count + 1);
      } else {
        s->expected = static_cast<uint16_t>(r[2] + 5);
        if (s->expected <= 8) return Drop(s);
      }
      s->flags |= kZ9SlotReceiving;
      return;
    }
    if ((fn == 15 || fn == 16) && count == 8) {
      if (CrcMatches(r, count, false)) return Complete(s);
      s->expected = static_cast<uint16_t>(r[6] + 9);
      s->flags |= kZ9SlotReceiving;
      return;
    }
  }
  s->flags &= static_cast<uint16_t>(~kZ9SlotReceiving);
  if (CrcMatches(r, count, IsWorkbench(r))) return Complete(s);
  Drop(s);
}

}  // namespace

uint16_t Z9Comm_Crc16(const uint8_t* bytes, uint16_t n) { return Crc16_Compute(bytes, n); }

int Z9Comm_OpenSerial(Z9CommServer* server, const char* settingsText) {
  Z9CommSlot* s = &server->slots[0];
  ComPort_Init(&s->serialPort);
  if (!ComPort_Open(&s->serialPort, settingsText)) return 0;
  s->flags = kFlagsIdle;
  s->number = 1;
  server->waitHints.slotsUsed |= 1u;
  return 1;
}

void Z9Comm_CloseSerial(Z9CommServer* server) {
  Z9CommSlot* s = &server->slots[0];
  if (!ComPort_IsOpen(&s->serialPort)) return;
  ComPort_Close(&s->serialPort);
  s->flags &= static_cast<uint16_t>(~kZ9SlotInUse);
  s->number = 1;
}

void Z9Comm_PollSerial(Z9CommServer* server) {
  Z9CommSlot* s = &server->slots[0];
  if (!(s->flags & kZ9SlotSerial) || !ComPort_IsOpen(&s->serialPort)) return;
  Z9Comm_SendSerial(s);
  uint32_t now = HostTime_TickMs();
  // Only a partial request goes stale; a complete one waits for its turn.
  if (s->idleStamp != 0 && s->received != 0 && !(s->flags & kZ9SlotRequest) &&
      (now - s->idleStamp + kDayMs) % kDayMs > kZ9SerialDropMs) {
    s->received = 0;
    s->expected = 0;
    s->flags = static_cast<uint16_t>((s->flags & ~kZ9SlotReceiving) | kFlagsIdle);
  }
  Z9Comm_ReceiveSerial(s, now);
}

void Z9Comm_SendSerial(Z9CommSlot* s) {
  if (!(s->flags & (kZ9SlotAnswer | kZ9SlotPartSent))) return;
  if (s->answerLength == s->answerLeft && !(s->flags & kZ9SlotCrcAdded)) {
    if (s->answerLength > kZ9CommMaxAnswer) {  // never past the buffer
      s->answerLength = s->answerLeft = 0;
      s->flags &= static_cast<uint16_t>(~(kZ9SlotAnswer | kZ9SlotPartSent));
      return;
    }
    uint16_t crc = Z9Comm_Crc16(s->answer, s->answerLength);
    if (IsWorkbench(s->answer)) {
      z9::StoreBE16(s->answer + s->answerLength, crc);
    } else {
      z9::StoreLE16(s->answer + s->answerLength, crc);
    }
    s->answerLength = static_cast<uint16_t>(s->answerLength + 2);
    s->answerLeft = static_cast<uint16_t>(s->answerLeft + 2);
    s->flags |= kZ9SlotCrcAdded;
  }
  const uint8_t* from = s->answer + (s->answerLength - s->answerLeft);
  if (ComPort_Write(&s->serialPort, s->answerLeft, from) != 0) {
    s->flags &= static_cast<uint16_t>(~(kZ9SlotAnswer | kZ9SlotCrcAdded | kZ9SlotPartSent));
    s->answerLength = 0;
    s->answerLeft = 0;
  } else {
    s->flags |= kZ9SlotPartSent;
  }
}

namespace {

uint16_t Wanted(const Z9CommSlot* s) {
  return static_cast<uint16_t>((s->expected != 0 ? s->expected : 4) - s->received);
}

// The collector's step after `got` new bytes arrived at the received count.
void Collected(Z9CommSlot* s, uint16_t got, uint32_t now) {
  s->idleStamp = now;
  s->received = static_cast<uint16_t>(s->received + got);
  const uint8_t* r = s->request;
  if (s->received == 4 && s->expected == 0) {
    if (IsWorkbench(r)) {
      uint16_t len = z9::LoadBE16(r + 2);
      if (len == 0 || len > kZ9CommMaxFrameData) {
        Z9Log_Report("Invalid frame size - endianness maybe incorrect");
        return Drop(s);
      }
      s->expected = static_cast<uint16_t>(len + 6);
    } else {
      s->expected = ModbusLength(r[1]);
      if (s->expected == 0) return Drop(s);
    }
    s->flags |= kZ9SlotReceiving;
  }
  if (s->received == s->expected) return FrameEnd(s);
  s->flags |= kZ9SlotReceiving;
}

}  // namespace

void Z9Comm_ReceiveSerial(Z9CommSlot* s, uint32_t now) {
  if (s->flags & kZ9SlotRequest) return;
  int got = ComPort_Read(&s->serialPort, Wanted(s), s->request + s->received);
  if (got > 0) Collected(s, static_cast<uint16_t>(got), now);
}

uint16_t Z9Comm_CollectSerialBytes(Z9CommSlot* s, const uint8_t* bytes, uint16_t n, uint32_t now) {
  uint16_t taken = 0;
  while (taken < n && !(s->flags & kZ9SlotRequest)) {
    uint16_t step = Wanted(s);
    if (step > n - taken) step = static_cast<uint16_t>(n - taken);
    std::memcpy(s->request + s->received, bytes + taken, step);
    taken = static_cast<uint16_t>(taken + step);
    Collected(s, step, now);
  }
  return taken;
}
