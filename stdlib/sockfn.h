// TCP and UDP socket functions of the standard function table: listen,
// accept, connect, send, receive and close for TCP, and UDP sockets with
// datagrams to and from 16-byte socket address arrays. Nothing waits: every
// socket comes from the socket layer, which makes it non-blocking.
//
// Each socket is held in the resource table (kind 4, key 1) and the
// application sees the entry's token as its DINT handle (-1 = none), so the
// stop closes whatever is left open. A send or receive that finds the
// connection broken closes the socket and frees its entry at once.
//
// Counts never exceed the buffer: a STRING's capacity (or its length when
// sending) or the elements an array operand really has in its table.
#pragma once

#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9Sock_Rows();

// Size of a UDP address array: one IPv4 socket address.
constexpr uint32_t Z9SOCKFN_ADDRESS_BYTES = 16;
