// Function-block registry and linker: block classes (table 12), instances
// (table 13) and custom functions (table 16) built from the code image.
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9CodeImage;

uint32_t Z9FB_CountClasses();
uint32_t Z9FB_ClassDataSize();
uint32_t Z9FB_InstanceDataSize(const Z9CodeImage* code);
uint16_t Z9FB_BuildClasses(const Z9CodeImage* code, Z9Database* db);
uint16_t Z9FB_BuildInstances(const Z9CodeImage* code, Z9Database* db, bool initialise);
// After a change: instances 1 to oldCount keep their data, the others are
// initialised.
void Z9FB_KeepInstances(Z9Database* db, uint16_t oldCount);
uint16_t Z9FB_BuildFunctions(const Z9CodeImage* code, Z9Database* db);
// Every instance gets ExitInstance, then every class ExitClass.
void Z9FB_ExitAll(Z9Database* db);
// The per-cycle block hooks, after the I/O exchange.
void Z9FB_CycleHooks(Z9Database* db);

// The custom block table, walked row by row: the first row's index and the
// next one's, -1 after the last row; the row's block name.
int CustomBlockTable_First();
int CustomBlockTable_Next(int row);
const char* CustomBlockTable_Name(int row);
