// VM database: the whole run-time state of one application in one block of
// VM memory: 40 table descriptors followed by the tables.
//
// The block is a stored format (hot-restart file, raw workbench access): all
// numbers little-endian, every offset below binding. Addresses kept inside it
// are VM addresses (VmAddr); they are rebuilt whenever a saved image is taken
// back into use. The block is 16-byte aligned and every table starts at a
// multiple of 8, so the records below are used in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/codeimage.h"
#include "platform/host/vmmem.h"

// --- Table numbers -------------------------------------------------------

constexpr int Z9DB_TABLE_COUNT = 40;
constexpr uint32_t Z9DB_HEADER_SIZE = 640;  // 40 descriptors of 16 bytes

constexpr int Z9DB_STATUS = 0;        // Z9Status
constexpr int Z9DB_ERRORS = 1;        // 16 Z9ErrorEvent
constexpr int Z9DB_ONESHOT = 2;       // one-shot code buffer, 1024 bytes
constexpr int Z9DB_EXEC = 3;          // Z9ExecContext + fixed heap
constexpr int Z9DB_PROGRAMS = 4;      // Z9VMProgram, 1-based
constexpr int Z9DB_LOCKS = 5;         // lock flags, one byte per index
constexpr int Z9DB_VAR8 = 6;          // BOOL, SINT, USINT
constexpr int Z9DB_VAR16 = 7;         // INT, UINT
constexpr int Z9DB_VAR32 = 8;         // DINT, REAL, UDINT
constexpr int Z9DB_VAR64 = 9;         // LINT, LREAL, ULINT
constexpr int Z9DB_TIME = 10;         // TIME (ms, u32)
constexpr int Z9DB_TIMERS = 11;       // Z9TimerEntry
constexpr int Z9DB_CLASSES = 12;      // Z9FbClass
constexpr int Z9DB_INSTANCES = 13;    // Z9FbInstance, 1-based
constexpr int Z9DB_CLASSDATA = 14;    // class data area
constexpr int Z9DB_INSTDATA = 15;     // instance data area
constexpr int Z9DB_FUNCTIONS = 16;    // Z9CustomFunction, 1-based
constexpr int Z9DB_STRPTRS = 17;      // STRING pointers (VmAddr per index)
constexpr int Z9DB_STRBUF = 18;       // STRING buffer
constexpr int Z9DB_RESOURCES = 19;    // Z9Resource
constexpr int Z9DB_STEPS = 20;        // Z9SfcStep, 1-based
constexpr int Z9DB_TRANSITIONS = 21;  // Z9SfcTransition, 1-based
constexpr int Z9DB_UNRESOLVED = 22;   // unresolved names, 16 bytes each
constexpr int Z9DB_BOARDIO = 23;      // board I/O driver data
constexpr int Z9DB_TRACE = 27;        // trace recorder
constexpr int Z9DB_NAMED = 28;        // Z9NamedEntry
constexpr int Z9DB_CALLSTACK = 29;    // Z9CallFrame
constexpr int Z9DB_MODBUS = 30;       // Modbus runtime
constexpr int Z9DB_PUBVARS = 32;      // public variables
constexpr int Z9DB_PARTNERS = 33;     // binding partners
constexpr int Z9DB_BOUNDVARS = 34;    // bound variables
constexpr int Z9DB_INSTMEM = 35;      // instance memory

