// Modbus master: the configured master connections of table 30 (devices
// without the slave flag), each a small state machine stepped once per VM
// cycle over TCP, UDP or a serial line (RTU or ASCII). Nothing waits: every
// wait is a state tested again next cycle.
//
// Connection states: 0 idle, 1/2 TCP connect pending (after the open / a
// reopen), 3 sending, 4 sent, 5 waiting for the reply, 6 reply complete,
// 7 error, 8 pause after a transaction, 9 waiting for the reopen delay.
// Errors: 128 reply timeout, 129 CRC/LRC, 130 communication (open, connect,
// broken connection, disabled target, reply for another unit or function,
// malformed reply), else the peer's exception code.
#pragma once

#include <cstdint>

struct Z9MbRuntime;
struct Z9MbDevice;
struct Z9MbRequest;

// Elapsed cycle-clock time, wrapped at one day.
inline constexpr uint32_t kZ9MsPerDay = 86400000u;
inline uint32_t Z9MBM_Elapsed(uint32_t now, uint32_t then) { return (now - then + kZ9MsPerDay) % kZ9MsPerDay; }

uint16_t Z9MBM_OpenAll(uint8_t* runtime);
void Z9MBM_CloseAll(uint8_t* runtime);
void Z9MBM_Cycle(uint8_t* runtime, uint32_t now);

// One connection: 0 connected, 1 connect pending, 7 failed (error 130).
uint16_t Z9MBM_Open(Z9MbDevice* d);
void Z9MBM_Close(Z9MbDevice* d);
void Z9MBM_Step(Z9MbDevice* d, uint32_t now);
bool Z9MBM_NextDueRequest(Z9MbDevice* d, uint32_t now);
void Z9MBM_ResetRequests(Z9MbDevice* d);
Z9MbRequest* Z9MBM_CurrentRequest(const Z9MbDevice* d);

// Serial mode word: Modbus ASCII.
inline constexpr uint32_t kZ9MbSerialAscii = 0x80000000u;

// The request in the frame buffer has gone out: state 5, the reply awaited.
void Z9MBM_ExpectReply(Z9MbDevice* d, uint32_t now);
// The receive step of state 5 over bytes in memory instead of the link
// (fuzzing): the frame is taken as the transport would take it; state 6 when
// a reply is complete. A UDP device takes the bytes as one datagram from its
// peer. Broken-link handling does not apply.
void Z9MBM_FeedReply(Z9MbDevice* d, const uint8_t* bytes, uint32_t n);

// Transport of a connection.
enum class Z9MbTransport : uint8_t { Tcp, Udp, Serial };
Z9MbTransport Z9MBM_TransportOf(const Z9MbDevice* d);
// The peer address text of the device record (after "UDP:" for UDP).
const char* Z9MBM_PeerText(const Z9MbDevice* d);

// --- Master control (per COM port and per peer) ---------------------------------

inline constexpr uint32_t kZ9MbDisabledMax = 200;
struct Z9MbPeerList {
  uint32_t address[kZ9MbDisabledMax];  // as parsed from the dotted text
  uint16_t port[kZ9MbDisabledMax];
  uint32_t count;
};
Z9MbPeerList* Z9MBM_TcpDisabled();
Z9MbPeerList* Z9MBM_UdpDisabled();
bool Z9MBM_Listed(const Z9MbPeerList* list, uint32_t address, uint16_t port);
// COM1..COM4 master traffic allowed.
bool Z9MBM_SerialEnabled(int port);
void Z9MBM_SetSerialEnabled(int port, bool on);
// The runtime the last open-all took (null after close-all).
Z9MbRuntime* Z9MBM_ActiveRuntime();
// The pair a TCP or UDP connection is matched on; false when it has none (a
// UDP text with its own port never matches).
bool Z9MBM_PeerPair(const Z9MbDevice* d, uint32_t* address, uint16_t* port);
// The COM number of an open serial connection's port record, else -1.
int Z9MBM_SerialPortOf(const Z9MbDevice* d);

// Statistics: one transaction of the request (its error copy counts).
void Z9MBM_CountTransaction(Z9MbDevice* d, Z9MbRequest* q);
