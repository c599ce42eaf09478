// Modbus configuration runtime: database table 30 (Z9MbRuntime) built from
// the Modbus configuration section of the code image.
//
// The section is a list of records {u16 length, u16 kind, ...}: devices
// (master connections and slave definitions), requests (master requests and
// slave areas), variable mappings and statistics entries. The build checks
// every length, count, index and size a record carries against the section,
// the table and the variable tables it names; a configuration that does not
// fit is refused with Z9_ERR_MODBUS_CONFIG, nothing of it is half used.
//
// Table 30 is native little-endian; its pointers are VM addresses (into the
// table itself, the code image or the database), so the content is rebuilt,
// never reused, after a hot start or an on-line change. The entry sizes are
// those of the original 32-bit layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;

// Start refused: the Modbus configuration does not fit its section, its table
// or the variable tables it names.
constexpr uint16_t Z9_ERR_MODBUS_CONFIG = 81;

// Record kinds.
enum : uint16_t {
  Z9MB_REC_DEVICE = 1,
  Z9MB_REC_REQUEST = 2,
  Z9MB_REC_MAP_VAR = 3,
  Z9MB_REC_MAP_INST = 4,
  Z9MB_REC_MAP_VAR_SCALED = 5,
  Z9MB_REC_MAP_INST_SCALED = 6,
  Z9MB_REC_STATS = 7,
};

// Device flags.
constexpr uint16_t Z9MB_DEV_SLAVE = 0x100;
constexpr uint16_t Z9MB_DEV_SERIAL = 0x10;
constexpr uint16_t Z9MB_DEV_REOPEN = 0x01;
constexpr uint16_t Z9MB_DEV_UDP = 0x8000;

// Slave area kinds (the request record's function code field).
enum : uint16_t { Z9MB_AREA_COILS = 1, Z9MB_AREA_INPUTS = 2, Z9MB_AREA_HOLDING = 3, Z9MB_AREA_INPUTREGS = 4 };

// Offsets inside the configuration records (little-endian, unaligned).
namespace z9mbrec {
constexpr uint32_t kLength = 0, kKind = 2;
// device
constexpr uint32_t kDevNumber = 4, kDevPortOrUnit = 6, kDevPause = 8, kDevFlags = 10, kDevReopen = 12,
                   kDevText = 14;
// request / area
constexpr uint32_t kReqNumber = 4, kReqDevice = 6, kReqUnit = 8, kReqMode = 10, kReqPeriod = 12,
                   kReqFunction = 14, kReqStart = 16, kReqCount = 18, kReqTries = 20, kReqTimeout = 22,
                   kReqDataSize = 24, kReqRetry = 26;
constexpr uint32_t kReqMinLength = 26;
// mapping
constexpr uint32_t kMapRequest = 4, kMapIndex = 6, kMapFormat = 8, kMapMask = 10, kMapType = 12,
                   kMapVariable = 14, kMapKind = 16, kMapInstOffset = 18, kMapGain = 22, kMapOffset = 26;
constexpr uint32_t kMapMinLength = 18, kMapInstLength = 22, kMapScaledLength = 30;
// statistics
constexpr uint32_t kStatsDevice = 4, kStatsUnit = 6, kStatsLength = 8;
}  // namespace z9mbrec

// --- Table 30 ---------------------------------------------------------------

struct Z9MbRuntime {
  uint32_t tableSize;
  VmAddr devices;        // first Z9MbDevice, 0 = none
  VmAddr defaultSlave;   // first device with flag 0x100
  VmAddr stats;
  VmAddr requests;
  VmAddr data;           // data area
  VmAddr mappings;
  uint16_t deviceCount;
  uint16_t statsCount;
  uint16_t requestCount;
  uint16_t mappingCount;
};
static_assert(sizeof(Z9MbRuntime) == 36);

struct Z9MbDevice {
  VmAddr config;          // the kind-1 record in the code image
  VmAddr requests;        // first of its run of request entries
  uint16_t requestCount;
  uint16_t spare10;
  VmAddr stats;           // first of its run of statistics entries
  uint16_t statsCount;
  uint16_t spare18;       // master: length of the serial request sent
  uint32_t pauseStart;    // ms of day
  uint32_t reopenStart;   // ms of day
  uint16_t number;
  uint16_t currentRequest;
  uint16_t serial;        // flag 0x10
  uint16_t flags;
  uint32_t serialMode;
  uint16_t state;
  int16_t error;
  uint16_t bytesDone;
  uint16_t frameLength;
  uint16_t transactionId;
  uint8_t asciiReply;
  uint8_t spare51;        // master: inside an ASCII frame
  uint32_t startTime;
  uint32_t replyTimeout;
  uint8_t frame[264];
  uint32_t socket;
  uint8_t port[44];       // serial port record space of the master
};
static_assert(sizeof(Z9MbDevice) == 372);
static_assert(offsetof(Z9MbDevice, pauseStart) == 20 && offsetof(Z9MbDevice, number) == 28 &&
              offsetof(Z9MbDevice, serialMode) == 36 && offsetof(Z9MbDevice, state) == 40 &&
              offsetof(Z9MbDevice, startTime) == 52 && offsetof(Z9MbDevice, frame) == 60 &&
              offsetof(Z9MbDevice, socket) == 324 && offsetof(Z9MbDevice, port) == 328);