// Fixed sizes of the tables.
constexpr uint32_t Z9DB_ERRORQ_ENTRIES = 16;
constexpr uint32_t Z9DB_ONESHOT_SIZE = 1024;
constexpr uint32_t Z9DB_EXEC_SIZE = 112;
constexpr uint32_t Z9DB_RESOURCE_COUNT = 128;
constexpr uint32_t Z9DB_UNRESOLVED_COUNT = 16;
constexpr uint32_t Z9DB_NAMED_COUNT = 8;
constexpr uint32_t Z9DB_PUBVAR_COUNT = 8192;
constexpr uint16_t Z9DB_PROGRAM_ITEM = 24;
constexpr uint16_t Z9DB_TIMER_ITEM = 8;
constexpr uint16_t Z9DB_CLASS_ITEM = 36;
constexpr uint16_t Z9DB_INSTANCE_ITEM = 20;
constexpr uint16_t Z9DB_FUNCTION_ITEM = 24;
constexpr uint16_t Z9DB_RESOURCE_ITEM = 12;
constexpr uint16_t Z9DB_STEP_ITEM = 12;
constexpr uint16_t Z9DB_TRANSITION_ITEM = 4;
constexpr uint16_t Z9DB_UNRESOLVED_ITEM = 16;
constexpr uint16_t Z9DB_TRACE_ITEM = 960;
constexpr uint16_t Z9DB_NAMED_ITEM = 8;
constexpr uint16_t Z9DB_CALLFRAME_ITEM = 4;
constexpr uint16_t Z9DB_PUBVAR_ITEM = 36;
constexpr uint16_t Z9DB_PARTNER_ITEM = 1072;
constexpr uint16_t Z9DB_BOUNDVAR_ITEM = 28;

// --- Records -------------------------------------------------------------

struct Z9DbTable {
  VmAddr data;        // address of the table's first byte (set by linking)
  uint32_t rawSize;   // size of a table given as a byte area; 0 for items
  uint16_t itemSize;
  uint16_t firstNew;  // first index not kept over an on-line change
  uint16_t used;      // items in use, or highest used index + 1 (1-based)
  uint16_t capacity;
};
static_assert(sizeof(Z9DbTable) == 16);
static_assert(offsetof(Z9DbTable, rawSize) == 4 && offsetof(Z9DbTable, itemSize) == 8 &&
              offsetof(Z9DbTable, firstNew) == 10 && offsetof(Z9DbTable, used) == 12 &&
              offsetof(Z9DbTable, capacity) == 14);

// The block's start; the tables follow from byte 640.
struct Z9Database {
  Z9DbTable table[Z9DB_TABLE_COUNT];
};
static_assert(sizeof(Z9Database) == Z9DB_HEADER_SIZE);

struct Z9Breakpoint {
  int16_t program;   // -1 = any program (matched by marker number)
  int16_t position;  // byte offset of the marker from the code start
  int16_t kind;      // 0 free, 1 breakpoint, 2 one-shot, 3 event point
  int16_t spare;
};
static_assert(sizeof(Z9Breakpoint) == 8);

constexpr int Z9DB_BREAKPOINTS = 16;

// Table 0.
struct Z9Status {
  char appName[16];          // 0
  uint32_t cycleTime;        // 16  µs, 0 = free-running
  uint32_t lastCycle;        // 20  µs
  uint32_t longestCycle;     // 24  µs
  uint32_t cycleClock;       // 28  ms of the last cycle, 0 before the first
  uint32_t overruns;         // 32
  uint32_t cycleCount;       // 36
  uint32_t appWord22;        // 40  application header u16 at 0x22, widened
  uint32_t appWord10;        // 44  application header word at 0x10
  uint32_t checksum;         // 48  the code image's last 4 bytes
  uint32_t appWord14;        // 52  application header word at 0x14
  uint32_t codeIdentity;     // 56  code image header word at 0x3C
  uint16_t state;            // 60  Z9ST_* flags
  uint16_t heldProgram;      // 62  0 = none
  uint16_t heldOffset;       // 64
  uint16_t heldSpare;        // 66
  uint16_t errorCount;       // 68  events queued in table 1
  uint16_t unresolvedCount;  // 70  names in table 22
  uint16_t oneShotLength;    // 72  0 = none pending
  uint16_t timerCount;       // 74  active timers in table 11
  Z9Breakpoint breakpoints[Z9DB_BREAKPOINTS];  // 76
  uint32_t options;          // 204 Z9OPT_* flags
  uint8_t reserved208[8];    // 208
  uint32_t lockCount;        // 216
  uint16_t callDepthLimit;   // 220
  char listSeparator;        // 222 ';'
  char decimalPoint;         // 223 '.'
  uint8_t reserved224[16];   // 224
  uint32_t runSeconds;       // 240
  uint32_t runMillis;        // 244 below 1000
};
static_assert(sizeof(Z9Status) == 248);
static_assert(offsetof(Z9Status, cycleTime) == 16 && offsetof(Z9Status, cycleClock) == 28 &&
              offsetof(Z9Status, cycleCount) == 36 && offsetof(Z9Status, appWord22) == 40 &&
              offsetof(Z9Status, checksum) == 48 && offsetof(Z9Status, codeIdentity) == 56 &&
              offsetof(Z9Status, state) == 60 && offsetof(Z9Status, heldSpare) == 66 &&
              offsetof(Z9Status, errorCount) == 68 && offsetof(Z9Status, timerCount) == 74 &&
              offsetof(Z9Status, breakpoints) == 76 && offsetof(Z9Status, options) == 204 &&
              offsetof(Z9Status, lockCount) == 216 && offsetof(Z9Status, callDepthLimit) == 220 &&
              offsetof(Z9Status, listSeparator) == 222 && offsetof(Z9Status, decimalPoint) == 223 &&
              offsetof(Z9Status, runSeconds) == 240 && offsetof(Z9Status, runMillis) == 244);

