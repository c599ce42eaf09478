// Function-block registry and linker: block classes (table 12), instances
// (table 13) and custom functions (table 16) built from the code image.
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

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

// Commands of a block or custom function handler.
enum Z9FbCmd : uint16_t {
  Z9FB_CMD_RUN = 0,
  Z9FB_CMD_GET_CLASS_ID = 1,
  Z9FB_CMD_GET_CLASS_DATA_SIZE = 2,
  Z9FB_CMD_GET_INSTANCE_SIZE = 3,
  Z9FB_CMD_INIT_CLASS = 4,
  Z9FB_CMD_EXIT_CLASS = 5,
  Z9FB_CMD_INIT_INSTANCE = 6,
  Z9FB_CMD_EXIT_INSTANCE = 7,
  Z9FB_CMD_KEEP_INSTANCE = 8,
  Z9FB_CMD_CHECK_TYPES = 9,
  Z9FB_CMD_CYCLE_HOOK = 10,
  Z9FB_CMD_WANTS_CYCLE_HOOK = 11,
};

// A block or custom function handler: command, database, class data and
// instance data (VM addresses, 0 = none) and the host address of the operand
// list in the code (little-endian u16 words; null = none).
using BlockHandler = int32_t (*)(uint16_t command, Z9Database* db, VmAddr classData,
                                 VmAddr instanceData, const uint8_t* operands);

// The handler that a handler word stored in the class, instance or function
// tables names; null for 0 or a word that names no handler.
BlockHandler Z9FB_Handler(uint32_t handlerWord);
