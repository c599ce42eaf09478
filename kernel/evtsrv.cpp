// Event server: client slots, class queues, frames and acknowledgement.
#include "kernel/evtsrv.h"

#include <cstring>
#include <new>

#include "kernel/kclock.h"
#include "platform/bytes.h"

namespace {

// Keeps the subscriber slots and carries events from the posting functions to the TCP clients. A
// post copies its record into one of a slot's four queues; the poll accepts connections and steps
// each connected client, packing queued records into the slot's frame buffer, sending it and
// reading the answer into the same buffer. Records stay queued while in flight: a valid answer
// removes them, a bad one leaves them to be sent again. Poll and posts share the server's lock.
// Server, slots and queue buffers lie in one block, which has to be sized and opened before use.
constexpr uint32_t kDayMs = 86400000u;
// Keeps the size sums within 32 bits: 32 clients with four queues of 16 MiB each take 2 GiB plus
// the records.
constexpr uint32_t kMaxCapacity = 1u << 24;
constexpr uint32_t kFrameHeader = 6;
constexpr uint32_t kMinRequest = 10;    // up to and with the identifier
constexpr uint32_t kLimitRequest = 14;  // with the frame size limit

// Rounds up to a multiple of 8, so that what follows in the block stays aligned: 13 gives 16, 16
// stays 16.
uint32_t Round8(uint32_t n) { return (n + 7u) & ~7u; }

uint32_t HeaderSize() { return Round8(sizeof(Z9EventServer)); }
uint32_t ClientSize() { return Round8(sizeof(Z9EventClient)); }

// Milliseconds from then to now on a tick taken modulo one day. With then = 86399900 and now = 100
// the unsigned difference wraps, and adding a day brings it to 200.
uint32_t Elapsed(uint32_t now, uint32_t then) { return (now - then + kDayMs) % kDayMs; }

// Queue number 0..3 of an event class; -1 for a class the server does not carry.
int QueueOf(uint8_t cls) {
  // Both value classes share queue 2, which keeps their events in posting order.
  switch (cls) {
    case kZ9EvtClassSystem: return 0;
    case kZ9EvtClass2: return 1;
    case kZ9EvtClassValue: case kZ9EvtClassLongString: return 2;
    case kZ9EvtClassMessage: return 3;
    default: return -1;
  }
}

// The limit the packing works with: 0 or more than 1024 gives 1024, 10 is raised to 22, 500 stays
// 500. Frames must stay below it, so 22 still admits the 21-byte hello.
uint32_t FrameLimit(const Z9EventClient* c) {
  uint32_t limit = c->limit >= 1 && c->limit <= kZ9EvtFrameSize ? c->limit : kZ9EvtFrameSize;
  return limit < kZ9EvtMinLimit ? kZ9EvtMinLimit : limit;
}

// Bytes 2 and 3 are provisional until FinishFrame stores the length; byte 5 counts the records as
// they are appended. This overwrites the buffer, so it must not run while a frame is still being
// sent or received.
void StartFrame(Z9EventClient* c) {
  uint8_t* f = c->frame;
  f[0] = 'Z', f[1] = '9', f[2] = 0, f[3] = 4, f[4] = kZ9EvtFrameKind, f[5] = 0;
  c->frameLength = kFrameHeader;
  c->position = 0;
}

// The length field leaves out the first four bytes: a hello of 21 bytes announces 17.
void FinishFrame(Z9EventClient* c) { z9::StoreBE16(c->frame + 2, static_cast<uint16_t>(c->frameLength - 4)); }

// Appends one record to the frame (the caller checked the room).
void AppendRecord(Z9EventClient* c, uint8_t cls, uint8_t sub, uint8_t length, const uint8_t* data,
                  uint32_t date, uint32_t timeOfDay) {
  uint8_t* r = c->frame + c->frameLength;
  r[0] = cls, r[1] = sub, r[2] = length, r[3] = static_cast<uint8_t>(c->slot);
  // Date and time go out big-endian, while the queues hold them little-endian; AppendQueue loads
  // them before passing them here.
  z9::StoreBE32(r + 4, date);
  z9::StoreBE32(r + 8, timeOfDay);
  if (length != 0) std::memcpy(r + kZ9EvtRecordHeader, data, length);
  c->frameLength = static_cast<uint16_t>(c->frameLength + kZ9EvtRecordHeader + length);
  // The count is one byte, which is why the packing loops stop at 255 records.
  ++c->frame[5];
}

// Resets contents and counters; buffer, capacity and id stay as Z9EvtSrv_Open set them.
void EmptyQueue(Z9EventQueue* q) {
  q->fill = 0;
  q->inFlight = 0;
  q->empty = 1;
  q->lost = 0;
  q->lostReported = 0;
}

// A record at the front of a queue that could never fit the client's limit
// is dropped and counted as lost, so it does not block the queue behind it.
void DropUnfittable(Z9EventQueue* q, uint32_t limit) {
  // Bytes in flight must not move, because the acknowledgement removes them by count from the
  // front; hence nothing is dropped while inFlight is set.
  while (q->inFlight == 0 && kZ9EvtRecordHeader <= q->fill) {
    uint32_t size = kZ9EvtRecordHeader + q->buffer[2];
    // With limit 22 a record of 3 data bytes makes 6 + 15 = 21 and stays; 4 data bytes make 22 and
    // it goes. At limit 1024 even 255 data bytes fit.
    if (kFrameHeader + size < limit) return;
    std::memmove(q->buffer, q->buffer + size, q->fill - size);
    q->fill -= size;
    q->empty = q->fill == 0;
    if (q->lost < 0xFFFF) ++q->lost;
  }
}

// Appends the queue's records from the front (after what is in flight) while
// they fit below the limit.
void AppendQueue(Z9EventClient* c, Z9EventQueue* q, uint32_t limit) {
  // inFlight doubles as the read position: it ends behind the last record packed, so it is the
  // byte count Z9EvtSrv_ConsumeInFlight later removes.
  while (c->frame[5] < 255 && q->inFlight + kZ9EvtRecordHeader <= q->fill) {
    uint8_t* r = q->buffer + q->inFlight;
    uint32_t size = kZ9EvtRecordHeader + r[2];
    // Stops at the first record without room instead of trying a smaller one behind it, which
    // keeps the order of the queue.
    if (c->frameLength + size >= limit) return;
    AppendRecord(c, r[0], r[1], r[2], r + kZ9EvtRecordHeader, z9::LoadLE32(r + 4), z9::LoadLE32(r + 8));
    q->inFlight += size;
  }
}

bool SlotConnected(const Z9EventClient* c) { return c->socket != kZ9NoSocket; }

// Frees the slot but leaves the queued records; Z9EvtSrv_InitClient clears them when a new
// connection takes the slot. The slot's bit in clientsUsed also stays, since that mask says only
// who may be connected.
void Drop(Z9EventServer* s, Z9EventClient* c) {
  Z9Sock_Close(c->socket);
  c->socket = kZ9NoSocket;
  Z9EvtSrv_ForgetInFlight(c);
  c->mask = 0;
  c->state = kZ9EvtNew;
  // Slot 1 is bit 0, slot 32 is bit 31.
  s->goneClients |= 1u << (c->slot - 1);
}

void DiscardIncoming(Z9EventClient* c, int* broken) {
  uint8_t sink[256];
  while (Z9Sock_Receive(c->socket, sizeof sink, sink, broken) != 0) {
  }
}

// Sends the rest of the frame; false when the connection broke (dropped).
bool SendFrame(Z9EventServer* s, Z9EventClient* c) {
  int broken = 0;
  // What the client sent before this frame was complete cannot be its answer, so it is thrown
  // away. Reading also shows a broken connection before anything is sent.
  DiscardIncoming(c, &broken);
  while (!broken && c->position < c->frameLength) {
    uint16_t n = Z9Sock_Send(c->socket, static_cast<uint16_t>(c->frameLength - c->position),
                             c->frame + c->position, &broken);
    // The socket takes no more for now: position keeps the place and the state stays
    // kZ9EvtSending, so the next poll goes on from there.
    if (n == 0) break;
    c->position = static_cast<uint16_t>(c->position + n);
  }
  if (broken) {
    Drop(s, c);
    return false;
  }
  if (c->position < c->frameLength) return true;
  // The buffer now serves for the answer, and ReceiveRequest counts from position 0.
  c->position = 0;
  if (c->mask & kZ9EvtMaskNoAck) {
    // Without acknowledgements the records count as delivered once the socket has taken the whole
    // frame, and no answer is read.
    Z9EvtSrv_ConsumeInFlight(c);
    c->state = kZ9EvtIdle;
  } else {
    c->state = kZ9EvtWaiting;
  }
  return true;
}

// Pending leaves the client waiting and Broken costs it the slot. Invalid has the same effect as a
// Complete frame that does not parse: the records in flight go back to being merely queued.
enum class Received { Pending, Complete, Invalid, Broken };

// Collects the client's frame into the frame buffer in bounded steps. An
// announced length beyond the buffer makes the frame invalid: what the client
// has sent is discarded.
Received ReceiveRequest(Z9EventClient* c) {
  int broken = 0;
  // position survives between polls, so a request may arrive in pieces: first the 4 bytes with the
  // length, then the rest, with at most one receive for each part per call.
  if (c->position < 4) {
    c->position = static_cast<uint16_t>(
        c->position + Z9Sock_Receive(c->socket, static_cast<uint16_t>(4 - c->position),
                                     c->frame + c->position, &broken));
    if (broken) return Received::Broken;
    if (c->position < 4) return Received::Pending;
    // A 14-byte request announces 10. The sum is taken in 32 bits, since 65535 + 4 would wrap in
    // 16 and pass the size check.
    uint32_t total = uint32_t{z9::LoadBE16(c->frame + 2)} + 4u;
    if (c->frame[0] != 'Z' || c->frame[1] != '9' || total > kZ9EvtFrameSize) {
      DiscardIncoming(c, &broken);
      c->position = 0;
      return broken ? Received::Broken : Received::Invalid;
    }
    c->frameLength = static_cast<uint16_t>(total);
  }
  if (c->position < c->frameLength) {
    c->position = static_cast<uint16_t>(
        c->position + Z9Sock_Receive(c->socket, static_cast<uint16_t>(c->frameLength - c->position),
                                     c->frame + c->position, &broken));
    if (broken) return Received::Broken;
    if (c->position < c->frameLength) return Received::Pending;
  }
  c->position = 0;
  return Received::Complete;
}

void StartHello(Z9EventClient* c, uint32_t now) {
  c->stamp = now;
  c->state = kZ9EvtSending;
  // A hello carries no queued records, so nothing may stay marked in flight when its answer
  // arrives and is consumed.
  Z9EvtSrv_ForgetInFlight(c);
  Z9EvtSrv_BuildHello(c, Z9Clock_Date(), Z9Clock_TimeOfDay());
}

// One step of a connected client; answers true when the mask gained a bit or
// fell to 0.
bool RunClient(Z9EventServer* s, Z9EventClient* c, uint32_t now) {
  // One call can pass through several states: a valid answer turns Waiting into Idle, and the next
  // frame is then built and sent in the same poll.
  uint16_t before = c->mask;
  if (c->state == kZ9EvtWaiting) {
    // stamp is set when a frame is started, so the 5 s cover sending and waiting together: started
    // at tick 1000, the client still has its slot at 6000 and loses it at 6001.
    if (Elapsed(now, c->stamp) > kZ9EvtAckTimeout) {
      Drop(s, c);
      return before != 0;
    }
    Received got = ReceiveRequest(c);
    if (got == Received::Broken) {
      Drop(s, c);
      return before != 0;
    }
    if (got == Received::Pending) return false;
    uint16_t mask = 0;
    uint32_t limit = 0;
    if (got == Received::Complete && Z9EvtSrv_ParseRequest(c, c->frame, c->frameLength, &mask, &limit)) {
      // The answer both acknowledges the frame in flight and replaces the subscription, also when
      // the new mask is 0.
      Z9EvtSrv_ConsumeInFlight(c);
      c->mask = mask;
      c->limit = limit;
    } else {
      // The records stay in their queues, and the building step below packs them again.
      Z9EvtSrv_ForgetInFlight(c);
    }
    c->state = kZ9EvtIdle;
  }
  if (c->state == kZ9EvtNew) {
    StartHello(c, now);
  } else if (c->state == kZ9EvtIdle) {
    if (Z9EvtSrv_BuildAnswer(c, Z9Clock_Date(), Z9Clock_TimeOfDay()) != 0) {
      c->stamp = now;
      c->state = kZ9EvtSending;
    } else if (Elapsed(now, c->stamp) > kZ9EvtHelloPeriod) {
      StartHello(c, now);
    }
  }
  if (c->state == kZ9EvtSending) {
    // A client that stops reading cannot hold its slot either.
    if (Elapsed(now, c->stamp) > kZ9EvtAckTimeout) {
      Drop(s, c);
      return before != 0;
    }
    if (!SendFrame(s, c)) return before != 0;
  }
  // From 0x01 to 0x05 a bit appeared: true. From 0x05 to 0x01 one only went: false. From 0x01 to 0
  // the last one went: true.
  return (c->mask & ~before) != 0 || (c->mask == 0 && before != 0);
}

}  // namespace