// State flags (Z9Status::state).
constexpr uint16_t Z9ST_RUNNING = 0x0001;
constexpr uint16_t Z9ST_ERROR_STOP = 0x0002;
constexpr uint16_t Z9ST_HELD = 0x0008;
constexpr uint16_t Z9ST_EVENTS = 0x0010;
constexpr uint16_t Z9ST_DEGREES = 0x0020;
constexpr uint16_t Z9ST_LOCKS = 0x0040;
constexpr uint16_t Z9ST_ONE_CYCLE = 0x0100;
constexpr uint16_t Z9ST_NO_PUBLISH = 0x0200;
constexpr uint16_t Z9ST_COLD_BITS = 0x8400;  // set at cold start, never changed
constexpr uint16_t Z9ST_INSTMEM = 0x1000;
constexpr uint16_t Z9ST_BREAKPOINTS = 0x2000;
constexpr uint16_t Z9ST_UNRESOLVED = 0x4000;

// Option flags (Z9Status::options).
constexpr uint32_t Z9OPT_RESUME_DROPS_HOLD = 0x02;
constexpr uint32_t Z9OPT_NO_OPTION12 = 0x04;
constexpr uint32_t Z9OPT_NO_IO_WHEN_HELD = 0x08;
constexpr uint32_t Z9OPT_CHANGED = 0x10;
constexpr uint32_t Z9OPT_EXT21_BIT0 = 0x20;
constexpr uint32_t Z9OPT_INIT_BIT1 = 0x80;
constexpr uint32_t Z9OPT_EXT21_BIT1 = 0x100;

// Table 1.
struct Z9ErrorEvent {
  int16_t code;
  int16_t argument;
  int32_t value;
};
static_assert(sizeof(Z9ErrorEvent) == 8 && offsetof(Z9ErrorEvent, value) == 4);

// Table 3, bytes 0 to 111; the fixed heap follows from byte 112.
constexpr uint32_t Z9EXEC_TAG = 0x08000026;
struct Z9ExecContext {
  uint32_t tag;              // 0   Z9EXEC_TAG once valid
  VmAddr code;               // 4   the running code image
  uint32_t appId1;           // 8
  uint32_t appId2;           // 12
  VmAddr initSection;        // 16  section of initial-value directory word 7
  uint32_t extension1;       // 20
  uint32_t instMemKept;      // 24
  uint8_t reserved28[56];    // 28..83
  VmAddr stdDispatcher;      // 84  standard function dispatcher
  uint32_t textTableNo;      // 88
  VmAddr textTable;          // 92
  uint8_t reserved96[12];    // 96..107
  VmAddr heapCtl;            // 108 Z9HeapCtl, 0 = no heap
};
static_assert(sizeof(Z9ExecContext) == Z9DB_EXEC_SIZE);
static_assert(offsetof(Z9ExecContext, initSection) == 16 && offsetof(Z9ExecContext, instMemKept) == 24 &&
              offsetof(Z9ExecContext, stdDispatcher) == 84 && offsetof(Z9ExecContext, textTable) == 92 &&
              offsetof(Z9ExecContext, heapCtl) == 108);

