#include "shell/retain.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "kernel/database.h"
#include "platform/bytes.h"
#include "platform/host/nebsdk.h"
#include "redundancy/redserver.h"
#include "shell/threads.h"
#include "stdlib/blockpins.h"

static_assert(kRetainFlagOffset + 4 <= kNebBatteryBytes, "retain memory larger than the battery memory");
static_assert(kRetainBytes8At == kRetainSlots4 * 4u);
static_assert(kRetainImageBytes == kRetainBytes8At + (kRetainSlots - kRetainSlots4) * 8u);
static_assert(kRetainImageBytes == kRetainBlocks * kRetainBlockBytes);
static_assert(kRetainBytes8At == kRetainBlocks4 * kRetainBlockBytes);

std::atomic<uint8_t> RetainFlagChanged{0};

namespace {

RetainImage g_retain;
// Set at a start while the battery memory holds nothing saved since it was
// lost: that start's restores leave the variables at their initial values
// (the flag word reads 0, which tells the application), and its saves fill
// the memory again.
bool g_skipRestore = false;

// Storage width of a retainable type code, 0 for the others.
uint32_t Width(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_TIME: case Z9TYPE_UDINT: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return 8;
    default: return 0;
  }
}

bool IsWide(uint32_t slot) { return slot > kRetainSlots4; }
uint32_t SlotOffset(uint32_t slot) {
  return IsWide(slot) ? kRetainBytes8At + (slot - kRetainSlots4 - 1) * 8 : (slot - 1) * 4;
}
uint32_t SlotBytes(uint32_t slot) { return IsWide(slot) ? 8 : 4; }
int SlotBlock(uint32_t slot) { return static_cast<int>(SlotOffset(slot) / kRetainBlockBytes); }

// Host address of element `pos` of the variable of `type` at `index`, or null
// when it lies outside its table. With instance memory the index names the
// 32-bit variable holding the byte offset into table 35, as for every
// operand; the element must then fit inside table 35.
uint8_t* ElementAddr(const Z9Database* db, uint16_t type, uint16_t index, uint32_t pos) {
  uint32_t w = Width(type);
  int n = Z9Db_TypeTable(type);
  if (w == 0 || n < 0 || db->table[n].itemSize != w) return nullptr;
  const Z9DbTable& im = db->table[Z9DB_INSTMEM];
  if (im.rawSize != 0) {
    if (index >= db->table[Z9DB_VAR32].capacity) return nullptr;
    uint64_t off = uint64_t(z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * index)) + uint64_t(w) * pos;
    if (off + w > im.rawSize) return nullptr;
    return Z9Db_Table(db, Z9DB_INSTMEM) + off;
  }
  if (uint64_t(index) + pos >= db->table[n].capacity) return nullptr;
  return Z9Db_Table(db, n) + uint64_t(w) * (index + pos);
}

uint64_t LoadValue(const uint8_t* p, uint32_t w) {
  switch (w) {
    case 1: return p[0];
    case 2: return z9::LoadLE16(p);
    case 4: return z9::LoadLE32(p);
    default: return z9::LoadLE64(p);
  }
}

void StoreValue(uint8_t* p, uint32_t w, uint64_t v) {
  switch (w) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: z9::StoreLE16(p, static_cast<uint16_t>(v)); break;
    case 4: z9::StoreLE32(p, static_cast<uint32_t>(v)); break;
    default: z9::StoreLE64(p, v); break;
  }
}

// The saved value of a slot converted for its type: the low bytes of the
// slot, a NaN REAL or LREAL as 0.
uint64_t SlotValue(const uint8_t* slotBytes, uint16_t type) {
  uint32_t w = Width(type);
  uint64_t v = LoadValue(slotBytes, w);
  if (type == Z9TYPE_REAL && std::isnan(std::bit_cast<float>(static_cast<uint32_t>(v)))) return 0;
  if (type == Z9TYPE_LREAL && std::isnan(std::bit_cast<double>(v))) return 0;
  return v;
}

// Records the binding of one slot (already checked valid for the type). A
// block coming into use is read whole from the battery memory into both
// images first, so that its slots nothing is bound to (kept by an earlier
// version of the application) are written back as they were, not as 0.
void BindSlot(uint32_t slot, uint8_t slotType, uint16_t index, uint16_t pos) {
  RetainImage& r = g_retain;
  r.slotType[slot] = slotType;
  r.varIndex[slot] = index;
  r.arrayPos[slot] = pos;
  r.rebound[slot] = 1;
  int b = SlotBlock(slot);
  if (!r.blockInUse[b]) {
    uint32_t at = static_cast<uint32_t>(b) * kRetainBlockBytes;
    Retain_Read(at, kRetainBlockBytes, r.written + at);
    std::memcpy(r.current + at, r.written + at, kRetainBlockBytes);
  }
  r.blockInUse[b] = 1;
  r.blockToSend[b].store(1);
}

// The save after the first cycle of a change: bindings that cycle did not
// register again are dropped.
void EndChangePass() {
  RetainImage& r = g_retain;
  if (!r.changePass) return;
  for (uint32_t slot = 1; slot <= kRetainSlots; ++slot)
    if (r.slotType[slot] != 0 && !r.rebound[slot]) r.slotType[slot] = 0;
  r.changePass = false;
}

