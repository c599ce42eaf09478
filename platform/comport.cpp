// Serial port layer (see comport.h) on Linux ttys.
#include "platform/comport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/host/hostlog.h"
#include "platform/host/hostsettings.h"
#include "platform/host/slotline.h"
#include "platform/threadprio.h"

namespace {

constexpr uint32_t kClosedHandle = 0xFFFFFFFFu;
constexpr int kTxIdleMs = 15;      // turn of a closed port's thread
constexpr int kTxTurnMs = 5;       // pause between turns of an open port
constexpr int kTxPollMs = 5;       // wait for room in the device, between close checks
constexpr int kNoRoomWaits = 11;   // 1-ms waits of a write that finds no room
constexpr int kTxPriority = 115;   // controller scale, applied with --realtime

struct BaudRow {
  int rate;
  speed_t speed;
};
constexpr BaudRow kBauds[] = {{300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
                              {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                              {57600, B57600}, {115200, B115200}};
constexpr char kParities[] = "NOEMS";

// One table entry per port number, for the life of the process.
//
// The ring is a single-writer, single-reader queue: `head` counts bytes ever
// queued (advanced by the writer), `tail` bytes ever taken off (advanced by
// the transmit thread once they are out on the device, or by a close). Both
// run freely; head - tail is the queued count, so a full ring (2048) and an
// empty one (0) are never confused.
struct PortEntry {
  std::mutex device;              // held by the thread while it uses fd, and by open/close
  int fd = -1;                    // -1 = closed
  std::atomic<uint32_t> handle{kClosedHandle};  // opening of the port the fd belongs to
  std::atomic<bool> closing{false};
  bool hasThread = false;
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::atomic<bool> queued{false};
  std::atomic<int32_t> received{0};
  ComPortSettings settings{};
  std::atomic<bool> line{false};  // COM0 on the backplane's in-process line
  uint8_t ring[kComPortRingSize];
};

PortEntry g_ports[kComPortCount];
std::mutex g_openLock;                      // open and close of any port
std::atomic<uint32_t> g_nextHandle{1};
std::atomic<bool> g_hold{false};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t NewHandle() {
  uint32_t h;
  do {
    h = g_nextHandle.fetch_add(1);
  } while (h == 0 || h == kClosedHandle);
  return h;
}

// The entry of an open record whose opening is still current, else null.
PortEntry* EntryOf(const ComPort* p) {
  if (p == nullptr || !ComPort_IsOpen(p) || p->port < 0 || p->port >= kComPortCount) return nullptr;
  PortEntry* e = &g_ports[p->port];
  return e->handle.load() == p->handle ? e : nullptr;
}

int32_t DeviceCount(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Writes n bytes until all are out, the device fails, or a close waits.
void WriteAll(PortEntry* e, const uint8_t* b, uint32_t n) {
  uint32_t done = 0;
  while (done < n && !e->closing.load()) {
    ssize_t r = write(e->fd, b + done, n - done);
    if (r > 0) {
      done += static_cast<uint32_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      pollfd q{e->fd, POLLOUT, 0};
      poll(&q, 1, kTxPollMs);
    } else {
      return;  // the device failed: the bytes are gone
    }
  }
}

// One turn of a port's transmit thread.
void ComPort_TxService(int port) {
  PortEntry* e = &g_ports[port];
  std::unique_lock<std::mutex> lock(e->device);
  if (e->fd < 0 || g_hold.load()) {
    lock.unlock();
    SleepMs(kTxIdleMs);
    return;
  }
  e->queued.store(false);
  e->received.store(DeviceCount(e->fd));
  uint32_t tail = e->tail.load(std::memory_order_relaxed);
  uint32_t head = e->head.load(std::memory_order_acquire);
  uint32_t n = head - tail;
  if (n == 0) {
    lock.unlock();
    SleepMs(kTxTurnMs);
    return;
  }
  uint8_t out[kComPortRingSize];
  for (uint32_t i = 0; i < n; ++i) out[i] = e->ring[(tail + i) % kComPortRingSize];
  WriteAll(e, out, n);
  e->tail.store(head, std::memory_order_release);
  lock.unlock();
  SleepMs(kTxTurnMs);
}

void* ComPort_TxThread(void* arg) {
  int port = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Thread_ApplyPriority(kTxPriority);
  for (;;) ComPort_TxService(port);
  return nullptr;
}

bool StartTxThread(int port) {
  pthread_t t;
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(port));
  if (pthread_create(&t, nullptr, ComPort_TxThread, arg) != 0) return false;
  pthread_detach(t);
  return true;
}

bool StopCode(float stop, uint8_t* code) {
  if (stop > 0.99f && stop < 1.01f) *code = 1;
  else if (stop > 1.49f && stop < 1.51f) *code = 3;
  else if (stop > 1.99f && stop < 2.01f) *code = 2;
  else return false;
  return true;
}

}  // namespace

bool ComPort_LineSettings(const ComPortSettings& s, termios* out) {
  if (s.baudCode < 1 || s.baudCode > std::size(kBauds) || s.dataBits < 4 || s.dataBits > 8) {
    return false;
  }
  termios& t = *out;
  cfmakeraw(&t);
  t.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | IXANY | INPCK));
  t.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS));
  t.c_cflag |= CLOCAL | CREAD;
  static constexpr tcflag_t kSizes[] = {CS5, CS5, CS6, CS7, CS8};  // 4 data bits run as 5
  t.c_cflag |= kSizes[s.dataBits - 4];
  switch (s.parityCode) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.stopCode != 1) t.c_cflag |= CSTOPB;  // 1.5 is what two give at 5 data bits
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = kBauds[s.baudCode - 1].speed;
  return cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0;
}

