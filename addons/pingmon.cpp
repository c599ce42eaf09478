/*
 * Pings a fixed set of targets, each from its own thread, and keeps the latest answer for callers
 * to poll. Ping_Start ends the target's previous thread, fills in the settings and launches
 * PingThread, which sends an echo when one is due, stores the result and pauses on g_wake. The run
 * flag carries a stop everywhere: the thread loop, its pause and the reply wait in Ping_Echo all
 * watch it. Ping_Stop only signals, while Ping_Start and Ping_StopAll also join, under g_control.
 */
#include "addons/pingmon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/host/hosttime.h"
#include "platform/sockets.h"
#include "platform/threadprio.h"

namespace {

// Address, interval and timeout are plain fields: they are written only after the old thread is
// joined and before the new one starts, so the thread reads them without a lock. What changes
// while it runs is atomic.
struct PingTarget {
  char address[24] = {};
  uint32_t interval = 0;
  uint32_t timeout = 0;
  std::atomic<uint8_t> run{0};
  std::atomic<uint8_t> pingNow{0};
  std::atomic<uint32_t> lastPing{0};
  std::atomic<uint8_t> result{0};
  int32_t index = 0;
  std::thread thread;
};

// Never destroyed: a process that ends with target threads running (a reboot
// request, the end of the driver) must not meet joinable threads in static
// destructors.
PingTarget* const g_targets = new PingTarget[kPingTargets];
std::mutex g_control;        // start and stop
std::mutex g_wakeLock;       // the passes' pause
std::condition_variable g_wake;
std::atomic<PingEchoFn> g_echo{nullptr};
std::atomic<uint32_t (*)()> g_tick{nullptr};
std::atomic<uint32_t> g_passMs{1000};
// Shared by all targets, so echoes in flight at the same time carry different sequence numbers.
std::atomic<uint16_t> g_sequence{0};

uint32_t Tick() {
  uint32_t (*t)() = g_tick.load();
  return t != nullptr ? t() : HostTime_TickMs();
}

// A replacement echo gets the same run flag, so it too can end early on a stop.
int Echo(const PingTarget& t) {
  PingEchoFn fn = g_echo.load();
  return fn != nullptr ? fn(t.address, t.timeout, &t.run) : Ping_Echo(t.address, t.timeout, &t.run);
}

void PingThread(PingTarget* t) {
  Thread_ApplyPriority(kPingThreadPriority);
  while (t->run.load()) {
    uint32_t now = Tick();
    // Checked once per pass, so the interval is rounded up to passes: with 1000 ms passes and an
    // interval of 2500 ms, the next echo goes out after about 3000 ms.
    if (t->pingNow.load() || HostTime_TickDiff(now, t->lastPing.load()) >= t->interval) {
      t->pingNow.store(0);
      // Takes the time from before the echo, so the interval counts from one start to the next,
      // whatever the reply took.
      t->lastPing.store(now);
      int answered = Echo(*t);
      // One lost packet does not mark the target down; a silent one costs up to twice the timeout
      // before the result turns 0.
      if (!answered && t->run.load()) answered = Echo(*t);
      // A stop under way keeps the result it is about to clear.
      if (t->run.load()) t->result.store(answered ? 1 : 0);
    }
    std::unique_lock<std::mutex> lock(g_wakeLock);
    // The predicate ends the pause at once on this target's stop, while a wake meant for another
    // target lets it wait on.
    g_wake.wait_for(lock, std::chrono::milliseconds(g_passMs.load()), [t] { return t->run.load() == 0; });
  }
}

// Stops a target's thread and waits for it (caller holds g_control).
void StopAndJoin(PingTarget& t) {
  {
    // The flag is cleared under the lock the pause checks it with. Otherwise the wake could fall
    // between check and sleep, and the stop would wait out a whole pass.
    std::lock_guard<std::mutex> lock(g_wakeLock);
    t.run.store(0);
  }
  g_wake.notify_all();
  if (t.thread.joinable()) t.thread.join();
}

// The Internet checksum: the complement of the one's complement sum of big-endian 16-bit words, an
// odd last byte being the high half. Carries are folded back in, so 0x1A2B3 becomes 0xA2B4 before
// the complement.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr size_t kIcmpHeader = 8;
constexpr size_t kEchoData = 32;

}  // namespace

void Ping_Start(int target, const char* address, uint32_t intervalMs, uint32_t timeoutMs) {
  if (target < 0 || target >= kPingTargets || address == nullptr) return;
  std::lock_guard<std::mutex> lock(g_control);
  PingTarget& t = g_targets[target];
  // Must come before the fields are rewritten, since the old thread reads them; assigning to a
  // thread object that is still joinable would also end the process.
  StopAndJoin(t);
  std::memset(t.address, 0, sizeof t.address);
  // Copies at most 23 characters; the cleared buffer supplies the terminator.
  std::strncpy(t.address, address, sizeof t.address - 1);
  t.interval = intervalMs;
  t.timeout = timeoutMs;
  t.index = target;
  t.run.store(1);
  // Makes the first pass send at once instead of waiting for the interval.
  t.pingNow.store(1);
  t.thread = std::thread(PingThread, &t);
}

