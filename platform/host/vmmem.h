// VM memory: one region of 32-bit address space per process.
//
// Every address the VM stores (table descriptors, STRING pointers, program
// code addresses, heap blocks, addresses left in DINT variables) is a VmAddr,
// a byte offset into this region. Translating one is a single addition, and
// no VM address can reach host memory outside the region. Address 0 is null:
// the first page is never made accessible. Blocks are allocated zeroed and
// 16-byte aligned; their pages are made accessible when allocated and taken
// away again when freed, so a stale address faults instead of reading reused
// memory wherever whole pages are released.
#pragma once

#include <cstddef>
#include <cstdint>

using VmAddr = uint32_t;

// Reserves the region (4 GiB of address space, nothing committed). Called
// once; later calls do nothing. Every other function reserves on first use.
bool VmMem_Init();

// Allocates size bytes (size 0 is refused), zeroed. Answers 0 when the size
// does not fit the region or the host refuses the memory.
VmAddr VmMem_Alloc(uint32_t size);

// Frees a block that VmMem_Alloc answered; 0 and unknown addresses are ignored.
void VmMem_Free(VmAddr addr);

// Size of the block that starts at addr (rounded up to the 16-byte
// alignment), 0 when no block starts there.
uint32_t VmMem_BlockSize(VmAddr addr);

// The size VmMem_Alloc was asked for when it answered addr, 0 when no block
// starts there. The bytes from there to the block's end are zero padding that
// the owner never wrote (a file loaded into the block ends at this size).
uint32_t VmMem_AskedSize(VmAddr addr);

// True when [addr, addr + len) lies inside one allocated block.
bool VmMem_Contains(VmAddr addr, uint32_t len);

// Bytes currently allocated, for the memory load line and tests.
uint64_t VmMem_InUse();

namespace vmmem_detail {
extern unsigned char* g_base;
}

// Host pointer of a VM address. Address 0 maps to the inaccessible first page.
inline void* VmMem_Ptr(VmAddr addr) {
  return vmmem_detail::g_base + addr;
}

template <typename T>
inline T* VmMem_As(VmAddr addr) {
  return reinterpret_cast<T*>(vmmem_detail::g_base + addr);
}

// VM address of a host pointer inside the region; 0 for null or outside.
VmAddr VmMem_Addr(const void* p);