namespace {

// A pty keeps 8 data bits without parity whatever it is asked: what the
// device can express is applied, the rest stays recorded in the table.
bool Configure(int fd, const ComPortSettings& s) {
  termios t{};
  if (tcgetattr(fd, &t) != 0 || !ComPort_LineSettings(s, &t)) return false;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);  // ptys refuse modem lines: ignored
  return true;
}

}  // namespace

bool ComPort_ParseSettings(const char* text, int* port, ComPortSettings* out) {
  if (text == nullptr || strncasecmp(text, "COM", 3) != 0) return false;
  const char* d = text + 3;
  int n;
  const char* fields;
  if (d[0] >= '0' && d[0] <= '9' && d[1] == ':') {
    n = d[0] - '0';
    fields = d + 2;
  } else if (d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] == ':') {
    n = (d[0] - '0') * 10 + (d[1] - '0');
    fields = d + 3;
  } else {
    return false;
  }
  if (n >= kComPortCount) return false;
  int baud = 0, data = 0;
  char parity = 0;
  float stop = 0;
  if (std::sscanf(fields, "%d,%c,%d,%f", &baud, &parity, &data, &stop) != 4) return false;
  ComPortSettings s{};
  for (size_t i = 0; i < std::size(kBauds); ++i) {
    if (kBauds[i].rate == baud) s.baudCode = static_cast<uint8_t>(i + 1);
  }
  const char* pc = parity != 0 ? std::strchr(kParities, parity & ~0x20) : nullptr;
  if (s.baudCode == 0 || pc == nullptr || data < 4 || data > 8 || !StopCode(stop, &s.stopCode)) {
    return false;
  }
  s.parityCode = static_cast<uint8_t>(pc - kParities);
  s.dataBits = static_cast<uint8_t>(data);
  *port = n;
  *out = s;
  return true;
}

void ComPort_Init(ComPort* p) { *p = ComPort{}; }

bool ComPort_IsOpen(const ComPort* p) { return p->handle != 0 && p->handle != kClosedHandle; }

bool ComPort_IsInUse(int port) {
  return port >= 0 && port < kComPortCount && g_ports[port].handle.load() != kClosedHandle;
}

namespace {

thread_local char t_openFailure[160];

// Records why this thread's open refused (the texts one after the other);
// answers 0, the refusal.
int OpenRefused(const std::string& what, const char* why = "") {
  std::snprintf(t_openFailure, sizeof t_openFailure, "%s%s", what.c_str(), why);
  return 0;
}

}  // namespace

const char* ComPort_OpenFailure() { return t_openFailure; }

int ComPort_Open(ComPort* p, const char* text) {
  t_openFailure[0] = 0;
  if (ComPort_IsOpen(p)) return 1;
  int port;
  ComPortSettings s;
  if (!ComPort_ParseSettings(text, &port, &s))
    return OpenRefused("not a port setting (COM0..COM40:baud,parity,data bits,stop bits)");
  std::lock_guard<std::mutex> openLock(g_openLock);
  if (ComPort_IsInUse(port)) return OpenRefused("COM" + std::to_string(port), " is open already");
  PortEntry* e = &g_ports[port];
  if (port == 0 && SlotLine_Active()) {
    uint32_t handle = NewHandle();
    {
      std::lock_guard<std::mutex> lock(e->device);
      e->received.store(0);
      e->settings = s;
      e->line = true;
      e->handle.store(handle);
    }
    SlotLine_Purge();
    p->handle = handle;
    p->port = 0;
    return 1;
  }
  std::string device = HostSettings_ComDevice(port);
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ComPort_Init(p);
    return OpenRefused(HostLog_Quote(device) + ": ", std::strerror(err));
  }
  const char* why = nullptr;
  if (!isatty(fd)) {
    why = " is not a serial device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = " is in use (by another program, or open under another COM number)";
  } else {
    ioctl(fd, TIOCEXCL);
    if (!Configure(fd, s)) why = " does not take the line settings";
  }
  if (why == nullptr) {
    tcflush(fd, TCIOFLUSH);
    if (!e->hasThread && !(e->hasThread = StartTxThread(port)))
      why = ": cannot start its transmit thread";
  }
  if (why != nullptr) {
    close(fd);
    ComPort_Init(p);
    return OpenRefused(HostLog_Quote(device), why);
  }
  uint32_t handle = NewHandle();
  {
    std::lock_guard<std::mutex> lock(e->device);
    e->tail.store(e->head.load());
    e->queued.store(false);
    e->received.store(0);
    e->settings = s;
    e->fd = fd;
    e->handle.store(handle);
  }
  p->handle = handle;
  p->port = static_cast<int16_t>(port);
  return 1;
}

