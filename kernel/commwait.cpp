#include "kernel/commwait.h"

#include <mutex>

#include "kernel/evtsrv.h"

void Z9Comm_AddWaits(const Z9CommServer* server, Z9WaitSet* set) {
  Z9Wait_AddSocket(set, server->listenSocket, true, false);
  Z9Wait_AddSocket(set, server->discoverySocket, true, false);
  for (const Z9CommSlot& s : server->slots) {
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
    Z9Wait_AddSocket(set, s.socket, read, answer);
    // A complete request not yet handed out (its answer still going) and
    // one whose answer has gone need the next pass.
    if ((s.flags & kZ9SlotRequest) && !answer) Z9Wait_MarkReady(set);
  }
}

void Z9EvtSrv_AddWaits(Z9EventServer* server, Z9WaitSet* set) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> hold(server->lock);
  if (server->listener == kZ9NoSocket) return;
  Z9Wait_AddSocket(set, server->listener, true, false);
  for (uint16_t i = 0; i < kZ9EvtClients; ++i) {
    const Z9EventClient* c = Z9EvtSrv_Client(server, i);
    // A subscriber's bytes are read only while its acknowledgement is
    // awaited; a new or idle one is served at the bound.
    if (c->socket == kZ9NoSocket) continue;
    Z9Wait_AddSocket(set, c->socket, c->state == kZ9EvtWaiting, c->state == kZ9EvtSending);
  }
}