// Reads the slot's bytes from the battery memory into the written image and
// writes the value into the variable's element (when it lies in its table).
// The restore is the application's own start-up: it does not test locks.
void RestoreSlot(Z9Database* db, uint32_t slot, uint16_t type, uint16_t index, uint16_t pos) {
  if (g_skipRestore) return;
  uint8_t* saved = g_retain.written + SlotOffset(slot);
  Retain_Read(SlotOffset(slot), SlotBytes(slot), saved);
  uint8_t* p = ElementAddr(db, type, index, pos);
  if (p != nullptr) StoreValue(p, Width(type), SlotValue(saved, type));
}

// Bindings are registered in the first cycle of a start and again, without
// restoring, in the first cycle after an on-line change.
bool BindingCycle(const Z9Database* db) {
  return FirstCycleFlag.load() != 0 || (Z9Db_Status(db)->options & Z9OPT_CHANGED) != 0;
}
bool RestoreCycle(const Z9Database* db) {
  return (Z9Db_Status(db)->options & Z9OPT_CHANGED) == 0 && RedSwapFlag.load() == 0;
}

void RaiseHighest(uint32_t slot) {
  RetainImage& r = g_retain;
  if (IsWide(slot)) {
    if (slot > r.highest8) r.highest8 = static_cast<uint16_t>(slot);
  } else if (slot > r.highest4) {
    r.highest4 = static_cast<uint16_t>(slot);
  }
}

// The call's operand count, from the word before the operand list; 0 when
// there is no list.
uint16_t OperandCount(const uint8_t* ops) { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }

// Current values of the bound slots from..to into the current image.
void CollectSlots(const Z9Database* db, uint32_t from, uint32_t to) {
  RetainImage& r = g_retain;
  for (uint32_t slot = from; slot <= to; ++slot) {
    uint8_t st = r.slotType[slot];
    if (st == 0) continue;
    uint16_t type = st & ~kRetainArrayBit;
    const uint8_t* p = ElementAddr(db, type, r.varIndex[slot], r.arrayPos[slot]);
    if (p == nullptr) continue;  // no longer inside its table: keep the last value
    uint8_t* dst = r.current + SlotOffset(slot);
    std::memset(dst, 0, SlotBytes(slot));
    StoreValue(dst, Width(type), LoadValue(p, Width(type)));
  }
}

// Every block in use from..to whose current image differs from what was
// written: written again, and marked to send.
void WriteChangedBlocks(int from, int to) {
  RetainImage& r = g_retain;
  for (int b = from; b <= to; ++b) {
    if (!r.blockInUse[b]) continue;
    uint32_t at = static_cast<uint32_t>(b) * kRetainBlockBytes;
    if (std::memcmp(r.current + at, r.written + at, kRetainBlockBytes) == 0) continue;
    std::memcpy(r.written + at, r.current + at, kRetainBlockBytes);
    Retain_Write(at, kRetainBlockBytes, r.written + at);
    r.blockToSend[b].store(1);
  }
}

bool CommandAnswer(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t need, int32_t* answer) {
  if (command == Z9FB_CMD_CHECK_TYPES) {
    *answer = 1;
    return true;
  }
  *answer = 0;
  return command != Z9FB_CMD_RUN || db == nullptr || OperandCount(ops) < need;
}

}  // namespace

RetainImage& Retain_State() { return g_retain; }

int Retain_Read(uint32_t offset, uint32_t length, void* buffer) {
  std::memset(buffer, 0, length);
  if (uint64_t(offset) + length <= kNebBatteryBytes) neb_ReadMemory(offset, buffer, length, 0);
  return 0;
}

int Retain_Write(uint32_t offset, uint32_t length, const void* buffer) {
  if (uint64_t(offset) + length <= kNebBatteryBytes) neb_WriteMemory(offset, buffer, length, 0);
  return 0;
}

bool Retain_IsValidSlot(uint16_t typeCode, int32_t slot) {
  uint32_t w = Width(typeCode);
  if (w == 0 || slot < 1 || slot > kRetainSlots) return false;
  return w < 8 || slot > kRetainSlots4;
}

int Retain_Clear() {
  RetainImage& r = g_retain;
  std::memset(r.slotType, 0, sizeof r.slotType);
  std::memset(r.varIndex, 0, sizeof r.varIndex);
  std::memset(r.arrayPos, 0, sizeof r.arrayPos);
  std::memset(r.current, 0, sizeof r.current);
  std::memset(r.written, 0, sizeof r.written);
  std::memset(r.blockInUse, 0, sizeof r.blockInUse);
  r.highest4 = 0;
  r.highest8 = 0;
  r.changePass = false;
  g_skipRestore = NebHost_BatteryLost();
  RetainFlagChanged.store(1);
  return 1;
}

void Retain_BeginChange() {
  RetainImage& r = g_retain;
  std::memset(r.rebound, 0, sizeof r.rebound);
  r.changePass = true;
}

