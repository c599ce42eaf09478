// Board I/O driver: the six entry points the kernel's lifecycle calls with
// the code image's I/O configuration (its first record), the database and
// the driver's own table 23 (BoardIoData), the record format, both data
// areas and the driver's error events. The configuration pass is in
// io/boardcfg.h, the per-cycle exchange in io/boardexch.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct Z9Database;

// --- Z9IoRecord: one record of the I/O configuration (little-endian) -------
// Records follow each other without gaps; a size of 0 ends the list. The
// image check guarantees only that each record lies inside the image; the
// fields are read here against the record's own size (a field past it reads
// 0, a parameter past it reads 0).
struct Z9IoRecord {
  uint16_t size;          // bytes, parameters included
  uint16_t kind;          // 6 = board record; others are skipped
  uint16_t firstChannel;  // index of the first variable in its class table
  uint16_t slot;          // 0..7 backplane slots, pseudo-boards their own numbers
  uint16_t group;         // 0 = first (or only) record of a board
  uint16_t channelCount;
  int32_t typeCode;       // pseudo-board number or board / module code
  // i32 parameters P0, P1, ... follow
};
static_assert(sizeof(Z9IoRecord) == 16);
static_assert(offsetof(Z9IoRecord, kind) == 2 && offsetof(Z9IoRecord, firstChannel) == 4 &&
              offsetof(Z9IoRecord, slot) == 6 && offsetof(Z9IoRecord, group) == 8 &&
              offsetof(Z9IoRecord, channelCount) == 10 && offsetof(Z9IoRecord, typeCode) == 12);

constexpr uint16_t kIoKindBoard = 6;
constexpr uint32_t kIoRecordHead = 16;

// One decoded record: its head and where its bytes are.
struct IoRec {
  Z9IoRecord head;
  const uint8_t* bytes;
  // P(i), 0 when the record has no such parameter.
  int32_t Param(uint32_t i) const;
  uint32_t ParamCount() const;
  float ParamReal(uint32_t i) const;
  // Byte n of the parameter area (texts), 0 past the record.
  uint8_t ParamByte(uint32_t n) const;
};

// Decodes the record at p; false at the end marker (or a null list).
bool BoardIO_ReadRecord(const uint8_t* p, IoRec* out);
// Calls f(const IoRec&) for every record of the list.
template <typename F>
void BoardIO_ForEachRecord(const uint8_t* config, F&& f) {
  IoRec r;
  for (const uint8_t* p = config; BoardIO_ReadRecord(p, &r); p += r.head.size) f(r);
}

// --- BoardIoData: database table 23 ------------------------------------------
constexpr uint32_t kBoardIoDataSize = 1072;
constexpr uint32_t kBoardIoSlotTypes = 0;      // i32 x 8: type recorded per slot
constexpr uint32_t kBoardIoSlotBlocks = 32;    // 128 bytes per slot 0..7
constexpr uint32_t kBoardIoSlotBlockSize = 128;
constexpr uint32_t kBoardIoReserved = 1056;    // 16 bytes
static_assert(kBoardIoSlotBlocks + 8 * kBoardIoSlotBlockSize == kBoardIoReserved);
static_assert(kBoardIoReserved + 16 == kBoardIoDataSize);

constexpr int kBoardSlots = 8;       // backplane slots 0..7
constexpr int kBoardNumbers = 256;   // slot or board numbers 0..255
constexpr int kBoardCheckedSlots = 3;  // the presence check covers slots 0..2
constexpr uint8_t kBoardIdSerial = 255;  // expected ID of a module on the internal line
constexpr uint32_t kBoardErrorPassMs = 8000;

// --- BoardSlotState: the driver's static state, one for the process --------
struct BoardSlotState {
  uint8_t ok[kBoardNumbers];          // configured and answering
  int32_t type[kBoardNumbers];        // recorded by the configuration (group 0)
  uint64_t typeSet[kBoardNumbers / 64];  // bit n: type[n] was set and may be non-zero
  uint8_t expectedId[kBoardNumbers];  // 0 none, 255 internal line, else register 0
  uint8_t missCount[kBoardCheckedSlots];
  uint8_t reappeared[kBoardNumbers];
  uint8_t anyReappeared;
  uint8_t doCache[kBoardSlots][32];   // last written digital outputs
  float aoCache[kBoardSlots][8];      // last written analog outputs
  uint32_t lastErrorPass;             // tick of the last error pass
  uint8_t* data;                      // BoardIoData given to BoardIO_Init
  // A first-cycle configuration has recorded the types since the process
  // started (before that a hot start compares against BoardIoData).
  bool typesRecorded;
};
extern BoardSlotState g_boardState;

