// Application heap: a fixed heap in table 3 or a pool heap, reached through
// the control block whose VM address the execution context keeps.
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;

// Creates (cold) or re-attaches (hot) the heap the code asks for: 0 or 71.
uint16_t Z9Code_SetupHeap(const Z9CodeImage* code, Z9Database* db, bool hot);
uint32_t Z9Heap_Compact(VmAddr control, uint32_t steps);
void Z9Heap_Reset(VmAddr control);
void Z9Heap_Release(VmAddr control);

// Free bytes of a fixed heap (0 when negative); -1 for a pool heap.
int32_t Z9Heap_FreeSpace(VmAddr control);
