// Wire formats of the redundancy link between the active controller and its
// backup (TCP port 9001), shared by the server and the client, with the
// checks a received piece must pass before it touches anything.
//
// Frames are 4 bytes: '{', mode, code, '}'. Numbers are big-endian unless
// said otherwise. A data pass is the frame {mode 'D'} followed by records
// packed into send buffers of at most 1440 bytes:
//   0..39  table piece: table, length (4), offset (4), bytes   9 + length
//   0xFD   retain flag word, 4 bytes little-endian              5
//   0xFE   retain block: number (1), 400 bytes                  402
//   0xFC   file start: folder length, name length, texts       3 + lengths
//   0xFB   file data: length (2, little-endian), bytes          3 + length
//   0xFA   file end                                             1
//   0xFF   end of records, then the 512-byte settings block
// after which the backup answers 256 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct Z9Database;
struct Z9DbTable;

inline constexpr uint16_t kRedServerPort = 9001;
inline constexpr uint16_t kRedAlivePort = 40750;
inline constexpr uint32_t kRedBufferSize = 1440;
inline constexpr uint32_t kRedPieceMax = 1431;      // table bytes of one piece
inline constexpr uint32_t kRedReceiveMax = 1440;    // largest piece a backup takes
inline constexpr uint32_t kRedFileChunk = 1340;     // file bytes of one record
inline constexpr uint32_t kRedSkipMax = 1420;       // unknown and file records
inline constexpr uint32_t kRedInfoSize = 512;
inline constexpr uint32_t kRedSettingsSize = 512;
inline constexpr uint32_t kRedAnswerSize = 256;
inline constexpr uint32_t kRedRetainBlockBytes = 400;
inline constexpr int kRedRetainBlocks = 140;
inline constexpr int kRedPorts = 40;
inline constexpr int kRedMonitorEntries = 16;

enum : uint8_t {
  kRedRecFileEnd = 0xFA,
  kRedRecFileData = 0xFB,
  kRedRecFileStart = 0xFC,
  kRedRecRetainFlag = 0xFD,
  kRedRecRetainBlock = 0xFE,
  kRedRecEnd = 0xFF,
};

inline constexpr char kRedScheduleFolder[] = "\\System_Disk\\Orvane";
inline constexpr char kRedScheduleName[] = "schedule_in_neb.txt";
inline constexpr char kRedScheduleFile[] = "\\System_Disk\\Orvane\\schedule_in_neb.txt";
inline constexpr char kRedScheduleWork[] = "\\EMAIL_ETH\\schedule_in_neb.txt";

// Tables the active controller streams to its backup.
bool Red_IsExchangedTable(int table);
// Bytes of a table that are exchanged: its size rounded up to a multiple of 8
// (0 for a table that is not exchanged).
uint32_t Red_ExchangedSize(int table, const Z9DbTable& t);

// A received table piece may be written only when the table is exchanged, the
// length is 1..1440 and [offset, offset + length) lies inside the table's
// exchanged bytes and inside the database block of dbSize bytes.
bool Red_PieceFits(const Z9Database* db, uint32_t dbSize, int table, uint32_t offset,
                   uint32_t length);

// The schedule transfer names exactly the schedule file (letter case ignored).
bool Red_ScheduleNameOk(const uint8_t* folder, size_t folderLength, const uint8_t* name,
                        size_t nameLength);

// 4-byte frames.
void Red_Frame(uint8_t out[4], uint8_t mode, uint8_t code);
bool Red_IsFrame(const uint8_t in[4]);

// Code information block.
struct RedCodeInfo {
  uint8_t mode;
  uint32_t crc;            // the image's last 4 bytes, little-endian; all ones when none
  uint32_t size;
  uint8_t monitorEnabled;
  uint8_t monitor[kRedMonitorEntries][2];   // COM number 1..4 (0 none), timeout s 1..60
  uint8_t portCodes[kRedPorts][4];          // baud, parity, data bits, stop bits
  uint32_t scheduleSize;
  uint16_t scheduleCrc;
};
void RedInfo_Encode(const RedCodeInfo& info, uint8_t out[kRedInfoSize]);
// False when the block does not begin with '{', mode, '1', '}'. Out-of-range
// monitor entries are cleared (COM number outside 1..4) or clamped (timeout).
bool RedInfo_Decode(const uint8_t in[kRedInfoSize], RedCodeInfo* info);

// Settings block after the end record.
struct RedSettings {
  uint32_t address;   // dotted a.b.c.d held as a << 24 | b << 16 | c << 8 | d
  uint32_t mask;
  uint32_t gateway;
  bool hasClock;
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};
void RedSettings_Encode(const RedSettings& s, uint8_t out[kRedSettingsSize]);
void RedSettings_Decode(const uint8_t in[kRedSettingsSize], RedSettings* s);
// Year 2000..2999, month 1..12, day 1..31, hour 0..23, minute and second
// 0..59, and a time of day between 20 s and 86,380 s.
bool RedSettings_ClockValid(const RedSettings& s);

// Backup answer after the settings block.
struct RedAnswer {
  uint8_t request[4];
  uint8_t lan1Up;
  uint16_t portActivity;    // bit n = monitored port n
  uint8_t scheduleDiffers;
};
void RedAnswer_Encode(const RedAnswer& a, uint8_t out[kRedAnswerSize]);
void RedAnswer_Decode(const uint8_t in[kRedAnswerSize], RedAnswer* a);

// Send buffer of a data pass: records are appended whole; one that would not
// fit flushes the buffer first. A failed flush sticks.
struct RedPacker {
  uint8_t buffer[kRedBufferSize];
  uint32_t used;
  uint32_t total;        // bytes flushed so far
  bool failed;
  bool (*flush)(void* context, const uint8_t* bytes, uint32_t n);
  void* context;
};
void RedPack_Init(RedPacker* p, bool (*flush)(void*, const uint8_t*, uint32_t), void* context);
// False when the record is larger than a buffer or a flush failed.
bool RedPack_Append(RedPacker* p, const uint8_t* record, uint32_t n);
bool RedPack_Flush(RedPacker* p);

// Table piece header (9 bytes) into out.
void Red_PieceHeader(uint8_t out[9], int table, uint32_t length, uint32_t offset);
