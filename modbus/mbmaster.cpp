/*
 * Runs the configured Modbus master devices over serial, TCP and UDP as state machines, one step
 * per device and cycle. A step picks the due request and builds its frame in state 0, sends it in
 * 3 and collects the reply in 5; states 1 and 2 wait for a connection, 7 is a failure, 8 a pause
 * and 9 the wait before a reopen. Progress within a frame is kept in bytesDone and frameLength, so
 * a partial transfer continues in a later cycle. Z9MBM_OpenAll has to come first: it sets the
 * runtime, the enable flags and the disabled lists that the control functions share.
 */
#include "modbus/mbmaster.h"

#include <algorithm>
#include <cstring>

#include "kernel/kclock.h"
#include "modbus/mbcodec.h"
#include "modbus/mbconfig.h"
#include "modbus/mbexchange.h"
#include "modbus/mbslave.h"
#include "platform/bytes.h"
#include "platform/comport.h"
#include "platform/sockets.h"

namespace {

using namespace z9mbrec;

constexpr uint32_t kAscii = kZ9MbSerialAscii;
constexpr uint32_t kHalfPending = 0x40000000u; // a received high hex digit waits (bits 0-3)
constexpr uint32_t kEchoCandidate = 0x20000000u;  // the bytes so far equal the request sent
constexpr uint16_t kFrameMax = 264;
// Counted behind the first 6 header bytes, so the longest accepted frame has 262 bytes and fits
// kFrameMax.
constexpr uint16_t kMbapMaxLength = 256;

Z9MbRuntime* g_runtime = nullptr;
// Indexed by the COM number itself; slot 0 is a filler and stays false.
bool g_serialEnable[5] = {false, true, true, true, true};
Z9MbPeerList g_tcpDisabled{};
Z9MbPeerList g_udpDisabled{};

const uint8_t* Rec(const Z9MbDevice* d) { return VmMem_As<uint8_t>(d->config); }
const char* Text(const Z9MbDevice* d) { return reinterpret_cast<const char*>(Rec(d) + kDevText); }
uint16_t DevWord(const Z9MbDevice* d, uint32_t off) { return z9::LoadLE16(Rec(d) + off); }
uint16_t ReqWord(const Z9MbRequest* q, uint32_t off) { return Z9MB_RecWord(q->config, off); }

bool IsMaster(const Z9MbDevice* d) { return (d->flags & Z9MB_DEV_SLAVE) == 0; }
bool IsSerial(const Z9MbDevice* d) { return Z9MBM_TransportOf(d) == Z9MbTransport::Serial; }

// The port lies in the device as raw bytes and is copied out. What is returned is a copy, so a
// changed port has to go back through SetPort.
ComPort PortOf(const Z9MbDevice* d) {
  ComPort p;
  std::memcpy(&p, d->port, sizeof p);
  return p;
}
void SetPort(Z9MbDevice* d, const ComPort& p) { std::memcpy(d->port, &p, sizeof p); }

Z9MbRequest* Requests(const Z9MbDevice* d) { return d->requests ? VmMem_As<Z9MbRequest>(d->requests) : nullptr; }

void Stamp(uint32_t* date, uint32_t* time) { Z9Clock_DateTime(0, date, time, nullptr); }

// Common failure path of the socket transports. State 7 makes the calling step report the error to
// the requests and leads to a reopen where one is configured.
void Broken(Z9MbDevice* d) {
  Z9Sock_Close(d->socket);
  d->socket = kZ9NoSocket;
  d->state = 7;
  d->error = kZ9MbCommError;
}

// The peer's socket address of a UDP connection.
Z9SockAddr UdpPeer(const Z9MbDevice* d) {
  Z9SockAddr a{};
  Z9Sock_ParseAddress(&a, Z9MBM_PeerText(d), DevWord(d, kDevPortOrUnit));
  return a;
}

uint32_t ParseDotted(const char* text) {
  Z9SockAddr a{};
  Z9Sock_ParseAddress(&a, text, 0);
  return a.address;
}

// Serial open: "ASCII:" prefix, then a settings text of COM1..COM4 while the
// port is enabled.
bool OpenSerial(Z9MbDevice* d) {
  const char* text = Text(d);
  uint32_t mode = 0;
  if (std::strncmp(text, "ASCII:", 6) == 0) {
    text += 6;
    mode = kAscii;
  }
  // Cleared before the checks below, so that a failed open leaves no mode or echo flags behind.
  d->serialMode = 0;
  int port = -1;
  ComPortSettings s{};
  // The range test has to stand before the array access. A disabled port fails here like a bad
  // settings text, which is how the control functions keep it closed.
  if (!ComPort_ParseSettings(text, &port, &s) || port < 1 || port > 4 || !g_serialEnable[port]) return false;
  ComPort p;
  ComPort_Init(&p);
  if (ComPort_Open(&p, text) != 1) return false;
  SetPort(d, p);
  d->serialMode = mode;
  return true;
}

// Where a receiver takes its bytes from: the link, or memory (fuzzing).
struct ByteSource {
  // Returns the number of bytes stored, 0 when nothing is waiting. `broken` reports a lost link;
  // the stream receiver looks at it, the serial receivers do not.
  uint16_t (*read)(void* ctx, uint8_t* dst, uint16_t n, int* broken);
  void* ctx;
};

uint16_t ReadPort(void* ctx, uint8_t* dst, uint16_t n, int*) {
  int got = ComPort_Read(static_cast<ComPort*>(ctx), n, dst);
  // A read error counts as no data, so a dead line ends in the reply timeout.
  return static_cast<uint16_t>(got > 0 ? got : 0);
}

uint16_t ReadSocket(void* ctx, uint8_t* dst, uint16_t n, int* broken) {
  return Z9Sock_Receive(*static_cast<Z9Socket*>(ctx), n, dst, broken);
}

struct Memory {
  const uint8_t* p;
  uint32_t left;
};

uint16_t ReadMemory(void* ctx, uint8_t* dst, uint16_t n, int*) {
  auto* m = static_cast<Memory*>(ctx);
  uint16_t k = static_cast<uint16_t>(std::min<uint32_t>(n, m->left));
  std::memcpy(dst, m->p, k);
  m->p += k;
  m->left -= k;
  return k;
}

// Takes one received byte at the frame's end; false when the frame so far
// is dropped and the receiver starts again. While the bytes equal the
// request just sent they may be the echo of a half-duplex line: a complete
// echo is dropped (but for functions 5 and 6, whose reply is the same frame,
// and taken as the reply), and no shorter frame completes while it lasts.
bool TakeByte(Z9MbDevice* d, uint8_t c, bool ascii) {
  uint16_t i = d->bytesDone;
  if (i >= kFrameMax) return false;
  // The sent frame ends in a two-byte CRC, the ASCII form in a one-byte LRC: a request of 8 bytes
  // comes back as 7. The last of these differs by nature and is let through without a comparison.
  uint16_t echoLen = ascii ? static_cast<uint16_t>(d->spare18 - 1) : d->spare18;
  // Must run before the byte is stored: until then the buffer still holds the sent request at this
  // index.
  if ((d->serialMode & kEchoCandidate) && !(i < echoLen && (ascii && i == echoLen - 1 ? true : c == d->frame[i]))) {
    d->serialMode &= ~kEchoCandidate;
  }
  d->frame[d->bytesDone++] = c;
  return true;
}

bool EchoPending(const Z9MbDevice* d, bool ascii) {
  uint16_t echoLen = ascii ? static_cast<uint16_t>(d->spare18 - 1) : d->spare18;
  return (d->serialMode & kEchoCandidate) && d->bytesDone <= echoLen;
}

// Leaves the echo flag and the ASCII in-frame mark alone; callers change those where their case
// needs it.
void RestartFrame(Z9MbDevice* d) {
  d->bytesDone = 0;
  d->frameLength = 0;
  d->serialMode &= ~(kHalfPending | 0x0Fu);
}

// State 6 is picked up by the same Z9MBM_Step call that started the receive.
void Complete(Z9MbDevice* d, bool ascii) {
  d->serialMode &= ~kEchoCandidate;
  d->asciiReply = ascii ? 1 : 0;
  d->state = 6;
  d->error = 0;
}

// The serial reply's length once its first 3 bytes are in; false when the
// function code gives none (the bytes are dropped).
bool HeaderDone(Z9MbDevice* d, bool ascii) {
  // True also while fewer than 3 bytes are in, so callers still have to test frameLength before
  // they rely on it.
  if (d->frameLength != 0 || d->bytesDone < 3) return true;
  uint16_t len = Z9MBM_SerialReplyLength(d->frame, ascii);
  if (len == 0) return false;
  d->frameLength = len;
  return true;
}

// RTU: one byte at a time, so that nothing beyond the reply is taken.
void ReceiveRtu(Z9MbDevice* d, const ByteSource& src) {
  // Limits one call to 528 bytes, so a line that keeps sending cannot hold up the cycle.
  for (int guard = 0; guard < 2 * kFrameMax; ++guard) {
    uint8_t c = 0;
    int broken = 0;
    if (src.read(src.ctx, &c, 1, &broken) != 1) return;
    if (!TakeByte(d, c, false)) {
      RestartFrame(d);
      continue;
    }
    bool echo = EchoPending(d, false);
    // After the 8 matching bytes of a read request the frame starts anew, and the reply is
    // collected from index 0. Functions 5 and 6 pass on, because their normal reply looks the
    // same.
    if (echo && d->bytesDone == d->spare18 && d->frame[1] != 5 && d->frame[1] != 6) {
      d->serialMode &= ~kEchoCandidate;  // the request's own echo
      RestartFrame(d);
      continue;
    }
    if (!HeaderDone(d, false)) {
      RestartFrame(d);
      continue;
    }
    // The length worked out from an echo's first bytes can be shorter than the echo itself.
    // Completion therefore waits until the bytes differ from the request or reach its full length.
    if (d->frameLength != 0 && d->bytesDone >= d->frameLength && !(echo && d->bytesDone < d->spare18)) {
      Complete(d, false);
      return;
    }
  }
}

// ASCII: ':' begins a frame, LF ends it; hex digit pairs are the bytes (either
// letter case), anything else is skipped. A frame whose length disagrees
// with its function code is dropped.
void ReceiveAscii(Z9MbDevice* d, const ByteSource& src) {
  for (int guard = 0; guard < 4 * kFrameMax; ++guard) {
    uint8_t c = 0;
    int broken = 0;
    if (src.read(src.ctx, &c, 1, &broken) != 1) return;
    // A colon restarts the frame even in the middle of one, so a lost line end costs no more than
    // that frame.
    if (c == ':') {
      RestartFrame(d);
      d->spare51 = 1;  // inside a frame
      continue;
    }
    if (!d->spare51) continue;
    if (c == '\n') {
      d->spare51 = 0;
      bool echo = EchoPending(d, true) && d->bytesDone == d->spare18 - 1 && d->frame[1] != 5 && d->frame[1] != 6;
      // The length must match exactly and no single digit may be left over; otherwise the line is
      // dropped and the wait goes on.
      if (!echo && HeaderDone(d, true) && d->frameLength != 0 && d->bytesDone == d->frameLength &&
          !(d->serialMode & kHalfPending)) {
        Complete(d, true);
        return;
      }
      // The echo comparison ends with the first finished line, so the next one is judged as a
      // reply even when it begins like the request.
      d->serialMode &= ~kEchoCandidate;
      RestartFrame(d);
      continue;
    }
    uint8_t v = Z9MBM_HexValue(c);
    if (v == 255) continue;
    // The digits may arrive in different cycles, so the first waits in serialMode: '3' is kept as
    // 3, then 'A' makes (3 << 4) | 10 = 0x3A.
    if (!(d->serialMode & kHalfPending)) {
      d->serialMode = (d->serialMode & ~0x0Fu) | kHalfPending | v;
      continue;
    }
    auto b = static_cast<uint8_t>(((d->serialMode & 0x0F) << 4) | v);
    d->serialMode &= ~(kHalfPending | 0x0Fu);
    // The frame has outgrown the buffer; what follows is skipped until the next colon.
    if (!TakeByte(d, b, true)) {
      RestartFrame(d);
      d->spare51 = 0;
    }
  }
}

void ReceiveSerial(Z9MbDevice* d) {
  ComPort p = PortOf(d);
  if (!ComPort_IsOpen(&p)) {
    d->state = 7;
    d->error = kZ9MbCommError;
    return;
  }
  ByteSource src{&ReadPort, &p};
  if (d->serialMode & kAscii) {
    ReceiveAscii(d, src);
  } else {
    ReceiveRtu(d, src);
  }
}

void ReceiveStream(Z9MbDevice* d, const ByteSource& src) {
  for (int guard = 0; guard < 64; ++guard) {
    // Reads the 6 header bytes first and then exactly the rest, so the start of a following frame
    // stays in the socket. A length field of 5 makes a frame of 11 bytes.
    uint16_t need = d->bytesDone < 6 ? 6 : d->frameLength;
    int broken = 0;
    uint16_t got = src.read(src.ctx, d->frame + d->bytesDone, static_cast<uint16_t>(need - d->bytesDone), &broken);
    if (broken) {
      Broken(d);
      return;
    }
    d->bytesDone = static_cast<uint16_t>(d->bytesDone + got);
    // The part received so far stays in the buffer, and the next cycle continues behind it.
    if (d->bytesDone < need) return;
    // This is the header stage alone: an accepted length is at least 1, so a whole frame has 7
    // bytes or more.
    if (need == 6) {
      // A length the buffer cannot hold leaves the stream unframed: the
      // connection is dropped.
      uint16_t len = z9::LoadBE16(d->frame + 4);
      if (len == 0 || len > kMbapMaxLength) {
        Broken(d);
        return;
      }
      d->frameLength = static_cast<uint16_t>(6 + len);
      continue;
    }
    // Tested once the whole frame is in, so that dropping a late reply leaves the stream at the
    // start of the next frame.
    if (z9::LoadBE16(d->frame) != d->transactionId || z9::LoadBE16(d->frame + 2) != 0) {
      d->bytesDone = 0;  // another transaction's reply: dropped
      d->frameLength = 0;
      continue;
    }
    d->state = 6;
    d->error = 0;
    return;
  }
}

void ReceiveTcp(Z9MbDevice* d) {
  if (d->socket == kZ9NoSocket) {
    Broken(d);
    return;
  }
  ByteSource src{&ReadSocket, &d->socket};
  ReceiveStream(d, src);
}

// A datagram in the frame buffer: the reply when it carries this
// transaction's id.
void TakeDatagram(Z9MbDevice* d, uint16_t n) {
  // A datagram is a whole frame, so its size gives the length. One that does not fit leaves state
  // 5, and the caller looks at the next.
  if (n < 6 || z9::LoadBE16(d->frame) != d->transactionId || z9::LoadBE16(d->frame + 2) != 0) return;
  d->frameLength = n;
  d->bytesDone = n;
  d->state = 6;
  d->error = 0;
}

void ReceiveUdp(Z9MbDevice* d) {
  Z9SockAddr peer = UdpPeer(d);
  // Ends when the reply is found, nothing waits, or 64 datagrams were read.
  for (int guard = 0; guard < 64 && d->state == 5; ++guard) {
    Z9SockAddr from{};
    uint16_t n = Z9Sock_ReceiveFrom(d->socket, d->frame, kFrameMax, &from);
    if (n == 0) return;
    // Only the peer's datagram is taken.
    if (from.address == peer.address && from.port == peer.port) TakeDatagram(d, n);
  }
}

// Drains what a TCP peer sent outside a transaction.
void DrainTcp(Z9MbDevice* d) {
  // Late replies left here would be read ahead of the new one. At most 32 reads of 32 bytes are
  // made, so a peer that keeps sending cannot hold the cycle.
  uint8_t junk[32];
  for (int i = 0; i < 32; ++i) {
    int broken = 0;
    if (Z9Sock_Receive(d->socket, sizeof junk, junk, &broken) == 0) return;
  }
}

// Ends in state 4 when the frame is out and in 7 when the link failed. Otherwise the device stays
// in state 3, and the next cycle calls this again.
void Send(Z9MbDevice* d, uint32_t now) {
  bool failed = false;
  switch (Z9MBM_TransportOf(d)) {
    case Z9MbTransport::Serial: {
      ComPort p = PortOf(d);
      if (!ComPort_IsOpen(&p)) {
        d->state = 7;
        d->error = kZ9MbCommError;
        return;
      }
      // Bytes left from an earlier exchange would otherwise be taken as the start of this reply.
      ComPort_PurgeInput(&p);
      d->serialMode &= ~(kHalfPending | 0x0Fu);
      int ok;
      if (d->serialMode & kAscii) {
        // Two digits for each of 264 bytes, plus the colon and the CR LF.
        uint8_t text[2 * kFrameMax + 3];
        uint32_t n = Z9MBM_AsciiEncode(d->frame, d->frameLength, text);
        ok = ComPort_Write(&p, static_cast<int>(n), text);
      } else {
        ok = ComPort_Write(&p, d->frameLength, d->frame);
      }
      if (ok > 0) {
        d->bytesDone = d->frameLength;
      } else {
        failed = true;
      }
      break;
    }
    case Z9MbTransport::Tcp: {
      if (d->socket == kZ9NoSocket) {
        Broken(d);
        return;
      }
      // Done before the first byte alone; a request already partly sent just continues.
      if (d->bytesDone == 0) DrainTcp(d);
      int broken = 0;
      uint16_t n = Z9Sock_Send(d->socket, static_cast<uint16_t>(d->frameLength - d->bytesDone),
                               d->frame + d->bytesDone, &broken);
      if (broken) {
        Broken(d);
        return;
      }
      d->bytesDone = static_cast<uint16_t>(d->bytesDone + n);
      // A partial write is progress and not a failure; the timeout below is looked at when nothing
      // moved.
      failed = n == 0;
      break;
    }
    case Z9MbTransport::Udp: {
      Z9SockAddr to = UdpPeer(d);
      // Stale datagrams are dropped before the request goes out.
      uint8_t junk[1];
      for (int i = 0; i < 32 && Z9Sock_ReceiveFrom(d->socket, junk, sizeof junk, nullptr) != 0; ++i) {
      }
      if (Z9Sock_SendTo(d->socket, &to, d->frame, d->frameLength) == 0) {
        d->bytesDone = d->frameLength;
      } else {
        failed = true;
      }
      break;
    }
  }
  if (d->bytesDone >= d->frameLength) {
    d->error = 0;
    d->state = 4;
    return;
  }
  // A request that cannot leave within its reply timeout fails the
  // connection instead of staying busy for ever.
  if (failed && Z9MBM_Elapsed(now, d->startTime) >= std::max<uint32_t>(d->replyTimeout, 1)) {
    if (!IsSerial(d)) {
      Broken(d);
    } else {
      d->state = 7;
      d->error = kZ9MbCommError;
    }
  }
}

void Receive(Z9MbDevice* d, uint32_t now) {
  // A timeout ends in state 6, not 7: the connection stays open, and the step decides between
  // another try and reporting the error.
  if (Z9MBM_Elapsed(now, d->startTime) >= d->replyTimeout) {
    d->state = 6;
    d->error = kZ9MbTimeout;
    return;
  }
  switch (Z9MBM_TransportOf(d)) {
    case Z9MbTransport::Serial: ReceiveSerial(d); break;
    case Z9MbTransport::Tcp: ReceiveTcp(d); break;
    case Z9MbTransport::Udp: ReceiveUdp(d); break;
  }
}

void CheckConnect(Z9MbDevice* d) {
  int failed = 0;
  if (d->socket == kZ9NoSocket) {
    Broken(d);
    return;
  }
  // An answer of 0 means connected. Otherwise `failed` tells a refused connection from one still
  // pending, which stays in its state for the next cycle.
  if (Z9Sock_IsConnected(d->socket, &failed) == 0) {
    d->state = 0;
    d->error = 0;
  } else if (failed) {
    Broken(d);
  }
}

// The current index moves to the next request.
void Advance(Z9MbDevice* d) { d->currentRequest = static_cast<uint16_t>(d->currentRequest + 1); }

uint8_t UnitOf(const Z9MbRequest* q) { return static_cast<uint8_t>(ReqWord(q, kReqUnit)); }

// Shorter request records end before the retry field, so this has to be asked before kReqRetry is
// read.
bool HasRetryPeriod(const Z9MbRequest* q) { return ReqWord(q, kLength) > kReqMinLength; }

// Counts from q->error, so the outcome has to be in the request before the call. Trigger 255 tells
// the variable exchange to clear a one-shot trigger's variable.
void Finish(Z9MbDevice* d, Z9MbRequest* q) {
  q->retries = 0;
  q->trigger = 255;
  q->noData = 0;
  Z9MBM_CountTransaction(d, q);
}

}  // namespace

