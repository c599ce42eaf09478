// Communication server: the workbench's door into the runtime.
//
// Listens on one TCP port, keeps up to 64 client connections in fixed request
// slots (slot 1 may instead be the serial port), and reassembles each
// connection's bytes into whole requests: workbench frames
//
//   'Z','9', L (BE16, 1..1024: bytes after byte 3), kind, data...
//
// and Modbus TCP requests, recognised by their MBAP header (kind 17). The
// main loop takes complete requests one by one (Z9Comm_NextRequest), answers
// each through the operations below and releases it; the server sends the
// answer on the connection it came from. Kinds 19 (file transfer) and 21
// (protocol check) are answered inside the server.
//
// Everything runs in the calling thread and never waits; no memory is
// allocated after the open. A slot's next request is handed out only once
// the answer of the previous one has been sent completely, so every request
// handed out can be answered.
#pragma once

#include <cstdint>

#include "platform/comport.h"
#include "platform/sockets.h"

inline constexpr int kZ9CommSlots = 64;
inline constexpr uint16_t kZ9CommMaxFrameData = 1024;  // largest L
inline constexpr uint16_t kZ9CommBufferSize = 1036;
inline constexpr uint16_t kZ9CommMaxAnswer = 1034;     // room for a serial CRC
inline constexpr uint16_t kZ9CommDiscoveryPort = 11173;
inline constexpr uint32_t kZ9CommIdleTime = 70000;     // ms, idle sweep limit
inline constexpr uint32_t kZ9CommSweepPeriod = 5000;   // ms between idle sweeps

// Slot flags.
enum : uint16_t {
  kZ9SlotInUse = 0x001,
  kZ9SlotRequest = 0x002,      // a complete request waits to be served
  kZ9SlotAnswer = 0x004,       // an answer is ready to be sent
  kZ9SlotCrcAdded = 0x008,     // serial slot: CRC appended to the answer
  kZ9SlotReceiving = 0x010,    // a request is being received
  kZ9SlotPartSent = 0x020,     // the answer has been partly sent
  kZ9SlotTcp = 0x100,
  kZ9SlotSerial = 0x200,
};

// Request kinds.
enum : uint8_t {
  kZ9KindDebugger = 1,
  kZ9KindDownloadOpen = 2,
  kZ9KindDownloadWrite = 3,
  kZ9KindDownloadClose = 4,
  kZ9KindStop = 5,
  kZ9KindColdStart = 6,
  kZ9KindHotStart = 7,
  kZ9KindChange = 8,
  kZ9KindModbusRtu = 16,
  kZ9KindModbusTcp = 17,
  kZ9KindFile = 19,
  kZ9KindCheck = 21,
  kZ9KindRedundancy = 128,
};

struct Z9CommSettings {
  uint16_t tcpPort;             // 0: no listener
  uint16_t serialDisable;       // nonzero: no serial port even with a text
  const char* serialText;       // ComPort settings text ("COM0:115200,N,8,1") or null
};

struct Z9CommSlot {
  uint16_t number;              // 1..64 while in use (slot index + 1)
  uint16_t flags;
  uint16_t received;            // bytes of the current request so far
  uint16_t expected;            // bytes the request will have; 0 before the header
  uint16_t answerLeft;          // answer bytes still to send
  uint16_t answerLength;        // length of the answer being sent
  uint8_t request[kZ9CommBufferSize];
  uint8_t answer[kZ9CommBufferSize];
  uint32_t idleStamp;           // tick of the idle sweep; 0 = traffic since then
  Z9Socket socket;
  ComPort serialPort;           // serial slot only (a cleared record is closed)
};

// What a wait on the server's descriptors found (kernel/commwait.h): the
// next service pass leaves out the accept, the discovery read and the
// receives that would find nothing. Good for that one pass only.
//
// From the first wait on, the server also keeps which slots may be in use
// (every slot it puts in use is added): the passes and the request scan
// visit only those instead of all 64 slots. Before it they visit all.
struct Z9CommWaitHints {
  bool slotsKnown;              // slotsUsed holds every slot in use
  uint64_t slotsUsed;           // bit i: slot index i may be in use
  bool valid;                   // set by the wait, cleared by the next pass
  bool listenIdle;              // no connection was pending
  bool discoveryIdle;           // no datagram was waiting
  uint64_t slotIdle;            // bit i: TCP slot index i had no bytes to read
  int16_t listenEntry;          // entries of the wait set (-1: not in it)
  int16_t discoveryEntry;
  int16_t slotEntry[kZ9CommSlots];
};

