// The I/O subsystem's part of the start-up wiring: the board I/O driver's
// entry points and the I/O blocks.
#pragma once

void IO_Register();
