// Function-block registry. Not built yet: no classes, nothing to link.
#include "kernel/fbreg.h"

uint32_t Z9FB_CountClasses() { return 0; }
uint32_t Z9FB_ClassDataSize() { return 0; }
uint32_t Z9FB_InstanceDataSize(const Z9CodeImage*) { return 0; }
uint16_t Z9FB_BuildClasses(const Z9CodeImage*, Z9Database*) { return 0; }
uint16_t Z9FB_BuildInstances(const Z9CodeImage*, Z9Database*, bool) { return 0; }
void Z9FB_KeepInstances(Z9Database*, uint16_t) {}
uint16_t Z9FB_BuildFunctions(const Z9CodeImage*, Z9Database*) { return 0; }
void Z9FB_ExitAll(Z9Database*) {}
void Z9FB_CycleHooks(Z9Database*) {}
int CustomBlockTable_First() { return -1; }
int CustomBlockTable_Next(int) { return -1; }
const char* CustomBlockTable_Name(int) { return nullptr; }
BlockHandler Z9FB_Handler(uint32_t) { return nullptr; }
