// The standard library's own rows of the standard function table
// (kernel/stdfunc.h): the handlers of every family, handed to the kernel at
// start.
#pragma once

#include "kernel/stdfunc.h"

// The handler of the numbers the runtime does not offer: fails at once.
Z9VMSF_HANDLER(Z9VMSf_Unavailable);

// Hands every family's rows to the table.
void Stdlib_RegisterFunctions();