// Table 4, entries 1 to used.
struct Z9VMProgram {
  VmAddr code;          // 0  the program's code
  uint32_t codeSize;    // 4
  uint32_t resume;      // 8  resume position in 16-bit words, 0 = start
  uint16_t status;      // 12 Z9PROG_* bits
  uint16_t kind;        // 14
  uint16_t savedDepth;  // 16 saved call depth + 1, 0 = none
  uint16_t stackBase;   // 18 first call-stack entry of its own segment
  uint16_t divider;     // 20 cycle divider counter
  uint16_t zero;        // 22
};
static_assert(sizeof(Z9VMProgram) == Z9DB_PROGRAM_ITEM);
static_assert(offsetof(Z9VMProgram, resume) == 8 && offsetof(Z9VMProgram, status) == 12 &&
              offsetof(Z9VMProgram, kind) == 14 && offsetof(Z9VMProgram, savedDepth) == 16 &&
              offsetof(Z9VMProgram, stackBase) == 18 && offsetof(Z9VMProgram, divider) == 20);

constexpr uint16_t Z9PROG_ACTIVE = 0x01;
constexpr uint16_t Z9PROG_FROZEN = 0x02;
constexpr uint16_t Z9PROG_START_PENDING = 0x10;
constexpr uint16_t Z9PROG_KILL_PENDING = 0x20;

// Table 29; used = current call depth.
struct Z9CallFrame {
  uint16_t program;
  uint16_t returnOffset;  // bytes from that program's code start
};
static_assert(sizeof(Z9CallFrame) == Z9DB_CALLFRAME_ITEM);

// Table 28. Entry 0 is the cycle's program list.
struct Z9NamedEntry {
  VmAddr name;  // into the code image
  VmAddr list;  // zero-terminated u16 program numbers, into the code image
};
static_assert(sizeof(Z9NamedEntry) == Z9DB_NAMED_ITEM);

// Lock flag bits (table 5), one byte per index shared by the classes.
constexpr uint8_t Z9LOCK_8BIT = 0x01;
constexpr uint8_t Z9LOCK_16BIT = 0x02;
constexpr uint8_t Z9LOCK_32BIT = 0x04;
constexpr uint8_t Z9LOCK_64BIT = 0x08;
constexpr uint8_t Z9LOCK_TIME = 0x10;
constexpr uint8_t Z9LOCK_STRING = 0x20;

// Type codes; 6 to 9 name no type.
enum Z9TypeCode : uint16_t {
  Z9TYPE_BOOL = 1,
  Z9TYPE_DINT = 2,
  Z9TYPE_REAL = 3,
  Z9TYPE_TIME = 4,
  Z9TYPE_STRING = 5,
  Z9TYPE_SINT = 10,
  Z9TYPE_INT = 11,
  Z9TYPE_LINT = 12,
  Z9TYPE_LREAL = 13,
  Z9TYPE_USINT = 14,
  Z9TYPE_UINT = 15,
  Z9TYPE_UDINT = 16,
  Z9TYPE_ULINT = 17,
};

// Storage table of a type code (table 17 for STRING), -1 for none.
int Z9Db_TypeTable(uint16_t typeCode);
// Lock bit of a type code's class, 0 for none.
uint8_t Z9Db_TypeLockBit(uint16_t typeCode);

// Z9VMString in table 18: capacity byte, length byte, characters, NUL.
constexpr uint32_t Z9STR_OVERHEAD = 3;

// --- Functions -----------------------------------------------------------

