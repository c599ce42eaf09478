// Public variables and HMI registers (table 32).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;
struct Z9EventServer;
struct Z9PubVar;

uint16_t Z9Pub_Open(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt);
void Z9Pub_Close(Z9Database* db, Z9EventServer* evt);
void Z9Pub_Cycle(Z9Database* db, Z9EventServer* evt);
// Builds the value events of the cycle (published entries when publishedOn,
// subscriptions when subscriptionsOn); answers the number of entries sent.
uint16_t Z9Pub_Produce(Z9Database* db, Z9EventServer* evt, bool publishedOn, bool subscriptionsOn);
// Change detection against the kept value (a STRING by its CRC-16 and length).
bool Z9Pub_HasChanged(const Z9PubVar* e);
void Z9Pub_KeepValue(Z9PubVar* e);
// Post-cycle hook: STRING variables registered by PUB_STRING mirrored into
// the HMI string registers, at most every 100 ms (tick difference).
void Z9Pub_SyncHmiStrings(Z9Database* db);

// Adds the code's public variable list (published entries, client 0).
// Answers 1 when a record was refused (malformed, outside the section, an
// index or offset outside its table, or the table full), else 0.
uint16_t Z9Pub_LoadFromCode(const Z9CodeImage* code, Z9Database* db);
// Removes every published entry (subscriptions stay).
void Z9Pub_DropCodeEntries(Z9Database* db);

inline constexpr int kScheduleCount = 10;

// Output variables of the ten time schedules (0 = none): bound by the public
// variables to the BOOL, DINT and REAL published at HMI IDs 5001 + 3n,
// 5002 + 3n and 5003 + 3n.
struct ScheduleOutputsRec {
  VmAddr boolOut[kScheduleCount];
  VmAddr dintOut[kScheduleCount];
  VmAddr realOut[kScheduleCount];
};
extern ScheduleOutputsRec ScheduleOutputs;

// String registers: STRING variables registered by PUB_STRING for the HMI
// string registers 1 to 1024. Filled in an application's first cycle,
// emptied by the board I/O driver's close.
struct PubStringEntry {
  VmAddr str;         // the STRING variable (its capacity byte), 0 = none
  uint16_t reg;       // string register 1 to 1024
  uint16_t crc;       // CRC-16 of the characters (capacity bytes) last seen
};
inline constexpr uint16_t kPubStringMax = 1024;
struct PubStringListRec {
  PubStringEntry entries[kPubStringMax];
  uint16_t count;
};
extern PubStringListRec PubStringList;
// Count 0, every entry cleared.
void PubStringList_Clear();
// Appends a registration; false when the list is full.
bool PubStringList_Add(uint16_t reg, VmAddr str, uint16_t crc);

// An entry of table 32 (36 bytes).
struct Z9PubVar {
  uint8_t size;          // value size: 1, 2, 4 or 8
  uint8_t typeCode;
  uint16_t flags;        // Z9PUB_*
  uint16_t index;        // index in the table of its size class
  uint16_t subscribers;  // clients that want it
  uint16_t publicId;     // 1 to 8192 for published entries, 0 for subscriptions
  uint16_t spare;
  uint32_t instanceOffset;  // offset in table 35, 0 when addressed by index
  VmAddr value;          // the variable's bytes; a STRING's length byte
  uint8_t kept[8];       // value last sent; a STRING's CRC-16 and length
  uint8_t states[8];     // 2 bits per event-server client 1 to 32
};
static_assert(sizeof(Z9PubVar) == 36 && offsetof(Z9PubVar, instanceOffset) == 12 &&
              offsetof(Z9PubVar, value) == 16 && offsetof(Z9PubVar, kept) == 20 &&
              offsetof(Z9PubVar, states) == 28);

inline constexpr uint16_t Z9PUB_KEPT = 0x1;       // a value has been kept
inline constexpr uint16_t Z9PUB_PENDING = 0x2;    // a send is pending
inline constexpr uint16_t Z9PUB_PUBLISHED = 0x4;  // from the code's list

// Client state of an entry: 0 not subscribed, 1 up to date, 2 value due.
uint8_t Z9Pub_ClientState(const Z9PubVar* e, uint16_t client);
void Z9Pub_SetClientState(Z9PubVar* e, uint16_t client, uint8_t state);

// Removes the entry at table position `position` (the last entry takes its
// place).
void Z9Pub_RemoveEntry(Z9Database* db, uint16_t position);

// Subscribes (client 1 to 32, an event-server slot) or publishes (client 0)
// a variable by type code and index, or at an instance-memory offset:
// answers the entry number, 0 for a refusal.
uint16_t Z9Pub_Subscribe(Z9Database* db, uint16_t client, uint16_t typeCode, uint16_t index,
                         uint16_t publicId, uint32_t instanceOffset);
// 0 done, 1 not found.
uint16_t Z9Pub_Unsubscribe(Z9Database* db, uint16_t client, uint16_t typeCode, uint16_t index,
                           uint32_t instanceOffset);
