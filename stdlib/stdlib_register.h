// The standard library's part of the start-up wiring: its standard functions
// and standard function blocks handed to the kernel's tables.
#pragma once

void Stdlib_Register();
