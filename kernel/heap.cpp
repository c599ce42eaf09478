// Application heap: formatting, attaching a saved heap at a new address,
// compaction and the free-space measure.
#include "kernel/heap.h"

#include <algorithm>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "platform/bytes.h"

namespace {

// A fixed heap is one area: a header with signature, size and own address, then blocks growing up
// from first, and a control block at the end with 8-byte descriptors growing down below it.
// Allocation only appends at top and freeing only marks a descriptor, so the bytes come back when
// compaction lets free blocks rise to the top. Creating or attaching yields the control address
// that the other calls take. A pool instead has a separately allocated control block and a chain
// of chunks, released by reset.
constexpr uint32_t kOverhead = Z9HEAP_HEADER + sizeof(Z9HeapCtl);  // 36
constexpr char kSignature[4] = {'Z', '9', 'S', 'H'};

bool IsPool(VmAddr control) { return (VmMem_As<Z9HeapCtl>(control)->flags & Z9HEAP_POOL) != 0; }

bool IsControl(VmAddr control) {
  return control != 0 && control % 4 == 0 && VmMem_Contains(control, sizeof(Z9HeapCtl));
}

// The control block of a fixed heap whose numbers keep every block and
// descriptor inside its area, else null.
Z9HeapCtl* FixedCtl(VmAddr control) {
  // Pools are refused here, so the block calls that go through this check fail on them without a
  // test of their own.
  if (!IsControl(control) || IsPool(control)) return nullptr;
  Z9HeapCtl* c = VmMem_As<Z9HeapCtl>(control);
  if (c->top > c->limit || c->count > (c->limit - c->top) / sizeof(Z9HeapDesc)) return nullptr;
  // The limit must equal the distance from first to the control block, which ties the saved
  // numbers to this place in memory.
  if (control - c->first != c->limit || !VmMem_Contains(c->first, c->limit + sizeof(Z9HeapCtl))) return nullptr;
  return c;
}

Z9HeapDesc* Desc(VmAddr control, uint32_t i) {
  return VmMem_As<Z9HeapDesc>(control - sizeof(Z9HeapDesc) * (i + 1));
}

uint32_t BlockSize(const Z9HeapDesc& d) { return d.size & Z9HEAPDESC_SIZE; }

// True when the block [offset, offset + size) lies in the bytes in use.
bool InUseRange(uint32_t offset, uint32_t size, uint32_t top) { return offset <= top && size <= top - offset; }

// For a pool, top holds the slots per chunk. A chunk is that many block addresses followed by the
// address of the next chunk: with 3 slots it takes 16 bytes and the link is at offset 12.
void FreePool(Z9HeapCtl* c) {
  uint32_t chunkSize = c->top;
  VmAddr chunk = c->first;
  c->first = 0;
  // The upper bound keeps the byte count below from wrapping.
  if (chunkSize < 3 || chunkSize > UINT32_MAX / 4 - 1) return;
  const uint32_t bytes = 4 * (chunkSize + 1);
  // A freed chunk is no longer contained, so a list that loops ends here too.
  while (chunk != 0 && VmMem_Contains(chunk, bytes)) {
    const uint8_t* p = VmMem_As<const uint8_t>(chunk);
    for (uint32_t i = 0; i < chunkSize; ++i) VmMem_Free(z9::LoadLE32(p + 4 * i));
    // The link must be read before the chunk that holds it is freed.
    VmAddr next = z9::LoadLE32(p + 4 * chunkSize);
    VmMem_Free(chunk);
    chunk = next;
  }
}

}  // namespace

VmAddr Z9Heap_Create(VmAddr area, uint32_t size, uint32_t flags) {
  const uint32_t s = size & ~3u;
  // After rounding to 4 the smallest size that passes is 36, a heap with limit 0.
  if (s < 33 || area % 4 != 0 || !VmMem_Contains(area, s)) return 0;
  uint8_t* p = VmMem_As<uint8_t>(area);
  std::memset(p, 0, s);
  std::memcpy(p, kSignature, 4);
  z9::StoreLE32(p + 4, s);
  z9::StoreLE32(p + 8, area);
  const VmAddr control = area + s - sizeof(Z9HeapCtl);
  *VmMem_As<Z9HeapCtl>(control) = {area + Z9HEAP_HEADER, 0, s - kOverhead, flags & ~Z9HEAP_POOL, 0, 0};
  return control;
}

