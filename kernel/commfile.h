// File transfer of the upload file (request kind 19) and UDP discovery of
// the communication server.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

struct Z9CommServer;

// Serves one kind-19 request: answers it and releases the slot.
void Z9Comm_ServeFileRequest(Z9CommServer* server, uint16_t slot);
// Answers at most one "disc" datagram with the TCP port.
void Z9Comm_AnswerDiscovery(Z9Socket discovery, uint16_t tcpPort);
