// Plug-in block libraries, loaded at server open and unloaded at close.
#pragma once

void Plugin_LoadAll();
void Plugin_UnloadAll();
