// Code image: the compiled application as the workbench downloads it (the
// code file and the update file). The kernel reads it in place and never
// changes it.
//
// An image is a block of VM memory (VmMem_Alloc) that starts with the image's
// first byte; the size the block was allocated with bounds every read. Before
// anything else is read, Z9Code_CheckImage (or Z9Code_CheckSignature followed
// by Z9Code_Validate) must have passed: the validation walks every offset,
// section, list, record, terminator, count and program code range and makes
// sure they lie inside the image, so the accessors below, and code that walks
// the lists they answer until their terminators, cannot read outside it.
// The accessors themselves do no checks.
//
// All numbers are little-endian and read with unaligned loads. "Address"
// results are host pointers into the image (nullptr = none); store them in the
// database as VM addresses (VmMem_Addr).
#pragma once

#include <cstdint>

#include "platform/host/vmmem.h"

// Kernel error code of an image whose layout does not fit inside it or whose
// sizes overflow. It is never partly used.
constexpr uint16_t Z9_ERR_IMAGE_INVALID = 80;

// The image's bytes. Never defined: a code image is referred to by the
// address of its first byte, e.g. VmMem_As<const Z9CodeImage>(addr).
struct Z9CodeImage;
struct Z9Status;

// Header byte offsets (16 u32 words).
constexpr uint32_t Z9CODE_HDR_VERSION = 0x00;
constexpr uint32_t Z9CODE_HDR_SIGNATURE = 0x04;
constexpr uint32_t Z9CODE_HDR_APPHEADER = 0x08;
constexpr uint32_t Z9CODE_HDR_FUNCTIONS = 0x0C;
constexpr uint32_t Z9CODE_HDR_CLASSES = 0x10;
constexpr uint32_t Z9CODE_HDR_NAMEDLISTS = 0x14;
constexpr uint32_t Z9CODE_HDR_INSTANCES = 0x1C;
constexpr uint32_t Z9CODE_HDR_TYPECOUNTS = 0x20;
constexpr uint32_t Z9CODE_HDR_INITVALUES = 0x24;
constexpr uint32_t Z9CODE_HDR_EXTENSIONS = 0x28;
constexpr uint32_t Z9CODE_HDR_IOCONFIG = 0x2C;
constexpr uint32_t Z9CODE_HDR_PROGHEADER = 0x30;
constexpr uint32_t Z9CODE_HDR_PROGLIST = 0x38;
constexpr uint32_t Z9CODE_HDR_IDENTITY = 0x3C;
constexpr uint32_t Z9CODE_HEADER_SIZE = 64;

// Type-count rows.
constexpr int Z9CODE_ROW_8BIT = 0;
constexpr int Z9CODE_ROW_16BIT = 1;
constexpr int Z9CODE_ROW_32BIT = 2;
constexpr int Z9CODE_ROW_64BIT = 3;
constexpr int Z9CODE_ROW_TIME = 4;
constexpr int Z9CODE_ROW_STRING = 5;
constexpr int Z9CODE_ROW_STEPS = 6;
constexpr int Z9CODE_ROW_TRANSITIONS = 7;

// Initial-value directory words.
constexpr int Z9CODE_INIT_8BIT = 0;    // records {u16 index, u8 value, pad}, 4 bytes
constexpr int Z9CODE_INIT_16BIT = 1;   // records {u16 index, i16 value}, 4 bytes
constexpr int Z9CODE_INIT_32BIT = 2;   // records {u16 index, u16 pad, u32 value}, 8 bytes
constexpr int Z9CODE_INIT_64BIT = 3;   // records {u16 index, u16 pad, 8 bytes}, 12 bytes
constexpr int Z9CODE_INIT_TIME = 4;    // records {u16 index, u16 pad, u32 value}, 8 bytes
constexpr int Z9CODE_INIT_STRING = 5;  // {u16 index, u8 len, chars, NUL, pad to even}
constexpr int Z9CODE_INIT_CAPACITIES = 6;  // capacity bytes from index 1, ended by 0
constexpr int Z9CODE_INIT_SECTION = 7;
constexpr int Z9CODE_INIT_OPTIONS = 10;    // a value, not an offset
constexpr uint32_t Z9CODE_INIT_DIR_SIZE = 44;  // words 0 to 10

// Size in bytes of one record of an initial-value list of a fixed-size class
// (directory words 0 to 4).
constexpr uint32_t Z9Code_InitRecordSize(int word) {
  return word == Z9CODE_INIT_32BIT || word == Z9CODE_INIT_TIME ? 8
         : word == Z9CODE_INIT_64BIT                            ? 12
                                                                : 4;
}
// Byte length of a STRING initial-value record whose length byte is len.
constexpr uint32_t Z9Code_StringRecordSize(uint8_t len) {
  return (len & 1u) ? len + 5u : len + 4u;
}

