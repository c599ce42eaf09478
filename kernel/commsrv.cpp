// Communication server (see commsrv.h).
#include "kernel/commsrv.h"

#include <bit>
#include <cstring>

#include "kernel/commfile.h"
#include "kernel/commserial.h"
#include "kernel/errlog.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kDayMs = 86400000u;
constexpr uint16_t kMbapMaxLength = 256;

Z9CommSlot* SlotOf(Z9CommServer* server, uint16_t slot) {
  if (server == nullptr || slot < 1 || slot > kZ9CommSlots) return nullptr;
  return &server->slots[slot - 1];
}

void ClearSlot(Z9CommSlot* s) {
  std::memset(s, 0, sizeof *s);
  s->socket = kZ9NoSocket;
}

void CloseTcpSlot(Z9CommSlot* s) {
  Z9Sock_Close(s->socket);
  ClearSlot(s);
}

bool IsWorkbenchHeader(const uint8_t* h) {
  return h[0] == 'Z' && h[1] == '9' && (h[2] != 0 || h[3] != 0);
}

bool AnswerPending(const Z9CommSlot* s) {
  return (s->flags & (kZ9SlotAnswer | kZ9SlotPartSent)) != 0;
}

bool HasRequest(const Z9CommSlot* s) {
  return (s->flags & (kZ9SlotInUse | kZ9SlotRequest)) == (kZ9SlotInUse | kZ9SlotRequest);
}

// Request frame length of a complete request. A serial workbench frame is
// handed out without its CRC, as it arrives over TCP; a Modbus RTU request
// keeps its CRC.
uint16_t FrameLength(const Z9CommSlot* s) {
  if ((s->flags & kZ9SlotSerial) && IsWorkbenchHeader(s->request)) return s->expected - 2;
  return s->expected;
}

// The collector's step after `got` new bytes arrived at the received count.
void Collected(Z9CommSlot* s, uint16_t got) {
  if (got == 0) return;
  s->idleStamp = 0;
  s->received = static_cast<uint16_t>(s->received + got);
  const uint8_t* r = s->request;
  if (s->received == 4 && s->expected == 0) {
    if (IsWorkbenchHeader(r)) {
      uint16_t len = z9::LoadBE16(r + 2);
      if (len > kZ9CommMaxFrameData) {
        Z9Log_Report("Invalid frame size - endianness maybe incorrect");
        s->received = 0;
        s->flags &= static_cast<uint16_t>(~kZ9SlotReceiving);
        return;
      }
      s->expected = static_cast<uint16_t>(len + 4);
    } else if (r[2] == 0 && r[3] == 0) {
      s->expected = 6;  // MBAP header: the length field follows
    } else {
      s->received = 0;  // resynchronise four bytes at a time
      s->flags &= static_cast<uint16_t>(~kZ9SlotReceiving);
      return;
    }
  }
  if (s->received == s->expected) {
    if (s->received == 6 && !IsWorkbenchHeader(r)) {
      uint16_t len = z9::LoadBE16(r + 4);
      if (len == 0 || len > kMbapMaxLength) {
        s->received = 0;
        s->expected = 0;
        s->flags &= static_cast<uint16_t>(~kZ9SlotReceiving);
        return;
      }
      s->expected = static_cast<uint16_t>(len + 6);
      s->flags |= kZ9SlotReceiving;
      return;
    }
    // Complete. A NUL after the frame ends every text that runs to its end.
    s->request[s->expected] = 0;
    s->flags &= static_cast<uint16_t>(~kZ9SlotReceiving);
    s->flags |= kZ9SlotRequest;
    return;
  }
  s->flags |= kZ9SlotReceiving;
}

uint16_t Wanted(const Z9CommSlot* s) {
  uint16_t target = s->expected != 0 ? s->expected : 4;
  return static_cast<uint16_t>(target - s->received);
}

// Accepts one pending connection into the lowest free slot; answers the
// slot's index, -1 when none was pending or no slot was free (then the
// connection is closed at once).
int AcceptOne(Z9CommServer* server) {
  if (server->listenSocket == kZ9NoSocket) return -1;
  Z9Socket c = Z9Sock_Accept(server->listenSocket);
  if (c == kZ9NoSocket) return -1;
  for (int i = 0; i < kZ9CommSlots; ++i) {
    Z9CommSlot& s = server->slots[i];
    if (s.flags == 0) {
      ClearSlot(&s);
      s.flags = kZ9SlotTcp | kZ9SlotInUse;
      s.socket = c;
      s.number = static_cast<uint16_t>(i + 1);
      server->waitHints.slotsUsed |= uint64_t{1} << i;
      return i;
    }
  }
  Z9Sock_Close(c);
  return -1;
}

