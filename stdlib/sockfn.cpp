#include "stdlib/sockfn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/resources.h"
#include "kernel/vmstring.h"
#include "platform/sockets.h"
#include "stdlib/blockpins.h"
#include "stdlib/strfn.h"

namespace {

static_assert(sizeof(Z9SockAddr) == Z9SOCKFN_ADDRESS_BYTES);

// The resource entry of a valid socket handle, null otherwise.
Z9Resource* Held(Z9Database* db, int32_t s) {
  if (s == -1) return nullptr;
  return Z9Res_FindSocket(db, static_cast<uint32_t>(s));
}

// The host socket of handle operand k with its entry, or no entry.
struct SockRef {
  Z9Resource* entry;
  Z9Socket socket;
};
SockRef SocketOf(const Z9BlkCall& c, int k) {
  Z9Resource* e = Held(c.db, c.Dint(k));
  return {e, e ? Z9Res_Socket(e) : kZ9NoSocket};
}

// N as an unsigned limit on a buffer of `size` bytes.
uint16_t Limit(int32_t n, uint32_t size) {
  return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(n), size));
}

bool Locked(const Z9BlkCall& c, int k, uint8_t bit) { return Z9Str_Locked(c.db, c.Op(k), bit); }

// USINT array operand pair starting at operand k.
Z9Str_Array Bytes(const Z9BlkCall& c, int k) { return Z9Str_ArrayOf(c.db, c.Op(k), c.Op(k + 1), Z9DB_VAR8, 1); }

// A UDP address array: refused by message when it holds fewer than 16 bytes.
bool AddressOk(const Z9Str_Array& a) {
  if (a.data != nullptr && a.count >= Z9SOCKFN_ADDRESS_BYTES) return true;
  Z9Log_Report("UDP address must be USINT[%u]", static_cast<unsigned>(Z9SOCKFN_ADDRESS_BYTES));
  return false;
}

// Holds a socket the layer made in entry e; the handle, or -1.
int32_t Hold(Z9Resource* e, int failed, Z9Socket s) {
  if (failed != 0 || s == kZ9NoSocket) return -1;
  uint32_t token = Z9Res_HoldSocket(e, s);
  return token == kZ9NoSocket ? -1 : static_cast<int32_t>(token);
}

// STRING operand k as a NUL-terminated text.
std::array<char, 256> TextZ(const Z9BlkCall& c, int k) {
  std::array<char, 256> t{};
  uint32_t len = Z9VMStr_Length(c.db, c.Op(k));
  if (const char* p = Z9VMStr_Chars(c.db, c.Op(k)); p != nullptr && len != 0) std::memcpy(t.data(), p, len);
  return t;
}

// NET_TCP_LISTEN (D; PORT D, BACKLOG D).
Z9VMSF_HANDLER(Listen) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t out = -1;
  if (Z9Resource* e = Z9Res_FindFree(db)) {
    Z9Socket s = kZ9NoSocket;
    int failed = Z9Sock_Listen(static_cast<uint16_t>(c.Dint(1)), static_cast<uint16_t>(c.Dint(2)), &s);
    out = Hold(e, failed, s);
  }
  c.SetDint(0, out);
  return 1;
}

// NET_TCP_ACCEPT (D; LS D).
Z9VMSF_HANDLER(Accept) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t out = -1;
  SockRef ls = SocketOf(c, 1);
  Z9Resource* e = ls.entry ? Z9Res_FindFree(db) : nullptr;
  if (e != nullptr) {
    Z9Socket s = Z9Sock_Accept(ls.socket);
    out = Hold(e, 0, s);
  }
  c.SetDint(0, out);
  return 1;
}

// NET_TCP_CONNECT (D; ADDR STR, PORT D).
Z9VMSF_HANDLER(Connect) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t out = -1;
  if (Z9Resource* e = Z9Res_FindFree(db)) {
    std::array<char, 256> addr = TextZ(c, 1);
    Z9Socket s = kZ9NoSocket;
    int pending = 0;
    int failed = Z9Sock_Connect(addr.data(), static_cast<uint16_t>(c.Dint(2)), &s, &pending);
    out = Hold(e, failed, s);
  }
  c.SetDint(0, out);
  return 1;
}

// NET_SOCK_CLOSE (B; S D).
Z9VMSF_HANDLER(Close) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  if (s.entry) Z9Res_Release(s.entry);
  c.SetBool(0, s.entry != nullptr);
  return 1;
}

// One TCP send; 0 (and the socket closed) when the connection is broken.
int32_t TcpSend(const SockRef& s, uint16_t n, const uint8_t* bytes) {
  if (!s.entry) return 0;
  int broken = 0;
  uint16_t sent = n ? Z9Sock_Send(s.socket, n, bytes, &broken) : 0;
  if (broken) {
    Z9Res_Release(s.entry);
    return 0;
  }
  return sent;
}

