#include "kernel/commwait.h"

#include <mutex>

#include "kernel/evtsrv.h"

void Z9Comm_AddWaits(Z9CommServer* server, Z9WaitSet* set) {
  Z9CommWaitHints* hints = &server->waitHints;
  hints->valid = false;
  hints->listenEntry =
      static_cast<int16_t>(Z9Wait_AddSocket(set, server->listenSocket, true, false));
  hints->discoveryEntry =
      static_cast<int16_t>(Z9Wait_AddSocket(set, server->discoverySocket, true, false));
  // The first wait looks at every slot; from then on the server adds each
  // slot it puts in use, and a slot found free here is dropped.
  uint64_t visit = Z9Comm_ScanMask(server);
  hints->slotsKnown = true;
  hints->slotsUsed = 0;
  for (int i = 0; i < kZ9CommSlots; ++i) {
    hints->slotEntry[i] = -1;
    if (!((visit >> i) & 1u)) continue;
    const Z9CommSlot& s = server->slots[i];
    if (s.flags == 0) continue;
    hints->slotsUsed |= uint64_t{1} << i;
    bool answer = (s.flags & (kZ9SlotAnswer | kZ9SlotPartSent)) != 0;
    if (s.flags & kZ9SlotSerial) {
      // Serial answers go to the port's transmit ring, which takes them at
      // once or makes the pass wait itself.
      if (answer) Z9Wait_MarkReady(set);
      if (!(s.flags & kZ9SlotRequest)) Z9Wait_AddComPortInput(set, &s.serialPort);
      // A partial request goes stale on the tick: checked at the bound.
      continue;
    }
    if (!(s.flags & kZ9SlotTcp) || s.socket == kZ9NoSocket) continue;
    // A slot holding a complete request leaves further bytes in the network
    // stack until it is served; they would make the wait end at once.
    bool read = !(s.flags & kZ9SlotRequest);
    hints->slotEntry[i] = static_cast<int16_t>(Z9Wait_AddSocket(set, s.socket, read, answer));
    // A complete request not yet handed out (its answer still going) and
    // one whose answer has gone need the next pass.
    if ((s.flags & kZ9SlotRequest) && !answer) Z9Wait_MarkReady(set);
  }
}

void Z9Comm_TakeWaits(Z9CommServer* server, const Z9WaitSet* set) {
  Z9CommWaitHints* hints = &server->waitHints;
  hints->valid = set->polled;
  if (!hints->valid) return;
  hints->listenIdle = !Z9Wait_MayRead(set, hints->listenEntry);
  hints->discoveryIdle = !Z9Wait_MayRead(set, hints->discoveryEntry);
  hints->slotIdle = 0;
  for (int i = 0; i < kZ9CommSlots; ++i) {
    if (hints->slotEntry[i] >= 0 && !Z9Wait_MayRead(set, hints->slotEntry[i]))
      hints->slotIdle |= uint64_t{1} << i;
  }
}

void Z9EvtSrv_AddWaits(Z9EventServer* server, Z9WaitSet* set) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> hold(server->lock);
  server->acceptIdle = false;
  server->listenEntry = -1;
  if (server->listener == kZ9NoSocket) return;
  server->listenEntry = static_cast<int16_t>(Z9Wait_AddSocket(set, server->listener, true, false));
  // The first wait looks at every client slot; from then on the poll adds
  // each client it accepts, and a slot found free here is dropped.
  uint32_t visit = Z9EvtSrv_ScanMask(server);
  server->clientsKnown = true;
  server->clientsUsed = 0;
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    if (!((visit >> i) & 1u)) continue;
    const Z9EventClient* c = Z9EvtSrv_Client(server, i);
    // A subscriber's bytes are read only while its acknowledgement is
    // awaited; a new or idle one is served at the bound.
    if (c->socket == kZ9NoSocket) continue;
    server->clientsUsed |= uint32_t{1} << i;
    Z9Wait_AddSocket(set, c->socket, c->state == kZ9EvtWaiting, c->state == kZ9EvtSending);
  }
}

void Z9EvtSrv_TakeWaits(Z9EventServer* server, const Z9WaitSet* set) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> hold(server->lock);
  server->acceptIdle = set->polled && server->listenEntry >= 0 &&
                       !Z9Wait_MayRead(set, server->listenEntry);
}