// Fills itemSize, capacity and rawSize of the 40 descriptors from the code
// image (data, used and firstNew are zeroed). Answers 0; 1 when the image
// fails its signature test; Z9_ERR_IMAGE_INVALID when its layout fails the
// validation or a table size or the total does not fit (the image is refused).
uint16_t Z9Db_SizeTables(const Z9CodeImage* code, Z9DbTable* desc);

// Size in bytes of one table: rawSize when nonzero, else itemSize x capacity.
uint32_t Z9Db_TableSize(const Z9DbTable& t);
// 640 + the sum of the table sizes each padded up to a multiple of 8; 0 when
// that does not fit in 32 bits.
uint32_t Z9Db_TotalSize(const Z9DbTable* desc);

// Sets every descriptor's data address: table 0 at block offset 640, each
// next table at the previous one's address + its padded size.
void Z9Db_LinkTables(Z9Database* db);

// True when the descriptors' total size is nonzero and fits in a block of
// blockSize bytes (check a loaded hot-restart image before linking it).
bool Z9Db_FitsBlock(const Z9Database* db, uint32_t blockSize);

// Copies the 640 descriptor bytes to a zeroed block and links it.
void Z9Db_Install(Z9Database* db, const Z9DbTable* desc);

// Sizes the tables for code, allocates the zeroed block in VM memory, copies
// the descriptors and links it. Answers the sizing's result (or 1 when the
// memory is refused); on 0, *db is the block and *size its size. Free it with
// Z9Db_Free.
uint16_t Z9Db_Create(const Z9CodeImage* code, Z9Database** db, uint32_t* size);
// Forgets what was derived from the database's programs, then frees it.
void Z9Db_Free(Z9Database* db);

// What was derived from a database's programs outside it (the interpreter's
// decoded forms) is forgotten through a hook that its keeper sets before it
// keeps anything, so that the database does not depend on it. Until a hook
// is set there is nothing to forget. Any thread.
using Z9DbForgetFn = void (*)(const Z9Database* db);
void Z9Db_SetForgetHook(Z9DbForgetFn forget);
void Z9Db_ForgetDerived(const Z9Database* db);

// VM address of the database block and host pointer of a table.
VmAddr Z9Db_Addr(const Z9Database* db);
template <typename T = uint8_t>
inline T* Z9Db_Table(const Z9Database* db, int n) {
  return VmMem_As<T>(db->table[n].data);
}
inline Z9Status* Z9Db_Status(const Z9Database* db) { return Z9Db_Table<Z9Status>(db, Z9DB_STATUS); }

// The variable's address by type code, or null for another type code, an
// index at or above its table's capacity or a STRING without a buffer.
// *locked (when given) := the variable's own lock bit; *size (when given) :=
// 1, 2, 4 or 8 by storage, capacity + 3 for a STRING (whose address is that
// of its capacity byte).
void* Z9Db_GetVarPtr(const Z9Database* db, uint16_t typeCode, uint16_t index, bool* locked,
                     uint32_t* size);

// Like Z9Db_GetVarPtr without lock and size, except that with instance memory
// (table 35 rawSize nonzero) the index names a 32-bit variable whose value is
// a byte offset into table 35, and the answer is table 35 + that offset (null
// when the offset is outside table 35), whatever the type code.
void* Z9Db_GetVarAddr(const Z9Database* db, uint16_t typeCode, uint16_t index);

// Operand addresses for blocks and standard functions by storage class; null
// for an index at or above the table's capacity. With instance memory the
// rule of Z9Db_GetVarAddr applies (null when the index is outside the 32-bit
// table or the value does not fit inside table 35). An instance-memory address need not be aligned:
// access the value through platform/bytes.h.
void* Z9Db_Get8BitPtr(const Z9Database* db, uint16_t index);
void* Z9Db_Get16BitPtr(const Z9Database* db, uint16_t index);
void* Z9Db_Get32BitPtr(const Z9Database* db, uint16_t index);
void* Z9Db_GetTimePtr(const Z9Database* db, uint16_t index);
void* Z9Db_Get64BitPtr(const Z9Database* db, uint16_t index);
