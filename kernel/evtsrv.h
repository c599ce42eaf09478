// Event server: pushes events to up to 32 TCP subscribers.
//
// Each client slot has four byte queues, one per event class it can
// subscribe to (1 system, 2 unused, 4 and 132 variable values, 8 messages).
// The kernel posts events into the queues; every poll packs the queued
// events of a client into one frame ('Z','9', length, 18, record count,
// records) that the client acknowledges with a subscription frame. A client
// that answers no frame within 5 s loses its slot; one with nothing to
// receive gets a hello frame every 2 s. The server runs in the thread that
// polls it; posts from other threads are serialised with the poll by the
// server's own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/sockets.h"

inline constexpr uint16_t kZ9EvtClients = 32;
inline constexpr uint16_t kZ9EvtFrameSize = 1024;
inline constexpr uint32_t kZ9EvtRecordHeader = 12;
inline constexpr uint8_t kZ9EvtFrameKind = 18;
inline constexpr uint32_t kZ9EvtAckTimeout = 5000;    // ms a client has to answer a frame
inline constexpr uint32_t kZ9EvtHelloPeriod = 2000;   // ms between hellos of an idle client
inline constexpr uint16_t kZ9EvtMaxAcceptsPerPoll = 9;
// Smallest frame limit a client can set: room for a hello frame (21 bytes).
inline constexpr uint32_t kZ9EvtMinLimit = 22;

// Subscription mask bits.
inline constexpr uint16_t kZ9EvtMaskSystem = 0x01;
inline constexpr uint16_t kZ9EvtMaskClass2 = 0x02;
inline constexpr uint16_t kZ9EvtMaskValues = 0x04;
inline constexpr uint16_t kZ9EvtMaskMessages = 0x08;
inline constexpr uint16_t kZ9EvtMaskNoAck = 0x20;
inline constexpr uint16_t kZ9EvtMaskNoPublished = 0x80;

// Event classes.
inline constexpr uint8_t kZ9EvtClassSystem = 1;
inline constexpr uint8_t kZ9EvtClass2 = 2;
inline constexpr uint8_t kZ9EvtClassValue = 4;
inline constexpr uint8_t kZ9EvtClassMessage = 8;
inline constexpr uint8_t kZ9EvtClassLongString = 132;

// Client slot states.
enum : uint16_t { kZ9EvtNew = 0, kZ9EvtIdle = 1, kZ9EvtSending = 2, kZ9EvtWaiting = 3 };

// Queue capacities in bytes and queue identifiers of classes 1, 2, 4 and 8
// (in that order), and the TCP port.
struct Z9EventServerConfig {
  uint32_t capacity[4];
  uint32_t queueId[4];
  uint16_t port;
};

// One class queue of a client: records of 12 bytes + data, back to back.
// Date and time of day are kept in the processor's order.
struct Z9EventQueue {
  uint32_t capacity;
  uint32_t id;
  uint8_t* buffer;
  uint32_t inFlight;      // bytes from the front carried by the frame in flight
  uint32_t fill;
  uint8_t empty;
  uint16_t lost;          // events refused because the queue was full
  uint16_t lostReported;  // the lost count carried by the frame in flight
};

struct Z9EventClient {
  Z9EventQueue queue[4];  // classes 1, 2, 4 and 132, 8
  Z9Socket socket;        // kZ9NoSocket: free slot
  uint8_t frame[kZ9EvtFrameSize];  // outgoing frame, and the client's incoming frame
  uint16_t position;      // bytes sent or received
  uint16_t frameLength;
  uint32_t stamp;         // last activity (tick)
  uint16_t mask;
  uint16_t state;
  uint16_t slot;          // 1 to 32
  uint32_t limit;         // the client's frame size limit, 0 = none given
};

struct Z9EventServer {
  uint32_t slotSize;      // client record + the four rounded queue capacities
  uint16_t port;
  uint16_t flags;         // kZ9EvtClientsChanged
  Z9Socket listener;
  uint32_t goneClients;   // bit n-1: the client of slot n went since the last look
  std::mutex lock;        // serialises posts from other threads with the poll
  // A wait on the listener (kernel/commwait.h) found no connection pending:
  // the next poll does not try to accept. Good for that one poll only.
  bool acceptIdle;
  int16_t listenEntry;    // the listener's entry in that wait set (-1: none)
  // From the first wait on, the clients that may be connected (the poll adds
  // each one it accepts): the poll and the broadcasts visit only those.
  bool clientsKnown;
  uint32_t clientsUsed;   // bit i: client slot index i may be connected
};
inline constexpr uint16_t kZ9EvtClientsChanged = 0x1;