void ComPort_Close(ComPort* p) {
  PortEntry* e = EntryOf(p);
  if (e == nullptr) {
    if (p != nullptr) ComPort_Init(p);
    return;
  }
  std::lock_guard<std::mutex> openLock(g_openLock);
  if (e->line) {
    std::lock_guard<std::mutex> lock(e->device);
    e->line = false;
    e->handle.store(kClosedHandle);
    ComPort_Init(p);
    return;
  }
  e->closing.store(true);  // a thread waiting for room in the device gives up
  {
    std::lock_guard<std::mutex> lock(e->device);
    close(e->fd);
    e->fd = -1;
    e->tail.store(e->head.load());  // queued bytes are discarded
    e->received.store(0);
    e->handle.store(kClosedHandle);
  }
  e->closing.store(false);
  ComPort_Init(p);
}

int ComPort_Write(ComPort* p, int n, const void* bytes) {
  PortEntry* e = EntryOf(p);
  if (e == nullptr || n <= 0 || static_cast<uint32_t>(n) > kComPortRingSize) return 0;
  if (e->line) return static_cast<int>(SlotLine_Write(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(n)));
  uint32_t head = e->head.load(std::memory_order_relaxed);
  uint32_t room = kComPortRingSize - (head - e->tail.load(std::memory_order_acquire));
  if (static_cast<uint32_t>(n) > room) {
    for (int i = 0; i < kNoRoomWaits; ++i) SleepMs(1);
    return 0;
  }
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < n; ++i) e->ring[(head + static_cast<uint32_t>(i)) % kComPortRingSize] = b[i];
  e->head.store(head + static_cast<uint32_t>(n), std::memory_order_release);
  e->queued.store(true);
  return n;
}

int ComPort_Read(ComPort* p, int n, void* buffer) {
  PortEntry* e = EntryOf(p);
  if (e == nullptr) return 0;
  if (e->line) return n > 0 ? static_cast<int>(SlotLine_Read(static_cast<uint8_t*>(buffer), static_cast<uint32_t>(n))) : 0;
  int32_t count = DeviceCount(e->fd);
  e->received.store(count);
  if (count <= 0 || n <= 0) return 0;
  ssize_t r = read(e->fd, buffer, static_cast<size_t>(n));
  if (r > 0) {
    e->received.store(count - static_cast<int32_t>(r) > 0 ? count - static_cast<int32_t>(r) : 0);
    return static_cast<int>(r);
  }
  if (r == 0 || errno == EAGAIN || errno == EINTR) {
    e->received.store(DeviceCount(e->fd));
    return 0;
  }
  e->received.store(0);
  return 0;
}

void ComPort_PurgeInput(ComPort* p) {
  PortEntry* e = EntryOf(p);
  if (e == nullptr) return;
  if (e->line) return SlotLine_Purge();
  tcflush(e->fd, TCIFLUSH);
  e->received.store(0);
}

bool ComPort_HasInput(ComPort* p) {
  PortEntry* e = EntryOf(p);
  return e != nullptr && e->received.load() > 0;
}

int ComPort_InputFd(const ComPort* p) {
  PortEntry* e = EntryOf(p);
  if (e == nullptr || e->line) return -1;
  return e->fd;
}

bool ComPort_LastSettings(int port, ComPortSettings* out) {
  if (port < 0 || port >= kComPortCount) return false;
  std::lock_guard<std::mutex> lock(g_openLock);  // the thread may hold the device long
  *out = g_ports[port].settings;
  return true;
}

uint32_t ComPort_Queued(int port) {
  if (port < 0 || port >= kComPortCount) return 0;
  return g_ports[port].head.load() - g_ports[port].tail.load();
}

void ComPort_HoldTransmit(bool hold) { g_hold.store(hold); }