// One receive on a TCP slot; true when it found fewer bytes than it asked
// for, so that none are left to read now.
bool ReceiveTcp(Z9CommServer* server, int index) {
  Z9CommSlot* s = &server->slots[index];
  if (s->flags & kZ9SlotRequest) return false;  // further bytes wait in the network stack
  int broken = 0;
  uint16_t wanted = Wanted(s);
  uint16_t got = Z9Sock_Receive(s->socket, wanted, s->request + s->received, &broken);
  if (broken) {
    CloseTcpSlot(s);
    return false;
  }
  Collected(s, got);
  return got < wanted;
}

// One send/receive pass over the TCP slots. The slots of `*idle` are known
// to have nothing to read and are only sent on; a receive that drains its
// connection adds its slot.
void ServeTcpSlotsKnowing(Z9CommServer* server, uint64_t* idle) {
  uint64_t visit = Z9Comm_ScanMask(server);
  for (int i = 0; i < kZ9CommSlots; ++i) {
    if (!((visit >> i) & 1u)) continue;
    const Z9CommSlot& s = server->slots[i];
    if (!(s.flags & kZ9SlotTcp) || s.socket == kZ9NoSocket) continue;
    Z9Comm_SendTcp(server, i);
    uint64_t bit = uint64_t{1} << i;
    if (!(server->slots[i].flags & kZ9SlotTcp) || (*idle & bit)) continue;
    if (ReceiveTcp(server, i)) *idle |= bit;
  }
}

// Kind 21: status 0 when the first two data bytes hold BE16 value 1.
void ServeCheck(Z9CommServer* server, uint16_t slot) {
  Z9CommSlot* s = SlotOf(server, slot);
  uint16_t status = 1;
  if (FrameLength(s) >= 7 && z9::LoadBE16(s->request + 5) == 1) status = 0;
  Z9Comm_AnswerStatus(server, slot, status);
  Z9Comm_ReleaseRequest(server, slot);
}

}  // namespace

void Z9Comm_Open(Z9CommServer* server, const Z9CommSettings* settings) {
  std::memset(server, 0, sizeof *server);
  for (Z9CommSlot& s : server->slots) s.socket = kZ9NoSocket;
  server->listenSocket = kZ9NoSocket;
  server->discoverySocket = kZ9NoSocket;
  int backlog = kZ9CommSlots;
  if (settings->serialText != nullptr) {
    backlog = kZ9CommSlots - 1;
    if (settings->serialDisable == 0) Z9Comm_OpenSerial(server, settings->serialText);
  }
  Z9Sock_Startup();
  if (settings->tcpPort != 0 &&
      Z9Sock_Listen(settings->tcpPort, backlog, &server->listenSocket) != 0)
    server->listenError = Z9Sock_LastError();
  server->tcpPort = settings->tcpPort;
  if (Z9Sock_OpenUdp(kZ9CommDiscoveryPort, &server->discoverySocket) == 0) {
    Z9Sock_EnableBroadcast(server->discoverySocket);
  } else {
    server->discoveryError = Z9Sock_LastError();
  }
}

void Z9Comm_Close(Z9CommServer* server) {
  Z9Comm_CloseFileTransfer(server);
  Z9Comm_CloseAllTcp(server);
  Z9Sock_Cleanup();
  Z9Sock_Close(server->discoverySocket);
  if (server->slots[0].flags & kZ9SlotSerial) Z9Comm_CloseSerial(server);
  std::memset(server, 0, sizeof *server);
  for (Z9CommSlot& s : server->slots) s.socket = kZ9NoSocket;
  server->listenSocket = kZ9NoSocket;
  server->discoverySocket = kZ9NoSocket;
}

void Z9Comm_CloseAllTcp(Z9CommServer* server) {
  for (Z9CommSlot& s : server->slots) {
    if (s.flags & kZ9SlotTcp) CloseTcpSlot(&s);
  }
  Z9Sock_Close(server->listenSocket);
  server->listenSocket = kZ9NoSocket;
}

void Z9Comm_Poll(Z9CommServer* server) {
  Z9CommWaitHints* hints = &server->waitHints;
  bool hinted = hints->valid;
  hints->valid = false;
  if (server->discoverySocket != kZ9NoSocket && !(hinted && hints->discoveryIdle)) {
    Z9Comm_AnswerDiscovery(server->discoverySocket, server->tcpPort);
  }
  uint64_t idle = hinted ? hints->slotIdle : 0;
  if (!(hinted && hints->listenIdle)) {
    int accepted = AcceptOne(server);
    if (accepted >= 0) idle &= ~(uint64_t{1} << accepted);  // a new connection: its slot is new
  }
  ServeTcpSlotsKnowing(server, &idle);
  ServeTcpSlotsKnowing(server, &idle);
  if (server->slots[0].flags & kZ9SlotSerial) {
    Z9Comm_PollSerial(server);
    Z9Comm_PollSerial(server);
  }
}

