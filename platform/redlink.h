// Operating-system wrappers of the redundancy link: detached threads at the
// link priorities, time, and the sockets of the partner connection.
//
// The link's sockets stay non-blocking: every transfer of the redundancy code
// waits for readiness with a deadline (Z9OS_WaitSocket), so a partner that
// vanishes without closing its connection cannot hold a thread for ever.
// Outgoing connections leave from the link's local address and the fixed
// local port 34569.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

inline constexpr uint16_t kZ9OSLinkPort = 34569;
inline constexpr int kZ9OSPriorityHigh = 117;
inline constexpr int kZ9OSPriorityLow = 119;

// Starts procedure(argument) in a detached thread at priority 117 (high) or
// 119; false when the thread cannot be created.
bool Z9OS_StartThread(void (*procedure)(void*), bool high, void* argument);
// The calling thread's priority: 117 when high, else 119 (applied only with
// the runtime's --realtime).
void Z9OS_SetThreadPriority(bool high);
// Applies a controller-scale priority to the calling thread (the alive link
// runs at 112).
void Z9OS_ApplyPriority(int priority);

void Z9OS_Sleep(uint32_t ms);
uint32_t Z9OS_TickCount();

// Dotted text to an IPv4 address in network order; all ones when invalid.
uint32_t Z9OS_InetAddr(const char* text);
// The link's local address text ("" = any address): set once at start-up
// from the settings.
void Z9OS_SetLocalAddressText(const char* text);
const char* Z9OS_LocalAddressText();
// The local address in network order (all ones when none is set).
uint32_t Z9OS_LocalAddress();

int Z9OS_Listen(uint16_t port, int backlog, Z9Socket* out);
// Plain close (an orderly shut-down, not an abortive one).
void Z9OS_CloseSocket(Z9Socket s);
Z9Socket Z9OS_Accept(Z9Socket listener);
uint16_t Z9OS_Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken);
uint16_t Z9OS_Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken);
int Z9OS_IsConnected(Z9Socket s, int* failed);
// As Z9Sock_Connect, from the local address and port 34569. A failed bind
// closes the socket, sets *out = kZ9NoSocket, *pending = 0 and answers 1.
int Z9OS_ConnectFromLinkPort(const char* address, uint16_t port, Z9Socket* out, int* pending);
// Waits at most ms for the socket to become readable (or writable): 1 ready,
// 0 not within the time, -1 error or hang-up without data.
int Z9OS_WaitSocket(Z9Socket s, bool write, uint32_t ms);
