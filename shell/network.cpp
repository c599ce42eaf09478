#include "shell/network.h"

#include <mutex>
#include <string>

#include "platform/host/hostregistry.h"
#include "shell/threads.h"

namespace {
std::mutex g_lanMutex;
std::string g_lan1Address;
std::string g_lan1Mask;
uint32_t g_lastBeacon = 0;
}  // namespace

void Net_ReadLan1Config() {
  std::string address, mask;
  bool a = HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &address);
  bool m = HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "Subnetmask", &mask);
  std::lock_guard<std::mutex> lock(g_lanMutex);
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

// Beacon hooks: the presence beacon is not built yet.
void Net_StartBeacon() { Net_OpenBeacon(); }
void Net_OpenBeacon() { g_lastBeacon = Main_TickCount() - 5000; }
void Net_SendBeacon() { g_lastBeacon = Main_TickCount(); }
void Net_CloseBeacon() {}
void Net_StopBeacon() { Net_CloseBeacon(); }
uint32_t Net_GetLastBeaconTick() { return g_lastBeacon; }