// One TCP receive; -1 when the socket was invalid or broke (and was closed).
int32_t TcpReceive(const SockRef& s, uint16_t n, uint8_t* into) {
  if (!s.entry) return -1;
  int broken = 0;
  uint16_t got = Z9Sock_Receive(s.socket, n, into, &broken);
  if (broken) {
    Z9Res_Release(s.entry);
    return -1;
  }
  return got;
}

// NET_TCP_SEND (D; S D, N D, TEXT STR).
Z9VMSF_HANDLER(TcpSendText) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  const char* t = Z9VMStr_Chars(db, c.Op(3));
  uint16_t n = t ? Limit(c.Dint(2), Z9VMStr_Length(db, c.Op(3))) : 0;
  c.SetDint(0, TcpSend(s, n, reinterpret_cast<const uint8_t*>(t)));
  return 1;
}

// NET_TCP_RECEIVE (D; S D, N D, TEXT STR): TEXT := what arrived, unless locked.
Z9VMSF_HANDLER(TcpReceiveText) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  uint16_t text = c.Op(3);
  uint32_t cap = Z9VMStr_Ptr(db, text) ? Z9VMStr_Capacity(db, text) : 0;
  std::array<uint8_t, 256> buf{};
  int32_t got = TcpReceive(s, Limit(c.Dint(2), cap), buf.data());
  if (got >= 0 && cap != 0 && !Locked(c, 3, Z9LOCK_STRING))
    Z9VMStr_AssignText(db, text, reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));
  c.SetDint(0, std::max(got, 0));
  return 1;
}

// NET_TCP_SEND_BYTES (D; S D, N D, DATA ARR).
Z9VMSF_HANDLER(TcpSendBytes) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  Z9Str_Array a = Bytes(c, 3);
  c.SetDint(0, TcpSend(s, a.data ? Limit(c.Dint(2), a.count) : 0, a.data));
  return 1;
}

// NET_TCP_RECEIVE_BYTES (D; S D, N D, DATA ARR).
Z9VMSF_HANDLER(TcpReceiveBytes) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  Z9Str_Array a = Bytes(c, 3);
  std::array<uint8_t, 1> none{};
  int32_t got = TcpReceive(s, a.data ? Limit(c.Dint(2), a.count) : 0, a.data ? a.data : none.data());
  c.SetDint(0, std::max(got, 0));
  return 1;
}

// NET_TCP_IS_CONNECTED (B; S D).
Z9VMSF_HANDLER(IsConnected) {
  Z9BlkCall c{db, nullptr, operands};
  SockRef s = SocketOf(c, 1);
  bool up = false;
  if (s.entry) {
    int failed = 0;
    up = Z9Sock_IsConnected(s.socket, &failed) == 0;
    if (!up && failed) Z9Res_Release(s.entry);
  }
  c.SetBool(0, up);
  return 1;
}

// NET_SOCK_VALID (B; S D).
Z9VMSF_HANDLER(Valid) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetBool(0, Held(db, c.Dint(1)) != nullptr);
  return 1;
}

// NET_UDP_CREATE (D; PORT D); a locked output does nothing.
Z9VMSF_HANDLER(UdpCreate) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_32BIT)) return 1;
  int32_t out = -1;
  if (Z9Resource* e = Z9Res_FindFree(db)) {
    Z9Socket s = kZ9NoSocket;
    int failed = Z9Sock_OpenUdp(static_cast<uint16_t>(c.Dint(1)), &s);
    out = Hold(e, failed, s);
  }
  c.SetDint(0, out);
  return 1;
}

// NET_UDP_ADDRESS (B; IP STR, PORT D, A ARR).
Z9VMSF_HANDLER(UdpAddress) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  Z9Str_Array a = Bytes(c, 3);
  bool ok = AddressOk(a);
  if (ok) {
    // A text that is no address leaves A as it was and answers FALSE, rather
    // than a broadcast address and TRUE.
    std::array<char, 256> ip = TextZ(c, 1);
    Z9SockAddr addr{};
    ok = Z9Sock_ParseAddress(&addr, ip.data(), static_cast<uint16_t>(c.Dint(2)));
    if (ok) std::memcpy(a.data, &addr, sizeof addr);
  }
  c.SetBool(0, ok);
  return 1;
}

// One datagram of n bytes to address array a.
bool UdpSend(const Z9BlkCall& c, const Z9Str_Array& a, const uint8_t* bytes, uint16_t n) {
  SockRef s = SocketOf(c, 1);
  if (!s.entry) return false;
  Z9SockAddr to{};
  std::memcpy(&to, a.data, sizeof to);
  return Z9Sock_SendTo(s.socket, &to, bytes, n) == 0;
}