VmAddr Z9Heap_Attach(VmAddr area, uint32_t size) {
  const uint32_t s = size & ~3u;
  if (s < kOverhead || area % 4 != 0 || !VmMem_Contains(area, s)) return 0;
  uint8_t* p = VmMem_As<uint8_t>(area);
  if (std::memcmp(p, kSignature, 4) != 0 || z9::LoadLE32(p + 4) != s) return 0;
  const VmAddr old = z9::LoadLE32(p + 8);
  const VmAddr control = area + s - sizeof(Z9HeapCtl);
  Z9HeapCtl* c = VmMem_As<Z9HeapCtl>(control);
  // The saved numbers are checked in full before anything is changed.
  if (c->limit != s - kOverhead || (c->flags & Z9HEAP_POOL) != 0 || c->top > c->limit ||
      c->count > (c->limit - c->top) / sizeof(Z9HeapDesc))
    return 0;
  const VmAddr oldFirst = old + Z9HEAP_HEADER;
  uint32_t freeBlocks = 0;
  for (uint32_t i = 0; i < c->count; ++i) {
    const Z9HeapDesc& d = *Desc(control, i);
    if (d.size == 0) continue;
    // An address below the old first wraps to a large offset and fails the range check too.
    if (!InUseRange(d.addr - oldFirst, BlockSize(d), c->top)) return 0;
    if (d.size & Z9HEAPDESC_FREE) ++freeBlocks;
  }
  if (freeBlocks != c->freeCount) return 0;
  // The difference is modulo 2^32, so a move to a lower address works as well: from 0x2000 to
  // 0x1000, a block at 0x200C becomes 0x100C.
  const VmAddr delta = area - old;
  z9::StoreLE32(p + 8, area);
  c->first = area + Z9HEAP_HEADER;
  for (uint32_t i = 0; i < c->count; ++i) {
    Z9HeapDesc& d = *Desc(control, i);
    if (d.addr != 0) d.addr += delta;
  }
  return control;
}

VmAddr Z9Heap_NewPool(uint32_t chunkSize) {
  VmAddr control = VmMem_Alloc(sizeof(Z9HeapCtl));
  if (control == 0) return 0;
  *VmMem_As<Z9HeapCtl>(control) = {0, std::max<uint32_t>(chunkSize, 3), 0, Z9HEAP_POOL, 0, 0};
  return control;
}

uint32_t Z9Heap_Free(VmAddr control) {
  const Z9HeapCtl* c = FixedCtl(control);
  if (c == nullptr) return 0;
  // The extra 8 bytes reserve the descriptor of the next block. With limit 100 and one 12-byte
  // block, 100 - (12 + 8 + 8) leaves 72. Freed blocks count as used until compaction.
  int64_t free = int64_t{c->limit} - (int64_t{c->top} + int64_t{8} * c->count + 8);
  return free > 0 ? static_cast<uint32_t>(free) : 0;
}

int32_t Z9Heap_FreeSpace(VmAddr control) {
  if (!IsControl(control)) return 0;
  if (IsPool(control)) return -1;
  return static_cast<int32_t>(std::min<uint32_t>(Z9Heap_Free(control), INT32_MAX));
}

VmAddr Z9Heap_Alloc(VmAddr control, uint32_t size, bool fixed) {
  Z9HeapCtl* c = FixedCtl(control);
  // The size bound keeps rounding up from spilling into the descriptor's flag bits.
  if (c == nullptr || size == 0 || size > (Z9HEAPDESC_SIZE & ~3u)) return 0;
  const uint32_t n = (size + 3) & ~3u;
  if (n > Z9Heap_Free(control)) return 0;
  Z9HeapDesc* d = nullptr;
  for (uint32_t i = 0; i < c->count && d == nullptr; ++i)
    if (Desc(control, i)->size == 0) d = Desc(control, i);
  // Emptied descriptors are reused first, so descriptor order need not follow address order.
  if (d == nullptr) d = Desc(control, c->count++);
  *d = {n | (fixed ? Z9HEAPDESC_FIXED : 0), c->first + c->top};
  c->top += n;
  // Unless the block is fixed, this address holds only until a compaction step moves it.
  return d->addr;
}

bool Z9Heap_FreeBlock(VmAddr control, VmAddr addr) {
  Z9HeapCtl* c = FixedCtl(control);
  if (c == nullptr || addr == 0) return false;
  for (uint32_t i = 0; i < c->count; ++i) {
    Z9HeapDesc& d = *Desc(control, i);
    // Only the exact start of a live block matches, so freeing it twice answers false.
    if (d.size != 0 && (d.size & Z9HEAPDESC_FREE) == 0 && d.addr == addr) {
      d.size |= Z9HEAPDESC_FREE;
      ++c->freeCount;
      return true;
    }
  }
  return false;
}