// Bytes to allocate for a server of this configuration (0 when a capacity is
// beyond what a queue can hold).
uint32_t Z9EvtSrv_GetMemSize(const Z9EventServerConfig* config);
// 0 when the server opened in the block (at least Z9EvtSrv_GetMemSize bytes),
// 1 when it did not (the caller then frees the block and runs without an
// event server), 2 when it opened without its listener because the port
// could not be opened (no client can connect; close it as an opened one).
int Z9EvtSrv_Open(Z9EventServer* server, const Z9EventServerConfig* config);
// Closes every client socket and the listener; the block may then be freed.
void Z9EvtSrv_Close(Z9EventServer* server);
// Accepts and serves the subscribers (now: the millisecond tick); answers 0.
uint16_t Z9EvtSrv_Poll(Z9EventServer* server, uint32_t now);

// The client slots a scan visits: those that may be connected once known,
// else all.
inline uint32_t Z9EvtSrv_ScanMask(const Z9EventServer* server) {
  return server->clientsKnown ? server->clientsUsed : ~uint32_t{0};
}

// Client slot 0 to 31 (null outside).
Z9EventClient* Z9EvtSrv_Client(Z9EventServer* server, uint16_t index);
// Slot to its initial state: no socket, empty queues, state 0, mask 0.
void Z9EvtSrv_InitClient(Z9EventServer* server, Z9EventClient* client);

// Queues an event for every connected client, stamped with the current date
// and time of day: 0 when every connected client took it, else 1.
int Z9EvtSrv_Broadcast(Z9EventServer* server, uint8_t cls, uint8_t sub, uint16_t length,
                       const uint8_t* data);
// The text without its NUL, cut to 255 bytes.
int Z9EvtSrv_BroadcastText(Z9EventServer* server, uint8_t cls, uint8_t sub, const char* text);
// Queues text as a message event (class 8, sub 1) for every subscriber.
int Z9EvtSrv_PostMessage(Z9EventServer* server, const char* text);
// Application started, stopped and changed events (class 1, subs 5, 6, 7).
void Z9EvtSrv_PostAppStarted(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppStopped(Z9EventServer* server, const char* name);
void Z9EvtSrv_PostAppChanged(Z9EventServer* server, const char* name);
// Queues for one client (index 0 to 31): 0 queued (or not subscribed), 1
// refused; *unconnected = 1 (and answer 1) when the index is out of range or
// the slot has no socket.
int Z9EvtSrv_PostToClient(Z9EventServer* server, uint8_t cls, uint8_t sub, uint16_t length,
                          const uint8_t* data, uint16_t index, int* unconnected, uint32_t date,
                          uint32_t timeOfDay);
// The changed flag (a subscription bit appeared or a mask fell to 0), cleared.
int Z9EvtSrv_TakeClientsChanged(Z9EventServer* server);
// Slots whose client went since the last call (bit n-1 for slot n), cleared,
// so that a new client of a slot does not inherit the old one's subscriptions.
uint32_t Z9EvtSrv_TakeGoneClients(Z9EventServer* server);
// Empties the class-4 queue of every client (also what is in flight).
void Z9EvtSrv_ClearValueQueues(Z9EventServer* server);

// Building blocks, exposed for tests and the fuzz target (the caller holds
// the server's lock where one applies).
// Queues one record: 0 queued or not subscribed, 1 refused.
int Z9EvtSrv_QueueEvent(Z9EventClient* client, uint8_t cls, uint8_t sub, uint16_t length,
                        const uint8_t* data, uint32_t date, uint32_t timeOfDay);
// Parses the client's frame (frame[0..n)): true when it is a valid
// subscription frame; then *mask and *limit take the new values.
bool Z9EvtSrv_ParseRequest(const Z9EventClient* client, const uint8_t* frame, uint32_t n,
                           uint16_t* mask, uint32_t* limit);
// Builds the client's next frame from its queues into its frame buffer:
// answers the record count (frameLength is set).
uint16_t Z9EvtSrv_BuildAnswer(Z9EventClient* client, uint32_t date, uint32_t timeOfDay);
void Z9EvtSrv_BuildHello(Z9EventClient* client, uint32_t date, uint32_t timeOfDay);
void Z9EvtSrv_ConsumeInFlight(Z9EventClient* client);
void Z9EvtSrv_ForgetInFlight(Z9EventClient* client);