void Retain_SaveChanged(Z9Database* db) {
  RetainImage& r = g_retain;
  if (db == nullptr) return;
  EndChangePass();
  if (r.highest4 == 0 && r.highest8 == 0) return;
  if (r.highest4 > kRetainSlots4) r.highest4 = kRetainSlots4;
  if (r.highest8 > kRetainSlots) r.highest8 = kRetainSlots;
  if (r.highest4 > 0) {
    CollectSlots(db, 1, r.highest4);
    WriteChangedBlocks(0, SlotBlock(r.highest4));
  }
  if (r.highest8 > kRetainSlots4) {
    CollectSlots(db, kRetainSlots4 + 1, r.highest8);
    WriteChangedBlocks(kRetainBlocks4, SlotBlock(r.highest8));
  }
}

void Retain_WriteBlock(int block, const uint8_t* data) {
  if (block < 0 || block >= kRetainBlocks || data == nullptr) return;
  Retain_Write(static_cast<uint32_t>(block) * kRetainBlockBytes, kRetainBlockBytes, data);
}

void Retain_MarkAllDirty() {
  RetainImage& r = g_retain;
  for (int b = 0; b < kRetainBlocks; ++b) r.blockToSend[b].store(r.blockInUse[b]);
}

uint32_t Retain_GetFlag() {
  uint8_t word[4];
  Retain_Read(kRetainFlagOffset, 4, word);
  return z9::LoadLE32(word);
}

void Retain_SetFlag(uint32_t word) {
  uint8_t bytes[4];
  z9::StoreLE32(bytes, word);
  Retain_Write(kRetainFlagOffset, 4, bytes);
}

// --- Custom functions ---------------------------------------------------------

int32_t Z9Retain_Var(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  int32_t answer;
  if (CommandAnswer(command, db, ops, 4, &answer)) return answer;
  Z9BlkCall c{db, nullptr, ops};
  c.SetBool(3, false);
  if (!BindingCycle(db)) return 0;
  uint16_t type = c.Op(0), index = c.Op(1);
  int32_t slot = c.Dint(2);
  // A variable outside its table is refused like a bad slot.
  if (!Retain_IsValidSlot(type, slot) || ElementAddr(db, type, index, 0) == nullptr) return 0;
  uint32_t s = static_cast<uint32_t>(slot);
  BindSlot(s, static_cast<uint8_t>(type), index, 0);
  RaiseHighest(s);
  c.SetBool(3, true);
  if (RestoreCycle(db)) RestoreSlot(db, s, type, index, 0);
  return 0;
}

int32_t Z9Retain_Ary(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  int32_t answer;
  if (CommandAnswer(command, db, ops, 6, &answer)) return answer;
  Z9BlkCall c{db, nullptr, ops};
  c.SetBool(5, false);
  if (!BindingCycle(db)) return 0;
  uint16_t type = c.Op(0), index = c.Op(1), elements = c.Op(2);
  int32_t first = c.Dint(3), count = c.Dint(4);
  if (count <= 0 || count > elements) return 0;
  int64_t last = int64_t(first) + count - 1;
  if (last > kRetainSlots || !Retain_IsValidSlot(type, first) || !Retain_IsValidSlot(type, int32_t(last)))
    return 0;
  // Every element bound must lie inside its table.
  if (ElementAddr(db, type, index, 0) == nullptr ||
      ElementAddr(db, type, index, static_cast<uint32_t>(count - 1)) == nullptr)
    return 0;
  for (int32_t k = 0; k < count; ++k)
    BindSlot(static_cast<uint32_t>(first + k), static_cast<uint8_t>(type | kRetainArrayBit), index,
             static_cast<uint16_t>(k));
  // Each part of the range raises the highest slot of its own kind.
  if (first <= kRetainSlots4) RaiseHighest(static_cast<uint32_t>(last > kRetainSlots4 ? kRetainSlots4 : last));
  if (last > kRetainSlots4) RaiseHighest(static_cast<uint32_t>(last));
  c.SetBool(5, true);
  if (RestoreCycle(db))
    for (int32_t k = 0; k < count; ++k)
      RestoreSlot(db, static_cast<uint32_t>(first + k), type, index, static_cast<uint16_t>(k));
  return 0;
}

namespace {

// The flag functions: their one operand is the output.
int32_t FlagFunction(uint16_t command, Z9Database* db, const uint8_t* ops, int what) {
  int32_t answer;
  if (CommandAnswer(command, db, ops, 1, &answer)) return answer;
  Z9BlkCall c{db, nullptr, ops};
  int out = OperandCount(ops) - 1;
  if (what == 0) {
    c.SetBool(out, Retain_GetFlag() == kRetainFlagMarker);
    return 0;
  }
  Retain_SetFlag(what > 0 ? kRetainFlagMarker : 0);
  RetainFlagChanged.store(1);
  c.SetBool(out, true);
  return 0;
}

}  // namespace

int32_t Z9Retain_FlagSet(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return FlagFunction(command, db, ops, 1);
}
int32_t Z9Retain_FlagClr(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return FlagFunction(command, db, ops, -1);
}
int32_t Z9Retain_FlagGet(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return FlagFunction(command, db, ops, 0);
}
