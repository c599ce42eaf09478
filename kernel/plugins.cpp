// Plug-in block libraries. Not built yet: none are loaded.
#include "kernel/plugins.h"

void Plugin_LoadAll() {}
void Plugin_UnloadAll() {}
bool Plugin_FirstBlock() { return false; }
bool Plugin_FirstBlockName(int*) { return false; }
bool Plugin_NextBlock(int*) { return false; }
const char* Plugin_BlockName(int) { return nullptr; }