uint32_t Z9EvtSrv_GetMemSize(const Z9EventServerConfig* config) {
  if (config == nullptr) return 0;
  // A slot is the client record followed by its four buffers, each rounded up; Z9EvtSrv_Open lays
  // the block out by the same sums, so the two must change together.
  uint32_t slot = ClientSize();
  for (uint32_t cap : config->capacity) {
    if (cap > kMaxCapacity) return 0;
    slot += Round8(cap);
  }
  return HeaderSize() + kZ9EvtClients * slot;
}

Z9EventClient* Z9EvtSrv_Client(Z9EventServer* server, uint16_t index) {
  if (server == nullptr || index >= kZ9EvtClients) return nullptr;
  uint8_t* base = reinterpret_cast<uint8_t*>(server) + HeaderSize();
  return reinterpret_cast<Z9EventClient*>(base + uint32_t{index} * server->slotSize);
}

// Forgets a socket without closing it, so it is meant for free slots. The slot number and each
// queue's buffer, capacity and id are kept.
void Z9EvtSrv_InitClient(Z9EventServer* server, Z9EventClient* client) {
  (void)server;
  client->socket = kZ9NoSocket;
  for (Z9EventQueue& q : client->queue) EmptyQueue(&q);
  client->position = 0;
  client->frameLength = 0;
  client->stamp = 0;
  client->mask = 0;
  client->state = kZ9EvtNew;
  client->limit = 0;
}