void Z9MBM_ExpectReply(Z9MbDevice* d, uint32_t now) {
  if (IsSerial(d)) {
    // Saved before frameLength is cleared below. The frame bytes stay too, because TakeByte
    // compares the echo against them.
    d->spare18 = d->frameLength;  // the request's length, for the echo check
    d->serialMode |= kEchoCandidate;
    d->spare51 = 0;
  }
  d->startTime = now;
  d->bytesDone = 0;
  d->frameLength = 0;
  d->state = 5;
}

// Drives the same receivers from memory. The device must be waiting for a reply as after
// Z9MBM_ExpectReply; the timeout is not looked at here.
void Z9MBM_FeedReply(Z9MbDevice* d, const uint8_t* bytes, uint32_t n) {
  Memory m{bytes, n};
  ByteSource src{&ReadMemory, &m};
  switch (Z9MBM_TransportOf(d)) {
    case Z9MbTransport::Serial:
      if (d->serialMode & kAscii) {
        ReceiveAscii(d, src);
      } else {
        ReceiveRtu(d, src);
      }
      break;
    case Z9MbTransport::Tcp: ReceiveStream(d, src); break;
    case Z9MbTransport::Udp: {
      auto k = static_cast<uint16_t>(std::min<uint32_t>(n, kFrameMax));
      std::memcpy(d->frame, bytes, k);
      TakeDatagram(d, k);
      break;
    }
  }
}

