// Standard function call: the numbered functions an application calls with
// one instruction (opcode 285: function number, operand count n, n operands).
#pragma once

#include <cstdint>

struct Z9Database;

// A standard function: database and the host address of operand 0 (the
// output; the inputs follow as little-endian u16 words). Nonzero = success.
using Z9VMSf_Handler = int (*)(Z9Database* db, const uint8_t* operands);

// Calls the function of the instruction whose word 1 (the function number) is
// at `w1`. Nonzero on success; on failure error event 17 with the number has
// been raised, except for the conditional halt (135).
int Z9VMSf_Call(Z9Database* db, const uint8_t* w1);