// --- Checks --------------------------------------------------------------

// 2 when the version word's low 4 bits are not 1; else 3 when the signature
// text is not exactly "Z9RTI"; else 4 when the first 3 characters of the
// format text 16 bytes later differ from "1.00"; else 0. An image too short to
// hold the header and signature answers Z9_ERR_IMAGE_INVALID (nothing outside
// it is read).
uint16_t Z9Code_CheckSignature(const Z9CodeImage* code);

// The validation pass over an image of `size` bytes (the size known from its
// file): 0, or Z9_ERR_IMAGE_INVALID.
uint16_t Z9Code_Validate(const Z9CodeImage* code, uint32_t size);

// The check every sizing, build, hot start and change runs first: the
// signature test, then the validation over the image's bytes
// (Z9Code_ImageExtent); an image that declares more bytes than it has fails.
// Answers 0, 1 (signature test failed) or Z9_ERR_IMAGE_INVALID.
uint16_t Z9Code_CheckImage(const Z9CodeImage* code);

// Bytes of the image: the size its VM memory block was allocated with (the
// file's size for an image loaded from its file; the block's alignment padding
// is not part of it), 0 when it does not start a block.
uint32_t Z9Code_ImageExtent(const Z9CodeImage* code);

// --- Header and application header ---------------------------------------

const uint8_t* Z9Code_Bytes(const Z9CodeImage* code);
uint32_t Z9Code_HeaderWord(const Z9CodeImage* code, uint32_t byteOffset);
// Host pointer of an offset from the image start.
const uint8_t* Z9Code_At(const Z9CodeImage* code, uint32_t offset);
// Declared size of the whole image (application header 0x1C).
uint32_t Z9Code_ImageSize(const Z9CodeImage* code);
// The checksum word: the image's last 4 bytes.
uint32_t Z9Code_Checksum(const Z9CodeImage* code);
uint32_t Z9Code_CodeIdentity(const Z9CodeImage* code);

const uint8_t* Z9Code_AppHeader(const Z9CodeImage* code);
const char* Z9Code_AppName(const Z9CodeImage* code);  // NUL within 16 bytes
uint32_t Z9Code_CycleTime(const Z9CodeImage* code);   // microseconds, 0 = free-running
uint16_t Z9Code_StartMode(const Z9CodeImage* code);   // 0 = starts running
uint32_t Z9Code_AppId1(const Z9CodeImage* code);
uint32_t Z9Code_AppId2(const Z9CodeImage* code);

// Zero the status record and fill it from the application header, the code
// identity and the option words. Answers 0.
uint16_t Z9Code_InitStatus(const Z9CodeImage* code, Z9Status* status);
// 1 when the image's application name differs from the status record's, else
// refreshes status bytes 16, 40, 44, 48, 52 and answers 0.
uint16_t Z9Code_RefreshStatus(const Z9CodeImage* code, Z9Status* status);
bool Z9Code_SameApplication(const Z9CodeImage* code, const Z9Status* status);

// --- Programs ------------------------------------------------------------

uint32_t Z9Code_ProgramTotal(const Z9CodeImage* code);  // header word 0 + 1
uint32_t Z9Code_ProgramCount(const Z9CodeImage* code);  // with extension word 19
uint16_t Z9Code_CallDepth(const Z9CodeImage* code);     // 0 read as 16
uint32_t Z9Code_CountOwnStacks(const Z9CodeImage* code);
uint32_t Z9Code_CallStackSize(const Z9CodeImage* code);  // entries; fits u16 once validated

// Program list: entries of 12 bytes {u32 code offset (0 ends), u32 code size,
// u16 kind, u16}. Program k is entry k - 1.
constexpr uint32_t Z9CODE_PROG_ENTRY_SIZE = 12;
const uint8_t* Z9Code_ProgramList(const Z9CodeImage* code);
// Number of entries before the terminator.
uint32_t Z9Code_ProgramEntries(const Z9CodeImage* code);

// --- Variables -----------------------------------------------------------

