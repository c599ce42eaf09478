// Plug-in block libraries, loaded at server open and unloaded at close.
#pragma once

void Plugin_LoadAll();
void Plugin_UnloadAll();

// Enumeration of the loaded plug-in libraries' blocks: false when no
// library is loaded; the first name's index (1); the next index (moving on to
// the next library), false when no name exists for it; the name of an index.
bool Plugin_FirstBlock();
bool Plugin_FirstBlockName(int* index);
bool Plugin_NextBlock(int* index);
const char* Plugin_BlockName(int index);