Z9MbTransport Z9MBM_TransportOf(const Z9MbDevice* d) {
  const char* t = Text(d);
  // The prefix is tested first, so a UDP text wins over the serial flag.
  if (std::strncmp(t, "UDP:", 4) == 0) return Z9MbTransport::Udp;
  if (d->flags & Z9MB_DEV_SERIAL) return Z9MbTransport::Serial;
  return Z9MbTransport::Tcp;
}

const char* Z9MBM_PeerText(const Z9MbDevice* d) {
  const char* t = Text(d);
  return std::strncmp(t, "UDP:", 4) == 0 ? t + 4 : t;
}

Z9MbPeerList* Z9MBM_TcpDisabled() { return &g_tcpDisabled; }
Z9MbPeerList* Z9MBM_UdpDisabled() { return &g_udpDisabled; }

bool Z9MBM_Listed(const Z9MbPeerList* list, uint32_t address, uint16_t port) {
  for (uint32_t i = 0; i < list->count && i < kZ9MbDisabledMax; ++i) {
    if (list->address[i] == address && list->port[i] == port) return true;
  }
  return false;
}

bool Z9MBM_SerialEnabled(int port) { return port >= 1 && port <= 4 && g_serialEnable[port]; }
void Z9MBM_SetSerialEnabled(int port, bool on) {
  if (port >= 1 && port <= 4) g_serialEnable[port] = on;
}

