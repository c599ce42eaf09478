/*
 * Builds Modbus request frames in the device's buffer and checks the replies that arrive in that
 * same buffer, for serial lines and for TCP. Z9MBM_BuildRequest encodes the request record and
 * resets the device's reply state; after the exchange Z9MBM_CheckReply tests the frame, stores its
 * data and sets the request's state, error and counters. Registers are little-endian in the
 * request's data and big-endian in the frame. Function 101 has two phases selected by q->change,
 * which must stay the same between building a request and checking its reply.
 */
#include "modbus/mbcodec.h"

#include <algorithm>
#include <cstring>

#include "kernel/kclock.h"
#include "modbus/mbconfig.h"
#include "platform/bytes.h"
#include "platform/crc16.h"

namespace {

using namespace z9mbrec;

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Word(const Z9MbRequest* q, uint32_t off) { return Z9MB_RecWord(q->config, off); }

// Shared end of the failure paths in Z9MBM_CheckReply; a good reply puts 0 in both state and
// error.
void Fail(Z9MbRequest* q, int16_t error) {
  q->state = 7;
  q->error = error;
  q->bad = Z9MBM_Bump(q->bad);
}

// The reply's PDU [pdu, end) from unit byte to the last data byte; false when
// the frame cannot hold one.
bool PduOf(const Z9MbDevice* d, bool serial, uint32_t* pdu, uint32_t* end) {
  // Held to the buffer's size so that a larger frameLength cannot lead reads past it. On TCP, a
  // frame of 11 bytes must carry 5 in its length field, the bytes from the unit on.
  uint32_t len = std::min<uint32_t>(d->frameLength, sizeof d->frame);
  if (serial) {
    uint32_t check = d->asciiReply ? 1 : 2;
    if (len < 2 + check) return false;
    *pdu = 0;
    *end = len - check;
    return true;
  }
  // MBAP: the length field covers exactly what follows it.
  if (len < 8 || z9::LoadBE16(d->frame + 4) != len - 6) return false;
  *pdu = 6;
  *end = len;
  return true;
}

// An ASCII reply is checked here in binary form, ending in a one-byte LRC; an RTU reply ends in
// two CRC bytes.
bool SerialCheckOk(const Z9MbDevice* d) {
  uint32_t len = std::min<uint32_t>(d->frameLength, sizeof d->frame);
  if (d->asciiReply) return len >= 1 && Z9MBM_Lrc(d->frame, len - 1) == d->frame[len - 1];
  if (len < 2) return false;
  uint16_t crc = Z9MBM_FrameCrc(d->frame, len - 2);
  return d->frame[len - 2] == (crc >> 8) && d->frame[len - 1] == (crc & 0xFF);
}

}  // namespace

uint16_t Z9MBM_FrameCrc(const uint8_t* bytes, uint32_t n) {
  uint16_t c = Crc16_Compute(bytes, bytes ? n : 0);
  // Swapped because PutBE16 writes the high byte first, while Modbus RTU sends the CRC's low byte
  // first.
  return static_cast<uint16_t>((c << 8) | (c >> 8));
}

uint8_t Z9MBM_Lrc(const uint8_t* bytes, uint32_t n) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  // The negated sum makes all bytes and the LRC add up to 0 modulo 256: 0x01 and 0x03 give 0xFC.
  return static_cast<uint8_t>(-sum);
}

uint8_t Z9MBM_HexDigit(uint8_t v) {
  if (v < 10) return static_cast<uint8_t>('0' + v);
  if (v < 16) return static_cast<uint8_t>('A' + v - 10);
  return 255;
}

uint8_t Z9MBM_HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 255;
}

// Takes a finished RTU frame and replaces its two CRC bytes with an LRC. The output needs 2 * (n -
// 2) + 5 bytes: a frame of 8 becomes 17 characters.
uint32_t Z9MBM_AsciiEncode(const uint8_t* frame, uint32_t n, uint8_t* out) {
  uint32_t k = 0;
  out[k++] = ':';
  uint32_t body = n >= 2 ? n - 2 : 0;
  for (uint32_t i = 0; i < body; ++i) {
    out[k++] = Z9MBM_HexDigit(frame[i] >> 4);
    out[k++] = Z9MBM_HexDigit(frame[i] & 0x0F);
  }
  uint8_t lrc = Z9MBM_Lrc(frame, body);
  out[k++] = Z9MBM_HexDigit(lrc >> 4);
  out[k++] = Z9MBM_HexDigit(lrc & 0x0F);
  out[k++] = '\r';
  out[k++] = '\n';
  return k;
}

// Checks the upper limit only; a count of 0 passes, as does any function without a limit here.
bool Z9MBM_CountFits(uint16_t function, uint16_t count) {
  switch (function) {
    case 1:
    case 2: return count <= kZ9MbMaxReadBits;
    case 3:
    case 4: return count <= kZ9MbMaxReadRegs;
    case 15: return count <= kZ9MbMaxWriteBits;
    case 16: return count <= kZ9MbMaxWriteRegs;
    default: return true;
  }
}

