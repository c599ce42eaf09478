// Socket layer on BSD sockets (see sockets.h).
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/hostlog.h"

namespace {

// Startup calls not yet matched by a Cleanup.
std::atomic<int> g_users{0};
std::atomic<uint32_t> g_bindAddr{INADDR_ANY};  // network order
thread_local int g_lastError = 0;  // errno of this thread's last failed open

// Keeps errno for Z9Sock_LastError and answers 1 (the failure result).
int Failed(int fd) {
  // Saved before close, which may overwrite errno.
  g_lastError = errno;
  if (fd >= 0) close(fd);
  return 1;
}

int Fd(Z9Socket s) { return static_cast<int>(s); }
Z9Socket Sock(int fd) { return fd < 0 ? kZ9NoSocket : static_cast<Z9Socket>(fd); }

// An interrupted call counts as would-block, so a signal makes the caller try again later instead
// of giving up the connection.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool SetNonBlocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  int fl = fcntl(fd, F_GETFL, 0);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

sockaddr_in LocalAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only the port needs converting; g_bindAddr is already in network order.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = g_bindAddr.load();
  return a;
}

// Binds fd to the bind address and port. A port below 1024 refused for lack
// of rights gets one line naming the port and the ways out.
bool BindLocal(int fd, uint16_t port) {
  sockaddr_in a = LocalAddr(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  // The readlink and the logging below may change errno, so bind's error is kept here and put back
  // before returning, for Failed to record.
  int err = errno;
  if ((err == EACCES || err == EPERM) && port != 0 && port < 1024) {
    // The capability is granted to this program's file: name it.
    char exe[PATH_MAX] = "z9runtime";
    // readlink adds no terminating zero, so one byte is held back for it. If it fails, the default
    // name stays in the message.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = 0;
    HostLog(kHostLogError,
            "port %u needs the right to bind ports below 1024: choose another port (/port=1502) "
            "or grant the capability (setcap cap_net_bind_service=+ep %s)",
            static_cast<unsigned>(port), HostLog_Quote(exe, std::strlen(exe), 200).c_str());
  }
  errno = err;
  return false;
}

// A readiness test with a zero time-out: 1 ready, 0 not, -1 the test failed
// or the socket is in error.
int PollNow(int fd, short events) {
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) return WouldBlock(errno) ? 0 : -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  // Hang-up and error count as ready: the read or accept that follows then reports what happened.
  if (p.revents & (events | POLLHUP | POLLERR)) return 1;
  return 0;
}

}  // namespace

