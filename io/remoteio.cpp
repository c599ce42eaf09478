#include "io/remoteio.h"

#include <cstring>

RemotePort g_remotePort[kRemotePorts];
uint8_t RemotePortMap[kRemotePortMapSize];
uint8_t g_remotePortCount = 0;
uint32_t RemoteCounterTable[kRemotePorts][256];

void RemoteIO_FirstCycleReset() {
  std::memset(RemotePortMap, kRemotePortNone, sizeof RemotePortMap);
  std::memset(g_remotePort, 0, sizeof g_remotePort);
  g_remotePortCount = 0;
}

void RemoteIO_ResetForChange() {}

void RemoteIO_CloseAll() {
  for (int i = 0; i < kRemotePorts; ++i) {
    RemotePort& p = g_remotePort[i];
    if (!p.configured) continue;
    p.open = 0;
    p.configured = 0;
    std::memset(RemoteCounterTable[i], 0, sizeof RemoteCounterTable[i]);
  }
}

void RemoteIO_Poll() {}
