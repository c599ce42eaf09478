/*
 * Decodes the board records of an I/O configuration, gives them bounded access to their variables,
 * and implements the lifecycle entry points except the per-cycle exchange. A decoded record goes
 * to a channel helper, which clips it to the table and family limits; the output caches then tell
 * whether a value differs from the last one stored. The functions share g_boardState, whose data
 * pointer comes from BoardIO_Init or BoardIO_ResetForChange; until then the BoardIoData accessors
 * answer null or 0.
 */
#include "io/boardio.h"

#include <cstring>

#include "io/boardcfg.h"
#include "io/boardsvc.h"
#include "io/remoteio.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/plugins.h"
#include "platform/bytes.h"
#include "kernel/sysflags.h"

BoardSlotState g_boardState{};

// --- Records ------------------------------------------------------------------

namespace {

// A field that only partly fits reads 0 as well: at 4 in a 5-byte record, 6 <= 5 fails.
uint16_t HeadU16(const uint8_t* p, uint16_t size, uint32_t at) {
  return at + 2 <= size ? z9::LoadLE16(p + at) : 0;
}

}  // namespace

bool BoardIO_ReadRecord(const uint8_t* p, IoRec* out) {
  if (p == nullptr) return false;
  uint16_t size = z9::LoadLE16(p);
  // Stopping below 4 also keeps BoardIO_ForEachRecord from stepping by 0 bytes and never ending.
  if (size < 4) return false;  // 0 ends the list; the image check refuses 1..3
  Z9IoRecord& h = out->head;
  h.size = size;
  h.kind = z9::LoadLE16(p + 2);
  h.firstChannel = HeadU16(p, size, 4);
  h.slot = HeadU16(p, size, 6);
  h.group = HeadU16(p, size, 8);
  h.channelCount = HeadU16(p, size, 10);
  h.typeCode = size >= kIoRecordHead ? static_cast<int32_t>(z9::LoadLE32(p + 12)) : 0;
  // Only the pointer is kept, so the configuration must outlive the IoRec.
  out->bytes = p;
  return true;
}

// Only whole words count: a 27-byte record has (27 - 16) / 4 = 2 parameters, and ParamByte cannot
// reach its last 3 bytes either.
uint32_t IoRec::ParamCount() const { return head.size >= kIoRecordHead ? (head.size - kIoRecordHead) / 4 : 0; }

int32_t IoRec::Param(uint32_t i) const {
  return i < ParamCount() ? static_cast<int32_t>(z9::LoadLE32(bytes + kIoRecordHead + 4 * i)) : 0;
}