int Z9Sock_Startup() {
  // With SIGPIPE ignored, writing to a connection the other end has closed returns an error
  // instead of ending the process. Further calls while the count is above 0 only add to it.
  if (g_users.fetch_add(1) == 0) std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

void Z9Sock_Cleanup() {
  int u = g_users.load();
  // Decrements only while the count is above 0, so a surplus Cleanup cannot push it negative and
  // make the next Startup skip its signal step. A failed exchange reloads u.
  while (u > 0 && !g_users.compare_exchange_weak(u, u - 1)) {
  }
}

int Z9Sock_SetBindAddress(const char* dotted) {
  if (dotted == nullptr || *dotted == 0) {
    g_bindAddr = INADDR_ANY;
    return 0;
  }
  in_addr a{};
  // Text that does not parse leaves the previous bind address in force. Sockets already open keep
  // the address they were bound to in either case.
  if (inet_pton(AF_INET, dotted, &a) != 1) return 1;
  g_bindAddr = a.s_addr;
  return 0;
}

uint32_t Z9Sock_BindAddress() { return g_bindAddr.load(); }

int Z9Sock_LastError() { return g_lastError; }

int Z9Sock_Listen(uint16_t port, int backlog, Z9Socket* out) {
  *out = kZ9NoSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(fd);
  int one = 1;
  // Lets the port be bound again after a restart while old connections on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The chain stops at the first step that fails, so the errno kept by Failed belongs to that
  // step.
  if (!SetNonBlocking(fd) || !BindLocal(fd, port) || listen(fd, backlog) != 0) return Failed(fd);
  *out = Sock(fd);
  return 0;
}

// The system's stream operations, behind the table below.
namespace {

void SystemClose(Z9Socket s) {
  if (s == kZ9NoSocket) return;
  // Linger switched on with a time of 0 makes close drop unsent data and reset the connection, so
  // it does not stay in TIME_WAIT on this side.
  linger l{1, 0};
  setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(Fd(s));
}

}  // namespace

Z9Socket Z9Sock_Accept(Z9Socket listener) {
  if (listener == kZ9NoSocket) return kZ9NoSocket;
  // Looking first is far cheaper than an accept that finds nothing, which
  // builds and frees a socket each time.
  if (PollNow(Fd(listener), POLLIN) <= 0) return kZ9NoSocket;
  // The connection can vanish between the test and this call; a listener from Z9Sock_Listen is
  // non-blocking, so accept then fails at once. The flags are given again because Linux does not
  // pass them on from the listener.
  int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kZ9NoSocket;
  int one = 1;
  // Small messages go out at once instead of being held back to be joined with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Sock(fd);
}

namespace {

uint16_t SystemSend(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken) {
  *broken = 0;
  if (s == kZ9NoSocket) {
    *broken = 1;
    return 0;
  }
  if (n == 0) return 0;
  // The system may take only part: with n = 200 and room for 120 the answer is 120, and the caller
  // has to send the other 80. An answer of 0 with *broken at 0 means try again later.
  ssize_t r = send(Fd(s), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0) {
    if (!WouldBlock(errno)) *broken = 1;
    return 0;
  }
  return static_cast<uint16_t>(r);
}

uint16_t SystemReceive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
  *broken = 0;
  if (s == kZ9NoSocket) {
    *broken = 1;
    return 0;
  }
  if (n == 0) {
    // Nothing to take: only the readiness test can find the socket broken.
    if (PollNow(Fd(s), POLLIN) < 0) *broken = 1;
    return 0;
  }
  // A receive that finds nothing says would-block, one on a broken socket
  // fails: the same answers as a readiness test first, in one call.
  ssize_t r = recv(Fd(s), buffer, n, MSG_DONTWAIT);
  // n is above 0 here, so a result of 0 can only mean that the other end has closed its sending
  // side.
  if (r == 0) {
    *broken = 1;
    return 0;
  }
  if (r < 0) {
    if (!WouldBlock(errno)) *broken = 1;
    return 0;
  }
  return static_cast<uint16_t>(r);
}

int SystemConnect(const char* dotted, uint16_t port, Z9Socket* out, int* pending) {
  *out = kZ9NoSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  auto fail = [&] {
    close(fd);
    *pending = 0;
    return 1;
  };
  if (!SetNonBlocking(fd)) return fail();
  // Port 0 lets the system choose the local port while the configured address is kept. Without a
  // configured address no bind is needed, since connect picks the source address itself.
  if (g_bindAddr.load() != INADDR_ANY && !BindLocal(fd, 0)) return fail();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (dotted == nullptr || inet_pton(AF_INET, dotted, &to.sin_addr) != 1) return fail();
  // Success here means the attempt has started, not that the peer answered; SystemIsConnected
  // finds out how it ended.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS &&
      !WouldBlock(errno)) {
    return fail();
  }
  *out = Sock(fd);
  *pending = 1;
  return 0;
}

// Answers 0 once connected. An answer of 1 means still under way while *failed is 0, and given up
// when *failed is 1.
int SystemIsConnected(Z9Socket s, int* failed) {
  *failed = 0;
  if (s == kZ9NoSocket) {
    *failed = 1;
    return 1;
  }
  pollfd p{Fd(s), POLLOUT, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) {
    if (WouldBlock(errno)) return 1;
    *failed = 1;
    return 1;
  }
  if (r == 0) return 1;
  // A refused connection also becomes writable, so POLLOUT alone proves nothing. SO_ERROR holds
  // the outcome of the connect, and reading it clears it.
  int err = 0;
  socklen_t len = sizeof err;
  if ((p.revents & (POLLERR | POLLNVAL)) ||
      getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    *failed = 1;
    return 1;
  }
  if (p.revents & POLLHUP) {
    *failed = 1;
    return 1;
  }
  return (p.revents & POLLOUT) ? 0 : 1;
}

constexpr Z9SockStreamOps kSystemStream = {&SystemClose, &SystemSend, &SystemReceive, &SystemConnect,
                                           &SystemIsConnected};
// The table put in, and a copy of it that the stream calls take their entry
// from: a call reads the entry straight from here, without a pointer to
// follow first. Both change only while no other thread uses the layer.
const Z9SockStreamOps* g_streamSet = &kSystemStream;
Z9SockStreamOps g_stream = kSystemStream;

}  // namespace

const Z9SockStreamOps& Z9Sock_SystemStreamOps() { return kSystemStream; }

// Null puts the system table back. The earlier table is returned so that a caller can restore it
// later. The entries are copied, so changing *ops afterwards has no effect until it is set again.
const Z9SockStreamOps* Z9Sock_SetStreamOps(const Z9SockStreamOps* ops) {
  const Z9SockStreamOps* before = g_streamSet;
  g_streamSet = ops != nullptr ? ops : &kSystemStream;
  g_stream = *g_streamSet;
  return before;
}