// Null before Z9MBM_OpenAll and again after the matching Z9MBM_CloseAll.
Z9MbRuntime* Z9MBM_ActiveRuntime() { return g_runtime; }

bool Z9MBM_PeerPair(const Z9MbDevice* d, uint32_t* address, uint16_t* port) {
  Z9MbTransport t = Z9MBM_TransportOf(d);
  if (t == Z9MbTransport::Serial) return false;
  const char* text = Z9MBM_PeerText(d);
  // A UDP text with a further colon is not a plain address, so such a device has no pair and
  // cannot be disabled by peer. Outputs are untouched on false.
  if (t == Z9MbTransport::Udp && std::strchr(text, ':') != nullptr) return false;
  *address = ParseDotted(text);
  *port = DevWord(d, kDevPortOrUnit);
  return true;
}

int Z9MBM_SerialPortOf(const Z9MbDevice* d) {
  if (!IsSerial(d)) return -1;
  ComPort p = PortOf(d);
  // Answers for an open port alone, so a closed device is not found by its COM number.
  return ComPort_IsOpen(&p) ? p.port : -1;
}

// Answers 0 for ready, 1 for a connection in progress and 7 for failed, and stores that as the
// state. Closing first lets a reopen use this call without losing a handle.
uint16_t Z9MBM_Open(Z9MbDevice* d) {
  Z9MBM_Close(d);
  uint16_t r = 7;
  switch (Z9MBM_TransportOf(d)) {
    case Z9MbTransport::Udp: {
      d->flags |= Z9MB_DEV_UDP;
      uint32_t a = 0;
      uint16_t port = 0;
      bool listed = Z9MBM_PeerPair(d, &a, &port) && Z9MBM_Listed(&g_udpDisabled, a, port);
      Z9Socket s = kZ9NoSocket;
      if (!listed && Z9Sock_OpenUdp(0, &s) == 0) {
        d->socket = s;
        r = 0;
      }
      break;
    }
    case Z9MbTransport::Serial: r = OpenSerial(d) ? 0 : 7; break;
    case Z9MbTransport::Tcp: {
      uint32_t a = 0;
      uint16_t port = 0;
      // Z9MBM_PeerPair also fills the port that the connect below uses, so it has to be called
      // even when no peer is disabled.
      if (Z9MBM_PeerPair(d, &a, &port) && Z9MBM_Listed(&g_tcpDisabled, a, port)) break;
      Z9Socket s = kZ9NoSocket;
      int pending = 0;
      if (Z9Sock_Connect(Z9MBM_PeerText(d), port, &s, &pending) != 0 || s == kZ9NoSocket) break;
      d->socket = s;
      r = pending ? 1 : 0;
      break;
    }
  }
  d->state = r;
  // With r = 1 the old error stays until CheckConnect knows the outcome.
  if (r == 7) d->error = kZ9MbCommError;
  if (r == 0) d->error = 0;
  d->bytesDone = 0;
  d->frameLength = 0;
  return r;
}