void Z9Comm_Accept(Z9CommServer* server) { (void)AcceptOne(server); }

void Z9Comm_ServeTcpSlots(Z9CommServer* server) {
  uint64_t idle = 0;
  ServeTcpSlotsKnowing(server, &idle);
}

void Z9Comm_SendTcp(Z9CommServer* server, int index) {
  Z9CommSlot* s = &server->slots[index];
  if (!AnswerPending(s)) return;
  int broken = 0;
  uint16_t sent = Z9Sock_Send(s->socket, s->answerLeft,
                              s->answer + (s->answerLength - s->answerLeft), &broken);
  s->answerLeft = static_cast<uint16_t>(s->answerLeft - sent);
  if (sent != 0) s->idleStamp = 0;
  if (broken) {
    CloseTcpSlot(s);
    return;
  }
  if (s->answerLeft == 0) {
    s->answerLength = 0;
    s->flags &= static_cast<uint16_t>(~(kZ9SlotAnswer | kZ9SlotPartSent));
  } else {
    s->flags |= kZ9SlotPartSent;
  }
}

void Z9Comm_ReceiveTcp(Z9CommServer* server, int index) { (void)ReceiveTcp(server, index); }

uint16_t Z9Comm_CollectBytes(Z9CommServer* server, int index, const uint8_t* bytes, uint16_t n) {
  Z9CommSlot* s = &server->slots[index];
  uint16_t taken = 0;
  while (taken < n && !(s->flags & kZ9SlotRequest)) {
    uint16_t step = Wanted(s);
    if (step > n - taken) step = static_cast<uint16_t>(n - taken);
    std::memcpy(s->request + s->received, bytes + taken, step);
    taken = static_cast<uint16_t>(taken + step);
    Collected(s, step);
  }
  return taken;
}

void Z9Comm_CloseIdle(Z9CommServer* server, uint32_t now, uint32_t idleTime) {
  for (Z9CommSlot& s : server->slots) {
    if (!(s.flags & kZ9SlotTcp) || s.socket == kZ9NoSocket) continue;
    if (s.idleStamp == 0) {
      s.idleStamp = now;
    } else if ((now - s.idleStamp + kDayMs) % kDayMs > idleTime) {
      CloseTcpSlot(&s);
    }
  }
}

uint16_t Z9Comm_LiveConnections(const Z9CommServer* server) {
  uint16_t n = 0;
  for (const Z9CommSlot& s : server->slots) {
    if (s.number != 0 && s.flags != 0) ++n;
  }
  return n;
}

uint8_t Z9Comm_NextRequest(Z9CommServer* server, uint16_t* slot) {
  *slot = 0;
  // The slots to visit, lowest first, one set bit each.
  const uint64_t visit = Z9Comm_ScanMask(server);
  for (uint64_t left = visit; left != 0;) {
    int i = std::countr_zero(left);
    left &= left - 1;
    Z9CommSlot& s = server->slots[i];
    // A request is handed out only once the previous answer has gone, so
    // the answer it gets is never refused.
    if (!HasRequest(&s) || AnswerPending(&s)) continue;
    uint16_t number = static_cast<uint16_t>(i + 1);
    uint8_t kind;
    if (IsWorkbenchHeader(s.request)) {
      kind = s.request[4];
    } else {
      kind = (s.flags & kZ9SlotSerial) ? kZ9KindModbusRtu : kZ9KindModbusTcp;
    }
    if (kind == kZ9KindFile || kind == kZ9KindCheck || kind == 0) {
      if (kind == kZ9KindFile) {
        Z9Comm_ServeFileRequest(server, number);
      } else if (kind == kZ9KindCheck) {
        ServeCheck(server, number);
      } else {
        // Kind 0 cannot be handed out (0 means "none"): refuse it here, or
        // it would block its connection.
        Z9Comm_AnswerStatus(server, number, 1);
      }
      Z9Comm_ReleaseRequest(server, number);
      left = visit;  // scan again from the first slot
      continue;
    }
    *slot = number;
    return kind;
  }
  return 0;
}

void Z9Comm_ReleaseRequest(Z9CommServer* server, uint16_t slot) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !(s->flags & kZ9SlotInUse)) return;
  s->received = 0;
  s->expected = 0;
  s->flags &= static_cast<uint16_t>(~kZ9SlotRequest);
}

const uint8_t* Z9Comm_GetRequest(Z9CommServer* server, uint16_t slot, uint16_t* length) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !HasRequest(s)) return nullptr;
  if (length != nullptr) *length = FrameLength(s);
  return s->request;
}

