/*
 * Runs the Modbus master function blocks for TCP and serial RTU, one link and one request at a
 * time for each block instance. Whatever must outlive a cycle sits in the instance bytes: state,
 * link handle, frame buffer, byte counters and the last enable and request levels. Run steps the
 * state once per call: 0 closed, 1 connect pending, 2 ready, 3 sending, 4 awaiting the reply. A
 * rising enable connects, a rising request is checked, framed and sent, and the reply is collected
 * over as many cycles as it needs, then parsed into the program's array. The frame buffer and its
 * two counters serve sending first and receiving afterwards, so RequestSent must reset them in
 * between.
 */
#include "modbus/mbmaster_blocks.h"

#include <cstring>

#include "kernel/database.h"
#include "modbus/mbcodec.h"
#include "modbus/mbmaster.h"
#include "modbus/mbpins.h"
#include "platform/bytes.h"
#include "platform/comport.h"
#include "platform/crc16.h"
#include "platform/sockets.h"

namespace {

using namespace z9mbblk;
using namespace z9mbpin;

// Operands of both blocks up to the settings text.
enum : int {
  kOpType = 0, kOpEnable = 1, kOpRequest = 2, kOpUnit = 3, kOpFunction = 4, kOpReadAddr = 5, kOpReadCount = 6,
  kOpWriteAddr = 7, kOpWriteCount = 8, kOpData = 9, kOpElements = 10, kOpTimeout = 11, kOpPeer = 12,
};

// Error codes of the blocks.
constexpr uint8_t kErrFunction = 1, kErrUnit = 200, kErrAddress = 201, kErrReply = 202, kErrType = 203,
                  kErrCount = 204;
constexpr uint16_t kLastTcpId = 0x5A38;        // ids never reach 'Z','9'
// Elapsed times wrap at one day: a longer timeout would never expire, so it
// is held at half a day, which a cycle always passes before the wrap.
constexpr uint32_t kLongestTimeout = kZ9MsPerDay / 2;

uint16_t U16(const uint8_t* inst, uint32_t off) { return z9::LoadLE16(inst + off); }
void SetU16(uint8_t* inst, uint32_t off, uint32_t v) { z9::StoreLE16(inst + off, static_cast<uint16_t>(v)); }
void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

Z9Socket SocketOf(const uint8_t* inst) { return z9::LoadLE32(inst + kSocket); }
void SetSocket(uint8_t* inst, Z9Socket s) { z9::StoreLE32(inst + kSocket, s); }
// Answers a copy: a change made to it reaches the instance only through SetPort.
ComPort PortOf(const uint8_t* inst) {
  ComPort p;
  std::memcpy(&p, inst + kPort, sizeof p);
  return p;
}
void SetPort(uint8_t* inst, const ComPort& p) { std::memcpy(inst + kPort, &p, sizeof p); }
void ClearPort(uint8_t* inst) { std::memset(inst + kPort, 0, sizeof(ComPort)); }

// Also resets the stored handle, so a later close or step does not use one that is already closed.
void CloseLink(uint8_t* inst, bool rtu) {
  if (rtu) {
    ComPort p = PortOf(inst);
    ComPort_Close(&p);
    ClearPort(inst);
  } else {
    Z9Sock_Close(SocketOf(inst));
    SetSocket(inst, kZ9NoSocket);
  }
}

bool IsInt(uint16_t t) { return t == Z9TYPE_INT || t == Z9TYPE_UINT; }
bool IsByte(uint16_t t) { return t == Z9TYPE_SINT || t == Z9TYPE_USINT; }
// Bytes per element; 0 marks a type the blocks do not support.
uint32_t WidthOf(uint16_t t) { return IsInt(t) ? 2 : (t == Z9TYPE_BOOL || IsByte(t)) ? 1 : 0; }

// Addresses count from 1 here and from 0 on the wire: 1..65536 becomes 0..65535 in BuildPdu.
bool AddressOk(int32_t a) { return a >= 1 && a <= 65536; }
// The test for c >= 1 must come before the cast, which would turn a negative count into a huge
// one.
bool CountOk(int32_t c, int32_t limit, uint32_t elements) {
  return c >= 1 && c <= limit && static_cast<uint32_t>(c) <= elements;
}

// The numbers stay signed 32-bit as read from the operands, so CheckRequest sees negative and
// oversized values before BuildPdu narrows them.
struct Request {
  int32_t unit, fn, readAddr, readCount, writeAddr, writeCount;
  uint16_t type;
  z9mbpin::Array data;
};

// Answers 0 or the first failure in the order unit, function, address, type, count. It must pass
// before BuildPdu runs, which narrows values and reads the data array without checks of its own.
uint8_t CheckRequest(const Request& r) {
  if (r.unit < 0 || r.unit > 255) return kErrUnit;
  bool readAddr = false, writeAddr = false, bitData = false, intData = false, byteData = false;
  switch (r.fn) {
    case 1: case 2: readAddr = bitData = true; break;
    case 3: case 4: readAddr = intData = true; break;
    case 5: case 15: writeAddr = bitData = true; break;
    case 6: case 16: writeAddr = intData = true; break;
    case 7: case 17: byteData = true; break;
    case 23: readAddr = writeAddr = intData = true; break;
    default: return kErrFunction;
  }
  if ((readAddr && !AddressOk(r.readAddr)) || (writeAddr && !AddressOk(r.writeAddr))) return kErrAddress;
  if ((bitData && r.type != Z9TYPE_BOOL) || (intData && !IsInt(r.type)) || (byteData && !IsByte(r.type))) {
    return kErrType;
  }
  uint32_t n = r.data.count;
  bool ok = true;
  // The limits keep each byte count within one byte: 1968 coils take 246 bytes, 121 registers 242,
  // and a read of 2000 bits or 125 registers 250. Functions 7 and 17 have no count operand; their
  // array size is tested when the reply is parsed.
  switch (r.fn) {
    case 1: case 2: ok = CountOk(r.readCount, 2000, n); break;
    case 3: case 4: ok = CountOk(r.readCount, 125, n); break;
    case 5: case 6: ok = r.writeCount == 1 && n >= 1; break;
    case 15: ok = CountOk(r.writeCount, 1968, n); break;
    case 16: ok = CountOk(r.writeCount, 120, n); break;
    // Both counts are held against the same array: the registers written are taken from its start
    // and the reply is stored over them.
    case 23: ok = CountOk(r.writeCount, 121, n) && CountOk(r.readCount, 125, n); break;
    default: break;
  }
  return ok ? 0 : kErrCount;
}

// The PDU into `f`; answers its length.
uint32_t BuildPdu(const Request& r, uint8_t* f) {
  // The unit byte is counted in the length, so a read request comes to 6 bytes: 8 with the RTU
  // check, 12 with the TCP header.
  uint32_t p = 0;
  f[p++] = static_cast<uint8_t>(r.unit);
  f[p++] = static_cast<uint8_t>(r.fn);
  const uint8_t* d = r.data.data;
  // Registers lie low byte first in memory and go out high byte first: 0x1234, stored as 34 12, is
  // sent as 12 34.
  auto regs = [&](int32_t count) {
    for (int32_t i = 0; i < count; ++i, p += 2) PutBE16(f + p, z9::LoadLE16(d + 2 * i));
  };
  switch (r.fn) {
    case 1: case 2: case 3: case 4:
      PutBE16(f + p, r.readAddr - 1);
      PutBE16(f + p + 2, r.readCount);
      p += 4;
      break;
    case 5:
      PutBE16(f + p, r.writeAddr - 1);
      PutBE16(f + p + 2, d[0] ? 0xFF00 : 0);
      p += 4;
      break;
    case 6:
      PutBE16(f + p, r.writeAddr - 1);
      PutBE16(f + p + 2, z9::LoadLE16(d));
      p += 4;
      break;
    case 15: {
      // Rounds up to whole bytes: 10 coils give 17 / 8 = 2.
      uint32_t bytes = (r.writeCount + 7u) / 8u;
      PutBE16(f + p, r.writeAddr - 1);
      PutBE16(f + p + 2, r.writeCount);
      f[p + 4] = static_cast<uint8_t>(bytes);
      p += 5;
      // The loop below only sets bits, so what an earlier frame left in the buffer has to be
      // cleared first. The unused high bits of the last byte stay 0.
      std::memset(f + p, 0, bytes);
      for (int32_t i = 0; i < r.writeCount; ++i) {
        // One array byte per coil becomes one bit, lowest first: element 9 lands in byte 1, bit 1.
        if (d[i]) f[p + i / 8] = static_cast<uint8_t>(f[p + i / 8] | (1u << (i % 8)));
      }
      p += bytes;
      break;
    }
    case 16:
      PutBE16(f + p, r.writeAddr - 1);
      PutBE16(f + p + 2, r.writeCount);
      f[p + 4] = static_cast<uint8_t>(2 * r.writeCount);
      p += 5;
      regs(r.writeCount);
      break;
    case 23:
      PutBE16(f + p, r.readAddr - 1);
      PutBE16(f + p + 2, r.readCount);
      PutBE16(f + p + 4, r.writeAddr - 1);
      PutBE16(f + p + 6, r.writeCount);
      f[p + 8] = static_cast<uint8_t>(2 * r.writeCount);
      p += 9;
      regs(r.writeCount);
      break;
    // Functions 7 and 17 consist of unit and function alone.
    default:
      break;
  }
  return p;
}

// The context of a single call. The accessors return references into the instance, so what is
// assigned through them is still there next cycle.
struct Step {
  Z9Database* db;
  uint8_t* inst;
  const uint8_t* ops;
  bool rtu;
  uint32_t now;
  uint8_t& State() const { return inst[kState]; }
  uint8_t& Error() const { return inst[kError]; }
  uint8_t& Done() const { return inst[kDone]; }
  uint8_t* Frame() const { return inst + kFrame; }
  // Ends a transaction, well or badly, with the link kept open for the next request. Done is set
  // for errors too; Run shows it to the program only when the error is 0.
  void Served(uint8_t error) const {
    Error() = error;
    Done() = 1;
    State() = 2;
  }
  // Gives up the link. Run connects only on a rising enable, so the program has to drop enable and
  // raise it again.
  void Lost() const {
    CloseLink(inst, rtu);
    Error() = static_cast<uint8_t>(kZ9MbCommError);
    State() = 0;
  }
  // Resolved anew from the operands at sending and again at the reply, so the array may differ
  // between the two; the parser therefore checks type and size itself.
  z9mbpin::Array Data() const {
    auto type = Op(ops, kOpType);
    return ArrayOf(db, type, Op(ops, kOpData), Op(ops, kOpElements), WidthOf(type));
  }
};

// Writes the rest of the frame: false when the TCP connection broke.
bool WriteRest(const Step& s) {
  // While sending, the two counters mean bytes sent and frame length; while receiving, bytes
  // received and length expected.
  uint16_t len = U16(s.inst, kFrameLength), done = U16(s.inst, kBytesDone);
  if (s.rtu) {
    ComPort p = PortOf(s.inst);
    // A closed serial port answers false as well, and the caller then drops the link.
    if (!ComPort_IsOpen(&p)) return false;
    // A result of 0 or less leaves the counter alone, so state 3 offers the same bytes next cycle.
    if (ComPort_Write(&p, len - done, s.Frame() + done) > 0) SetU16(s.inst, kBytesDone, len);
    return true;
  }
  int broken = 0;
  uint16_t n = Z9Sock_Send(SocketOf(s.inst), static_cast<uint16_t>(len - done), s.Frame() + done, &broken);
  if (broken) return false;
  // A partial send resumes here: if 5 of 12 bytes went out, the next call offers the remaining 7
  // from offset 5.
  SetU16(s.inst, kBytesDone, done + n);
  return true;
}

void RequestSent(const Step& s) {
  // The reply timeout runs from the moment the whole frame has gone out, not from the request
  // edge.
  z9::StoreLE32(s.inst + kStart, s.now);
  // The length must be saved before it is cleared below; ReceiveRtu needs it to recognise an echo
  // of the request, whose bytes are still in the buffer.
  SetU16(s.inst, kSentLength, U16(s.inst, kFrameLength));
  s.inst[kEcho] = s.rtu ? 1 : 0;
  SetU16(s.inst, kFrameLength, 0);
  SetU16(s.inst, kBytesDone, 0);
  if (s.rtu && s.inst[kUnit] == 0) {
    s.Done() = 1;  // a broadcast has no reply
    s.State() = 2;
    return;
  }
  s.State() = 4;
}

void SendRequest(const Step& s) {
  Request r{Dint(s.db, s.ops, kOpUnit),      Dint(s.db, s.ops, kOpFunction),  Dint(s.db, s.ops, kOpReadAddr),
            Dint(s.db, s.ops, kOpReadCount), Dint(s.db, s.ops, kOpWriteAddr), Dint(s.db, s.ops, kOpWriteCount),
            Op(s.ops, kOpType),              s.Data()};
  // With a count of 0 CheckRequest refuses the functions that send from the array, so BuildPdu
  // never reads through the null pointer.
  if (r.data.data == nullptr) r.data.count = 0;
  uint8_t e = CheckRequest(r);
  if (e != 0) {
    // Nothing was sent and the state stays 2; the next attempt needs a new rising request.
    s.Error() = e;
    return;
  }
  s.Error() = 0;
  uint8_t* f = s.Frame();
  uint32_t len;
  if (s.rtu) {
    len = BuildPdu(r, f);
    uint16_t crc = Z9MBM_FrameCrc(f, len);
    // High byte first, the order in which Z9MBB_ParseReply compares it.
    PutBE16(f + len, crc);
    len += 2;
    ComPort p = PortOf(s.inst);
    // Drops leftovers such as a reply that came after its timeout, which would otherwise be read
    // as the start of this one.
    ComPort_PurgeInput(&p);
  } else {
    uint16_t id = U16(s.inst, kTransaction);
    // Ids run from 1 to kLastTcpId and then start again at 1.
    id = static_cast<uint16_t>(id >= kLastTcpId ? 1 : id + 1);
    SetU16(s.inst, kTransaction, id);
    len = 6 + BuildPdu(r, f + 6);
    PutBE16(f, id);
    PutBE16(f + 2, 0);
    // The length field counts from the unit byte on: 6 for a read request of 12 bytes.
    PutBE16(f + 4, len - 6);
    // What the peer sent outside a transaction is not taken for the reply.
    uint8_t junk[32];
    int broken = 0;
    // At most 32 reads of 32 bytes, so a peer that keeps sending cannot hold up the cycle.
    for (int i = 0; i < 32 && Z9Sock_Receive(SocketOf(s.inst), sizeof junk, junk, &broken) != 0; ++i) {
    }
  }
  // Unit, function and read count are kept because the operands may change before the reply
  // arrives, which has to be matched against what was sent.
  s.inst[kUnit] = static_cast<uint8_t>(r.unit);
  s.inst[kFunction] = static_cast<uint8_t>(r.fn);
  SetU16(s.inst, kReadCount, r.fn == 1 || r.fn == 2 || r.fn == 3 || r.fn == 4 || r.fn == 23 ? r.readCount : 0);
  SetU16(s.inst, kFrameLength, len);
  SetU16(s.inst, kBytesDone, 0);
  if (!WriteRest(s)) {
    s.Lost();
    return;
  }
  // A frame that goes out in one piece skips state 3.
  if (U16(s.inst, kBytesDone) >= len) {
    RequestSent(s);
  } else {
    s.State() = 3;
  }
}

void Unpack(const Step& s, const uint8_t* pdu, uint32_t n) {
  z9mbpin::Array a = s.Data();
  // Without an array the element count is 0, and the parser refuses the reply before it stores
  // anything.
  uint8_t e = Z9MBB_ParseReply(s.inst, pdu, n, s.rtu, Op(s.ops, kOpType), a.data, a.data ? a.count : 0);
  s.Served(e);
}

// RTU reply length from its first 3 bytes; 0 for a function without one.
uint16_t RtuLength(const uint8_t* f) {
  uint8_t fn = f[1];
  // Unit, function, one byte (exception code or status) and two CRC bytes.
  if (fn & 0x80 || fn == 7) return 5;
  switch (fn) {
    // The third byte counts the data; unit, function, the count itself and the CRC add 5. Two
    // registers give 4 + 5 = 9.
    case 1: case 2: case 3: case 4: case 17: case 23: return static_cast<uint16_t>(f[2] + 5);
    case 5: case 6: case 15: case 16: return 8;
    default: return 0;
  }
}

void ReceiveRtu(const Step& s) {
  ComPort p = PortOf(s.inst);
  if (!ComPort_IsOpen(&p)) {
    s.Lost();
    return;
  }
  uint8_t* f = s.Frame();
  uint16_t sent = U16(s.inst, kSentLength);
  // Reads byte by byte, since the length is unknown until the third byte. Progress is stored after
  // each one, so a reply may spread over several cycles; the guard bounds the work of one.
  for (uint32_t guard = 0; guard < 2 * kFrameSize; ++guard) {
    uint16_t done = U16(s.inst, kBytesDone), len = U16(s.inst, kFrameLength);
    uint8_t c = 0;
    if (ComPort_Read(&p, 1, &c) != 1) return;
    // While the bytes equal the request they may be its echo; a complete
    // echo is dropped (functions 5 and 6 answer with the same frame).
    bool echo = s.inst[kEcho] && done < sent && c == f[done];
    s.inst[kEcho] = echo ? 1 : 0;
    f[done++] = c;
    if (echo && done == sent && f[1] != 5 && f[1] != 6) {
      s.inst[kEcho] = 0;
      done = 0;
      len = 0;
    } else if (len == 0 && done == 3) {
      len = RtuLength(f);
      if (len == 0) {
        s.Served(kErrFunction);
        return;
      }
    }
    SetU16(s.inst, kBytesDone, done);
    SetU16(s.inst, kFrameLength, len);
    // An echo can look complete too early. The 8-byte request 01 03 00 00 ... has 0 as its third
    // byte, which gives a length of 5; without the last condition it would be parsed after 5 bytes
    // instead of being dropped after 8.
    if (len != 0 && done >= len && !(echo && done < sent)) {
      Unpack(s, f, len);
      return;
    }
  }
}

void ReceiveTcp(const Step& s) {
  uint8_t* f = s.Frame();
  for (int guard = 0; guard < 16; ++guard) {
    uint16_t done = U16(s.inst, kBytesDone);
    // First the 6 header bytes, then exactly the rest of that frame, so bytes of a following frame
    // stay in the socket.
    uint16_t need = done < 6 ? 6 : U16(s.inst, kFrameLength);
    int broken = 0;
    uint16_t got = Z9Sock_Receive(SocketOf(s.inst), static_cast<uint16_t>(need - done), f + done, &broken);
    if (broken) {
      s.Lost();
      return;
    }
    done = static_cast<uint16_t>(done + got);
    SetU16(s.inst, kBytesDone, done);
    if (done < need) return;
    if (need == 6) {
      // The length field is the peer's: a reply the buffer cannot hold is
      // refused, and what is left of it is drained before the next request.
      uint16_t len = z9::LoadBE16(f + 4);
      // At least unit and function must follow the header, and the whole frame has to fit the
      // buffer.
      if (len < 2 || len > kFrameSize - 6) {
        s.Served(kErrReply);
        return;
      }
      SetU16(s.inst, kFrameLength, 6 + len);
      continue;
    }
    // Tested only once the frame has been read in full, so that the next read starts at a header.
    // If request 7 timed out and its reply arrives during request 8, it is skipped here and the
    // wait goes on under the same timeout.
    if (z9::LoadBE16(f) != U16(s.inst, kTransaction) || z9::LoadBE16(f + 2) != 0) {
      SetU16(s.inst, kBytesDone, 0);  // another transaction's reply
      continue;
    }
    Unpack(s, f + 6, need - 6u);
    return;
  }
}

void Connect(const Step& s) {
  s.Error() = 0;
  if (s.rtu) {
    ComPort p;
    ComPort_Init(&p);
    const char* text = Text(s.db, s.ops, kOpPeer);
    if (ComPort_Open(&p, text) == 1) {
      SetPort(s.inst, p);
      // Kept for the reopen of a hot start, which has no operands.
      std::strncpy(reinterpret_cast<char*>(s.inst + kText), text, kTextSize - 1);
      // strncpy writes no terminator when the text fills the space.
      s.inst[kText + kTextSize - 1] = 0;
      s.State() = 2;
    } else {
      s.Error() = static_cast<uint8_t>(kZ9MbCommError);
    }
    return;
  }
  int32_t port = Dint(s.db, s.ops, 13);
  Z9Socket sock = kZ9NoSocket;
  int pending = 0;
  // The range is tested before the cast, which would turn port 70000 into 4464.
  if (port < 1 || port > 65535 || Z9Sock_Connect(Text(s.db, s.ops, kOpPeer), static_cast<uint16_t>(port), &sock,
                                                 &pending) != 0) {
    s.Error() = static_cast<uint8_t>(kZ9MbCommError);
    return;
  }
  SetSocket(s.inst, sock);
  s.State() = pending ? 1 : 2;
}

void Run(const Step& s) {
  bool enable = Bool(s.db, s.ops, kOpEnable);
  bool request = Bool(s.db, s.ops, kOpRequest);
  bool enableRose = enable && !s.inst[kLastEnable];
  // The last level is updated in each run, so a request that rises in any state but 2 is not
  // remembered; it must fall and rise again.
  bool requestRose = request && !s.inst[kLastRequest];
  // Dropping enable closes the link from any state, even in mid-transaction; state 0 below then
  // clears Done.
  if (!enable && s.State() != 0) {
    CloseLink(s.inst, s.rtu);
    s.Error() = 0;
    s.State() = 0;
  }
  switch (s.State()) {
    case 0:
      s.Done() = 0;
      if (enableRose) Connect(s);
      break;
    case 1: {
      s.Done() = 0;
      int failed = 0;
      if (Z9Sock_IsConnected(SocketOf(s.inst), &failed) == 0) {
        // Still pending without a failure leaves the state at 1 for another test next cycle.
        s.State() = 2;
      } else if (failed) {
        s.Lost();
      }
      break;
    }
    case 2:
      if (requestRose) {
        s.Done() = 0;
        SendRequest(s);
      }
      break;
    case 3:
      if (!WriteRest(s)) {
        s.Lost();
      } else if (U16(s.inst, kBytesDone) >= U16(s.inst, kFrameLength)) {
        RequestSent(s);
      }
      break;
    case 4: {
      uint32_t timeout = std::min(Time(s.db, s.ops, kOpTimeout), kLongestTimeout);
      // Tested before the receive, so a reply first read in the cycle of expiry is not taken. An
      // elapsed time equal to the timeout still waits.
      if (timeout < Z9MBM_Elapsed(s.now, z9::LoadLE32(s.inst + kStart))) {
        s.Served(static_cast<uint8_t>(kZ9MbTimeout));
        break;
      }
      if (s.rtu) {
        ReceiveRtu(s);
      } else {
        ReceiveTcp(s);
      }
      break;
    }
    default:
      s.State() = 0;
      break;
  }
  s.inst[kLastEnable] = enable ? 1 : 0;
  s.inst[kLastRequest] = request ? 1 : 0;
  // TCP has the port as operand 13, which moves its outputs one place up.
  int out = s.rtu ? 13 : 14;
  uint8_t st = s.State();
  SetBool(s.db, s.ops, out, st == 2 || st == 3 || st == 4);
  SetBool(s.db, s.ops, out + 1, s.Done() && s.Error() == 0);
  SetDint(s.db, s.ops, out + 2, s.Error());
}

int32_t Handle(uint16_t command, Z9Database* db, VmAddr instance, const uint8_t* ops, bool rtu) {
  uint8_t* inst = instance ? VmMem_As<uint8_t>(instance) : nullptr;
  switch (command) {
    case Z9FB_CMD_GET_CLASS_ID: return rtu ? 51 : 50;
    case Z9FB_CMD_GET_INSTANCE_SIZE: return static_cast<int32_t>(kZ9MbMasterInstance);
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_INIT_INSTANCE:
      if (inst) {
        std::memset(inst, 0, kZ9MbMasterInstance);
        // Zeroed bytes are not relied on to mean "no socket"; the marker is set explicitly.
        SetSocket(inst, kZ9NoSocket);
      }
      return 0;
    case Z9FB_CMD_EXIT_INSTANCE:
      if (inst) CloseLink(inst, rtu);
      return 0;
    case Z9FB_CMD_KEEP_INSTANCE:
      if (inst == nullptr || db == nullptr || (Z9Db_Status(db)->options & Z9OPT_CHANGED)) return 0;
      if (!rtu) {
        // A socket of the process that saved the database names nothing here.
        inst[kState] = 0;
        SetSocket(inst, kZ9NoSocket);
        return 0;
      }
      // The stored port bytes are dropped without a close, and the port is opened afresh from the
      // kept text.
      ClearPort(inst);
      if (inst[kState] != 0) {
        inst[kText + kTextSize - 1] = 0;
        ComPort p;
        ComPort_Init(&p);
        if (ComPort_Open(&p, reinterpret_cast<const char*>(inst + kText)) == 1) {
          SetPort(inst, p);
          // Whatever state was saved, the block resumes as ready; a transaction under way is given
          // up.
          inst[kState] = 2;
        } else {
          inst[kState] = 0;
          inst[kError] = static_cast<uint8_t>(kZ9MbCommError);
        }
      }
      return 0;
    case Z9FB_CMD_RUN: break;
    default: return 0;
  }
  if (inst == nullptr || ops == nullptr || db == nullptr) return 0;
  // One clock value serves the whole step, for the start stamp as well as the timeout.
  Run(Step{db, inst, ops, rtu, Z9Db_Status(db)->cycleClock});
  return 0;
}

}  // namespace