// Releases the link but leaves state and error, which the caller sets.
void Z9MBM_Close(Z9MbDevice* d) {
  if (IsSerial(d)) {
    d->serialMode = 0;
    ComPort p = PortOf(d);
    ComPort_Close(&p);
    std::memset(d->port, 0, sizeof d->port);
    return;
  }
  Z9Sock_Close(d->socket);
  d->socket = kZ9NoSocket;
}

Z9MbRequest* Z9MBM_CurrentRequest(const Z9MbDevice* d) {
  Z9MbRequest* r = Requests(d);
  // After the last request the index stands at requestCount, which gives null here;
  // Z9MBM_NextDueRequest wraps it to 0.
  if (r == nullptr || d->currentRequest >= d->requestCount) return nullptr;
  return r + d->currentRequest;
}

// Copies the device's state and error into its requests, so that mapped status variables show a
// lost connection.
void Z9MBM_ResetRequests(Z9MbDevice* d) {
  Z9MbRequest* r = Requests(d);
  for (uint32_t i = 0; r && i < d->requestCount; ++i) {
    Z9MbRequest* q = r + i;
    q->state = static_cast<int16_t>(d->state);
    q->error = d->error;
    if (d->error != 0) {
      q->noData = 0;
      q->trigger = 255;
      // Arms send-on-change requests again, so their data goes out after the reconnect even if no
      // variable changes meanwhile.
      if (ReqWord(q, kReqMode) == 3) q->send = 1;
    }
  }
  if (d->error == 0 || d->stats == 0) return;
  auto* s = VmMem_As<Z9MbStats>(d->stats);
  for (uint32_t i = 0; i < d->statsCount; ++i) {
    s[i].lastError = static_cast<uint16_t>(d->error);
    Stamp(&s[i].errorDate, &s[i].errorTime);
  }
}

