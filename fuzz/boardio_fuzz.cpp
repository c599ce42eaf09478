// I/O configuration records as a code image carries them: any chain of
// records that the image check lets through (each inside the image, board
// records at least 16 bytes) runs through the driver's configuration,
// exchange, hot-start check, reset and close without touching a variable
// table it was not given, nor bytes past any table.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addons/comblocks.h"
#include "addons/pingmon.h"
#include "addons/scheduleserver.h"
#include "addons/sendfile.h"
#include "addons/timeschedule.h"
#include "fuzz/fuzzroot.h"
#include "io/boardcfg.h"
#include "io/boardregs.h"
#include "io/boardio.h"
#include "io/boardsvc.h"
#include "kernel/database.h"
#include "kernel/sysflags.h"
#include "tests/support/smalldb.h"
#include "platform/bytes.h"
#include "platform/host/boardmodels.h"
#include "platform/host/hosttime.h"
#include "platform/hwaccess.h"
#include "redundancy/redalive.h"

namespace {

// Boards for the slots: digital models, and the analog input,
// counter/frequency and 3-counter models for the families' paths.
SimDigitalBoard* g_boards[5];
SimIoBoard* g_families[3];

// The clock: a microsecond passes at each reading (the driver's short
// waits are counted readings), from an hour after the start so that the
// first exchange makes its error pass.
std::atomic<uint64_t> g_clockNs{uint64_t{3600} * 1000000000};
uint64_t ClockNs() { return g_clockNs.fetch_add(1000, std::memory_order_relaxed) + 1000; }
int64_t WallMs() { return 1767225600000 + static_cast<int64_t>(g_clockNs.load(std::memory_order_relaxed) / 1000000); }
const HostClockSource kClock = {&ClockNs, &WallMs};

// A ping answers at once: a loopback address answers, any other does not
// (no echo leaves the process).
int Echo(const char* address, uint32_t, const std::atomic<uint8_t>*) {
  return std::strncmp(address, "127.", 4) == 0 ? 1 : 0;
}

// The services the driver starts and stops for the pseudo-boards, as the
// runtime wires them (no system thread runs here to step the schedule
// server); the HMI link is not reached (its record is refused below).
void Wire() {
  BoardSvcOps& o = BoardSvc_Ops;
  o.comBlockReset = &ComBlock_ResetAll;
  o.comBlockCloseAll = &ComBlock_CloseAll;
  o.pingStart = &Ping_Start;
  o.pingStopAll = &Ping_StopAll;
  o.pingResult = &Ping_Result;
  o.redundancyClear = &Z9RED_AliveOwnMonitorClear;
  o.redundancyMonitor = &Z9RED_AliveOwnMonitor;
  o.redundancyMonitorEnable = &Z9RED_AliveOwnMonitorEnable;
  o.scheduleClear = &Schedule_Clear;
  o.scheduleLoad = [] { Schedule_Load(); };
  o.scheduleServerSetKey = &ScheduleServer_SetKey;
  o.scheduleServerStart = [] {
    Schedule_ServiceStart();
    ScheduleServer_Start();
  };
  o.scheduleServerClose = [] {
    ScheduleServer_Close();
    Schedule_ServiceStop();
  };
  o.scheduleEnable = &Schedule_Enabled;
  o.sendFileStart = &SendFile_Start;
  o.sendFileAbort = &SendFile_Abort;
}

bool Setup() {
  HostTime_SetSource(&kClock);
  Wire();
  Ping_SetEcho(&Echo);
  // The folders the configuration makes and the files it looks for are held
  // in memory.
  if (FuzzRoot_UseMemory("boardio").empty()) return false;
  BoardReg_SetPause([](uint32_t) {});  // calibration memory writes need no real pause here
  const uint8_t digital[5] = {30, 23, 45, 47, 44};
  // No test reads the models' register traces here: none are kept.
  for (int s = 0; s < 5; ++s) {
    SimBoard_Insert(s, g_boards[s] = SimBoard_New(digital[s]));
    SimBoard_SetTracing(g_boards[s], false);
  }
  const SimIoKind families[3] = {SimIoKind::kAnalogIn, SimIoKind::kFreq, SimIoKind::kCounter3};
  for (int k = 0; k < 3; ++k) {
    SimIo_Insert(5 + k, g_families[k] = SimIo_New(families[k], 16));
    SimIo_SetTracing(g_families[k], false);
  }
  return true;
}

// What the image check accepts.
bool ChainOk(const uint8_t* p, size_t size) {
  size_t at = 0;
  for (;;) {
    if (at + 2 > size) return false;
    uint16_t len = z9::LoadLE16(p + at);
    if (len == 0) return true;
    if (len < 4 || at + len > size) return false;
    if (z9::LoadLE16(p + at + 2) == 6 && len < 16) return false;
    if (len >= 16 && z9::LoadLE32(p + at + 12) == 7) return false;  // the HMI link stop waits 500 ms
    at += len;
  }
}

constexpr int kGuarded[] = {Z9DB_LOCKS, Z9DB_VAR16, Z9DB_VAR64};

// The tables of the database that no record may change, one after another.
std::vector<uint8_t> Guarded(Z9Database* db) {
  std::vector<uint8_t> g;
  for (int n : kGuarded) {
    const uint8_t* t = Z9Db_Table(db, n);
    g.insert(g.end(), t, t + Z9Db_TableSize(db->table[n]));
  }
  return g;
}

// They hold what Guarded took.
bool Unchanged(Z9Database* db, const std::vector<uint8_t>& before) {
  size_t at = 0;
  for (int n : kGuarded) {
    uint32_t size = Z9Db_TableSize(db->table[n]);
    if (std::memcmp(Z9Db_Table(db, n), before.data() + at, size) != 0) return false;
    at += size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<uint8_t> config(data, data + size);  // exact size: over-reads are seen
  if (!ChainOk(config.data(), config.size())) return 0;
  static bool ready = Setup();
  static Z9Database* db = z9test::NewSmallDb(0);
  static std::vector<uint8_t> ioData(kBoardIoDataSize);  // its own heap block: overflows are seen
  if (!ready || db == nullptr) return 0;
  Hw_InitSlotBases();
  g_slotTable.firstSlot = 0;
  g_slotTable.slotCount = 8;
  g_boardState = BoardSlotState{};
  BoardCfg_State() = BoardCfgState{};
  for (int n : {Z9DB_LOCKS, Z9DB_VAR8, Z9DB_VAR16, Z9DB_VAR32, Z9DB_VAR64})
    std::memset(Z9Db_Table(db, n), 0, Z9Db_TableSize(db->table[n]));
  Z9Db_Table(db, Z9DB_LOCKS)[3] = 0xFF;
  static const std::vector<uint8_t> before = Guarded(db);  // the same for every input
  const uint8_t* cfg = config.data();
  uint8_t* io = ioData.data();
  BoardIO_Init(cfg, db, io);
  FirstCycleFlag.store(1);
  BoardIO_Exchange(cfg, db, io);
  FirstCycleFlag.store(0);
  for (int i = 0; i < 3; ++i) {
    std::memset(Z9Db_Table(db, Z9DB_VAR8), 1, Z9Db_TableSize(db->table[Z9DB_VAR8]));
    BoardIO_Exchange(cfg, db, io);
  }
  BoardIO_CheckHotRestart(cfg, db);
  BoardIO_ResetForChange(cfg, db, io);
  BoardIO_Exchange(cfg, db, io);
  BoardIO_Close(cfg, db, io);
  if (!Unchanged(db, before)) std::abort();
  return 0;
}