int Z9EvtSrv_Open(Z9EventServer* server, const Z9EventServerConfig* config) {
  if (server == nullptr || config == nullptr) return 1;
  uint32_t size = Z9EvtSrv_GetMemSize(config);
  if (size == 0) return 1;
  // Constructs the record, mutex included, in the caller's raw block; Z9EvtSrv_Close ends its life
  // with the explicit destructor call.
  new (server) Z9EventServer{};
  // Divides without remainder, since the size was built as header plus 32 equal slots.
  server->slotSize = (size - HeaderSize()) / kZ9EvtClients;
  server->port = config->port;
  server->listener = kZ9NoSocket;
  // Without its port the server still stands, with no listener: nobody can
  // subscribe, but what runs through it each cycle (the public variables'
  // HMI exchange) goes on.
  int answer = 0;
  if (Z9Sock_Listen(config->port, kZ9EvtClients, &server->listener) != 0) {
    server->listener = kZ9NoSocket;
    answer = 2;
  }
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    Z9EventClient* c = new (Z9EvtSrv_Client(server, i)) Z9EventClient{};
    // The buffers start right behind the client record; a capacity of 100 takes 104 bytes, but the
    // queue still accepts only 100.
    uint8_t* buffer = reinterpret_cast<uint8_t*>(c) + ClientSize();
    for (int k = 0; k < 4; ++k) {
      c->queue[k].capacity = config->capacity[k];
      c->queue[k].id = config->queueId[k];
      c->queue[k].buffer = buffer;
      buffer += Round8(config->capacity[k]);
    }
    c->slot = static_cast<uint16_t>(i + 1);
    Z9EvtSrv_InitClient(server, c);
  }
  return answer;
}

