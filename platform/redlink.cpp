/*
 * Supplies the redundancy link with threads, time and sockets. Many calls pass straight on to the
 * Z9Sock layer or the host helpers; the code of its own covers connecting out from a fixed local
 * port, waiting with a deadline and closing in an orderly way. Z9OS_ConnectFromLinkPort only
 * starts a connection; Z9OS_WaitSocket for writing and then Z9OS_IsConnected tell whether it came
 * up. The local address text is shared under g_addrMutex and picks the address that outgoing
 * connections leave from.
 */
#include "platform/redlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host/hosttime.h"
#include "platform/threadprio.h"

namespace {

std::mutex g_addrMutex;
std::string g_localText;

int Fd(Z9Socket s) { return static_cast<int>(s); }

struct ThreadStart {
  void (*procedure)(void*);
  void* argument;
  bool high;
};

}  // namespace

bool Z9OS_StartThread(void (*procedure)(void*), bool high, void* argument) {
  ThreadStart start{procedure, argument, high};
  pthread_t t;
  // The start data lives on the heap because this call may return before the new thread reads it.
  // The thread owns the copy and deletes it; when no thread was created it is deleted here.
  auto* copy = new ThreadStart(start);
  auto entry = [](void* p) -> void* {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    // Set from inside the new thread, because the priority call acts on the calling thread.
    Z9OS_SetThreadPriority(s.high);
    s.procedure(s.argument);
    return nullptr;
  };
  if (pthread_create(&t, nullptr, entry, copy) != 0) {
    delete copy;
    return false;
  }
  pthread_detach(t);
  return true;
}

void Z9OS_SetThreadPriority(bool high) { Z9OS_ApplyPriority(high ? kZ9OSPriorityHigh : kZ9OSPriorityLow); }

void Z9OS_ApplyPriority(int priority) { Thread_ApplyPriority(priority); }

void Z9OS_Sleep(uint32_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  // An interrupted sleep writes the time left back into ts, so the loop sleeps only the remainder.
  // 1500 ms starts as 1 s and 500000000 ns.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

uint32_t Z9OS_TickCount() { return HostTime_TickMs(); }

uint32_t Z9OS_InetAddr(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

void Z9OS_SetLocalAddressText(const char* text) {
  std::lock_guard<std::mutex> lock(g_addrMutex);
  g_localText = text ? text : "";
}

const char* Z9OS_LocalAddressText() {
  // Each thread gets its own copy, so the pointer stays valid after the lock is released, until
  // the same thread calls again.
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_addrMutex);
  copy = g_localText;
  return copy.c_str();
}

uint32_t Z9OS_LocalAddress() {
  std::lock_guard<std::mutex> lock(g_addrMutex);
  // An empty text does not parse and so gives all ones, which Z9OS_ConnectFromLinkPort takes as
  // "no address set".
  return Z9OS_InetAddr(g_localText.c_str());
}

int Z9OS_Listen(uint16_t port, int backlog, Z9Socket* out) { return Z9Sock_Listen(port, backlog, out); }

void Z9OS_CloseSocket(Z9Socket s) {
  if (s != kZ9NoSocket) close(Fd(s));
}

Z9Socket Z9OS_Accept(Z9Socket listener) { return Z9Sock_Accept(listener); }

uint16_t Z9OS_Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken) {
  return Z9Sock_Send(s, n, bytes, broken);
}

uint16_t Z9OS_Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
  return Z9Sock_Receive(s, n, buffer, broken);
}

int Z9OS_IsConnected(Z9Socket s, int* failed) { return Z9Sock_IsConnected(s, failed); }

int Z9OS_ConnectFromLinkPort(const char* address, uint16_t port, Z9Socket* out, int* pending) {
  *out = kZ9NoSocket;
  *pending = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  auto fail = [&] {
    close(fd);
    *pending = 0;
    return 1;
  };
  int flags = fcntl(fd, F_GETFL, 0);
  // Has to come before connect, which would otherwise block until the partner answers or the
  // system gives up.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  int one = 1;
  // The fixed local port is taken again at every reconnect: a connection
  // still in TIME_WAIT must not refuse the bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kZ9OSLinkPort);
  uint32_t own = Z9OS_LocalAddress();
  // Without a link address of its own, the connection leaves from the socket layer's bind address.
  local.sin_addr.s_addr = own == 0xFFFFFFFFu ? Z9Sock_BindAddress() : own;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &to.sin_addr) != 1) return fail();
  // A connect still under way is the normal case here. One that completes at once is also reported
  // as pending, so callers follow a single path.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN && errno != EWOULDBLOCK)
    return fail();
  *out = static_cast<Z9Socket>(fd);
  *pending = 1;
  return 0;
}

int Z9OS_WaitSocket(Z9Socket s, bool write, uint32_t ms) {
  if (s == kZ9NoSocket) return -1;
  pollfd p{Fd(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r;
  do {
    // poll takes a signed time and waits without limit on a negative one, so larger values are cut
    // to the highest int.
    r = poll(&p, 1, static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFF : ms));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & (POLLIN | POLLOUT)) return 1;  // a hang-up with data still reads it
  // Only error, hang-up or an invalid descriptor is left at this point.
  return -1;
}
