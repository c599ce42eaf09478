// The runtime's process entry: the headless shell.
#include "shell/mainshell.h"

int main(int argc, char** argv) { return Shell_Main(argc, argv); }
