// Alive link of the redundancy pair: tells each controller whether its
// partner lives, independently of the TCP session. A heartbeat on COM5
// (38400 baud): the active controller sends "M:" every 50 ms, the passive one
// answers 'A' (its LAN1 is up) or 'B'. And UDP datagrams on port 40750: the
// active controller sends "Active" to its partner every 235 ms, the passive
// one answers "Passive". A signal is seen while it arrived in the last 500 ms.
// Datagrams count only from the configured partner address and port 40750.
//
// On the passive controller the link also watches the RS-485 lines of the
// active one's application: it opens the listed ports with the active one's
// settings and flags each port active while traffic is heard on it.
#pragma once

#include <cstdint>

#include "redundancy/redwire.h"

// Starts the alive thread once (priority 112), opens COM5 and the UDP socket
// (the socket of an earlier open is closed first; it is made also when COM5
// cannot be opened). True when COM5 opened.
bool Z9RED_AliveOpen();
void Z9RED_AliveClose();
bool Z9RED_AliveIsOpen();
// True when the UDP socket on port 40750 is open; else *error := the errno
// of the last open's refusal.
bool Z9RED_AliveUdpOpen(int* error);
// The partner's address (dotted) for the UDP signal.
void Z9RED_AliveSetPartner(const char* dotted);

// Passive view: the serial heartbeat seen (0 or 1), the UDP "Active" seen,
// and either of them.
uint8_t Z9RED_GetSerialAlive();
uint8_t Z9RED_GetUdpAlive();
bool Z9RED_PartnerAlive();
// Active view: the partner answered on COM5 or by UDP; its LAN1 flag.
bool Z9RED_AliveBackupSeen();
uint8_t Z9RED_AliveBackupLan1();
// Set by the server while a backup takes data.
void Z9RED_AliveSetBackupShown(bool shown);

void Z9RED_AliveSetActive();
void Z9RED_AliveSetPassive();
bool Z9RED_AliveIsActive();

// The monitor list and port settings from the code information block
// (passive), and the activity flags of the 16 entries (bit n = entry n).
void Z9RED_AliveSetMonitor(const RedCodeInfo& info);
uint16_t Z9RED_AliveActivity();
void Z9RED_CloseMonitoredPorts();
// The monitor list of this controller's own application (its board
// configuration's RS-485 monitor pseudo-board): cleared at each
// configuration, entries k = 0..15 (COM 1..4, others 0; timeout 1..60 s),
// enabled; filled into a code information block with the port settings.
void Z9RED_AliveOwnMonitorClear();
void Z9RED_AliveOwnMonitor(int k, int com, int timeoutSeconds);
void Z9RED_AliveOwnMonitorEnable();
void Z9RED_AliveFillMonitor(RedCodeInfo* info);

// One turn of the alive thread at tick now (tests drive it by hand).
void Z9RED_AliveTurn(uint32_t now);
// Tests: run the turns by hand instead of in the thread.
void Z9RED_AliveManual(bool manual);

// The heartbeat marker "M:" somewhere in the bytes received on COM5.
bool Red_FindMarker(const uint8_t* bytes, uint32_t n);
// An alive datagram: exactly "Active" or "Passive" (no terminator), else 0.
inline constexpr int kRedDatagramActive = 1;
inline constexpr int kRedDatagramPassive = 2;
int Red_DatagramKind(const uint8_t* bytes, uint32_t n);

// The settings text "COM%d:%d,%c,%d,%s" of a port's codes; false when the
// baud code is not 1..10.
bool Red_PortSettingsText(int com, const uint8_t codes[4], char* out, int size);
