// Application heap: a fixed heap in table 3 or a pool heap, reached through
// the control block whose VM address the execution context keeps.
//
// Fixed heap, an area of s bytes (s a multiple of 4, at least 36):
//   0..3 "Z9SH", 4..7 s, 8..11 the area's own address when it was formatted
//   or last attached, from 12 the data area (filled upward), below the
//   control block the block descriptors (descriptor 0 just below it, further
//   ones downward), the last 24 bytes the control block.
// Pool heap: a separately allocated control block whose first word heads a
// list of chunks, each an array of chunk-size block pointers followed by the
// next chunk's address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;

constexpr uint16_t Z9_ERR_HEAP = 71;
constexpr uint32_t Z9HEAP_HEADER = 12;
constexpr uint32_t Z9HEAP_POOL = 0x80000000u;       // flags bit 31
constexpr uint32_t Z9HEAP_POOL_CHUNK = 64;

// Control block. For a pool heap: first = chunk list head, top = chunk size.
struct Z9HeapCtl {
  VmAddr first;       // 0  first data address (area + 12)
  uint32_t top;       // 4  bytes in use from the first data address
  uint32_t limit;     // 8  s - 36: bytes for blocks and descriptors
  uint32_t flags;     // 12 bit 31 = pool heap
  uint32_t count;     // 16 descriptors
  uint32_t freeCount; // 20 descriptors of free blocks
};
static_assert(sizeof(Z9HeapCtl) == 24 && offsetof(Z9HeapCtl, flags) == 12 &&
              offsetof(Z9HeapCtl, freeCount) == 20);

constexpr uint32_t Z9HEAPDESC_SIZE = 0x3FFFFFFFu;  // bits 0..29 block size
constexpr uint32_t Z9HEAPDESC_FREE = 0x40000000u;
constexpr uint32_t Z9HEAPDESC_FIXED = 0x80000000u;  // never moved
struct Z9HeapDesc {
  uint32_t size;  // 0 size word, 0 = cleared
  VmAddr addr;    // 4 block address
};
static_assert(sizeof(Z9HeapDesc) == 8 && offsetof(Z9HeapDesc, addr) == 4);

// Formats a fixed heap over [area, area + size): the control block's
// address, or 0 when size truncated to a multiple of 4 is below 33.
VmAddr Z9Heap_Create(VmAddr area, uint32_t size, uint32_t flags);
// Takes a saved fixed heap back into use at area and relocates its block
// addresses by the distance it moved. 0 (nothing changed) when the signature
// or the stored size differs or the saved control block or a descriptor does
// not describe blocks inside the area.
VmAddr Z9Heap_Attach(VmAddr area, uint32_t size);
// A new pool control block (chunk size at least 3), 0 when memory is refused.
VmAddr Z9Heap_NewPool(uint32_t chunkSize);

// Free bytes of a fixed heap: limit - (top + 8 x descriptors + 8), 0 when
// negative.
uint32_t Z9Heap_Free(VmAddr control);
// Z9Heap_Free, or -1 for a pool heap (0 for an address that is no heap).
int32_t Z9Heap_FreeSpace(VmAddr control);

// Places a block of size bytes (rounded up to 4) on top of a fixed heap; its
// address, or 0 when it does not fit the free space or the heap is a pool.
VmAddr Z9Heap_Alloc(VmAddr control, uint32_t size, bool fixed);
// Marks the block at addr free (compaction reclaims it); false when no block
// in use starts there.
bool Z9Heap_FreeBlock(VmAddr control, VmAddr addr);

// Pool: frees every block and chunk; fixed: empties the heap.
void Z9Heap_Reset(VmAddr control);
// Reset, and for a pool heap free the control block.
void Z9Heap_Release(VmAddr control);

// One compaction step: true when it changed something.
bool Z9Heap_CompactStep(VmAddr control);
// Up to steps compaction steps (0 counts as 1) while each changes something:
// the steps done. Nothing for a pool heap.
uint32_t Z9Heap_Compact(VmAddr control, uint32_t steps);
// The descriptor of the block that starts offset bytes from the first data
// address, or null.
Z9HeapDesc* Z9Heap_FindBlockAt(VmAddr control, uint32_t offset);

// Creates (cold) or re-attaches (hot) the heap the code asks for and sets
// the execution context's control address: 0 or Z9_ERR_HEAP.
uint16_t Z9Code_SetupHeap(const Z9CodeImage* code, Z9Database* db, bool hot);