void Z9EvtSrv_Close(Z9EventServer* server) {
  if (server == nullptr) return;
  {
    // The inner scope releases the lock before the destructor below destroys the mutex it belongs
    // to.
    std::lock_guard<std::mutex> hold(server->lock);
    for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
      Z9EventClient* c = Z9EvtSrv_Client(server, i);
      Z9Sock_Close(c->socket);
      c->socket = kZ9NoSocket;
    }
    Z9Sock_Close(server->listener);
    server->listener = kZ9NoSocket;
  }
  server->~Z9EventServer();
}

uint16_t Z9EvtSrv_Poll(Z9EventServer* server, uint32_t now) {
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  // Clients come only from the listener, so without one there is nobody to serve.
  if (server->listener == kZ9NoSocket) return 0;
  bool acceptIdle = server->acceptIdle;
  server->acceptIdle = false;
  Z9Socket pending = acceptIdle ? kZ9NoSocket : Z9Sock_Accept(server->listener);
  uint16_t accepted = 0;
  uint32_t visit = Z9EvtSrv_ScanMask(server);
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    // Free slots matter only while a new connection looks for one.
    if (!((visit >> i) & 1u) && pending == kZ9NoSocket) continue;
    Z9EventClient* c = Z9EvtSrv_Client(server, i);
    if (SlotConnected(c)) {
      if (RunClient(server, c, now)) server->flags |= kZ9EvtClientsChanged;
    } else if (pending != kZ9NoSocket) {
      // A new client starts clean: nothing of the slot's previous client.
      Z9EvtSrv_InitClient(server, c);
      c->socket = pending;
      server->clientsUsed |= uint32_t{1} << i;
      if (RunClient(server, c, now)) server->flags |= kZ9EvtClientsChanged;
      // A poll takes at most 9 new connections, which bounds the time it spends on them.
      pending = ++accepted < kZ9EvtMaxAcceptsPerPoll ? Z9Sock_Accept(server->listener) : kZ9NoSocket;
    }
  }
  // A connection still pending here found no free slot and is closed. A slot freed during this
  // pass, after its turn, can be taken from the next poll on.
  Z9Sock_Close(pending);
  return 0;
}

