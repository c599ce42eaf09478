// Plug-in block libraries. Not built yet: none are loaded.
#include "kernel/plugins.h"

void Plugin_LoadAll() {}
void Plugin_UnloadAll() {}