// --- Error events -------------------------------------------------------------
constexpr int16_t kBoardErrNotAnswering = 500;  // + number 0..9
constexpr int16_t kBoardErrNotAnsweringHigh = 526;
constexpr int16_t kBoardErrMismatch = 510;      // + number 0..9
constexpr int16_t kBoardErrMismatchHigh = 527;
constexpr int16_t kBoardErrRedundancyRole = 521;
constexpr int16_t kBoardErrInternalLine = 523;

// Queues the event and reports its message.
void BoardIO_ReportNotAnswering(Z9Database* db, uint32_t number);
void BoardIO_ReportMismatch(Z9Database* db, uint32_t number);

// --- The six entry points ---------------------------------------------------------
uint32_t BoardIO_DataSize();
uint16_t BoardIO_Init(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
// 0 accepted, 1 refused (a group-0 record whose type differs from the one
// recorded for its number).
uint16_t BoardIO_CheckHotRestart(const uint8_t* ioConfig, Z9Database* db);
uint16_t BoardIO_ResetForChange(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
uint16_t BoardIO_Exchange(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);  // boardexch.cpp
uint16_t BoardIO_Close(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);

// --- Accessors for the board families ------------------------------------------------
// The slot's 128-byte block in BoardIoData; null before BoardIO_Init gave
// the table or for a slot outside 0..7.
uint8_t* BoardIO_SlotBlock(int slot);
// True when BoardIoData records no type for the slot.
bool BoardIO_IsSlotFree(int slot);
// Type recorded in BoardIoData for a slot (0 none or outside 0..7).
int32_t BoardIO_DataSlotType(int slot);
// Group 0 only: records the type in BoardSlotState and, for slots 0..7, in
// BoardIoData.
void BoardIO_SetSlotType(int number, uint16_t group, int32_t type);
void BoardIO_MarkSerialSlot(int slot);
bool BoardIO_SlotOk(uint32_t number);
// Compares the record's BOOL channels with the slot's output cache, stores
// the changed ones; true when any changed.
bool BoardIO_UpdateDOCache(const IoRec& rec, Z9Database* db);
// Compares REAL channel i with the slot's analog cache; stores it and
// answers true when it differs.
bool BoardIO_UpdateAOCache(const IoRec& rec, Z9Database* db, uint32_t i);

// --- Channel access ----------------------------------------------------------------
// The channels a record may touch in one variable table: at most the record's
// channel count, the board family's count and what is left of the table
// from the first channel index, so a record near the end of a table never
// reaches past it. Lock flags of the same indexes (table 5) guard them.
struct IoChannels {
  uint8_t* vars = nullptr;
  const uint8_t* locks = nullptr;
  uint32_t count = 0;
  uint32_t lockCount = 0;  // lock flags available from the first index
  uint32_t width = 1;      // bytes per variable
  uint8_t lockBit = 0;

  bool Locked(uint32_t i) const { return i < lockCount && (locks[i] & lockBit) != 0; }
  bool Bool(uint32_t i) const { return i < count && vars[i] != 0; }
  // Writes skip a locked channel unless forced; a channel at or past count
  // is never written.
  void SetBool(uint32_t i, bool v, bool force = false) const;
  uint32_t U32(uint32_t i) const;
  float Real(uint32_t i) const;
  void SetU32(uint32_t i, uint32_t v) const;
  void SetReal(uint32_t i, float v) const;
};
// BOOL channels in table 6, 32-bit channels in table 8.
IoChannels BoardIO_BoolChannels(Z9Database* db, const IoRec& rec, uint32_t familyCount);
IoChannels BoardIO_Word32Channels(Z9Database* db, const IoRec& rec, uint32_t familyCount);
