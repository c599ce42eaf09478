#include "kernel/errlog.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/evtsrv.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

constexpr size_t kDescSize = 16;
constexpr uint16_t kStatusTable = 0, kEventTable = 1, kNameTable = 22;
constexpr size_t kStateFlags = 60, kEventCount = 68, kNameCount = 70;
constexpr size_t kEventSize = 8;

// Data of table n and its size in bytes; null when the table is empty.
uint8_t* Table(Z9Database* db, uint16_t n, size_t need) {
  const uint8_t* desc = reinterpret_cast<const uint8_t*>(db) + n * kDescSize;
  VmAddr data = z9::LoadLE32(desc);
  uint32_t size = z9::LoadLE32(desc + 4);
  if (size == 0) size = uint32_t{z9::LoadLE16(desc + 8)} * z9::LoadLE16(desc + 14);
  if (data == 0 || size < need) return nullptr;
  return VmMem_As<uint8_t>(data);
}

void SetState(uint8_t* status, uint16_t bits, bool on) {
  uint16_t s = z9::LoadLE16(status + kStateFlags);
  z9::StoreLE16(status + kStateFlags, on ? (s | bits) : (s & ~bits));
}

std::array<uint16_t, 16> g_codes{};

std::mutex g_postMutex;
Z9EventServer* g_server = nullptr;  // guarded by g_postMutex

}  // namespace

void Z9Log_PushError(Z9Database* db, int16_t code, int16_t argument, int32_t value) {
  if (db == nullptr) return;
  uint8_t* status = Table(db, kStatusTable, 248);
  uint8_t* events = Table(db, kEventTable, kZ9Log_MaxEvents * kEventSize);
  if (status == nullptr || events == nullptr) return;
  uint16_t count = z9::LoadLE16(status + kEventCount);
  if (count >= kZ9Log_MaxEvents) return;
  uint8_t* e = events + count * kEventSize;
  z9::StoreLE16(e, static_cast<uint16_t>(code));
  z9::StoreLE16(e + 2, static_cast<uint16_t>(argument));
  z9::StoreLE32(e + 4, static_cast<uint32_t>(value));
  z9::StoreLE16(status + kEventCount, count + 1);
  SetState(status, kZ9State_ErrorsQueued, true);
}

int Z9Log_PopError(Z9Database* db, int16_t* code, int16_t* argument, int32_t* value) {
  *code = 0;
  *argument = 0;
  *value = 0;
  if (db == nullptr) return 0;
  uint8_t* status = Table(db, kStatusTable, 248);
  uint8_t* events = Table(db, kEventTable, kZ9Log_MaxEvents * kEventSize);
  if (status == nullptr || events == nullptr) return 0;
  uint16_t count = z9::LoadLE16(status + kEventCount);
  if (count == 0) return 0;
  // A count above the table (a corrupt hot-restart image) is taken as full.
  if (count > kZ9Log_MaxEvents) count = kZ9Log_MaxEvents;
  *code = static_cast<int16_t>(z9::LoadLE16(events));
  *argument = static_cast<int16_t>(z9::LoadLE16(events + 2));
  *value = static_cast<int32_t>(z9::LoadLE32(events + 4));
  std::memmove(events, events + kEventSize, (count - 1) * kEventSize);
  std::memset(events + (count - 1) * kEventSize, 0, kEventSize);
  count--;
  z9::StoreLE16(status + kEventCount, count);
  if (count == 0) SetState(status, kZ9State_ErrorsQueued, false);
  return 1;
}

int Z9Log_PopCode(uint16_t* code) {
  *code = g_codes[0];
  if (g_codes[0] == 0) return 0;
  std::memmove(g_codes.data(), g_codes.data() + 1, (g_codes.size() - 1) * sizeof(uint16_t));
  g_codes.back() = 0;
  return 1;
}

void Z9Log_AddName(Z9Database* db, const char* name) {
  if (db == nullptr || name == nullptr) return;
  uint8_t* status = Table(db, kStatusTable, 248);
  uint8_t* names = Table(db, kNameTable, kZ9Log_MaxNames * kZ9Log_NameSize);
  if (status == nullptr || names == nullptr) return;
  uint16_t count = z9::LoadLE16(status + kNameCount);
  if (count >= kZ9Log_MaxNames) return;
  char* slot = reinterpret_cast<char*>(names + count * kZ9Log_NameSize);
  size_t len = strnlen(name, kZ9Log_NameSize);
  std::memset(slot, 0, kZ9Log_NameSize);
  if (len < kZ9Log_NameSize) {
    std::memcpy(slot, name, len);
  } else {
    std::memcpy(slot, name, 13);
    std::memcpy(slot + 13, "..", 2);
  }
  z9::StoreLE16(status + kNameCount, count + 1);
}

const char* Z9Log_GetName(Z9Database* db, int index) {
  if (db == nullptr || index < 0) return nullptr;
  uint8_t* status = Table(db, kStatusTable, 248);
  uint8_t* names = Table(db, kNameTable, kZ9Log_MaxNames * kZ9Log_NameSize);
  if (status == nullptr || names == nullptr) return nullptr;
  int count = z9::LoadLE16(status + kNameCount);
  if (index >= count || index >= kZ9Log_MaxNames) return nullptr;
  return reinterpret_cast<const char*>(names + index * kZ9Log_NameSize);
}

void Z9Log_SetEventServer(Z9EventServer* server) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_server = server;
}

int Z9Log_Report(const char* format, ...) {
  char text[kZ9Log_MaxReport + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = 0;
  std::lock_guard<std::mutex> lock(g_postMutex);
  if (g_server == nullptr) return 0;
  return Z9EvtSrv_PostMessage(g_server, text);
}
