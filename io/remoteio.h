// RS-485 remote module lines: the port records that the I/O configuration's
// type-5 pseudo-boards set up, the map from COM numbers to them and the
// counter table of the module blocks. The poller and the module protocol
// come with the remote module Parts; until then the port is configured here
// and the poll is empty.
#pragma once

#include <cstdint>

constexpr int kRemotePorts = 16;
constexpr int kRemotePortMapSize = 38;  // COM numbers 0..37
constexpr uint8_t kRemotePortNone = 255;

struct RemotePort {
  uint8_t configured;
  uint8_t open;          // serial port open
  uint16_t com;
  uint32_t baud;
  uint8_t hostWatchdog;
  uint8_t checksum;
  uint16_t timeoutMs;    // host watchdog timeout, 3000..25500
  uint16_t delayMs;      // 0..1000
  char settings[24];     // "COM%d:%d,N,8,1"
};

extern RemotePort g_remotePort[kRemotePorts];
extern uint8_t RemotePortMap[kRemotePortMapSize];  // COM number -> port index, 255 none
extern uint8_t g_remotePortCount;
extern uint32_t RemoteCounterTable[kRemotePorts][256];

// First cycle of an application: map entries 255, port count 0, every
// record unconfigured.
void RemoteIO_FirstCycleReset();
// Before an on-line change or hot start: ports stay open with their settings.
void RemoteIO_ResetForChange();
// Stop: closes the open serial ports, marks every record unconfigured and
// clears its counters.
void RemoteIO_CloseAll();
// One step of the poller (once per cycle).
void RemoteIO_Poll();