float IoRec::ParamReal(uint32_t i) const {
  uint32_t bits = static_cast<uint32_t>(Param(i));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint8_t IoRec::ParamByte(uint32_t n) const {
  return n < 4 * ParamCount() ? bytes[kIoRecordHead + n] : 0;
}

// --- Channels -------------------------------------------------------------------

namespace {

IoChannels Channels(Z9Database* db, const IoRec& rec, int table, uint32_t width, uint8_t lockBit,
                    uint32_t familyCount) {
  IoChannels c;
  const Z9DbTable& t = db->table[table];
  const Z9DbTable& l = db->table[Z9DB_LOCKS];
  uint32_t first = rec.head.firstChannel;
  // A table whose item size is not the expected width gets capacity 0, so the next test returns an
  // empty IoChannels.
  uint32_t cap = t.itemSize == width ? t.capacity : 0;
  if (first >= cap) return c;
  c.vars = Z9Db_Table(db, table) + first * width;
  c.count = rec.head.channelCount;
  if (c.count > familyCount) c.count = familyCount;
  // first < cap holds here, so the subtraction cannot wrap. With capacity 100, first channel 96
  // and 16 channels, count becomes 4.
  if (c.count > cap - first) c.count = cap - first;
  c.width = width;
  c.lockBit = lockBit;
  // Indexes without a lock flag count as unlocked, since Locked() answers false from lockCount on.
  if (first < l.capacity && l.itemSize == 1) {
    c.locks = Z9Db_Table(db, Z9DB_LOCKS) + first;
    c.lockCount = l.capacity - first;
  }
  return c;
}

}  // namespace

IoChannels BoardIO_BoolChannels(Z9Database* db, const IoRec& rec, uint32_t familyCount) {
  return Channels(db, rec, Z9DB_VAR8, 1, Z9LOCK_8BIT, familyCount);
}

IoChannels BoardIO_Word32Channels(Z9Database* db, const IoRec& rec, uint32_t familyCount) {
  return Channels(db, rec, Z9DB_VAR32, 4, Z9LOCK_32BIT, familyCount);
}

void IoChannels::SetBool(uint32_t i, bool v, bool force) const {
  if (i < count && (force || !Locked(i))) vars[i] = v ? 1 : 0;
}

uint32_t IoChannels::U32(uint32_t i) const { return i < count ? z9::LoadLE32(vars + 4 * i) : 0; }

float IoChannels::Real(uint32_t i) const {
  uint32_t bits = U32(i);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void IoChannels::SetU32(uint32_t i, uint32_t v) const {
  if (i < count && !Locked(i)) z9::StoreLE32(vars + 4 * i, v);
}

void IoChannels::SetReal(uint32_t i, float v) const {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  SetU32(i, bits);
}

// --- Errors -------------------------------------------------------------------------

void BoardIO_ReportNotAnswering(Z9Database* db, uint32_t number) {
  Z9Log_Report("Board error in the slot No. %u !", number);
  // Numbers above 9 share one code, because 500 + 10 would already be the mismatch code of slot 0.
  // Number 3 gives 503, number 12 gives 526.
  int16_t code = number <= 9 ? static_cast<int16_t>(kBoardErrNotAnswering + number) : kBoardErrNotAnsweringHigh;
  Z9Log_PushError(db, code, 0, 0);
}

void BoardIO_ReportMismatch(Z9Database* db, uint32_t number) {
  Z9Log_Report("Can not Hot-restart ! (board mismatch in the slot No. %u)", number);
  int16_t code = number <= 9 ? static_cast<int16_t>(kBoardErrMismatch + number) : kBoardErrMismatchHigh;
  Z9Log_PushError(db, code, 0, 0);
}

// --- Accessors ------------------------------------------------------------------------

namespace {

bool ValidSlot(int slot) { return slot >= 0 && slot < kBoardSlots; }
bool ValidNumber(uint32_t n) { return n < static_cast<uint32_t>(kBoardNumbers); }

}  // namespace

uint8_t* BoardIO_SlotBlock(int slot) {
  if (!ValidSlot(slot) || g_boardState.data == nullptr) return nullptr;
  return g_boardState.data + kBoardIoSlotBlocks + kBoardIoSlotBlockSize * static_cast<uint32_t>(slot);
}

int32_t BoardIO_DataSlotType(int slot) {
  if (!ValidSlot(slot) || g_boardState.data == nullptr) return 0;
  return static_cast<int32_t>(z9::LoadLE32(g_boardState.data + kBoardIoSlotTypes + 4 * slot));
}

bool BoardIO_IsSlotFree(int slot) { return BoardIO_DataSlotType(slot) == 0; }

void BoardIO_SetSlotType(int number, uint16_t group, int32_t type) {
  if (group != 0 || number < 0 || !ValidNumber(static_cast<uint32_t>(number))) return;
  g_boardState.type[number] = type;
  // Number 70 sets bit 6 of word 1. The one must be 64 bits wide because the shift can reach 63.
  g_boardState.typeSet[number / 64] |= uint64_t{1} << (number % 64);
  if (ValidSlot(number) && g_boardState.data != nullptr)
    z9::StoreLE32(g_boardState.data + kBoardIoSlotTypes + 4 * number, static_cast<uint32_t>(type));
}

void BoardIO_MarkSerialSlot(int slot) {
  if (slot >= 0 && ValidNumber(static_cast<uint32_t>(slot))) g_boardState.expectedId[slot] = kBoardIdSerial;
}

bool BoardIO_SlotOk(uint32_t number) { return ValidNumber(number) && g_boardState.ok[number] != 0; }

bool BoardIO_UpdateDOCache(const IoRec& rec, Z9Database* db) {
  int slot = rec.head.slot;
  if (!ValidSlot(slot)) return false;
  // The family count 32 equals the length of a cache row, which keeps i inside it.
  IoChannels ch = BoardIO_BoolChannels(db, rec, 32);
  bool changed = false;
  for (uint32_t i = 0; i < ch.count; ++i) {
    uint8_t v = ch.Bool(i) ? 1 : 0;
    // The loop goes on after the first difference, so the whole row is current when the caller
    // acts on true; a second call with the same values answers false.
    if (g_boardState.doCache[slot][i] != v) {
      g_boardState.doCache[slot][i] = v;
      changed = true;
    }
  }
  return changed;
}

bool BoardIO_UpdateAOCache(const IoRec& rec, Z9Database* db, uint32_t i) {
  int slot = rec.head.slot;
  IoChannels ch = BoardIO_Word32Channels(db, rec, 8);
  if (!ValidSlot(slot) || i >= ch.count) return false;
  float v = ch.Real(i);
  // A NaN differs from everything, itself included, so it counts as changed on each call; -0.0
  // equals 0.0 and does not.
  if (!(v != g_boardState.aoCache[slot][i])) return false;
  g_boardState.aoCache[slot][i] = v;
  return true;
}

// --- Entry points ------------------------------------------------------------------------

uint32_t BoardIO_DataSize() { return kBoardIoDataSize; }

// Clears the ok flags, the caches and the table's slot types but leaves type[] and typesRecorded,
// so types recorded earlier in the process still serve the hot-restart check.
uint16_t BoardIO_Init(const uint8_t*, Z9Database*, uint8_t* data) {
  BoardSlotState& s = g_boardState;
  std::memset(s.ok, 0, sizeof s.ok);
  s.data = data;
  for (int slot = 0; slot < kBoardSlots; ++slot) {
    if (data != nullptr) z9::StoreLE32(data + kBoardIoSlotTypes + 4 * slot, 0);
    std::memset(s.doCache[slot], 0, sizeof s.doCache[slot]);
    for (float& f : s.aoCache[slot]) f = 0.0f;
  }
  return 0;
}

namespace {

// The type a hot start or change compares a group-0 record with. Once a
// configuration has run in this process that is what it recorded. Before
// (a hot start right after the process started), only the backplane boards
// have a record that survived: the slot types in the image's BoardIoData.
// Pseudo-boards then compare equal, since the hot-restart image was saved
// by this very code.
int32_t RecordedType(const IoRec& r, const uint8_t* data) {
  uint32_t n = r.head.slot;
  if (g_boardState.typesRecorded) return ValidNumber(n) ? g_boardState.type[n] : 0;
  if (n < static_cast<uint32_t>(kBoardSlots) && BoardCfg_IsBackplaneType(r.head.typeCode))
    return data ? static_cast<int32_t>(z9::LoadLE32(data + kBoardIoSlotTypes + 4 * n)) : 0;
  return r.head.typeCode;
}

}  // namespace

uint16_t BoardIO_CheckHotRestart(const uint8_t* ioConfig, Z9Database* db) {
  const uint8_t* data = db ? Z9Db_Table(db, Z9DB_BOARDIO) : nullptr;
  // A table too small for the layout is treated as absent; backplane types then read 0 unless this
  // process has recorded its own.
  if (db && db->table[Z9DB_BOARDIO].rawSize < kBoardIoDataSize) data = nullptr;
  bool refused = false;
  BoardIO_ForEachRecord(ioConfig, [&](const IoRec& r) {
    // The callback cannot break off the walk, so the flag skips the rest and only the first
    // mismatch is reported.
    if (refused || r.head.group != 0) return;
    if (r.head.typeCode != RecordedType(r, data)) {
      BoardIO_ReportMismatch(db, r.head.slot);
      refused = true;
    }
  });
  return refused ? 1 : 0;
}

// Unlike BoardIO_Init this keeps the ok flags and the recorded slot types. With the caches at 0, a
// non-zero output counts as changed again at its next comparison.
uint16_t BoardIO_ResetForChange(const uint8_t*, Z9Database*, uint8_t* data) {
  BoardSlotState& s = g_boardState;
  if (data != nullptr) s.data = data;  // the hot-restart image's table
  for (int slot = 0; slot < kBoardSlots; ++slot) {
    std::memset(s.doCache[slot], 0, sizeof s.doCache[slot]);
    for (float& f : s.aoCache[slot]) f = 0.0f;
  }
  AfterChangeFlag.store(1);
  std::memset(RemoteCounterTable, 0, sizeof RemoteCounterTable);
  RemoteIO_ResetForChange();
  return 0;
}

// Stops the services and clears the ok flags, so BoardIO_SlotOk answers false for all numbers. The
// data pointer and the recorded types stay.
uint16_t BoardIO_Close(const uint8_t*, Z9Database*, uint8_t*) {
  BoardSvc_SendFileAbort();
  BoardSvc_SlotModuleCloseAll();
  RemoteIO_CloseAll();
  BoardSvc_ComBlockCloseAll();
  std::memset(g_boardState.ok, 0, sizeof g_boardState.ok);
  BoardSvc_PingStopAll();
  BoardCfg_State().pingListCount = 0;
  BoardCfg_StopServices();
  BoardSvc_PubStringClear();
  Plugin_EndAll();
  return 0;
}