// Goes round the requests once from the current one, so none is passed over for those before it.
// On true, currentRequest names the due request and its send mark is already used up.
bool Z9MBM_NextDueRequest(Z9MbDevice* d, uint32_t now) {
  Z9MbRequest* r = Requests(d);
  uint32_t n = d->requestCount;
  if (r == nullptr || n == 0) return false;
  if (d->currentRequest >= n) d->currentRequest = 0;
  for (uint32_t k = 0; k < n; ++k) {
    Z9MbRequest* q = r + d->currentRequest;
    uint16_t mode = ReqWord(q, kReqMode);
    bool retry = HasRetryPeriod(q);
    uint16_t retryPeriod = retry ? ReqWord(q, kReqRetry) : 0;
    // A failed send-on-change request arms itself again, at once or, where the record has a retry
    // period, no sooner than that period after lastSend.
    if ((q->error != 0 || q->retries != 0) && mode == 3) {
      if (!retry) {
        q->send = 1;
      } else if (Z9MBM_Elapsed(now, q->lastSend) >= retryPeriod) {
        q->send = 1;
        q->lastSend = now;
      }
    }
    // Function 101 still has changes to fetch, so it goes out without waiting for its period;
    // lastSend = 0 makes a cyclic request due.
    if (Z9MB_RequestKind(q) == 101 && q->error == 0 && q->change != 0) {
      q->send = 1;
      q->lastSend = 0;
    }
    uint32_t period = (q->error != 0 && retry) ? retryPeriod : ReqWord(q, kReqPeriod);
    // Mode 1 is cyclic: with period 1000 and lastSend 4000 it is due from 5000 on, and a lastSend
    // of 0 is due at once. Other modes wait for their send mark.
    bool due = mode != 1 ? q->send != 0 : (q->lastSend == 0 || Z9MBM_Elapsed(now, q->lastSend) >= period);
    // A transaction that still has tries left goes out again at once,
    // whatever armed it.
    if (q->retries != 0 && mode != 3) due = true;
    if (due) {
      q->lastSend = now;
      if (mode != 1) q->send = 0;
      return true;
    }
    d->currentRequest = static_cast<uint16_t>((d->currentRequest + 1) % n);
  }
  return false;
}