int Z9EvtSrv_QueueEvent(Z9EventClient* c, uint8_t cls, uint8_t sub, uint16_t length, const uint8_t* data,
                        uint32_t date, uint32_t timeOfDay) {
  // An event sharing no bit with the mask answers 0 and is not counted as lost, since the client
  // did not ask for it.
  if ((cls & c->mask) == 0) return 0;
  if (sub == 255 && (c->mask & kZ9EvtMaskNoPublished)) return 0;
  int k = QueueOf(cls);
  if (k < 0 || length > 255 || (length != 0 && data == nullptr)) return 1;
  Z9EventQueue* q = &c->queue[k];
  // The first test keeps the unsigned subtraction from wrapping. With 20 bytes free, 8 data bytes
  // fit exactly (12 + 8) and 9 are refused. Only this refusal raises the lost count; bad arguments
  // do not.
  if (q->capacity < q->fill || q->capacity - q->fill < kZ9EvtRecordHeader + length) {
    if (q->lost < 0xFFFF) ++q->lost;
    return 1;
  }
  uint8_t* r = q->buffer + q->fill;
  r[0] = cls, r[1] = sub, r[2] = static_cast<uint8_t>(length), r[3] = static_cast<uint8_t>(c->slot);
  z9::StoreLE32(r + 4, date);
  z9::StoreLE32(r + 8, timeOfDay);
  if (length != 0) std::memcpy(r + kZ9EvtRecordHeader, data, length);
  q->fill += kZ9EvtRecordHeader + length;
  q->empty = 0;
  return 0;
}