// Bits are packed eight to a byte, rounded up, so 10 bits need 2 bytes, while 10 registers need
// 20. For 101 this covers just the change word, not the entries behind it.
uint32_t Z9MBM_DataNeeded(uint16_t function, uint16_t count) {
  switch (function) {
    case 1:
    case 2:
    case 15: return (count + 7u) / 8u;
    case 3:
    case 4:
    case 16: return 2u * count;
    case 5:
    case 6:
    case 101: return 2;
    default: return 0;
  }
}

void Z9MBM_BuildRequest(Z9MbDevice* d, bool serial, uint8_t unit, Z9MbRequest* q) {
  // Runs from 1 to the maximum and then starts at 1 again.
  d->transactionId = static_cast<uint16_t>(d->transactionId >= kZ9MbMaxTransaction ? 1 : d->transactionId + 1);
  // Cleared so that a mark left by an earlier exchange does not make the next reply be checked by
  // LRC.
  d->asciiReply = 0;
  uint8_t* f = d->frame;
  // TCP leaves six bytes in front of the unit: transaction, a zero word and the length, which is
  // filled in at the end when p is known.
  uint32_t p = serial ? 0 : 6;
  if (!serial) {
    PutBE16(f, d->transactionId);
    PutBE16(f + 2, 0);
  }
  uint16_t fn = Z9MB_RequestKind(q);
  uint16_t start = Word(q, kReqStart);
  // The build refuses counts beyond the frame limits; held here as well so
  // that nothing is ever written past the buffer.
  uint16_t count = Word(q, kReqCount);
  const uint8_t* data = Z9MB_RequestData(q);
  uint32_t dataSize = Word(q, kReqDataSize);
  f[p++] = unit;
  // While no change is noted, 101 goes out as a plain function 3 read of one register; only after
  // a change is 101 itself sent.
  f[p++] = static_cast<uint8_t>(fn == 101 && q->change == 0 ? 3 : fn);
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4:
      PutBE16(f + p, start);
      PutBE16(f + p + 2, count);
      p += 4;
      break;
    case 5:
      PutBE16(f + p, start);
      // Only bit 0 of the first data byte counts; 0xFF00 and 0x0000 are the protocol's two coil
      // values.
      PutBE16(f + p + 2, data && dataSize >= 1 && (data[0] & 1) ? 0xFF00 : 0x0000);
      p += 4;
      break;
    case 6:
      PutBE16(f + p, start);
      PutBE16(f + p + 2, data && dataSize >= 2 ? z9::LoadLE16(data) : 0);
      p += 4;
      break;
    case 15: {
      count = std::min<uint16_t>(count, kZ9MbMaxWriteBits);
      uint32_t bytes = (count + 7u) / 8u;
      PutBE16(f + p, start);
      PutBE16(f + p + 2, count);
      f[p + 4] = static_cast<uint8_t>(bytes);
      p += 5;
      // Missing data goes out as zeros, so the frame has as many bytes as its count byte
      // announces.
      for (uint32_t i = 0; i < bytes; ++i) f[p++] = data && i < dataSize ? data[i] : 0;
      break;
    }
    case 16: {
      count = std::min<uint16_t>(count, kZ9MbMaxWriteRegs);
      PutBE16(f + p, start);
      PutBE16(f + p + 2, count);
      f[p + 4] = static_cast<uint8_t>(2 * count);
      p += 5;
      for (uint32_t i = 0; i < count; ++i, p += 2) {
        // A register is taken only when both its bytes lie in the data: with dataSize 5, two are
        // sent and the rest are 0.
        PutBE16(f + p, data && 2 * i + 2 <= dataSize ? z9::LoadLE16(data + 2 * i) : 0);
      }
      break;
    }
    case 101:
      PutBE16(f + p, start);
      if (q->change == 0) {
        PutBE16(f + p + 2, 1);
      } else {
        f[p + 2] = 0xFF;
        f[p + 3] = 0x01;
        f[p + 4] = 0x00;
        // This form has five bytes after the function code, one more than the p += 4 below
        // accounts for.
        ++p;
      }
      p += 4;
      break;
    default:
      break;
  }
  if (serial) {
    uint16_t crc = Z9MBM_FrameCrc(f, p);
    PutBE16(f + p, crc);
    p += 2;
  } else {
    PutBE16(f + 4, static_cast<uint16_t>(p - 6));
  }
  d->frameLength = static_cast<uint16_t>(p);
  d->bytesDone = 0;
  d->replyTimeout = Word(q, kReqTimeout);
}

