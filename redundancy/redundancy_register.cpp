/*
 * Registers two custom blocks and runs them. Each handler switches on a command code: the run
 * command works on the operand pins, the others answer size and type queries or prepare the
 * instance. Pin access goes through shared helpers that drop an out-of-range index and leave a
 * locked variable unchanged. The status block only copies a prepared record to its outputs, while
 * the switch block keeps one byte between runs and calls the current server.
 */
#include "redundancy/redundancy_register.h"

#include <cstring>

#include "kernel/blocklists.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"
#include "redundancy/redserver.h"

namespace {

// A pin's address, or null when its index lies outside its table; with
// instance memory the index names the 32-bit variable holding the offset.
void* Pin(const Z9Database* db, uint16_t index, int table, void* (*get)(const Z9Database*, uint16_t)) {
  int t = db->table[Z9DB_INSTMEM].rawSize != 0 ? Z9DB_VAR32 : table;
  return index < db->table[t].capacity ? get(db, index) : nullptr;
}

// One byte per index holds a separate lock bit for each kind of variable. An index beyond the lock
// table counts as unlocked.
bool Locked(const Z9Database* db, uint16_t index, uint8_t bit) {
  const Z9DbTable& t = db->table[Z9DB_LOCKS];
  if (index >= Z9Db_TableSize(t)) return false;
  return (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
}

// Operands are packed little-endian 16-bit indexes, so pin 5 is read from bytes 10 and 11.
uint16_t Op(const uint8_t* ops, int k) { return z9::LoadLE16(ops + 2 * k); }

void SetBool(Z9Database* db, const uint8_t* ops, int k, bool v) {
  uint16_t i = Op(ops, k);
  void* p = Pin(db, i, Z9DB_VAR8, Z9Db_Get8BitPtr);
  if (p && !Locked(db, i, Z9LOCK_8BIT)) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}

bool GetBool(Z9Database* db, const uint8_t* ops, int k) {
  const void* p = Pin(db, Op(ops, k), Z9DB_VAR8, Z9Db_Get8BitPtr);
  return p && *static_cast<const uint8_t*>(p) != 0;
}

void Set32(Z9Database* db, const uint8_t* ops, int k, uint32_t v, int table, uint8_t bit,
           void* (*get)(const Z9Database*, uint16_t)) {
  uint16_t i = Op(ops, k);
  void* p = Pin(db, i, table, get);
  if (p && !Locked(db, i, bit)) z9::StoreLE32(p, v);
}

constexpr uint32_t kStatusRecordSize = 12;

const Z9FbBlockRow kRows[] = {
    {"GETACTIVERTSTAT", &Z9Red_GetActiveRtStat},
    {"ACTIVERTSWITCH", &Z9Red_ActiveRtSwitch},
};

}  // namespace

void Red_Register() { Z9FB_SetHandlers(kRows); }

int32_t Z9Red_GetActiveRtStat(uint16_t command, Z9Database* db, VmAddr classData, VmAddr,
                              const uint8_t* ops) {
  switch (command) {
    case Z9FB_CMD_RUN: {
      if (db == nullptr || ops == nullptr) return 0;
      // The record the server fills under the cycle mutex; zeros without one.
      uint8_t r[kStatusRecordSize] = {};
      if (classData != 0 && Z9RED_CurrentServer() != nullptr)
        std::memcpy(r, VmMem_As<uint8_t>(classData), kStatusRecordSize);
      // The record holds the two 32-bit values first and the four flags at bytes 8 to 11. The pins
      // use another order: the swap flag, byte 11, goes to pin 4, ahead of the swap time on pin 5.
      SetBool(db, ops, 0, r[8] != 0);
      SetBool(db, ops, 1, r[9] != 0);
      SetBool(db, ops, 2, r[10] != 0);
      Set32(db, ops, 3, z9::LoadLE32(r), Z9DB_VAR32, Z9LOCK_32BIT, Z9Db_Get32BitPtr);
      SetBool(db, ops, 4, r[11] != 0);
      Set32(db, ops, 5, z9::LoadLE32(r + 4), Z9DB_TIME, Z9LOCK_TIME, Z9Db_GetTimePtr);
      return 0;
    }
    case Z9FB_CMD_GET_CLASS_DATA_SIZE:
      return kStatusRecordSize;
    case Z9FB_CMD_CHECK_TYPES:
      return 1;
    default:
      return 0;
  }
}

int32_t Z9Red_ActiveRtSwitch(uint16_t command, Z9Database* db, VmAddr, VmAddr instance,
                             const uint8_t* ops) {
  switch (command) {
    case Z9FB_CMD_RUN: {
      if (db == nullptr || ops == nullptr || instance == 0) return 0;
      uint8_t& previous = *VmMem_As<uint8_t>(instance);
      bool in = GetBool(db, ops, 0);
      bool rising = in && previous == 0;
      // Stored before the request is made, so a refused request is not repeated while the input
      // stays TRUE. With inputs 0, 1, 1 only the second run can ask, and the output falls back to
      // FALSE on the third.
      previous = in ? 1 : 0;
      SetBool(db, ops, 1, rising && Z9RED_RequestSwitch(Z9RED_CurrentServer()));
      return 0;
    }
    // With the stored input set to 1, an input that is already TRUE must first be seen FALSE
    // before it can trigger.
    case Z9FB_CMD_KEEP_INSTANCE:
      // No edge is seen right after a change.
      if (instance != 0) *VmMem_As<uint8_t>(instance) = 1;
      return 0;
    case Z9FB_CMD_GET_CLASS_DATA_SIZE:
      return 4;
    case Z9FB_CMD_GET_INSTANCE_SIZE:
    case Z9FB_CMD_CHECK_TYPES:
      return 1;
    default:
      return 0;
  }
}