int Z9EvtSrv_Broadcast(Z9EventServer* server, uint8_t cls, uint8_t sub, uint16_t length,
                       const uint8_t* data) {
  if (server == nullptr) return 1;
  uint32_t date = 0, timeOfDay = 0;
  // Read once before the loop, so every client gets the event with the same stamp.
  Z9Clock_DateTime(0, &date, &timeOfDay, nullptr);
  std::lock_guard<std::mutex> hold(server->lock);
  int answer = 0;
  uint32_t visit = Z9EvtSrv_ScanMask(server);
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    if (!((visit >> i) & 1u)) continue;
    Z9EventClient* c = Z9EvtSrv_Client(server, i);
    // A full queue turns the answer to 1 but does not keep the event from the clients after it.
    if (SlotConnected(c) && Z9EvtSrv_QueueEvent(c, cls, sub, length, data, date, timeOfDay) != 0) answer = 1;
  }
  return answer;
}

int Z9EvtSrv_BroadcastText(Z9EventServer* server, uint8_t cls, uint8_t sub, const char* text) {
  if (text == nullptr) text = "";
  // The record's length field is one byte, hence the cut at 255. A null text becomes a record
  // without data.
  size_t n = strnlen(text, 255);
  return Z9EvtSrv_Broadcast(server, cls, sub, static_cast<uint16_t>(n), reinterpret_cast<const uint8_t*>(text));
}

int Z9EvtSrv_PostMessage(Z9EventServer* server, const char* text) {
  return Z9EvtSrv_BroadcastText(server, kZ9EvtClassMessage, 1, text);
}

void Z9EvtSrv_PostAppStarted(Z9EventServer* server, const char* name) {
  Z9EvtSrv_BroadcastText(server, kZ9EvtClassSystem, 5, name);
}
void Z9EvtSrv_PostAppStopped(Z9EventServer* server, const char* name) {
  Z9EvtSrv_BroadcastText(server, kZ9EvtClassSystem, 6, name);
}
void Z9EvtSrv_PostAppChanged(Z9EventServer* server, const char* name) {
  Z9EvtSrv_BroadcastText(server, kZ9EvtClassSystem, 7, name);
}

int Z9EvtSrv_PostToClient(Z9EventServer* server, uint8_t cls, uint8_t sub, uint16_t length,
                          const uint8_t* data, uint16_t index, int* unconnected, uint32_t date,
                          uint32_t timeOfDay) {
  int none = 0;
  if (unconnected == nullptr) unconnected = &none;
  *unconnected = 0;
  if (server == nullptr || index >= kZ9EvtClients) {
    *unconnected = 1;
    return 1;
  }
  std::lock_guard<std::mutex> hold(server->lock);
  Z9EventClient* c = Z9EvtSrv_Client(server, index);
  if (!SlotConnected(c)) {
    *unconnected = 1;
    return 1;
  }
  return Z9EvtSrv_QueueEvent(c, cls, sub, length, data, date, timeOfDay);
}

int Z9EvtSrv_TakeClientsChanged(Z9EventServer* server) {
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  // Read and cleared under one hold of the lock, so a change the poll notes from another thread is
  // not lost between the two steps.
  int changed = (server->flags & kZ9EvtClientsChanged) != 0;
  server->flags &= static_cast<uint16_t>(~kZ9EvtClientsChanged);
  return changed;
}

uint32_t Z9EvtSrv_TakeGoneClients(Z9EventServer* server) {
  if (server == nullptr) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  uint32_t gone = server->goneClients;
  server->goneClients = 0;
  return gone;
}

void Z9EvtSrv_ClearValueQueues(Z9EventServer* server) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> hold(server->lock);
  // Visits all 32 slots, connected or not, and leaves the lost counts as they are.
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    Z9EventQueue* q = &Z9EvtSrv_Client(server, i)->queue[2];
    // What was in flight goes too: the acknowledgement then drops nothing
    // from the emptied queue.
    q->fill = 0;
    q->inFlight = 0;
    q->empty = 1;
  }
}