void Z9MBM_CountTransaction(Z9MbDevice*, Z9MbRequest* q) {
  auto* s = Z9MB_At<Z9MbStats>(q->stats);
  if (s == nullptr) return;
  ++s->transactions;
  if (q->error != 0) {
    ++s->errors;
    s->lastError = static_cast<uint16_t>(q->error);
    Stamp(&s->errorDate, &s->errorTime);
  }
}

void Z9MBM_Step(Z9MbDevice* d, uint32_t now) {
  if (!IsMaster(d)) return;
  bool serial = IsSerial(d);
  switch (d->state) {
    case 0: {
      if (!Z9MBM_NextDueRequest(d, now)) return;
      Z9MbRequest* q = Z9MBM_CurrentRequest(d);
      Z9MBM_BuildRequest(d, serial, UnitOf(q), q);
      d->startTime = now;
      q->state = 3;
      d->state = 3;
    }
      // The new frame goes out in the same step instead of a cycle later.
      [[fallthrough]];
    case 3: {
      Send(d, now);
      if (d->state == 7) {
        Z9MBM_ResetRequests(d);
        return;
      }
      // Still state 3: part of the frame is waiting, and the next cycle continues.
      if (d->state != 4) return;
      Z9MbRequest* q = Z9MBM_CurrentRequest(d);
      d->error = 0;
      // Unit 0 addresses all stations and none answers, so waiting would end in a timeout.
      if (serial && d->frame[0] == 0 && q != nullptr) {
        // A serial broadcast is complete once written.
        q->state = 0;
        q->error = 0;
        q->good = Z9MBM_Bump(q->good);
        Stamp(&q->date, &q->timeOfDay);
        Finish(d, q);
        Advance(d);
        d->state = 0;
        return;
      }
      Z9MBM_ExpectReply(d, now);
      return;
    }
    case 1:
    case 2:
      CheckConnect(d);
      if (d->state == 0 || d->state == 7) Z9MBM_ResetRequests(d);
      return;
    case 5: {
      Receive(d, now);
      if (d->state == 7) {
        Z9MBM_ResetRequests(d);
        return;
      }
      if (d->state != 6) return;
      Z9MbRequest* q = Z9MBM_CurrentRequest(d);
      if (q == nullptr) {
        d->state = 0;
        return;
      }
      uint16_t fn = Z9MB_RequestKind(q);
      if (d->error != 0 && fn == 101) q->change = -1;
      int tries = ReqWord(q, kReqTries);
      // The count includes the first attempt: with 3 tries, timeouts at retries 0 and 1 go out
      // again and the third is reported. The index stays, so the same request is picked next.
      if (d->error != 0 && q->retries + 1 < tries) {
        ++q->retries;
        d->state = 0;
        d->error = 0;
        return;
      }
      // Has to run before Finish, which counts a success or an error from what the request then
      // holds.
      Z9MBM_CheckReply(d, serial, UnitOf(q), q);
      Finish(d, q);
      // A timeout belongs to the request; left in the device, it would look like a connection
      // error to the next one.
      d->error = 0;
      if (fn == 101 && q->error == 0 && q->change != 0) {
        d->state = 0;  // the changed entries are read next
        return;
      }
      Advance(d);
      uint16_t pause = DevWord(d, kDevPause);
      if (pause != 0) {
        d->pauseStart = now;
        d->state = 8;
      } else {
        d->state = 0;
      }
      return;
    }
    case 7:
      // Without this flag the device stays in state 7, and its requests keep the error.
      if (d->flags & Z9MB_DEV_REOPEN) {
        if (DevWord(d, kDevReopen) > 1) {
          d->reopenStart = now;
          d->state = 9;
        } else {
          uint16_t r = Z9MBM_Open(d);
          // A pending connect becomes state 2, which is checked just like 1.
          d->state = r == 1 ? 2 : r;
        }
      }
      Z9MBM_ResetRequests(d);
      return;
    case 8:
      if (Z9MBM_Elapsed(now, d->pauseStart) >= DevWord(d, kDevPause)) d->state = 0;
      return;
    case 9:
      if (Z9MBM_Elapsed(now, d->reopenStart) >= DevWord(d, kDevReopen)) {
        uint16_t r = Z9MBM_Open(d);
        if (r == 1) {
          d->state = 2;
          Z9MBM_ResetRequests(d);
        } else {
          d->reopenStart = now;
        }
      }
      return;
    // States 4 and 6 are passed within a single step and are not left behind, so any value
    // arriving here is unknown and is treated as a failed connection.
    default:
      d->state = 7;
      d->error = kZ9MbCommError;
      return;
  }
}

