/*
 * Exchanges alive signals between two redundant controllers over a serial line and UDP, and on the
 * passive one watches further serial ports for traffic. A thread calls Z9RED_AliveTurn, which runs
 * the active or the passive turn under the lock; the turns send, receive and let flags expire.
 * Changes of role, partner and port lists take the same lock and so fall between two turns, while
 * the flag getters read atomics without waiting. Z9RED_AliveSetMonitor belongs after
 * Z9RED_AliveSetPassive, which wipes the list.
 */
#include "redundancy/redalive.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/sysflags.h"
#include "platform/comport.h"
#include "platform/debugprint.h"
#include "platform/redlink.h"
#include "platform/sockets.h"

namespace {

// Compared with >, so a signal heard 499 ms ago still counts and one heard 500 ms ago does not.
constexpr uint32_t kSeenMs = 499;
constexpr uint32_t kMarkerPeriodMs = 50;
constexpr uint32_t kUdpPeriodMs = 234;
constexpr int kAlivePriority = 112;
constexpr char kMarker[] = "M:";
constexpr char kActive[] = "Active";
constexpr char kPassive[] = "Passive";

struct MonitoredPort {
  ComPort port;
  uint32_t lastHeard;
};

// Everything the alive thread owns. Flags that other threads read are
// atomics; the rest is touched only under `lock`, which the thread holds for
// one turn.
struct Alive {
  std::mutex lock;
  std::atomic<bool> threadStarted{false};
  std::atomic<bool> manual{false};
  std::atomic<bool> open{false};
  ComPort heartbeat{};
  uint8_t receive[256] = {};
  uint32_t receiveCount = 0;
  std::atomic<uint8_t> serialAlive{0};
  std::atomic<uint8_t> serialPartnerSeen{0};
  std::atomic<uint8_t> backupLan1{0};
  std::atomic<uint8_t> udpPartnerSeen{0};
  std::atomic<uint8_t> udpActiveSeen{0};
  std::atomic<bool> backupShown{false};
  std::atomic<bool> active{false};
  Z9Socket udp = kZ9NoSocket;
  int udpError = 0;  // errno when the last open's UDP socket did not open
  // All ones means no partner: no datagram is sent or accepted.
  uint32_t partner = 0xFFFFFFFFu;  // network order
  // Both roles share these ticks: lastSerial is the last answer when active, the last marker when
  // passive. Ages are unsigned differences, which stay right when the tick counter wraps: 5 -
  // 0xFFFFFFFB is 10.
  uint32_t lastMarkerSent = 0, lastSerial = 0, lastUdpSent = 0, lastUdp = 0;
  // Monitor list (passive).
  bool monitorEnabled = false, monitorOpened = false;
  uint8_t monitor[kRedMonitorEntries][2] = {};
  uint8_t portCodes[kRedPorts][4] = {};
  MonitoredPort ports[kRedMonitorEntries] = {};
  std::atomic<uint16_t> activity{0};
  // This controller's own list (active), from its board configuration.
  bool ownEnabled = false;
  uint8_t own[kRedMonitorEntries][2] = {};
};

Alive g_alive;

void ClearSeen(Alive& a) {
  a.serialAlive.store(0);
  a.serialPartnerSeen.store(0);
  a.udpPartnerSeen.store(0);
  a.udpActiveSeen.store(0);
}

// The caller holds the lock. With monitorOpened cleared, the next passive turn opens the list
// again if monitoring is still enabled.
void ClosePortsLocked(Alive& a) {
  for (auto& p : a.ports) ComPort_Close(&p.port);
  a.monitorOpened = false;
  a.activity.store(0);
}

bool FromPartner(const Alive& a, const Z9SockAddr& from) {
  return a.partner != 0xFFFFFFFFu && from.address == a.partner && from.port == htons(kRedAlivePort);
}

Z9SockAddr PartnerAddr(const Alive& a) {
  Z9SockAddr to{};
  to.family = AF_INET;
  to.port = htons(kRedAlivePort);
  to.address = a.partner;
  return to;
}

uint8_t Lan1Up() { return LanLinkState.lan1.load(); }

void ActiveTurn(Alive& a, uint32_t now) {
  if (now - a.lastMarkerSent >= kMarkerPeriodMs) {
    a.lastMarkerSent = now;
    ComPort_Write(&a.heartbeat, 2, kMarker);
  }
  uint8_t b = 0;
  // One byte is read per turn; after a valid answer the rest of the input is dropped, so old
  // answers cannot queue up and make a silent partner look alive.
  if (ComPort_Read(&a.heartbeat, 1, &b) == 1 && (b == 'A' || b == 'B')) {
    a.backupLan1.store(b == 'A' ? 1 : 0);
    a.serialPartnerSeen.store(1);
    a.lastSerial = now;
    ComPort_PurgeInput(&a.heartbeat);
  }
  if (now - a.lastSerial > kSeenMs) {
    a.serialPartnerSeen.store(0);
    // The LAN1 flag outlives the serial answers while a backup is shown or UDP still hears the
    // partner, because the datagrams carry no LAN1 state to replace it.
    if (!a.backupShown.load() && !a.udpPartnerSeen.load()) a.backupLan1.store(0);
  }
  if (a.udp == kZ9NoSocket || a.partner == 0xFFFFFFFFu || a.partner == 0) return;
  if (now - a.lastUdpSent > kUdpPeriodMs) {
    a.lastUdpSent = now;
    Z9SockAddr to = PartnerAddr(a);
    Z9Sock_SendTo(a.udp, &to, reinterpret_cast<const uint8_t*>(kActive), 6);
  }
  // 16 bytes are more than the longest valid text, so a longer datagram cut to fit still has the
  // wrong length and is rejected.
  uint8_t d[16];
  Z9SockAddr from{};
  for (uint16_t n; (n = Z9Sock_ReceiveFrom(a.udp, d, sizeof d, &from)) != 0;) {
    if (Red_DatagramKind(d, n) == kRedDatagramPassive && FromPartner(a, from)) {
      a.udpPartnerSeen.store(1);
      a.lastUdp = now;
    }
  }
  if (now - a.lastUdp > kSeenMs) a.udpPartnerSeen.store(0);
}

void PassiveTurn(Alive& a, uint32_t now) {
  int room = static_cast<int>(sizeof a.receive - a.receiveCount);
  int n = ComPort_Read(&a.heartbeat, room, a.receive + a.receiveCount);
  if (n > 0) a.receiveCount += static_cast<uint32_t>(n);
  if (a.receiveCount >= 2) {
    if (Red_FindMarker(a.receive, a.receiveCount)) {
      a.serialAlive.store(1);
      a.lastSerial = now;
      a.receiveCount = 0;
      ComPort_PurgeInput(&a.heartbeat);
      uint8_t answer = Lan1Up() ? 'A' : 'B';
      ComPort_Write(&a.heartbeat, 1, &answer);
    } else {
      // A marker can be split between two reads, so the last byte is kept: after "xM" the 'M'
      // stays, and a ':' read in the next turn completes it.
      a.receive[0] = a.receive[a.receiveCount - 1];
      a.receiveCount = 1;
    }
  }
  if (now - a.lastSerial > kSeenMs) {
    a.serialAlive.store(0);
    a.receiveCount = 0;
  }
  if (a.udp != kZ9NoSocket) {
    uint8_t d[16];
    Z9SockAddr from{};
    for (uint16_t m; (m = Z9Sock_ReceiveFrom(a.udp, d, sizeof d, &from)) != 0;) {
      if (Red_DatagramKind(d, m) == kRedDatagramActive && FromPartner(a, from)) {
        a.udpActiveSeen.store(1);
        a.lastUdp = now;
        Z9Sock_SendTo(a.udp, &from, reinterpret_cast<const uint8_t*>(kPassive), 7);
      }
    }
  }
  if (now - a.lastUdp > kSeenMs) a.udpActiveSeen.store(0);
  if (a.monitorEnabled && !a.monitorOpened) {
    for (int k = 0; k < kRedMonitorEntries; ++k) {
      int com = a.monitor[k][0];
      char text[48];
      if (com < 1 || com > kRedPorts || com == 5) continue;
      if (!Red_PortSettingsText(com, a.portCodes[com - 1], text, sizeof text)) continue;
      ComPort_Open(&a.ports[k].port, text);
      a.ports[k].lastHeard = now;
    }
    // Set even when a port did not open: the list is tried once, not at each turn, until
    // ClosePortsLocked clears the flag.
    a.monitorOpened = true;
  }
  uint16_t activity = a.activity.load();
  for (int k = 0; k < kRedMonitorEntries; ++k) {
    MonitoredPort& p = a.ports[k];
    if (!ComPort_IsOpen(&p.port)) continue;
    uint8_t buf[256];
    if (ComPort_Read(&p.port, sizeof buf, buf) > 0) {
      activity = static_cast<uint16_t>(activity | 1u << k);
      p.lastHeard = now;
    } else if (now - p.lastHeard > a.monitor[k][1] * 1000u) {
      // With a time-out of 5 the bit falls at the first turn that finds more than 5000 ms of
      // silence; the period then starts anew.
      activity = static_cast<uint16_t>(activity & ~(1u << k));
      p.lastHeard = now;
    }
  }
  a.activity.store(activity);
}

// The loop has no exit: closing the link only lengthens the pause between turns from 16 to 116 ms.
void AliveThread(void*) {
  Z9OS_ApplyPriority(kAlivePriority);
  for (;;) {
    if (!g_alive.manual.load()) Z9RED_AliveTurn(Z9OS_TickCount());
    Z9OS_Sleep(g_alive.open.load() ? 16 : 116);
  }
}

}  // namespace

