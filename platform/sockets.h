// Socket layer: non-blocking TCP and UDP over BSD sockets.
//
// Every socket made here is non-blocking and every readiness test uses a zero
// time-out, so callers poll these operations from their periodic steps and
// nothing waits. Stream I/O reports a broken flag that tells a dead
// connection from one that merely has nothing to do; would-block is never a
// failure. Sends use MSG_NOSIGNAL and SIGPIPE is ignored once the layer is
// started.
//
// Host option: Z9Sock_SetBindAddress (the runtime's --bind ADDR) makes every
// listener, UDP socket and outgoing connection of the process use that local
// address, so that several instances can share the fixed ports on separate
// loopback addresses.
#pragma once

#include <cstdint>

// An operating-system socket handle; kZ9NoSocket (all ones) means none.
using Z9Socket = uint32_t;
inline constexpr Z9Socket kZ9NoSocket = 0xFFFFFFFFu;

// IPv4 socket address in the sockets library's own layout (sockaddr_in):
// family, port and address in network order, 8 zero bytes.
struct Z9SockAddr {
  uint16_t family;
  uint16_t port;      // network order
  uint32_t address;   // network order
  uint8_t zero[8];
};
static_assert(sizeof(Z9SockAddr) == 16, "IPv4 socket address record");

// Starts the layer (reference counted: each successful start pairs with one
// cleanup). Answers 0; 1 only if the host refuses (never on Linux).
int Z9Sock_Startup();
void Z9Sock_Cleanup();

// Local address for every socket of the process ("" or null: any address).
// Answers 0, or 1 when the text is not a dotted IPv4 address (nothing changes).
int Z9Sock_SetBindAddress(const char* dotted);
// The local address in network order (INADDR_ANY when none is set).
uint32_t Z9Sock_BindAddress();
// The errno of the calling thread's last failed Z9Sock_Listen or
// Z9Sock_OpenUdp (0 when none failed), for the caller's report.
int Z9Sock_LastError();

// TCP listener, non-blocking, SO_REUSEADDR, bound to the bind address and
// the port. 0 success; 1 failure with *out = kZ9NoSocket.
int Z9Sock_Listen(uint16_t port, int backlog, Z9Socket* out);

// Abortive close (linger on, 0 s): the peer sees a reset, unsent data is
// discarded. kZ9NoSocket is ignored.
void Z9Sock_Close(Z9Socket s);

// One pending connection, non-blocking with TCP no-delay; kZ9NoSocket when
// none is pending or it cannot be set up (then it is closed).
Z9Socket Z9Sock_Accept(Z9Socket listener);

// One send of n bytes; answers the count sent (may be less than n). A failure
// other than would-block answers 0 with *broken = 1.
uint16_t Z9Sock_Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken);

// Receives at most n bytes when readable. Orderly close by the peer, an error
// other than would-block or a failed readiness test: 0 with *broken = 1.
uint16_t Z9Sock_Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken);

// Starts a non-blocking connect to a dotted IPv4 address. 0 with *pending = 1
// when under way (or done); 1 on failure (*out = kZ9NoSocket, *pending = 0,
// except when the socket cannot be created, which leaves *pending alone).
int Z9Sock_Connect(const char* dotted, uint16_t port, Z9Socket* out, int* pending);

// Connect check: 0 connected; 1 not (yet); *failed = 1 when it failed.
int Z9Sock_IsConnected(Z9Socket s, int* failed);

// The stream operations above (Close, Send, Receive, Connect, IsConnected)
// go through this table: the system's, unless a test puts in its own (an
// in-memory peer, say) to run the code above the layer unchanged. A
// replacement may hand the handles it does not know to the system's table.
struct Z9SockStreamOps {
  void (*close)(Z9Socket s);
  uint16_t (*send)(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken);
  uint16_t (*receive)(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken);
  int (*connect)(const char* dotted, uint16_t port, Z9Socket* out, int* pending);
  int (*isConnected)(Z9Socket s, int* failed);
};
// The system's table.
const Z9SockStreamOps& Z9Sock_SystemStreamOps();
// Puts ops in (null: the system's) and answers the table in use before. Its
// entries are taken as they are then. Set it while no other thread uses the
// layer.
const Z9SockStreamOps* Z9Sock_SetStreamOps(const Z9SockStreamOps* ops);

// UDP socket, non-blocking, bound to the bind address and the port when the
// port is not 0 (port 0: bound only when a bind address is set, with a port
// the system picks). 0 success; 1 failure with *out = kZ9NoSocket.
int Z9Sock_OpenUdp(uint16_t port, Z9Socket* out);
// UDP socket, non-blocking, bound to the given local address (network order)
// and port: the bind address when one is set, else `address`. 0 success; 1
// failure with *out = kZ9NoSocket.
int Z9Sock_OpenUdpAt(uint32_t address, uint16_t port, Z9Socket* out);
void Z9Sock_EnableBroadcast(Z9Socket s);

// 0 when all n bytes went out as one datagram; 1 otherwise or for no socket.
int Z9Sock_SendTo(Z9Socket s, const Z9SockAddr* to, const uint8_t* bytes, uint16_t n);

// Length of one received datagram (at most size bytes kept); 0 when none, on
// error or for no socket. *from receives the sender (may be null).
uint16_t Z9Sock_ReceiveFrom(Z9Socket s, uint8_t* buffer, uint16_t size, Z9SockAddr* from);

// Fills an IPv4 address from "a.b.c.d" or "a.b.c.d:port" (the port after
// the colon is taken when the text is shorter than 64 characters). A text
// that is not a dotted address gives the all-ones address. True only for a
// dotted address whose port, when one is given, is 0..65535 in digits.
bool Z9Sock_ParseAddress(Z9SockAddr* out, const char* text, uint16_t port);
