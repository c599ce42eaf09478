// Application heap. Not built yet: an application gets no heap.
#include "kernel/heap.h"

uint16_t Z9Code_SetupHeap(const Z9CodeImage*, Z9Database*, bool) { return 0; }
uint32_t Z9Heap_Compact(VmAddr, uint32_t) { return 0; }
void Z9Heap_Reset(VmAddr) {}
void Z9Heap_Release(VmAddr) {}
int32_t Z9Heap_FreeSpace(VmAddr) { return 0; }