uint16_t Z9MBM_OpenAll(uint8_t* runtime) {
  // Whatever a program disabled during an earlier run is enabled again.
  for (int i = 1; i <= 4; ++i) g_serialEnable[i] = true;
  g_tcpDisabled.count = 0;
  g_udpDisabled.count = 0;
  g_runtime = reinterpret_cast<Z9MbRuntime*>(runtime);
  if (g_runtime != nullptr) {
    // Write requests go out with the variables' values, not a cleared buffer.
    Z9MBM_ExchangeOut(runtime);
    for (uint32_t i = 0; i < g_runtime->deviceCount; ++i) {
      Z9MbDevice* d = Z9MB_Device(g_runtime, i);
      if (!IsMaster(d)) continue;
      // Z9MBM_Open closes first, so the field must not hold a leftover handle when it is called.
      d->socket = kZ9NoSocket;
      Z9MBM_Open(d);
      Z9MBM_ResetRequests(d);
    }
  }
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
  return 0;
}

void Z9MBM_CloseAll(uint8_t* runtime) {
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  if (rt != nullptr) {
    for (uint32_t i = 0; i < rt->deviceCount; ++i) {
      Z9MbDevice* d = Z9MB_Device(rt, i);
      if (IsMaster(d)) Z9MBM_Close(d);
    }
  }
  // The control functions no longer reach a table that may go away.
  if (rt == g_runtime) g_runtime = nullptr;
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
}

// One step per device and call: a reply is looked for in a later cycle than the one that finished
// sending. The variable exchange is a separate call.
void Z9MBM_Cycle(uint8_t* runtime, uint32_t now) {
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  if (rt == nullptr) return;
  for (uint32_t i = 0; i < rt->deviceCount; ++i) Z9MBM_Step(Z9MB_Device(rt, i), now);
}