void Z9Sock_Close(Z9Socket s) { g_stream.close(s); }

uint16_t Z9Sock_Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken) {
  return g_stream.send(s, n, bytes, broken);
}

uint16_t Z9Sock_Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
  return g_stream.receive(s, n, buffer, broken);
}

int Z9Sock_Connect(const char* dotted, uint16_t port, Z9Socket* out, int* pending) {
  return g_stream.connect(dotted, port, out, pending);
}

int Z9Sock_IsConnected(Z9Socket s, int* failed) { return g_stream.isConnected(s, failed); }

int Z9Sock_OpenUdp(uint16_t port, Z9Socket* out) {
  *out = kZ9NoSocket;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(fd);
  bool ok = SetNonBlocking(fd);
  // With port 0 and no bind address the socket stays unbound, and the system assigns a port at the
  // first send.
  if (ok && (port != 0 || g_bindAddr.load() != INADDR_ANY)) ok = BindLocal(fd, port);
  if (!ok) return Failed(fd);
  *out = Sock(fd);
  return 0;
}

int Z9Sock_OpenUdpAt(uint32_t address, uint16_t port, Z9Socket* out) {
  *out = kZ9NoSocket;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in a = LocalAddr(port);
  // A configured bind address takes precedence; the address argument counts only when none is set.
  if (a.sin_addr.s_addr == INADDR_ANY) a.sin_addr.s_addr = address;
  if (!SetNonBlocking(fd) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 1;
  }
  *out = Sock(fd);
  return 0;
}

void Z9Sock_EnableBroadcast(Z9Socket s) {
  if (s == kZ9NoSocket) return;
  int one = 1;
  // The system refuses datagrams to a broadcast address on a socket without this option.
  setsockopt(Fd(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

int Z9Sock_SendTo(Z9Socket s, const Z9SockAddr* to, const uint8_t* bytes, uint16_t n) {
  if (s == kZ9NoSocket || to == nullptr) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Z9SockAddr holds port and address in network order, as Z9Sock_ParseAddress and
  // Z9Sock_ReceiveFrom fill them, so neither is converted here.
  a.sin_port = to->port;
  a.sin_addr.s_addr = to->address;
  ssize_t r = sendto(Fd(s), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A full send buffer is reported as 1 like any other failure; nothing is queued for a later try.
  return r == static_cast<ssize_t>(n) ? 0 : 1;
}

uint16_t Z9Sock_ReceiveFrom(Z9Socket s, uint8_t* buffer, uint16_t size, Z9SockAddr* from) {
  if (s == kZ9NoSocket) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ssize_t r = recvfrom(Fd(s), buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  // Nothing waiting, an error and an empty datagram all answer 0 and leave *from untouched. A
  // datagram longer than size is cut to it and the rest is lost.
  if (r <= 0) return 0;
  if (from != nullptr) {
    std::memset(from, 0, sizeof *from);
    from->family = AF_INET;
    from->port = a.sin_port;
    from->address = a.sin_addr.s_addr;
  }
  return static_cast<uint16_t>(r);
}

bool Z9Sock_ParseAddress(Z9SockAddr* out, const char* text, uint16_t port) {
  std::memset(out, 0, sizeof *out);
  out->family = AF_INET;
  char host[64];
  const char* addr = text != nullptr ? text : "";
  const char* colon = std::strchr(addr, ':');
  size_t len = std::strlen(addr);
  bool portOk = true;
  // The length test keeps the host part and its zero inside the buffer. A longer text is not
  // split, so its colon makes the address parse below fail.
  if (colon != nullptr && len < sizeof host) {
    size_t n = static_cast<size_t>(colon - addr);
    std::memcpy(host, addr, n);
    host[n] = 0;
    const char* digits = colon + 1;
    size_t nd = std::strspn(digits, "0123456789");
    unsigned long v = std::strtoul(digits, nullptr, 10);
    // strtoul alone would accept a sign, leading spaces or trailing text, so the digits are
    // checked separately. "1502" passes, "70000" has five digits but exceeds 65535, and an empty
    // port fails on nd.
    portOk = nd > 0 && nd <= 5 && digits[nd] == 0 && v <= 65535;
    // A port in the text replaces the argument, which serves as the default when there is no
    // colon.
    port = static_cast<uint16_t>(v);
    addr = host;
  }
  in_addr a{};
  bool ok = inet_pton(AF_INET, addr, &a) == 1;
  // The record is filled even when parsing fails, with all ones for a bad address, so callers have
  // to go by the result.
  out->address = ok ? a.s_addr : 0xFFFFFFFFu;
  out->port = htons(port);
  return ok && portOk;
}