// Word w (0 to 5) of type-count row r (0 to 7).
uint16_t Z9Code_TypeRow(const Z9CodeImage* code, int row, int word);
uint32_t Z9Code_Count8Bit(const Z9CodeImage* code);
uint32_t Z9Code_Count16Bit(const Z9CodeImage* code);
uint32_t Z9Code_Count32Bit(const Z9CodeImage* code);
uint32_t Z9Code_Count64Bit(const Z9CodeImage* code);
uint32_t Z9Code_CountTime(const Z9CodeImage* code);
uint32_t Z9Code_CountTimers(const Z9CodeImage* code);
uint32_t Z9Code_CountSteps(const Z9CodeImage* code);
uint32_t Z9Code_CountTransitions(const Z9CodeImage* code);
uint32_t Z9Code_LockFlagCount(const Z9CodeImage* code);
// Row 5 word 0 + 1; *bufferSize (when given) := the STRING buffer size, the
// larger of the capacity list's sum of capacity + 3 and the u32 at byte 92.
uint32_t Z9Code_StringCount(const Z9CodeImage* code, uint32_t* bufferSize);

// Initial-value directory word n (0 to 10).
uint32_t Z9Code_InitDirWord(const Z9CodeImage* code, int word);
// Start of the initial-value list of directory word 0 to 6.
const uint8_t* Z9Code_InitValues(const Z9CodeImage* code, int word);
const uint8_t* Z9Code_InitSection(const Z9CodeImage* code);  // word 7

// --- Blocks and functions ------------------------------------------------

uint32_t Z9Code_InstanceCount(const Z9CodeImage* code);      // list word 0 + 1
uint16_t Z9Code_InstanceKept(const Z9CodeImage* code);       // list word 1
const uint8_t* Z9Code_InstanceList(const Z9CodeImage* code); // first 8-byte entry
uint32_t Z9Code_FixedInstanceSize(const Z9CodeImage* code);
// Class entries of 20 bytes {u16 class number, u16 report flag, name[16]}.
const uint8_t* Z9Code_ClassList(const Z9CodeImage* code, uint32_t* count);
// Custom function entries of 20 bytes {u16, u16, name[16]}.
const uint8_t* Z9Code_FunctionList(const Z9CodeImage* code, uint32_t* count);
uint32_t Z9Code_FunctionCount(const Z9CodeImage* code);  // list word 0 + 1
constexpr uint32_t Z9CODE_CLASS_ENTRY_SIZE = 20;
constexpr uint32_t Z9CODE_FUNCTION_ENTRY_SIZE = 20;
constexpr uint32_t Z9CODE_INSTANCE_ENTRY_SIZE = 8;

// --- Named program lists -------------------------------------------------

// First record of the chain {u16 length (0 ends), u16 list offset, name}.
const uint8_t* Z9Code_NamedLists(const Z9CodeImage* code);
// Number of records in the chain.
uint32_t Z9Code_NamedListCount(const Z9CodeImage* code);
// 36 when the chain has more than 8 records, else 0.
uint16_t Z9Code_CountEntries(const Z9CodeImage* code);

// --- Sections ------------------------------------------------------------

const uint8_t* Z9Code_IoConfig(const Z9CodeImage* code);

// Extension directory: level and word n (0 when the level is below the word's
// threshold, or for a word that is never read).
uint32_t Z9Code_ExtensionLevel(const Z9CodeImage* code);
uint32_t Z9Code_ExtensionWord(const Z9CodeImage* code, int word);
// Lowest level at which word n is read (0 for a word never read).
uint32_t Z9Code_ExtensionThreshold(int word);
uint32_t Z9Code_Extension1(const Z9CodeImage* code);

const uint8_t* Z9Code_ModbusConfig(const Z9CodeImage* code);
const uint8_t* Z9Code_PublicVarList(const Z9CodeImage* code);
// True when both lists exist (words 5 and 6 both nonzero).
bool Z9Code_BindingLists(const Z9CodeImage* code, const uint8_t** partners,
                         const uint8_t** variables);
const uint8_t* Z9Code_InstanceMemory(const Z9CodeImage* code);
uint32_t Z9Code_InstanceMemorySize(const Z9CodeImage* code);
uint32_t Z9Code_InstanceMemoryKept(const Z9CodeImage* code);
const uint8_t* Z9Code_CodeBlocks(const Z9CodeImage* code);
const uint8_t* Z9Code_DataTables(const Z9CodeImage* code);
const uint8_t* Z9Code_CsvSection(const Z9CodeImage* code);
bool Z9Code_HasOption12(const Z9CodeImage* code);
int32_t Z9Code_HeapSize(const Z9CodeImage* code);

uint32_t Z9Code_TextTableCount(const Z9CodeImage* code);  // 1 or 0
const uint8_t* Z9Code_TextTable(const Z9CodeImage* code, uint32_t k);
const uint8_t* Z9Code_SignalTable(const Z9CodeImage* code, uint32_t k);
