// Frames from bindings partners as a poll receives them: both partners of
// the redundant pair are connected over in-memory socket pairs put in under
// the socket layer (its stream table), and what each partner sends arrives
// in pieces the input chooses, between cycles. The receiver collects the
// 4-byte header and the announced length (at most the 1024-byte buffer),
// applies the frame, answers it, throws away what came behind it, and drops
// the connection on a bad header, a broken peer or 5 s without a frame. The
// partners' address is no IPv4 address, so a reconnect fails at once and
// no traffic leaves the process. Each input starts from the database as
// built; by its end every connection has been closed exactly once and none
// was used after its close.
//
// Input: pieces, each a byte h then its data: bit 7 of h picks the partner,
// bit 6 lets 2.6 s pass first, bits 0-5 give the length (63: the next byte
// times 8, up to 2040). One poll follows each piece; at the end both
// partners close their side and one more poll drops what is still open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/bindings_fuzz_db.h"
#include "kernel/bindings.h"
#include "platform/sockets.h"

namespace {

constexpr size_t kMaxInput = 16384;

// The receiver's end of one connection, as a non-blocking stream socket
// answers it: what the partner sent and the receiver has not taken yet.
// The partner reads every answer at once.
struct Pipe {
  uint8_t bytes[kMaxInput];
  size_t head = 0, tail = 0;
  bool shut = false;  // the partner has shut its side for writing
  bool open = false;  // the receiver's end is open
};

Pipe g_pipe[2];
// Handles no descriptor can have.
constexpr Z9Socket kFirstHandle = 0x7E000000u;

Pipe* PipeOf(Z9Socket s) {
  if (s - kFirstHandle >= 2) return nullptr;
  Pipe* p = &g_pipe[s - kFirstHandle];
  if (!p->open) {
    std::fprintf(stderr, "connection %u used after its close\n", s - kFirstHandle);
    std::abort();
  }
  return p;
}

void Close(Z9Socket s) {
  if (Pipe* p = PipeOf(s)) {
    p->open = false;
  } else {
    Z9Sock_SystemStreamOps().close(s);
  }
}

uint16_t Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken) {
  if (PipeOf(s) == nullptr) return Z9Sock_SystemStreamOps().send(s, n, bytes, broken);
  *broken = 0;
  return n;
}

uint16_t Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
  Pipe* p = PipeOf(s);
  if (p == nullptr) return Z9Sock_SystemStreamOps().receive(s, n, buffer, broken);
  *broken = 0;
  size_t held = p->tail - p->head;
  if (held == 0) {
    // Nothing to take: end of stream once the partner has shut, else would-block.
    *broken = n != 0 && p->shut;
    return 0;
  }
  if (n > held) n = static_cast<uint16_t>(held);
  std::memcpy(buffer, p->bytes + p->head, n);
  p->head += n;
  return n;
}

// The partners' address is no IPv4 address: the system's connect fails at
// once for it, and so does this one, without making a socket first.
int Connect(const char*, uint16_t, Z9Socket* out, int* pending) {
  *out = kZ9NoSocket;
  *pending = 0;
  return 1;
}

int IsConnected(Z9Socket s, int* failed) {
  if (PipeOf(s) == nullptr) return Z9Sock_SystemStreamOps().isConnected(s, failed);
  *failed = 0;
  return 0;
}

constexpr Z9SockStreamOps kPipes = {&Close, &Send, &Receive, &Connect, &IsConnected};

// What the partner sends: lost once the receiver has closed its end.
void PartnerSends(Pipe& p, const uint8_t* data, size_t n) {
  if (!p.open) return;
  std::memcpy(p.bytes + p.tail, data, n);
  p.tail += n;
}

// The database back as built: the header and the tables the receive path
// writes (the partners, their bound variables and the variables they name).
// Every 256th input the whole database is compared with the one as built,
// so a write anywhere else shows.
void Restore(bindfuzz::World& w) {
  static constexpr int kWritten[] = {Z9DB_VAR8,    Z9DB_VAR16,  Z9DB_VAR32,    Z9DB_VAR64,     Z9DB_TIME,
                                     Z9DB_STRPTRS, Z9DB_STRBUF, Z9DB_PARTNERS, Z9DB_BOUNDVARS, Z9DB_INSTMEM};
  static uint32_t inputs = 0;
  uint8_t* db = reinterpret_cast<uint8_t*>(w.db);
  const uint8_t* built = w.snapshot.data();
  std::memcpy(db, built, Z9DB_HEADER_SIZE);
  for (int n : kWritten) {
    uint32_t at = w.db->table[n].data - VmMem_Addr(w.db);
    std::memcpy(db + at, built + at, Z9Db_TableSize(w.db->table[n]));
  }
  if (++inputs % 256 == 0 && std::memcmp(db, built, w.dbSize) != 0) {
    std::fprintf(stderr, "database written outside the receive path's tables\n");
    std::abort();
  }
}

// The receive state stays inside the frame buffer.
void CheckPartner(const Z9BindPartner& p) {
  bool ok = p.state <= kZ9BindSilent && p.expected <= kZ9BindFrameSize && p.received <= kZ9BindFrameSize &&
            (p.expected == 0 ? p.received < 4 || p.state != kZ9BindConnected : p.received <= p.expected);
  if (!ok) {
    std::fprintf(stderr, "partner state %u expected %u received %u\n", p.state, p.expected, p.received);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bindfuzz::World w("nowhere");
  static bool swapped = (Z9Sock_SetStreamOps(&kPipes), true);
  (void)swapped;
  if (size > kMaxInput) return 0;
  Restore(w);
  for (int k = 0; k < 2; ++k) {
    g_pipe[k].head = g_pipe[k].tail = 0;
    g_pipe[k].shut = false;
    g_pipe[k].open = true;
    Z9BindPartner& p = w.partners[k];
    p.socket = kFirstHandle + static_cast<Z9Socket>(k);
    p.state = kZ9BindConnected;
    p.stamp = 0;
    p.received = p.expected = p.sent = 0;
  }
  uint32_t now = 1000;
  auto poll = [&] {
    Z9Bind_Poll(w.db, now);
    now += 20;
    for (int k = 0; k < 2; ++k) CheckPartner(w.partners[k]);
  };
  auto closed = [&](int k) { return w.partners[k].socket == kZ9NoSocket; };
  // Once both connections are gone nothing more reaches the receiver.
  for (size_t at = 0; at < size && !(closed(0) && closed(1));) {
    uint8_t h = data[at++];
    size_t n = h & 0x3F;
    if (n == 0x3F) n = at < size ? 8u * data[at++] : 0;
    if (n > size - at) n = size - at;
    if (h & 0x40) now += 2600;
    PartnerSends(g_pipe[h >> 7], data + at, n);
    at += n;
    poll();
  }
  // End of stream drops every connection still open in one poll.
  if (!(closed(0) && closed(1))) {
    for (Pipe& p : g_pipe) p.shut = true;
    poll();
    if (!(closed(0) && closed(1))) {
      std::fprintf(stderr, "connection kept after the partner's end of stream\n");
      std::abort();
    }
  }
  Z9Bind_Close(w.db);
  for (int k = 0; k < 2; ++k) {
    if (g_pipe[k].open) {
      std::fprintf(stderr, "connection %d left open\n", k);
      std::abort();
    }
  }
  return 0;
}
