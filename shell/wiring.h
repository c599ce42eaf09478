// Start-up wiring: the one place that knows every subsystem. It fills the
// kernel's entry points and hands every library's blocks and functions to
// the kernel's tables, once, before anything else runs.
#pragma once

void Shell_WireSubsystems();
