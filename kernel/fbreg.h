// Function-block registry and linker: binds the block classes and custom
// functions an application names to the handlers of the system, filling the
// class table (12), the instance table (13) with its data areas (14, 15) and
// the custom function table (16), and drives the handlers' life-cycle
// commands at start, change, every cycle and stop.
//
// Handlers come from three sources, searched in this order: the built-in
// standard blocks, the custom block table (kernel/blocklists.h) and the
// blocks of plug-in libraries (kernel/plugins.h). The database keeps a
// handler as a 32-bit handler word (Z9FB_Handler turns it back into the
// function); words stay valid for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;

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
// The handler word of a handler (registered on first use); 0 for null or when
// the word table is full.
uint32_t Z9FB_HandlerWord(BlockHandler handler);

// --- Table records ---------------------------------------------------------

// Table 12.
struct Z9FbClass {
  char name[16];           // NUL-terminated
  uint32_t classDataSize;  // padded to a multiple of 8
  uint32_t instanceSize;   // padded to a multiple of 8
  uint32_t handler;        // handler word
  VmAddr classData;
  uint16_t flag;           // 1
  uint16_t classNumber;    // the code's number for this name, 0 = not named
};
static_assert(sizeof(Z9FbClass) == 36);
static_assert(offsetof(Z9FbClass, classDataSize) == 16 && offsetof(Z9FbClass, instanceSize) == 20 &&
              offsetof(Z9FbClass, handler) == 24 && offsetof(Z9FbClass, classData) == 28 &&
              offsetof(Z9FbClass, flag) == 32 && offsetof(Z9FbClass, classNumber) == 34);

// Table 13, entries 1 to used.
struct Z9FbInstance {
  uint16_t classIndex;
  uint16_t flags;          // the class flag; Z9FB_WANTS_HOOK
  uint32_t handler;        // handler word
  VmAddr classData;
  VmAddr instanceData;
  uint32_t identity;       // from the code's instance list
};
static_assert(sizeof(Z9FbInstance) == 20);
static_assert(offsetof(Z9FbInstance, flags) == 2 && offsetof(Z9FbInstance, handler) == 4 &&
              offsetof(Z9FbInstance, classData) == 8 && offsetof(Z9FbInstance, instanceData) == 12 &&
              offsetof(Z9FbInstance, identity) == 16);

constexpr uint16_t Z9FB_CLASS_FLAG = 1;
constexpr uint16_t Z9FB_WANTS_HOOK = 0x8000;

// Table 16, entries 1 to used.
struct Z9CustomFunction {
  char name[16];
  uint32_t handler;  // handler word
  int16_t resolved;  // 1 found, 0 not found
  uint16_t spare;
};
static_assert(sizeof(Z9CustomFunction) == 24);
static_assert(offsetof(Z9CustomFunction, handler) == 16 && offsetof(Z9CustomFunction, resolved) == 20);

// --- Registry --------------------------------------------------------------

// Searches of Z9FB_ApplyToBlock.
enum Z9FbSearch : uint16_t {
  Z9FB_SEARCH_COUNT = 1,         // count the pairs
  Z9FB_SEARCH_APPEND_CLASS = 2,  // append a class entry to table 12
  Z9FB_SEARCH_CLASS_DATA = 4,    // sum the padded class data sizes
  Z9FB_SEARCH_INSTANCE_SIZE = 6, // padded instance size of one class
  Z9FB_SEARCH_FUNCTION = 7,      // handler of a custom function by name
};

// State of one search over the registry.
struct Z9FbSearchState {
  Z9Database* db = nullptr;  // command 2
  uint32_t total = 0;        // commands 1, 4, 6
  uint32_t classId = 0;      // command 6: wanted identifier, 0 = by name
  const char* name = nullptr;  // commands 6, 7
  BlockHandler found = nullptr;  // command 7
};

// Applies a search to one (name, handler) pair; true when the pair claims it.
bool Z9FB_ApplyToBlock(const char* name, BlockHandler handler, uint16_t command,
                       Z9FbSearchState* state);
// Applies the search to every pair of the built-in list (builtIn) or of the
// custom block table followed by the plug-in blocks, until one claims it.
// True while nothing has claimed it.
bool Z9FB_Enumerate(uint16_t command, Z9FbSearchState* state, bool builtIn);

// The number of built-in, custom and plug-in pairs (table 12's capacity) and
// their padded class data total (table 14's size).
uint32_t Z9FB_CountClasses();
uint32_t Z9FB_ClassDataSize();
// Summed padded instance sizes of the code's instances, and the larger of
// that and the code's fixed instance data size (table 15's size).
uint32_t Z9FB_SumInstanceData(const Z9CodeImage* code);
uint32_t Z9FB_InstanceDataSize(const Z9CodeImage* code);

// --- Linker ----------------------------------------------------------------

// Every known class into table 12, class numbers from the code's class list
// (names no handler provides go to the unresolved-name list), class data laid
// out and initialised. Answers 0.
uint16_t Z9FB_BuildClasses(const Z9CodeImage* code, Z9Database* db);
// The code's instances into table 13 with their data in table 15; with
// initialise each gets InitInstance and is asked whether it wants the cycle
// hook. An instance whose class is not found gets the null block and sets
// state bit 0x4000. Answers 0.
uint16_t Z9FB_BuildInstances(const Z9CodeImage* code, Z9Database* db, bool initialise);
// After a rebuild without initialise (hot start, on-line change): instances 1
// to oldCount keep their data (KeepInstance), the others are initialised;
// every instance is then asked again whether it wants the cycle hook.
void Z9FB_KeepInstances(Z9Database* db, uint16_t oldCount);
// The code's custom functions into table 16. A name no handler provides gets
// the null function, goes to the unresolved-name list and sets bit 0x4000.
// Answers 0.
uint16_t Z9FB_BuildFunctions(const Z9CodeImage* code, Z9Database* db);
// Every instance gets ExitInstance, then every class ExitClass.
void Z9FB_ExitAll(Z9Database* db);
// The per-cycle block hooks, after the I/O exchange.
void Z9FB_CycleHooks(Z9Database* db);
void Z9FB_AfterBuild(Z9Database* db);
void Z9FB_BeforeExit(Z9Database* db);

// The custom block table, walked row by row: the first row's index and the
// next one's, -1 after the last row (the first row without handler); the
// row's block name and handler.
int CustomBlockTable_First();
int CustomBlockTable_Next(int row);
const char* CustomBlockTable_Name(int row);
BlockHandler CustomBlockTable_Handler(int row);

// Handler of an instance whose class was not found: 0 to every command.
int32_t Z9FB_NullBlock(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                       const uint8_t* operands);
// Handler of a custom function that was not found: 1 to CheckTypes; any other
// command zeroes the output operand by its type code and answers 0.
int32_t Z9FB_NullFunction(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                          const uint8_t* operands);
// Handler of the registry rows whose blocks are not built yet: the linker
// treats a class or function bound to it as not found, so an application
// naming one is reported unresolved and never runs. Answers 0.
int32_t Z9FB_NotBuilt(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                      const uint8_t* operands);
