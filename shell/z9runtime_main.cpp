// The runtime's process entry: the headless shell.
#include "shell/mainshell.h"
#include "shell/wiring.h"

int main(int argc, char** argv) {
  Shell_WireSubsystems();
  return Shell_Main(argc, argv);
}
