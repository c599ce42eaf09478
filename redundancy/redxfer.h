// Timed transfers on the partner connection: n bytes moved in pieces of at
// most 1440, waiting for the socket with poll(). A transfer fails when the
// connection breaks or when `deadline` ms pass without progress.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

bool Red_SendTimed(Z9Socket s, const uint8_t* bytes, uint32_t n, uint32_t deadline);
// stillAlive (may be null) is asked between waits: false gives up early.
bool Red_ReceiveTimed(Z9Socket s, uint8_t* buffer, uint32_t n, uint32_t deadline,
                      bool (*stillAlive)() = nullptr);