const uint8_t* Z9Comm_GetKernelRequest(Z9CommServer* server, uint16_t slot, uint16_t* length) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !HasRequest(s) || !IsWorkbenchHeader(s->request) ||
      s->request[4] != kZ9KindDebugger) {
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<uint16_t>(FrameLength(s) - 5);
  return s->request + 5;
}

uint8_t* Z9Comm_GetAnswer(Z9CommServer* server, uint16_t slot) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !(s->flags & kZ9SlotInUse) || AnswerPending(s)) return nullptr;
  return s->answer;
}

uint8_t* Z9Comm_GetKernelAnswer(Z9CommServer* server, uint16_t slot) {
  uint8_t* a = Z9Comm_GetAnswer(server, slot);
  return a != nullptr ? a + 5 : nullptr;
}

void Z9Comm_SetAnswerReady(Z9CommServer* server, int index, uint16_t n) {
  Z9CommSlot* s = &server->slots[index];
  s->answerLength = n;
  s->answerLeft = n;
  s->flags |= kZ9SlotAnswer;
}

void Z9Comm_AnswerStatus(Z9CommServer* server, uint16_t slot, uint16_t status) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !(s->flags & kZ9SlotInUse) || AnswerPending(s)) return;
  if (s->request[0] != 'Z' || s->request[1] != '9') return;
  if (s->request[2] == 0 && s->request[3] == 0) return;  // a Modbus request
  uint8_t* a = s->answer;
  a[0] = 'Z';
  a[1] = '9';
  a[2] = 0;
  a[3] = 3;
  a[4] = s->request[4];
  z9::StoreBE16(a + 5, status);
  Z9Comm_SetAnswerReady(server, slot - 1, 7);
}

void Z9Comm_AnswerKernel(Z9CommServer* server, uint16_t slot, uint16_t n) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !(s->flags & kZ9SlotInUse) || AnswerPending(s)) return;
  if (n > kZ9CommKernelAnswerRoom) return;  // never send past the answer limit
  uint8_t* a = s->answer;
  a[0] = s->request[0];
  a[1] = s->request[1];
  z9::StoreBE16(a + 2, static_cast<uint16_t>(n + 1));
  a[4] = kZ9KindDebugger;
  Z9Comm_SetAnswerReady(server, slot - 1, static_cast<uint16_t>(n + 5));
}

void Z9Comm_QueueAnswer(Z9CommServer* server, uint16_t slot, uint16_t n) {
  if (n == 0) return;
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !(s->flags & kZ9SlotInUse) || AnswerPending(s)) return;
  if (n > kZ9CommMaxAnswer) return;
  Z9Comm_SetAnswerReady(server, slot - 1, n);
}

int Z9Comm_GetDownload(Z9CommServer* server, uint16_t slot, Z9DownloadRequest* out) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !HasRequest(s) || !IsWorkbenchHeader(s->request)) return 0;
  uint8_t kind = s->request[4];
  if (kind < kZ9KindDownloadOpen || kind > kZ9KindDownloadClose) return 0;
  uint16_t end = FrameLength(s);
  if (end < 11) return 0;  // selector, length and at least the name's NUL
  const uint8_t* r = s->request;
  // The name ends with a NUL inside the frame, within 255 characters.
  uint16_t limit = end - 10 < 256 ? static_cast<uint16_t>(end - 10) : 256;
  const void* nul = std::memchr(r + 10, 0, limit);
  if (nul == nullptr) return 0;
  const uint8_t* data = static_cast<const uint8_t*>(nul) + 1;
  // A write's data must lie wholly inside the frame. Open and close carry
  // no data; their length word is kept only as far as the frame holds bytes.
  uint32_t length = z9::LoadBE32(r + 6);
  uint32_t present = static_cast<uint32_t>(r + end - data);
  if (length > present) {
    if (kind == kZ9KindDownloadWrite) return 0;
    length = present;
  }
  out->file = r[5];
  out->length = length;
  out->name = reinterpret_cast<const char*>(r + 10);
  out->data = data;
  return 1;
}

int Z9Comm_GetStartRequest(Z9CommServer* server, uint16_t slot, Z9StartRequest* out) {
  Z9CommSlot* s = SlotOf(server, slot);
  if (s == nullptr || !HasRequest(s) || !IsWorkbenchHeader(s->request)) return 0;
  uint8_t kind = s->request[4];
  if (kind < kZ9KindStop || kind > kZ9KindChange) return 0;
  uint16_t end = FrameLength(s);
  // Missing option bytes read as 0; the name ends at the frame's end at the
  // latest (the collector put a NUL after every complete frame).
  out->first = end > 5 && s->request[5] != 0 ? 1 : 0;
  out->option = end > 6 && s->request[6] != 0 ? 1 : 0;
  out->name = end > 7 ? reinterpret_cast<const char*>(s->request + 7)
                      : reinterpret_cast<const char*>(s->request + end);
  return 1;
}