// NET_UDP_SEND (B; S D, N D, A ARR, TEXT STR).
Z9VMSF_HANDLER(UdpSendText) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  Z9Str_Array a = Bytes(c, 3);
  bool ok = false;
  if (AddressOk(a)) {
    const char* t = Z9VMStr_Chars(db, c.Op(5));
    uint16_t n = t ? Limit(c.Dint(2), Z9VMStr_Length(db, c.Op(5))) : 0;
    ok = UdpSend(c, a, reinterpret_cast<const uint8_t*>(t ? t : ""), n);
  }
  c.SetBool(0, ok);
  return 1;
}

// NET_UDP_SEND_BYTES (B; S D, N D, A ARR, DATA ARR).
Z9VMSF_HANDLER(UdpSendBytes) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  Z9Str_Array a = Bytes(c, 3);
  bool ok = false;
  if (AddressOk(a)) {
    Z9Str_Array d = Bytes(c, 5);
    static const uint8_t kNone = 0;
    ok = UdpSend(c, a, d.data ? d.data : &kNone, d.data ? Limit(c.Dint(2), d.count) : 0);
  }
  c.SetBool(0, ok);
  return 1;
}

// One datagram into `into` (at most size bytes); the sender into a. The count kept.
uint16_t UdpReceive(const Z9BlkCall& c, const Z9Str_Array& a, uint8_t* into, uint16_t size) {
  SockRef s = SocketOf(c, 1);
  if (!s.entry) return 0;
  Z9SockAddr from{};
  uint16_t got = std::min(Z9Sock_ReceiveFrom(s.socket, into, size, &from), size);
  if (got != 0) std::memcpy(a.data, &from, sizeof from);
  return got;
}

// NET_UDP_RECEIVE (D; S D, N D, A ARR, TEXT STR): TEXT gets the datagram
// whatever its lock flag says.
Z9VMSF_HANDLER(UdpReceiveText) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_32BIT)) return 1;
  Z9Str_Array a = Bytes(c, 3);
  int32_t out = 0;
  if (AddressOk(a)) {
    uint16_t text = c.Op(5);
    uint32_t cap = Z9VMStr_Ptr(db, text) ? Z9VMStr_Capacity(db, text) : 0;
    std::array<uint8_t, 256> buf{};
    uint16_t got = cap ? UdpReceive(c, a, buf.data(), Limit(c.Dint(2), cap)) : 0;
    if (cap) Z9VMStr_AssignText(db, text, reinterpret_cast<const char*>(buf.data()), got);
    out = got;
  }
  c.SetDint(0, out);
  return 1;
}

// NET_UDP_RECEIVE_BYTES (D; S D, N D, A ARR, DATA ARR).
Z9VMSF_HANDLER(UdpReceiveBytes) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_32BIT)) return 1;
  Z9Str_Array a = Bytes(c, 3);
  int32_t out = 0;
  if (AddressOk(a)) {
    Z9Str_Array d = Bytes(c, 5);
    if (d.data) out = UdpReceive(c, a, d.data, Limit(c.Dint(2), d.count));
  }
  c.SetDint(0, out);
  return 1;
}

const Z9VMSf_Row kRows[] = {
    {14, "NET_UDP_SEND_BYTES", 7, &UdpSendBytes},
    {15, "NET_UDP_RECEIVE_BYTES", 7, &UdpReceiveBytes},
    {148, "NET_TCP_LISTEN", 3, &Listen},
    {149, "NET_TCP_ACCEPT", 2, &Accept},
    {150, "NET_SOCK_CLOSE", 2, &Close},
    {151, "NET_TCP_SEND", 4, &TcpSendText},
    {152, "NET_TCP_RECEIVE", 4, &TcpReceiveText},
    {153, "NET_TCP_CONNECT", 3, &Connect},
    {154, "NET_TCP_IS_CONNECTED", 2, &IsConnected},
    {155, "NET_SOCK_VALID", 2, &Valid},
    {183, "NET_UDP_CREATE", 2, &UdpCreate},
    {184, "NET_UDP_ADDRESS", 5, &UdpAddress},
    {185, "NET_UDP_SEND", 6, &UdpSendText},
    {186, "NET_UDP_RECEIVE", 6, &UdpReceiveText},
    {214, "NET_TCP_SEND_BYTES", 5, &TcpSendBytes},
    {215, "NET_TCP_RECEIVE_BYTES", 5, &TcpReceiveBytes},
};
static_assert(sizeof kRows / sizeof kRows[0] == 16);

}  // namespace

std::span<const Z9VMSf_Row> Z9Sock_Rows() { return kRows; }