// Returns without waiting for an echo in progress. The thread object stays joinable until the next
// Ping_Start or Ping_StopAll collects it.
void Ping_Stop(int target) {
  if (target < 0 || target >= kPingTargets) return;
  {
    std::lock_guard<std::mutex> lock(g_wakeLock);
    g_targets[target].run.store(0);
  }
  g_wake.notify_all();
}

void Ping_StopAll() {
  std::lock_guard<std::mutex> lock(g_control);
  // Every target told at once (one wake for all), then each waited for.
  {
    std::lock_guard<std::mutex> wake(g_wakeLock);
    for (int k = 0; k < kPingTargets; ++k) g_targets[k].run.store(0);
  }
  g_wake.notify_all();
  for (int k = 0; k < kPingTargets; ++k) {
    PingTarget& t = g_targets[k];
    if (t.thread.joinable()) t.thread.join();
    // Cleared after the join, when the thread can no longer store a result over it.
    t.result.store(0);
  }
}

bool Ping_Result(int target) {
  return target >= 0 && target < kPingTargets && g_targets[target].result.load() != 0;
}

bool Ping_Running(int target) {
  return target >= 0 && target < kPingTargets && g_targets[target].run.load() != 0;
}

bool Ping_IsOurReply(const uint8_t* bytes, size_t n, bool ipHeader, uint32_t from, uint32_t target,
                     bool checkId, uint16_t id, uint16_t seq) {
  if (bytes == nullptr || from != target) return false;
  size_t at = 0;
  if (ipHeader) {
    if (n < 20 || (bytes[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    at = static_cast<size_t>(bytes[0] & 0x0F) * 4;
    if (at < 20 || at > n || bytes[9] != IPPROTO_ICMP) return false;
    uint32_t source;
    std::memcpy(&source, bytes + 12, 4);
    if (source != target) return false;
  }
  // The offset is 0 or was checked against n above, so the subtraction cannot wrap.
  if (n - at < kIcmpHeader) return false;
  const uint8_t* icmp = bytes + at;
  if (icmp[0] != 0 || icmp[1] != 0) return false;  // echo reply only
  uint16_t gotId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  uint16_t gotSeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  return (!checkId || gotId == id) && gotSeq == seq;
}

// Answers 1 for a matching reply and 0 for everything else, be it a timeout, a stop, a socket
// error or an address that is not numeric.
int Ping_Echo(const char* address, uint32_t timeoutMs, const std::atomic<uint8_t>* run) {
  if (address == nullptr) return 0;
  in_addr_t target = inet_addr(address);
  if (target == INADDR_NONE) return 0;
  bool raw = false;
  // The ICMP datagram socket is tried first because it needs no raw-socket privilege. The raw
  // fallback delivers replies with their IP header, which the flag tells Ping_IsOurReply.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return 0;
  uint32_t local = Z9Sock_BindAddress();
  if (local != htonl(INADDR_ANY)) {
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      close(fd);
      return 0;
    }
  }
  uint16_t id = static_cast<uint16_t>(getpid() ^ 0x5A39);
  uint16_t seq = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
  // Type 8, code 0 is an echo request; the checksum bytes stay 0 while the sum is computed.
  uint8_t packet[kIcmpHeader + kEchoData] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                                             static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  for (size_t i = 0; i < kEchoData; ++i) packet[kIcmpHeader + i] = static_cast<uint8_t>('a' + i % 23);
  uint16_t sum = Checksum(packet, sizeof packet);
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = target;
  if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof packet)) {
    close(fd);
    return 0;
  }
  // A datagram socket's identifier is its local port, set by the host.
  bool checkId = raw;
  // Read after the send, by which time the host has assigned the port. If the query fails, replies
  // are matched by sender and sequence number alone.
  if (!raw) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
      id = ntohs(me.sin_port);
      checkId = true;
    }
  }
  int answered = 0;
  uint32_t start = HostTime_TickMs();
  while (!answered) {
    if (run != nullptr && run->load() == 0) break;
    uint32_t spent = HostTime_TickDiff(HostTime_TickMs(), start);
    if (spent >= timeoutMs) break;
    // Waits at most 100 ms at a time so that a stop is noticed soon: a timeout of 250 ms is waited
    // as about 100, 100 and 50.
    uint32_t slice = timeoutMs - spent < 100 ? timeoutMs - spent : 100;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(slice)) <= 0) continue;
    uint8_t reply[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    // A packet that does not match leaves the loop waiting for the rest of the timeout, as a raw
    // socket also receives other ICMP traffic.
    answered = Ping_IsOurReply(reply, static_cast<size_t>(n), raw, from.sin_addr.s_addr, target, checkId, id, seq);
  }
  close(fd);
  return answered;
}

// Null brings back Ping_Echo; a running thread picks up the change at its next echo.
void Ping_SetEcho(PingEchoFn echo) { g_echo.store(echo); }
void Ping_SetTickSource(uint32_t (*tick)()) { g_tick.store(tick); }
void Ping_SetPassMs(uint32_t ms) { g_passMs.store(ms); }
