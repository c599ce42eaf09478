#include "shell/appcontrol.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "kernel/onlinechange.h"
#include "kernel/refusal.h"
#include "platform/host/hostlog.h"
#include "shell/mainshell.h"
#include "shell/redshell.h"
#include "shell/retain.h"
#include "shell/runtimemain.h"
#include "shell/stopwatch.h"
#include "shell/threads.h"

namespace {

Z9Database* Db() { return g_mainState.database.load(); }

const char* ExtraPortOrNone() {
  const char* e = Main_GetExtraPort();
  return e[0] ? e : "None";
}

// The application name of the status record (16 characters at most).
void StatusName(const Z9Database* db, char out[17]) {
  std::memcpy(out, Z9Db_Status(db)->appName, 16);
  out[16] = 0;
}

// Ends an application whose start has run but that cannot go on (its VM
// cycle thread did not start, or its on-line change failed): the kernel's
// stop closes what the start opened, then the blocks are released.
void AbandonApp(Z9Database* db, const char* name) {
  Z9VM_Stop(db, g_mainState.eventServer, kAppRetainName, name);
  Main_ReleaseDb();
  Main_ReleaseCode();
  Main_OnAppStopped();
}

// Locks the data block and makes it the linked database; with desc, the
// descriptors are copied to the block's start first. 1 when there is none.
uint16_t TakeDatabase(const Z9DbTable* desc, Z9Database** out) {
  VmAddr addr = Z9Mem_LockData(&g_mainState.memory);
  if (addr == 0) return 1;
  Z9Database* db = VmMem_As<Z9Database>(addr);
  if (desc) std::memcpy(db, desc, sizeof(Z9DbTable) * Z9DB_TABLE_COUNT);
  Z9Db_LinkTables(db);
  g_mainState.database.store(db);
  *out = db;
  return 0;
}

// After the kernel's start: on success the bookkeeping, then the VM cycle
// thread; on failure the blocks are released.
uint16_t FinishStart(uint16_t result, Z9Database* db, const char* name) {
  if (result != 0) {
    Main_ReleaseDb();
    Main_ReleaseCode();
    return result;
  }
  Main_OnAppStarted(db);
  if (Main_RunVM()) return 0;
  AbandonApp(db, name);
  return 1;
}

}  // namespace

uint32_t Main_StatusRunSeconds(const Z9Database* db) { return Z9Db_Status(db)->runSeconds; }

uint16_t Main_Download(uint8_t kind, const Z9DownloadRequest* request) {
  Z9AppMemory* mem = &g_mainState.memory;
  if (request->file == 1) {
    // While an application runs its code block is present and the code store
    // refuses every step of a code download (answer 1), so the file is not
    // replaced and the refusal is the truth.
    uint16_t result = Z9Mem_WriteCodeFile(mem, kind, request);
    if (result == 0 && kind == kZ9KindDownloadClose) {
      Z9StartRequest start{};
      start.first = 1;
      start.option = 0;
      start.name = request->name;
      result = Main_StartApp(&start);
      Main_RedCodeChanged();
    }
    return result;
  }
  if (request->file == 3) return Z9Mem_WriteUpdateFile(mem, kind, request);
  return 1;
}

bool Main_LoadCode(const char* name) {
  MainState& m = g_mainState;
  Main_ReleaseCode();
  if (Z9Mem_LoadCode(&m.memory, name) == 0) {
    VmAddr code = Z9Mem_LockCode(&m.memory);
    m.codeImage = code ? VmMem_As<Z9CodeImage>(code) : nullptr;
  }
  if (m.codeImage != nullptr) Main_RedCodeLinkSet();
  if (m.codeImage == nullptr) Z9Refusal_Say(1, "the code file cannot be read into memory");
  return m.codeImage != nullptr;
}

uint16_t Main_ReleaseCode() {
  MainState& m = g_mainState;
  Main_RedCodeLinkClear();
  if (m.codeImage == nullptr) return 0;
  Z9Mem_UnlockCode(&m.memory);
  uint16_t r = Z9Mem_FreeCode(&m.memory);
  m.codeImage = nullptr;
  return r;
}

uint16_t Main_ReleaseDb() {
  MainState& m = g_mainState;
  if (m.database.load() == nullptr) return 0;
  Z9Mem_UnlockData(&m.memory);
  uint16_t r = Z9Mem_FreeData(&m.memory);
  m.database.store(nullptr);
  return r;
}

uint16_t Main_StartApp(const Z9StartRequest* start) {
  MainState& m = g_mainState;
  if (Db() != nullptr || !Main_LoadCode(start->name)) return 1;
  Z9DbTable desc[Z9DB_TABLE_COUNT] = {};
  uint16_t result = Z9Db_SizeTables(m.codeImage, desc);
  if (result == 0) {
    uint32_t size = Z9Db_TotalSize(desc);
    m.databaseSize = size;
    result = Z9Mem_AllocData(&m.memory, size);
  }
  Z9Database* db = nullptr;
  if (result == 0) result = TakeDatabase(desc, &db);
  if (result == 0)
    result = Z9VM_ColdStart(m.codeImage, db, kAppRetainName, m.eventServer, start->first != 0,
                            start->option != 0, start->name);
  return FinishStart(result, db, start->name);
}