void Z9Heap_Reset(VmAddr control) {
  if (!IsControl(control)) return;
  Z9HeapCtl* c = VmMem_As<Z9HeapCtl>(control);
  if (IsPool(control)) {
    FreePool(c);
  } else {
    c->top = c->count = c->freeCount = 0;
  }
}

void Z9Heap_Release(VmAddr control) {
  Z9Heap_Reset(control);
  // A fixed heap's control block lies inside its area and is not freed here.
  if (IsControl(control) && IsPool(control)) VmMem_Free(control);
}

Z9HeapDesc* Z9Heap_FindBlockAt(VmAddr control, uint32_t offset) {
  const Z9HeapCtl* c = FixedCtl(control);
  if (c == nullptr) return nullptr;
  for (uint32_t i = 0; i < c->count; ++i) {
    Z9HeapDesc* d = Desc(control, i);
    if (d->size != 0 && d->addr - c->first == offset) return d;
  }
  return nullptr;
}

// Makes at most one block change, then drops empty descriptors at the end of the list. A free
// block directly before a fixed one stays as a gap.
bool Z9Heap_CompactStep(VmAddr control) {
  Z9HeapCtl* c = FixedCtl(control);
  if (c == nullptr) return false;
  bool changed = false;
  for (uint32_t i = 0; c->freeCount != 0 && i < c->count && !changed; ++i) {
    Z9HeapDesc* d = Desc(control, i);
    const uint32_t size = BlockSize(*d);
    const uint32_t offset = d->addr - c->first;
    if ((d->size & Z9HEAPDESC_FREE) == 0 || !InUseRange(offset, size, c->top)) continue;
    const uint32_t end = offset + size;
    if (end == c->top) {  // the last block: the top comes down
      c->top -= size;
      *d = {};
      --c->freeCount;
      changed = true;
      continue;
    }
    Z9HeapDesc* next = Z9Heap_FindBlockAt(control, end);
    if (next == nullptr || next == d) continue;
    const uint32_t nextSize = BlockSize(*next);
    if (!InUseRange(end, nextSize, c->top)) continue;
    if (next->size & Z9HEAPDESC_FREE) {  // two free blocks in a row merge
      if (nextSize > Z9HEAPDESC_SIZE - size) continue;
      d->size += nextSize;
      *next = {};
      --c->freeCount;
      changed = true;
    } else if ((next->size & Z9HEAPDESC_FIXED) == 0) {  // the block after moves down
      // The ranges overlap when the block is larger than the gap. With 16 free bytes at offset 0
      // and an 8-byte block at 16, the block goes to 0 and the free one to 8.
      std::memmove(VmMem_Ptr(d->addr), VmMem_Ptr(next->addr), nextSize);
      next->addr = d->addr;
      d->addr += nextSize;
      changed = true;
    }
  }
  while (c->count > 0 && Desc(control, c->count - 1)->size == 0) {
    --c->count;
    changed = true;
  }
  return changed;
}

uint32_t Z9Heap_Compact(VmAddr control, uint32_t steps) {
  if (FixedCtl(control) == nullptr) return 0;
  const uint32_t n = steps != 0 ? steps : 1;
  uint32_t done = 0;
  while (done < n && Z9Heap_CompactStep(control)) ++done;
  return done;
}

uint16_t Z9Code_SetupHeap(const Z9CodeImage* code, Z9Database* db, bool hot) {
  Z9ExecContext* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
  // Cleared first, so every early return leaves no heap set.
  ctx->heapCtl = 0;
  const int32_t word = Z9Code_HeapSize(code);
  if (word == 0) return 0;
  if (word < 0) {
    // Only a fixed heap can be attached again; a pool cannot be taken over on a hot start.
    if (hot) return Z9_ERR_HEAP;
    ctx->heapCtl = Z9Heap_NewPool(Z9HEAP_POOL_CHUNK);
    return ctx->heapCtl != 0 ? 0 : Z9_ERR_HEAP;
  }
  // A saved database brings its own table sizes: the area must be there.
  const Z9DbTable& t = db->table[Z9DB_EXEC];
  // The sum is 64-bit so that a large heap size cannot wrap past the check.
  if (Z9Db_TableSize(t) < uint64_t{Z9DB_EXEC_SIZE} + static_cast<uint32_t>(word)) return Z9_ERR_HEAP;
  const uint32_t s = static_cast<uint32_t>(word) & ~3u;
  if (s < kOverhead) return 0;  // too small for a heap, cold or hot
  const VmAddr area = t.data + Z9DB_EXEC_SIZE;
  ctx->heapCtl = hot ? Z9Heap_Attach(area, s) : Z9Heap_Create(area, s, 0);
  return ctx->heapCtl != 0 ? 0 : Z9_ERR_HEAP;
}
