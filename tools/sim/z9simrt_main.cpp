// The runtime with simulated modules on the internal serial line: the
// settings' "slotN = module MODEL ..." lines plug them into the backplane.
#include "shell/mainshell.h"
#include "shell/wiring.h"
#include "tools/sim/slotsim_line.h"

int main(int argc, char** argv) {
  SimLine_Register();
  Shell_WireSubsystems();
  return Shell_Main(argc, argv);
}