bool Red_FindMarker(const uint8_t* bytes, uint32_t n) {
  // Written as i + 1 < n because n - 1 would wrap for n = 0 and the loop would run past the
  // buffer.
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (bytes[i] == kMarker[0] && bytes[i + 1] == kMarker[1]) return true;
  return false;
}

int Red_DatagramKind(const uint8_t* bytes, uint32_t n) {
  if (n == 6 && std::memcmp(bytes, kActive, 6) == 0) return kRedDatagramActive;
  if (n == 7 && std::memcmp(bytes, kPassive, 7) == 0) return kRedDatagramPassive;
  return 0;
}

// Codes {7, 2, 8, 1} for COM 3 give "COM3:19200,E,8,1". Parity, data bits and stop codes out of
// range fall back to N, 8 and 1. A text that does not fit in size also answers false.
bool Red_PortSettingsText(int com, const uint8_t codes[4], char* out, int size) {
  static const int kBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  if (codes[0] < 1 || codes[0] > 10) return false;
  static const char kParity[] = "NOEMS";
  char parity = codes[1] >= 1 && codes[1] <= 4 ? kParity[codes[1]] : 'N';
  int bits = codes[2] >= 5 && codes[2] <= 8 ? codes[2] : 8;
  const char* stop = codes[3] == 2 ? "2" : codes[3] == 3 ? "1.5" : "1";
  int n = std::snprintf(out, static_cast<size_t>(size), "COM%d:%d,%c,%d,%s", com, kBauds[codes[0] - 1],
                        parity, bits, stop);
  return n > 0 && n < size;
}