bool Z9EvtSrv_ParseRequest(const Z9EventClient* client, const uint8_t* f, uint32_t n, uint16_t* mask,
                           uint32_t* limit) {
  if (n < kMinRequest || f[0] != 'Z' || f[1] != '9' || f[4] != kZ9EvtFrameKind) return false;
  uint32_t announced = uint32_t{z9::LoadBE16(f + 2)} + 4u;
  // The announced length rules: bytes beyond it are ignored, and a frame announcing more than
  // arrived is refused.
  if (announced > n || announced < kMinRequest) return false;
  uint16_t asked = f[5];
  uint32_t id = z9::LoadBE32(f + 6);
  // The identifier names the first queue wanted, and the bits of the queues before it are taken
  // away. Asking 0x0F with the id of queue 2 gives 0x0F & ~0x03 = 0x0C. An unknown id gives mask
  // 0, yet the frame is valid and still acknowledges.
  static constexpr uint16_t kWithout[4] = {0, kZ9EvtMaskSystem, kZ9EvtMaskSystem | kZ9EvtMaskClass2,
                                           kZ9EvtMaskSystem | kZ9EvtMaskClass2 | kZ9EvtMaskValues};
  uint16_t m = 0;
  for (int k = 0; k < 4; ++k) {
    if (id == client->queue[k].id) {
      m = static_cast<uint16_t>(asked & ~kWithout[k]);
      break;
    }
  }
  *mask = m;
  *limit = announced >= kLimitRequest ? z9::LoadBE32(f + 10) : 0;
  return true;
}

void Z9EvtSrv_BuildHello(Z9EventClient* c, uint32_t date, uint32_t timeOfDay) {
  static constexpr uint8_t kHello[3] = {8, 6, 6};
  StartFrame(c);
  AppendRecord(c, kZ9EvtClassMessage, 0, sizeof kHello, kHello, date, timeOfDay);
  FinishFrame(c);
}

uint16_t Z9EvtSrv_BuildAnswer(Z9EventClient* c, uint32_t date, uint32_t timeOfDay) {
  StartFrame(c);
  uint32_t limit = FrameLimit(c);
  static constexpr uint16_t kBits[4] = {kZ9EvtMaskSystem, kZ9EvtMaskClass2, kZ9EvtMaskValues,
                                        kZ9EvtMaskMessages};
  for (int k = 0; k < 4; ++k) {
    // Runs before the loss reports below, so that what it drops can be reported in this same
    // frame.
    if (c->mask & kBits[k]) DropUnfittable(&c->queue[k], limit);
  }
  if (c->mask & kZ9EvtMaskSystem) {
    for (uint8_t k = 0; k < 4; ++k) {
      Z9EventQueue* q = &c->queue[k];
      if (q->lost == 0) continue;
      // With limit 22 one report fits (6 + 12 = 18) and a second would reach 30; the other queues
      // wait for a later frame.
      if (c->frame[5] == 255 || c->frameLength + kZ9EvtRecordHeader >= limit) break;
      AppendRecord(c, kZ9EvtClassSystem, static_cast<uint8_t>(k + 1), 0, nullptr, date, timeOfDay);
      // Remembers how much this report covers, because more events may be lost before the answer
      // comes.
      q->lostReported = q->lost;
    }
    AppendQueue(c, &c->queue[0], limit);
  }
  for (int k = 1; k < 4; ++k) {
    // Earlier queues are packed first; when the frame is full, the later ones keep their records
    // for the next one.
    if (c->mask & kBits[k]) AppendQueue(c, &c->queue[k], limit);
  }
  FinishFrame(c);
  return c->frame[5];
}

void Z9EvtSrv_ConsumeInFlight(Z9EventClient* c) {
  for (Z9EventQueue& q : c->queue) {
    // The smaller of the two, so the subtraction below cannot wrap.
    uint32_t n = q.inFlight < q.fill ? q.inFlight : q.fill;
    if (n != 0) std::memmove(q.buffer, q.buffer + n, q.fill - n);
    q.fill -= n;
    q.empty = q.fill == 0;
    // Takes off only what was reported: 5 reported and 7 counted by now leaves 2 for the next
    // report.
    q.lost = static_cast<uint16_t>(q.lost > q.lostReported ? q.lost - q.lostReported : 0);
    q.lostReported = 0;
    q.inFlight = 0;
  }
}

// Undoes the marks of a frame that was not acknowledged; records and lost counts stay and can be
// sent again.
void Z9EvtSrv_ForgetInFlight(Z9EventClient* c) {
  for (Z9EventQueue& q : c->queue) {
    q.inFlight = 0;
    q.lostReported = 0;
  }
}