// Answers 0 or an error code, and writes to data only after every check for the function has
// passed. From the instance it needs just the unit, function and read count stored by SendRequest.
uint8_t Z9MBB_ParseReply(const uint8_t* inst, const uint8_t* pdu, uint32_t n, bool rtu, uint16_t type,
                         uint8_t* data, uint32_t elements) {
  if (rtu) {
    if (n < 4) return kErrReply;
    uint16_t crc = Z9MBM_FrameCrc(pdu, n - 2);
    // The check comes first, so a damaged frame is reported as such and not as a wrong unit or
    // function.
    if (pdu[n - 2] != (crc >> 8) || pdu[n - 1] != (crc & 0xFF)) return static_cast<uint8_t>(kZ9MbBadCheck);
    n -= 2;
  }
  if (n < 2) return kErrReply;
  uint8_t unit = inst[kUnit], fn = inst[kFunction];
  // Masking the top bit lets an exception reply to the right function through to the next line.
  if (pdu[0] != unit || (pdu[1] & 0x7F) != fn) return static_cast<uint8_t>(kZ9MbCommError);
  // An exception code of 0 would read as success, so it counts as a malformed reply.
  if (pdu[1] & 0x80) return n == 3 && pdu[2] != 0 ? pdu[2] : kErrReply;
  uint32_t readCount = U16(inst, kReadCount);
  uint32_t bc = n >= 3 ? pdu[2] : 0;
  bool counted = n >= 3 && n == 3 + bc;  // the byte count agrees with the bytes received
  switch (fn) {
    case 1:
    case 2:
      if (type != Z9TYPE_BOOL) return kErrType;
      // Ten bits must arrive as exactly 2 data bytes and fit the array.
      if (!counted || bc != (readCount + 7) / 8 || readCount > elements) return kErrReply;
      // Each bit becomes an element of its own, 0 or 1: bit 9 is bit 1 of the second data byte.
      for (uint32_t i = 0; i < readCount; ++i) data[i] = (pdu[3 + i / 8] >> (i % 8)) & 1;
      return 0;
    case 3:
    case 4:
    case 23:
      if (!IsInt(type)) return kErrType;
      // The peer's byte count must match the registers asked for; 3 registers mean 6 bytes.
      if (!counted || bc < 2 || bc % 2 != 0 || bc > 2 * elements || bc != 2 * readCount) return kErrReply;
      for (uint32_t i = 0; i < bc / 2; ++i) z9::StoreLE16(data + 2 * i, z9::LoadBE16(pdu + 3 + 2 * i));
      return 0;
    case 5:
    case 6:
    case 15:
    case 16:
      return n == 6 ? 0 : kErrReply;
    case 7:
      if (!IsByte(type)) return kErrType;
      if (n != 3 || elements < 1) return kErrReply;
      data[0] = pdu[2];
      return 0;
    case 17:
      if (!IsByte(type)) return kErrType;
      // The length of this reply is the peer's choice, so it is bounded by the array and not by a
      // read count.
      if (!counted || bc < 2 || bc > elements) return kErrReply;
      std::memcpy(data, pdu + 3, bc);
      return 0;
    default:
      return kErrFunction;
  }
}

int32_t Z9Blk_MbMasterTcp(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return Handle(command, db, instance, ops, false);
}

int32_t Z9Blk_MbMasterRtu(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  return Handle(command, db, instance, ops, true);
}