uint16_t Main_HotStartApp(const Z9StartRequest* start) {
  MainState& m = g_mainState;
  if (Db() != nullptr || !Main_LoadCode(start->name)) return 1;
  uint16_t result = Z9Mem_LoadHot(&m.memory, start->name);
  Z9Database* db = nullptr;
  if (result == 0) result = TakeDatabase(nullptr, &db);
  if (result == 0)
    result = Z9VM_HotStart(m.codeImage, db, kAppRetainName, m.eventServer, start->option != 0,
                           start->name, Main_TickCount());
  return FinishStart(result, db, start->name);
}

uint16_t Main_ChangeApp(const Z9StartRequest* start) {
  MainState& m = g_mainState;
  Z9Database* db = Db();
  if (db == nullptr) return 1;
  uint16_t result = Z9Mem_LoadUpdate(&m.memory, start->name);
  if (result != 0) return result;
  VmAddr update = Z9Mem_LockUpdate(&m.memory);
  if (update == 0) {
    Z9Mem_FreeUpdate(&m.memory);
    return 1;
  }
  if (!Main_LockCycle()) {
    Z9Mem_UnlockUpdate(&m.memory);
    Z9Mem_FreeUpdate(&m.memory);
    return 1;
  }
  result = Z9VM_CanChangeOnLine(VmMem_As<Z9CodeImage>(update), db);
  Z9Mem_UnlockUpdate(&m.memory);
  bool lost = false;
  if (result != 0) {
    Z9Mem_FreeUpdate(&m.memory);
  } else {
    Z9Mem_UnlockCode(&m.memory);
    Z9Mem_PromoteUpdate(&m.memory);
    VmAddr code = Z9Mem_LockCode(&m.memory);
    m.codeImage = code ? VmMem_As<Z9CodeImage>(code) : nullptr;
    result = Z9VM_ChangeOnLine(m.codeImage, db, m.eventServer, start->name, Main_TickCount());
    if (result == 0) Retain_BeginChange();
    if (result != 0) {
      // The application is lost. Its VM cycle thread is ended while the mutex
      // is still held, so that it runs no cycle on the half-changed database
      // (it leaves at its next failed lock attempt).
      Main_StopVMThread();
      lost = true;
    }
  }
  Main_UnlockCycle();
  if (lost) {
    // The stop path closes the I/O, the services and the resources that the
    // application still holds; no hot-restart image is written from the
    // half-changed database.
    char name[17];
    StatusName(db, name);
    AbandonApp(db, name);
    return result;
  }
  if (result == 0) Z9Mem_SaveCodeIfModified(&m.memory);
  return result;
}

namespace {
std::atomic<bool> g_hotImageLost{false};
}  // namespace

bool Main_HotImageLost() { return g_hotImageLost.load(); }

uint16_t Main_StopApp(bool tellRedundancy) {
  MainState& m = g_mainState;
  if (m.redClientThreadState.load() != 0) return 1;
  if (tellRedundancy) Main_RedSetRunning(false);
  Z9Database* db = Db();
  if (db == nullptr) return 1;
  Main_StopVMThread();
  // The last stop with a database image to save decides; the write reports
  // its own failure with the file and the reason.
  const bool image = (m.memory.data.flags & kZ9MemPresent) != 0;
  const bool lost = Z9Mem_SaveHot(&m.memory) != 0 && image;
  if (lost) HostLog(kHostLogError, "the application stopped without a hot-restart image");
  if (image) g_hotImageLost.store(lost);
  char name[17];
  StatusName(db, name);
  Z9VM_Stop(db, m.eventServer, kAppRetainName, name);
  Z9Mem_SaveCodeIfModified(&m.memory);
  Main_ReleaseDb();
  Main_ReleaseCode();
  Main_OnAppStopped();
  return 0;
}

void Main_OnAppStarted(Z9Database* db) {
  Retain_Clear();
  Stopwatch_ClearAll();
  Stopwatch_Start(kCycleStopwatch);
  char name[17];
  StatusName(db, name);
  char line[160];
  std::snprintf(line, sizeof line, "Project: %s, Extra_port: %s", name, ExtraPortOrNone());
  Main_SetStatusText(line);
  FirstCycleFlag.store(1);
}

void Main_OnAppStopped() {
  Stopwatch_Stop(kCycleStopwatch);
  Stopwatch_Reset(kCycleStopwatch);
  char line[160];
  if (Main_RedRoleLine()[0] != 0) {
    // A controller of a redundancy pair shows its role instead.
    Main_SetStatusText(Main_RedRoleLine());
    Main_SetElapsedText("Elapsed time : -----------");
    return;
  }
  std::snprintf(line, sizeof line, "Project: No application, Extra_port: %s", ExtraPortOrNone());
  Main_SetStatusText(line);
  std::snprintf(line, sizeof line, "Elapsed time : %d.%2d:%2d:%2d", 0, 0, 0, 0);
  Main_SetElapsedText(line);
}