struct Z9MbRequest {
  VmAddr config;          // the kind-2 record
  VmAddr stats;           // statistics entry, 0 = none
  uint32_t lastSend;      // cycle clock ms, 0 = never
  VmAddr data;            // data buffer (slave coil and holding areas: data, then marks)
  uint32_t date;          // of the last transaction or access
  uint32_t timeOfDay;
  int16_t state;
  int16_t error;
  uint16_t retries;
  uint16_t good;
  uint16_t bad;
  int16_t change;         // function 101 change word
  uint8_t send;
  uint8_t slave;
  uint8_t trigger;
  uint8_t noData;
};
static_assert(sizeof(Z9MbRequest) == 40);
static_assert(offsetof(Z9MbRequest, date) == 16 && offsetof(Z9MbRequest, state) == 24 &&
              offsetof(Z9MbRequest, send) == 36);

struct Z9MbStats {
  uint16_t unit;
  uint16_t lastError;
  uint32_t errorDate;
  uint32_t errorTime;
  uint32_t resetDate;
  uint32_t resetTime;
  uint32_t transactions;
  uint32_t errors;
};
static_assert(sizeof(Z9MbStats) == 28);

struct Z9MbMapping {
  VmAddr config;          // the kind 3..6 record
  VmAddr variable;        // 0 = the mapping does nothing
  VmAddr request;
  VmAddr lockFlag;        // lock-flag byte of the variable index
  uint16_t byteOffset;    // in the request data
  uint16_t mask;
  uint16_t kind;          // mapping kind 0..20
  uint8_t bitFlag;
  uint8_t lockMask;       // 0x01..0x20 by class, 0 instance memory, 0x80 never locked
  uint32_t spare;
};
static_assert(sizeof(Z9MbMapping) == 28);
static_assert(offsetof(Z9MbMapping, byteOffset) == 16 && offsetof(Z9MbMapping, lockMask) == 23);

// --- Record accessors ---------------------------------------------------------

// Field of a configuration record (the records lie in the code image).
uint16_t Z9MB_RecWord(VmAddr record, uint32_t offset);
// A request record's data size in bytes and the size its buffer takes (doubled
// for slave coil and holding-register areas).
uint32_t Z9MB_RequestDataSize(const Z9MbRequest* r);
uint16_t Z9MB_RequestKind(const Z9MbRequest* r);  // function code or area kind
uint8_t* Z9MB_RequestData(const Z9MbRequest* r);

// --- Interfaces -----------------------------------------------------------------

// Table 30's size for the image's configuration (36 without one).
uint32_t Z9MB_RuntimeSize(const Z9CodeImage* code);
// Cold start: clears the table, builds it; 0 or Z9_ERR_MODBUS_CONFIG.
uint16_t Z9MB_Build(const Z9CodeImage* code, uint8_t* table, uint32_t size);
// Hot start and on-line change: builds again in the table's present size
// (its size in the database: a size word inside a saved table is not trusted);
// 1 without a table, Z9_ERR_MODBUS_CONFIG when the configuration does not fit.
uint16_t Z9MB_Rebuild(const Z9CodeImage* code, uint8_t* table, uint32_t size);
// Variable addresses of every mapping; 0 or Z9_ERR_MODBUS_CONFIG when a
// mapping names a variable or a position outside its table or its data.
uint16_t Z9MB_BindVariables(uint8_t* runtime, Z9Database* db);
// True when the table (of `size` bytes in the database) is too small for the
// configuration, or the configuration does not fit its section (no table
// counts as too small).
bool Z9MB_CheckSize(const Z9CodeImage* code, const uint8_t* table, uint32_t size);

Z9MbDevice* Z9MB_FindDevice(Z9MbRuntime* rt, uint16_t number);
Z9MbRequest* Z9MB_FindRequest(Z9MbRuntime* rt, uint16_t number);
Z9MbStats* Z9MB_FindStats(Z9MbDevice* device, uint16_t unit);

template <typename T>
inline T* Z9MB_At(VmAddr a) {
  return a ? VmMem_As<T>(a) : nullptr;
}
inline Z9MbDevice* Z9MB_Device(const Z9MbRuntime* rt, uint32_t i) {
  return VmMem_As<Z9MbDevice>(rt->devices) + i;
}
inline Z9MbRequest* Z9MB_Request(const Z9MbRuntime* rt, uint32_t i) {
  return VmMem_As<Z9MbRequest>(rt->requests) + i;
}
inline Z9MbMapping* Z9MB_Mapping(const Z9MbRuntime* rt, uint32_t i) {
  return VmMem_As<Z9MbMapping>(rt->mappings) + i;
}