bool Z9RED_AliveOpen() {
  Alive& a = g_alive;
  // The exchange lets one caller start the thread; a failed start clears the flag so that a later
  // open tries again.
  if (!a.threadStarted.exchange(true)) {
    if (!Z9OS_StartThread(&AliveThread, true, nullptr)) a.threadStarted.store(false);
  }
  std::lock_guard<std::mutex> lock(a.lock);
  a.serialAlive.store(0);
  bool serial = ComPort_Open(&a.heartbeat, "COM5:38400,N,8,1") == 1;
  a.receiveCount = 0;
  ClosePortsLocked(a);
  // The UDP signal works also without the cable, and a reopen replaces the
  // socket of the last open.
  if (a.udp != kZ9NoSocket) Z9Sock_Close(a.udp);
  a.udp = kZ9NoSocket;
  a.udpError = 0;
  if (Z9Sock_OpenUdp(kRedAlivePort, &a.udp) != 0) {
    a.udpError = Z9Sock_LastError();
    Debug_Print("<Cannot create NEB_LAN1_ALIVE_socket !> ");
    a.udp = kZ9NoSocket;
  }
  // Either path alone is enough to run the turns, though the answer returned tells of COM5 only.
  a.open.store(serial || a.udp != kZ9NoSocket);
  if (!a.open.load()) ClearSeen(a);
  return serial;
}

bool Z9RED_AliveUdpOpen(int* error) {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  if (error != nullptr) *error = a.udpError;
  return a.udp != kZ9NoSocket;
}

void Z9RED_AliveClose() {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  ComPort_Close(&a.heartbeat);
  ClosePortsLocked(a);
  if (a.udp != kZ9NoSocket) Z9Sock_Close(a.udp);
  a.udp = kZ9NoSocket;
  a.open.store(false);
  ClearSeen(a);
}

bool Z9RED_AliveIsOpen() { return g_alive.open.load(); }

void Z9RED_AliveSetPartner(const char* dotted) {
  std::lock_guard<std::mutex> lock(g_alive.lock);
  g_alive.partner = Z9OS_InetAddr(dotted);
}

