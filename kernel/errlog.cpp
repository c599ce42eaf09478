/*
 * Keeps error events and unresolved names in database tables, and passes formatted report text to
 * an event server. Events form a first-in, first-out queue whose count and flag bit live in the
 * status table; names are appended and read by index. The database functions take no lock
 * themselves, while the report path guards its server and post function with one mutex.
 */
#include "kernel/errlog.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/database.h"
#include "kernel/evtsrv.h"

namespace {

// Table n's data when the table holds at least `need` bytes, else null.
uint8_t* Table(Z9Database* db, int n, uint32_t need) {
  // A nonzero rawSize takes precedence over itemSize times capacity. Checking the full size here
  // lets callers index up to their fixed maximum.
  const Z9DbTable& t = db->table[n];
  uint32_t size = t.rawSize != 0 ? t.rawSize : uint32_t{t.itemSize} * t.capacity;
  if (t.data == 0 || size < need) return nullptr;
  return Z9Db_Table(db, n);
}

Z9Status* Status(Z9Database* db) {
  return reinterpret_cast<Z9Status*>(Table(db, Z9DB_STATUS, sizeof(Z9Status)));
}

Z9ErrorEvent* Events(Z9Database* db) {
  return reinterpret_cast<Z9ErrorEvent*>(Table(db, Z9DB_ERRORS, kZ9Log_MaxEvents * sizeof(Z9ErrorEvent)));
}

char* Names(Z9Database* db) {
  return reinterpret_cast<char*>(Table(db, Z9DB_UNRESOLVED, kZ9Log_MaxNames * kZ9Log_NameSize));
}

std::array<uint16_t, 16> g_codes{};

std::mutex g_postMutex;
Z9EventServer* g_server = nullptr;       // guarded by g_postMutex
Z9LogPostFn g_post = Z9EvtSrv_PostMessage;  // guarded by g_postMutex

}  // namespace

void Z9Log_PushError(Z9Database* db, int16_t code, int16_t argument, int32_t value) {
  if (db == nullptr) return;
  Z9Status* status = Status(db);
  Z9ErrorEvent* events = Events(db);
  // A full table drops the new event and keeps the older ones.
  if (status == nullptr || events == nullptr || status->errorCount >= kZ9Log_MaxEvents) return;
  events[status->errorCount++] = {code, argument, value};
  status->state |= Z9ST_EVENTS;
}

int Z9Log_PopError(Z9Database* db, int16_t* code, int16_t* argument, int32_t* value) {
  *code = 0;
  *argument = 0;
  *value = 0;
  if (db == nullptr) return 0;
  Z9Status* status = Status(db);
  Z9ErrorEvent* events = Events(db);
  if (status == nullptr || events == nullptr || status->errorCount == 0) return 0;
  // A count above the table (a corrupt hot-restart image) is taken as full.
  int count = std::min<int>(status->errorCount, kZ9Log_MaxEvents);
  *code = events[0].code;
  *argument = events[0].argument;
  *value = events[0].value;
  // Slot 0 is the oldest: with count 3, two events move down, slot 2 is cleared and the count
  // becomes 2.
  std::memmove(events, events + 1, (count - 1) * sizeof(Z9ErrorEvent));
  events[count - 1] = {};
  status->errorCount = static_cast<uint16_t>(count - 1);
  if (status->errorCount == 0) status->state &= ~Z9ST_EVENTS;
  return 1;
}

int Z9Log_PopCode(uint16_t* code) {
  *code = g_codes[0];
  // Zero marks the end of the queue, so it cannot be a queued code.
  if (g_codes[0] == 0) return 0;
  std::memmove(g_codes.data(), g_codes.data() + 1, (g_codes.size() - 1) * sizeof(uint16_t));
  g_codes.back() = 0;
  return 1;
}

void Z9Log_AddName(Z9Database* db, const char* name) {
  if (db == nullptr || name == nullptr) return;
  Z9Status* status = Status(db);
  char* names = Names(db);
  if (status == nullptr || names == nullptr || status->unresolvedCount >= kZ9Log_MaxNames) return;
  char* slot = names + status->unresolvedCount * kZ9Log_NameSize;
  size_t len = strnlen(name, kZ9Log_NameSize);
  std::memset(slot, 0, kZ9Log_NameSize);
  // Reaching the slot size means the name and its NUL do not fit; its first 13 characters and ".."
  // are kept instead.
  if (len < kZ9Log_NameSize) {
    std::memcpy(slot, name, len);
  } else {
    std::memcpy(slot, name, 13);
    std::memcpy(slot + 13, "..", 2);
  }
  status->unresolvedCount++;
}

const char* Z9Log_GetName(Z9Database* db, int index) {
  if (db == nullptr || index < 0) return nullptr;
  Z9Status* status = Status(db);
  const char* names = Names(db);
  if (status == nullptr || names == nullptr) return nullptr;
  // The second test stops a count larger than the table from admitting an index past it.
  if (index >= status->unresolvedCount || index >= kZ9Log_MaxNames) return nullptr;
  return names + index * kZ9Log_NameSize;
}

void Z9Log_SetEventServer(Z9EventServer* server) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_server = server;
}

void Z9Log_SetPostFunction(Z9LogPostFn post) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_post = post ? post : Z9EvtSrv_PostMessage;
}

int Z9Log_Report(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  if (g_server == nullptr) return 0;  // nobody takes the text: not formatted
  char text[kZ9Log_MaxReport + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = 0;
  // Posting under the lock keeps the server from being swapped mid-call. The post function must
  // therefore not call Z9Log_Report or the setters, as the mutex is not recursive.
  return g_post(g_server, text);
}
