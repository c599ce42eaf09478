// Resource table (table 19): the files, sockets and memory blocks that the
// application holds, so that an on-line change is refused while anything is
// held and the stop releases everything.
//
// Files and sockets are host objects and never enter VM memory: an entry's
// handle is a token naming a slot of a host-side table together with that
// slot's generation. A token is odd, positive and never 0 or -1, so it can
// stand for "no file" nor "no socket" and never equals a block address (VM
// blocks are 16-byte aligned). Once an object is released its slot's
// generation moves on, so a handle the application kept names nothing, even
// when the slot holds a newer object. Memory blocks live in VM memory; their
// entry holds the block's VM address and byte size.
//
// Only the VM cycle thread (under the cycle mutex) and the stop use the
// table; the host-side table has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/sockets.h"

struct Z9Database;

struct Z9Resource {
  uint32_t handle;  // file or socket token, or block address
  uint32_t size;    // bytes (memory blocks)
  uint16_t key;     // 0 to 127 for an indexed block, 1 for the other kinds
  uint16_t kind;    // Z9RES_*
};
static_assert(sizeof(Z9Resource) == 12);
static_assert(offsetof(Z9Resource, size) == 4 && offsetof(Z9Resource, key) == 8 &&
              offsetof(Z9Resource, kind) == 10);

constexpr uint16_t Z9RES_FREE = 0;
constexpr uint16_t Z9RES_BLOCK = 1;
constexpr uint16_t Z9RES_FILE = 2;
constexpr uint16_t Z9RES_INDEXED = 3;
constexpr uint16_t Z9RES_SOCKET = 4;

constexpr int32_t Z9RES_KEY_LIMIT = 128;  // indexed block keys 0 to 127

// --- Lookups (null for none) ---------------------------------------------

// The first free entry, null when all are held.
Z9Resource* Z9Res_FindFree(Z9Database* db);
// The held entry with that handle, of any kind.
Z9Resource* Z9Res_FindHandle(Z9Database* db, uint32_t handle);
// The held socket entry with that handle.
Z9Resource* Z9Res_FindSocket(Z9Database* db, uint32_t socket);
// The indexed memory block entry with that key.
Z9Resource* Z9Res_FindBlock(Z9Database* db, int32_t key);
// True when any entry is held.
bool Z9Res_AnyInUse(Z9Database* db);

// --- Indexed memory blocks -----------------------------------------------

// A zeroed block of count x elemSize bytes held under key. 1 done; 2 key
// outside 0 to 127, key in use or table full; 3 count not above 0; 4 the
// memory is refused (also for a size that does not fit 32 bits); the entry
// stays free unless 1.
uint16_t Z9Res_AllocBlock(Z9Database* db, int32_t key, int32_t count, uint32_t elemSize);
// Copies element [index] of the block to dst: 1, or 0 when there is no such
// block or it is smaller than elemSize x (index + 1) (a negative index too).
uint16_t Z9Res_ReadBlock(Z9Database* db, int32_t key, int32_t index, uint32_t elemSize, void* dst);
// Copies src into element [index]: 1; 2 no such block; 3 block too small.
uint16_t Z9Res_WriteBlock(Z9Database* db, int32_t key, int32_t index, uint32_t elemSize,
                          const void* src);

// --- Files and sockets -----------------------------------------------------

// Enters an open file into a free entry (from Z9Res_FindFree) as {token,
// 0, key 1, kind 2} and answers the token. Takes the file over: when no
// host slot is left the file is closed, the entry stays free and the answer
// is 0.
uint32_t Z9Res_HoldFile(Z9Resource* entry, FileHandle file);
// The same for a socket as {token, 0, key 1, kind 4}; kZ9NoSocket on failure
// (the socket is closed). kZ9NoSocket itself is refused.
uint32_t Z9Res_HoldSocket(Z9Resource* entry, Z9Socket socket);
// The host file of a held file entry, null for another kind or a token whose
// object is gone.
FileHandle Z9Res_File(const Z9Resource* entry);
// The host socket of a held socket entry, kZ9NoSocket otherwise.
Z9Socket Z9Res_Socket(const Z9Resource* entry);

// --- Release ---------------------------------------------------------------

// Releases one entry by kind (block freed, file closed with File_Close,
// socket other than -1 closed with Z9Sock_Close) and clears it.
void Z9Res_Release(Z9Resource* entry);
// At stop: every held entry released by kind and cleared.
void Z9Res_ReleaseAll(Z9Database* db);
// For a database image taken back into use (hot start): its entries name
// files, sockets and blocks of the run that saved it, which that run's stop
// released, so they are cleared without touching anything.
void Z9Res_ForgetLoaded(Z9Database* db);
