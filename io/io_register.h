// The I/O subsystem's part of the start-up wiring: the board I/O driver's
// entry points and the I/O blocks.
#pragma once

void IO_Register();

// The board I/O driver's entry points alone (and the counter boards' slot
// module calls), without the blocks.
void IO_RegisterDriver();