uint8_t Z9RED_GetSerialAlive() { return g_alive.serialAlive.load(); }
uint8_t Z9RED_GetUdpAlive() { return g_alive.udpActiveSeen.load(); }
bool Z9RED_PartnerAlive() { return g_alive.serialAlive.load() || g_alive.udpActiveSeen.load(); }
bool Z9RED_AliveBackupSeen() { return g_alive.serialPartnerSeen.load() || g_alive.udpPartnerSeen.load(); }
uint8_t Z9RED_AliveBackupLan1() { return g_alive.backupLan1.load(); }
void Z9RED_AliveSetBackupShown(bool shown) { g_alive.backupShown.store(shown); }
bool Z9RED_AliveIsActive() { return g_alive.active.load(); }

// The lock keeps a turn from running with half of the change done. Input waiting on COM5 came in
// under the old role, so it is purged before the first active turn could read it as an answer.
void Z9RED_AliveSetActive() {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  ComPort_PurgeInput(&a.heartbeat);
  a.active.store(true);
  a.backupShown.store(false);
  a.udpPartnerSeen.store(0);
  a.udpActiveSeen.store(0);
  ClosePortsLocked(a);
  a.monitorEnabled = false;
  a.backupLan1.store(0);
}

// Besides the flags, the old monitor list and any half-received marker are dropped; monitoring
// then stays off until Z9RED_AliveSetMonitor enables it.
void Z9RED_AliveSetPassive() {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  ComPort_PurgeInput(&a.heartbeat);
  a.udpPartnerSeen.store(0);
  a.udpActiveSeen.store(0);
  ClosePortsLocked(a);
  a.monitorEnabled = false;
  std::memset(a.monitor, 0, sizeof a.monitor);
  a.receiveCount = 0;
  a.active.store(false);
}

// Only stores the list: closing the ports first makes the next passive turn open them with the new
// settings. An active turn does not look at it.
void Z9RED_AliveSetMonitor(const RedCodeInfo& info) {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  ClosePortsLocked(a);
  a.monitorEnabled = info.monitorEnabled != 0;
  std::memcpy(a.monitor, info.monitor, sizeof a.monitor);
  std::memcpy(a.portCodes, info.portCodes, sizeof a.portCodes);
}

uint16_t Z9RED_AliveActivity() { return g_alive.activity.load(); }

void Z9RED_CloseMonitoredPorts() {
  std::lock_guard<std::mutex> lock(g_alive.lock);
  ClosePortsLocked(g_alive);
}

void Z9RED_AliveOwnMonitorClear() {
  std::lock_guard<std::mutex> lock(g_alive.lock);
  g_alive.ownEnabled = false;
  std::memset(g_alive.own, 0, sizeof g_alive.own);
}

// An index out of range is ignored, the other values are forced into range: COM 7 with 90 s is
// stored as 0 and 60, and a passive turn skips an entry with COM 0.
void Z9RED_AliveOwnMonitor(int k, int com, int timeoutSeconds) {
  if (k < 0 || k >= kRedMonitorEntries) return;
  std::lock_guard<std::mutex> lock(g_alive.lock);
  g_alive.own[k][0] = static_cast<uint8_t>(com >= 1 && com <= 4 ? com : 0);
  g_alive.own[k][1] = static_cast<uint8_t>(timeoutSeconds < 1 ? 1 : timeoutSeconds > 60 ? 60 : timeoutSeconds);
}

void Z9RED_AliveOwnMonitorEnable() {
  std::lock_guard<std::mutex> lock(g_alive.lock);
  g_alive.ownEnabled = true;
}

// The codes of a port without known last settings stay as the caller had them, so *info must be
// initialised before the call.
void Z9RED_AliveFillMonitor(RedCodeInfo* info) {
  {
    std::lock_guard<std::mutex> lock(g_alive.lock);
    info->monitorEnabled = g_alive.ownEnabled ? 1 : 0;
    std::memcpy(info->monitor, g_alive.own, sizeof info->monitor);
  }
  for (int p = 1; p <= kRedPorts; ++p) {
    ComPortSettings s{};
    if (ComPort_LastSettings(p, &s)) {
      info->portCodes[p - 1][0] = s.baudCode;
      info->portCodes[p - 1][1] = s.parityCode;
      info->portCodes[p - 1][2] = s.dataBits;
      info->portCodes[p - 1][3] = s.stopCode;
    }
  }
}

void Z9RED_AliveTurn(uint32_t now) {
  Alive& a = g_alive;
  std::lock_guard<std::mutex> lock(a.lock);
  if (!a.open.load()) {
    ClearSeen(a);
    return;
  }
  if (a.active.load())
    ActiveTurn(a, now);
  else
    PassiveTurn(a, now);
}

// A turn the thread has already begun still finishes; the lock keeps it apart from one run by
// hand.
void Z9RED_AliveManual(bool manual) { g_alive.manual.store(manual); }