// Needs the first three reply bytes, as head[2] is the byte count of a read. Function 3 with 4
// data bytes in RTU gives 3 + 4 + 2 = 9. An answer of 0 means the length cannot be told from the
// head, as for 101.
uint16_t Z9MBM_SerialReplyLength(const uint8_t* head, bool ascii) {
  uint16_t check = ascii ? 1 : 2;
  uint8_t fn = head[1];
  if (fn & 0x80) return static_cast<uint16_t>(3 + check);
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4: return static_cast<uint16_t>(3 + head[2] + check);
    case 5:
    case 6:
    case 15:
    case 16: return static_cast<uint16_t>(6 + check);
    default: return 0;
  }
}

void Z9MBM_CheckReply(Z9MbDevice* d, bool serial, uint8_t unit, Z9MbRequest* q) {
  // Stamped before the checks, so failed requests carry a time as well.
  Z9Clock_DateTime(0, &q->date, &q->timeOfDay, nullptr);
  if (d->error != 0) {
    Fail(q, d->error);
    return;
  }
  if (serial && !SerialCheckOk(d)) {
    Fail(q, kZ9MbBadCheck);
    return;
  }
  uint32_t pdu = 0, end = 0;
  if (!PduOf(d, serial, &pdu, &end) || end - pdu < 2) {
    Fail(q, kZ9MbCommError);
    return;
  }
  const uint8_t* r = d->frame + pdu;
  uint32_t n = end - pdu;  // unit, function and data
  uint16_t fn = Z9MB_RequestKind(q);
  bool fc101Read = fn == 101 && q->change == 0;
  uint8_t sent = static_cast<uint8_t>(fc101Read ? 3 : fn);
  // The top bit is masked off so that an exception reply to the sent function gets through to the
  // next test.
  if (r[0] != unit || (r[1] & 0x7F) != sent) {
    Fail(q, kZ9MbCommError);
    return;
  }
  // An exception code of 0 is replaced by a communication error, since error 0 marks success.
  if (r[1] & 0x80) {
    // An exception reply carries exactly its code.
    Fail(q, n == 3 && r[2] != 0 ? r[2] : kZ9MbCommError);
    return;
  }
  uint16_t count = Word(q, kReqCount);
  uint16_t start = Word(q, kReqStart);
  uint32_t dataSize = Word(q, kReqDataSize);
  uint8_t* data = Z9MB_RequestData(q);
  bool ok = true;
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 101: {
      if (fc101Read) {
        ok = n == 5 && r[2] == 2;
        if (ok && data && dataSize >= 2) {
          uint16_t now = z9::LoadBE16(r + 3);
          // The old word must be read before it is overwritten. Stored 5 and received 7 give a
          // change of 2, and a nonzero change makes the next request fetch entries with 101.
          uint16_t before = z9::LoadLE16(data);
          z9::StoreLE16(data, now);
          q->change = static_cast<int16_t>(now ^ before);
        }
        break;
      }
      if (fn == 101) {
        // Entries {u16 number, u32 value} from byte 3 on, as many as came
        // whole and as the data holds behind the change word.
        ok = n >= 3;
        if (!ok) break;
        // An incomplete entry at the end is dropped by the division.
        uint32_t have = (n - 3) / kZ9MbFc101EntrySize;
        uint32_t room = dataSize > 2 ? (dataSize - 2) / kZ9MbFc101EntrySize : 0;
        uint32_t k = std::min({have, room, kZ9MbFc101Entries});
        for (uint32_t i = 0; i < k && data; ++i) {
          const uint8_t* e = r + 3 + kZ9MbFc101EntrySize * i;
          uint8_t* o = data + 2 + kZ9MbFc101EntrySize * i;
          // The order is turned round: the frame has the number before the value, the data has the
          // value first and the number at offset 4.
          z9::StoreLE32(o, z9::LoadBE32(e + 2));
          z9::StoreLE16(o + 4, z9::LoadBE16(e));
        }
        // Returns to the first phase, so the next request reads the change word again.
        q->change = 0;
        break;
      }
      uint32_t expect = (fn <= 2) ? (count + 7u) / 8u : 2u * count;
      // The reply must have exactly the size asked for: 10 bits expect a byte count of 2 and n =
      // 5.
      ok = n >= 3 && r[2] == expect && n == 3u + r[2];
      if (!ok || data == nullptr) break;
      // Data smaller than the reply takes just the part that fits; for registers an odd last byte
      // is left untouched.
      uint32_t k = std::min<uint32_t>(dataSize, r[2]);
      if (fn <= 2) {
        std::memcpy(data, r + 3, k);
      } else {
        for (uint32_t i = 0; 2 * i + 2 <= k; ++i) z9::StoreLE16(data + 2 * i, z9::LoadBE16(r + 3 + 2 * i));
      }
      break;
    }
    case 5:
    case 6:
    case 15:
    case 16:
      // The echo of address and value or count.
      ok = n == 6 && z9::LoadBE16(r + 2) == start;
      break;
    default:
      break;
  }
  if (!ok) {
    Fail(q, kZ9MbCommError);
    return;
  }
  q->state = 0;
  q->error = 0;
  q->good = Z9MBM_Bump(q->good);
}
