/*
 * Keeps the runtime's own copy of the LAN1 address and mask, read from the host registry, and
 * broadcasts a small UDP beacon from that address. Net_ReadLan1Config fills the copy; opening the
 * beacon derives the destination from it, so the copy must be read first or the beacon stays
 * closed. Net_SendBeacon also repairs the socket, so repeated calls are enough to recover. Where
 * both locks are held, the beacon mutex is taken before g_lanMutex; keep that order to avoid a
 * deadlock.
 */
#include "shell/network.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host/hostregistry.h"
#include "platform/sockets.h"
#include "shell/runtimemain.h"
#include "shell/threads.h"

namespace {

constexpr size_t kWriteTextMax = 63;  // 128 bytes of wide text with its terminator
constexpr uint32_t kErrorInvalidParameter = 87;

std::mutex g_lanMutex;
std::string g_lan1Address;
std::string g_lan1Mask;

// Beacon state; the system thread sends, the main thread opens and closes.
struct Beacon {
  std::mutex mutex;
  Z9Socket socket = kZ9NoSocket;
  uint8_t open = 0;
  Z9SockAddr to{};
};
Beacon g_beacon;
// Atomic, so that Net_GetLastBeaconTick can read it without waiting for a send that holds the
// beacon mutex.
std::atomic<uint32_t> g_lastBeacon{0};

constexpr uint8_t kBeaconBytes[kNetBeaconSize] = {'1', '1', '1', '1', '1',
                                                  '1', '1', '1', '1', '1'};

// Only the source port depends on the role; the destination port is kNetBeaconPort for every role.
uint16_t LocalPort() {
  switch (Main_GetRotaryRole()) {
    case 7: return 40757;
    case 9: return 40759;
    default: return kNetBeaconLocalPort;
  }
}

// The caller holds g_beacon.mutex. Closing twice is harmless, because open guards the socket call.
void CloseLocked() {
  if (g_beacon.open) Z9Sock_Close(g_beacon.socket);
  g_beacon.socket = kZ9NoSocket;
  g_beacon.open = 0;
}

void OpenLocked() {
  // Dates the last beacon 5000 ticks back, so a fresh socket does not look as if it had just sent.
  // The unsigned subtraction may wrap, which tick differences tolerate.
  g_lastBeacon.store(Main_TickCount() - 5000);
  std::string address = Net_GetLan1Address();
  std::string to = Net_BeaconDestination(address, Net_GetLan1Mask());
  Z9Sock_ParseAddress(&g_beacon.to, to.c_str(), kNetBeaconPort);
  Z9SockAddr local{};
  Z9Sock_ParseAddress(&local, address.c_str(), 0);
  g_beacon.open = 1;
  // Without a LAN1 address there is nothing to bind to: closed, retried on
  // the next turn.
  if (to.empty() || Z9Sock_OpenUdpAt(local.address, LocalPort(), &g_beacon.socket) != 0) {
    g_beacon.socket = kZ9NoSocket;
    g_beacon.open = 0;
    return;
  }
  Z9Sock_EnableBroadcast(g_beacon.socket);
}

// "a.b.c.d" → the four octets (an empty part is 0); false when not a dotted
// IPv4 text.
bool Octets(const std::string& text, unsigned out[4]) {
  if (!Net_IsIPv4Text(text.c_str())) return false;
  int i = 0;
  out[0] = 0;
  for (char c : text) {
    if (c == '.') {
      out[++i] = 0;
    } else {
      out[i] = out[i] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return true;
}

// False means no stored value, with out untouched; an overlong value gives true and an empty text.
bool ReadText(const char* name, std::string* out) {
  std::string text;
  if (!HostReg_GetText(kNetLan1Key, name, &text)) return false;
  *out = text.size() > kNetLan1TextMax ? std::string() : text;
  return true;
}

}  // namespace

void Net_ReadLan1Config() {
  std::string address, mask;
  bool a = ReadText("IpAddress", &address);
  bool m = ReadText("Subnetmask", &mask);
  std::lock_guard<std::mutex> lock(g_lanMutex);
  // A value that could not be read leaves the earlier one in force.
  if (a) g_lan1Address = address;
  if (m) g_lan1Mask = mask;
}

std::string Net_GetLan1Address() {
  std::lock_guard<std::mutex> lock(g_lanMutex);
  return g_lan1Address;
}

std::string Net_GetLan1Mask() {
  std::lock_guard<std::mutex> lock(g_lanMutex);
  return g_lan1Mask;
}

std::string Net_BeaconDestination(const std::string& address, const std::string& mask) {
  unsigned o[4];
  if (!Octets(address, o)) return "";
  o[3] = 255;
  if (mask == "255.255.0.0") o[2] = 255;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return text;
}

void Net_StartBeacon() { Net_OpenBeacon(); }

void Net_OpenBeacon() {
  std::lock_guard<std::mutex> lock(g_beacon.mutex);
  OpenLocked();
}

void Net_SendBeacon() {
  std::lock_guard<std::mutex> lock(g_beacon.mutex);
  if (g_beacon.open) {
    g_lastBeacon.store(Main_TickCount());
    if (Z9Sock_SendTo(g_beacon.socket, &g_beacon.to, kBeaconBytes, kNetBeaconSize) != 0)
      CloseLocked();
  }
  // Reached when the beacon was closed or the send just failed. This call only reopens the socket;
  // the next one sends.
  if (!g_beacon.open) OpenLocked();
}

void Net_CloseBeacon() {
  std::lock_guard<std::mutex> lock(g_beacon.mutex);
  CloseLocked();
}

void Net_StopBeacon() { Net_CloseBeacon(); }

bool Net_IsBeaconOpen() {
  std::lock_guard<std::mutex> lock(g_beacon.mutex);
  return g_beacon.open != 0;
}

uint32_t Net_GetLastBeaconTick() { return g_lastBeacon.load(); }

uint32_t Net_WriteLan1Config(int adapter, const char* address, const char* mask, bool dhcp,
                             const char* gateway) {
  // Adapter 0 would answer 0, which reads as success.
  if (adapter == 0) return kErrorInvalidParameter;
  // Any other adapter number is itself the non-zero error answer.
  if (adapter != 1) return static_cast<uint32_t>(adapter);
  bool ok = true;
  auto put = [&ok](const char* name, const char* text) {
    if (text == nullptr) return;
    std::string t(text, strnlen(text, kWriteTextMax));
    // The write stands before "&& ok", so one failure does not skip the later values. A null text
    // leaves its stored value alone.
    ok = HostReg_SetText(kNetLan1Key, name, t) && ok;
  };
  put("IpAddress", address);
  put("Subnetmask", mask);
  put("DefaultGateway", gateway);
  ok = HostReg_SetNumber(kNetLan1Key, "EnableDHCP", dhcp ? 1u : 0u) && ok;
  return ok ? 0u : 1u;
}

void Net_RebindLan1() {
  // The host's adapter is never rebound; the new settings take effect for
  // the runtime's own copy and the beacon.
  Net_ReadLan1Config();
  std::lock_guard<std::mutex> lock(g_beacon.mutex);
  // A closed beacon is not opened here; the next Net_SendBeacon does that.
  if (g_beacon.open) {
    CloseLocked();
    OpenLocked();
  }
}

void Net_SetAdapterPower(int, bool) {}

void Net_SetNdisPower(int adapter, bool enable) {
  if (adapter != 1) return;
  if (enable) {
    HostReg_DeleteValue(kNetNdisPowerKey, "LAN1");
  } else {
    HostReg_SetNumber(kNetNdisPowerKey, "LAN1", 4);
  }
  Net_SetAdapterPower(1, enable);
}

std::string Net_StandbyAddressFor(uint32_t t, uint16_t role) {
  // The OR keeps the role's bits set in the last octet: t = 0x12345678 with role 7 gives 0x12 |
  // 117 = 119, so the address is 218.86.52.119.
  unsigned last = (t >> 24) | (role == 7 ? 117u : role == 9 ? 119u : 115u);
  char text[16];
  std::snprintf(text, sizeof text, "218.%u.%u.%u", (t >> 8) & 0xFFu, (t >> 16) & 0xFFu,
                last & 0xFFu);
  return text;
}

std::string Net_MakeStandbyAddress() {
  return Net_StandbyAddressFor(Main_TickCount(), Main_GetRotaryRole());
}

bool Net_IsIPv4Text(const char* text) {
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  if (n < 7 || n > 15) return false;
  int dots = 0;
  unsigned part = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      ++dots;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so part cannot overflow.
      if (part > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3;
}
