// The add-on services' links to the shell and the board I/O driver: the
// schedule's cycle mutex and clock, and the schedule and send-file services
// that the pseudo-boards start and the board driver's close stops.
#pragma once

void Shell_WireAddonServices();