struct Z9CommServer {
  void* uploadFile;             // file transfer state (kind 19)
  uint32_t uploadChecksum;
  Z9CommSlot slots[kZ9CommSlots];
  Z9Socket listenSocket;
  Z9Socket discoverySocket;
  uint16_t tcpPort;
  int listenError;              // errno when the listener did not open, else 0
  int discoveryError;           // the same for the discovery socket
  Z9CommWaitHints waitHints;
};

// Decoded download request (kinds 2 to 4).
struct Z9DownloadRequest {
  uint8_t file;                 // 1 code file, 3 update file
  uint32_t length;              // data bytes, never beyond the frame
  const char* name;             // NUL-terminated, inside the frame
  const uint8_t* data;
};

// Decoded start request (kinds 5 to 8).
struct Z9StartRequest {
  uint8_t first;                // 1 when request byte 5 is nonzero
  uint8_t option;               // 1 when request byte 6 is nonzero
  const char* name;             // text from byte 7, ends within the frame
};

void Z9Comm_Open(Z9CommServer* server, const Z9CommSettings* settings);
void Z9Comm_Close(Z9CommServer* server);

// One service pass: discovery, accept at most one client, two send/receive
// passes over the TCP slots, two serial passes. A receive that finds fewer
// bytes than it asked for has drained its connection: the second pass
// leaves that slot's receive out.
void Z9Comm_Poll(Z9CommServer* server);

// Idle sweep (every kZ9CommSweepPeriod from the main loop): a TCP slot without
// traffic since the last sweep is stamped; one stamped more than idleTime ms
// ago is closed.
void Z9Comm_CloseIdle(Z9CommServer* server, uint32_t now, uint32_t idleTime);

// Slots in use (number and flags nonzero): the live connection count.
uint16_t Z9Comm_LiveConnections(const Z9CommServer* server);

// The next complete request: its kind (0 = none) and slot number. Kinds 19
// and 21 are answered here; so is a frame of kind 0 (status 1).
uint8_t Z9Comm_NextRequest(Z9CommServer* server, uint16_t* slot);
void Z9Comm_ReleaseRequest(Z9CommServer* server, uint16_t slot);

// The complete request frame (null when none); *length = its byte count.
const uint8_t* Z9Comm_GetRequest(Z9CommServer* server, uint16_t slot, uint16_t* length = nullptr);
// Byte 5 of a complete kind-1 request; *length = bytes from there to the end.
const uint8_t* Z9Comm_GetKernelRequest(Z9CommServer* server, uint16_t slot,
                                       uint16_t* length = nullptr);
// The answer buffer while the slot is in use and no answer is pending.
uint8_t* Z9Comm_GetAnswer(Z9CommServer* server, uint16_t slot);
uint8_t* Z9Comm_GetKernelAnswer(Z9CommServer* server, uint16_t slot);
// Room in the kernel answer (bytes from answer byte 5 within the answer limit).
inline constexpr uint16_t kZ9CommKernelAnswerRoom = kZ9CommMaxAnswer - 5;

void Z9Comm_AnswerStatus(Z9CommServer* server, uint16_t slot, uint16_t status);
void Z9Comm_AnswerKernel(Z9CommServer* server, uint16_t slot, uint16_t n);
void Z9Comm_QueueAnswer(Z9CommServer* server, uint16_t slot, uint16_t n);

int Z9Comm_GetDownload(Z9CommServer* server, uint16_t slot, Z9DownloadRequest* out);
int Z9Comm_GetStartRequest(Z9CommServer* server, uint16_t slot, Z9StartRequest* out);

// The slots a scan visits: those that may be in use once known, else all.
inline uint64_t Z9Comm_ScanMask(const Z9CommServer* server) {
  return server->waitHints.slotsKnown ? server->waitHints.slotsUsed : ~uint64_t{0};
}

// Internal steps, exposed for the fuzz target and the tests.
void Z9Comm_Accept(Z9CommServer* server);
void Z9Comm_CloseAllTcp(Z9CommServer* server);
void Z9Comm_ServeTcpSlots(Z9CommServer* server);
void Z9Comm_SendTcp(Z9CommServer* server, int index);
void Z9Comm_ReceiveTcp(Z9CommServer* server, int index);
void Z9Comm_SetAnswerReady(Z9CommServer* server, int index, uint16_t n);
// Frame collection over bytes already at hand: takes at most n bytes into
// slot index's request (as many as the collector asks for, in its steps) and
// answers how many it took.
uint16_t Z9Comm_CollectBytes(Z9CommServer* server, int index, const uint8_t* bytes, uint16_t n);
