// Application lifecycle in the kernel: cold start, hot start, change, stop
// and the kernel cycle with its services in their fixed order (the build of
// the database from the code is in dbbuild.cpp).
#include "kernel/lifecycle.h"

#include <cstring>

#include "kernel/bindings.h"
#include "kernel/codeimage.h"
#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/entry.h"
#include "platform/bytes.h"
#include "kernel/debugger.h"
#include "kernel/errlog.h"
#include "kernel/evtsrv.h"
#include "kernel/fbreg.h"
#include "kernel/heap.h"
#include "kernel/onlinechange.h"
#include "kernel/plugins.h"
#include "kernel/pubvars.h"
#include "kernel/resources.h"
#include "kernel/scheduler.h"
#include "kernel/trace.h"
#include "kernel/verifier.h"
#include "kernel/vmstring.h"

namespace {

// Brings an application up, runs its cycles and takes it down, all on one database that carries
// the state word, the options and the execution context. Cold start, hot start and change each
// prepare the database first, then open the Modbus and binding connections, then post an event if
// there is an event server. The cycle calls small wrappers that test the state word themselves, so
// an error stop, a hold or an unresolved state silences the matching services without a test in
// the cycle. Stop closes the connections before Z9VM_Exit releases what the database holds.
const Z9CodeImage* CodeOf(Z9Database* db) {
  return VmMem_As<const Z9CodeImage>(Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code);
}
const uint8_t* IoConfigOf(Z9Database* db) { return Z9Code_IoConfig(CodeOf(db)); }
uint8_t* ModbusTable(Z9Database* db) { return Z9Db_Table(db, Z9DB_MODBUS); }
uint16_t State(Z9Database* db) { return Z9Db_Status(db)->state; }
bool ErrorStopped(Z9Database* db) { return State(db) & Z9ST_ERROR_STOP; }
bool Unresolved(Z9Database* db) { return State(db) & Z9ST_UNRESOLVED; }
// Both parts are needed: a hold without the option keeps the I/O exchange going.
bool HeldWithoutIo(Z9Database* db) {
  return (Z9Db_Status(db)->options & Z9OPT_NO_IO_WHEN_HELD) && (State(db) & Z9ST_HELD);
}

// Failures are logged and not returned, so an application still starts when a connection is
// missing. Publishing needs the event server and is skipped without one.
void OpenConnections(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt) {
  if (Z9VM_OpenModbusClient(db) != 0) Z9Log_Report("Cannot open MODBUS client connection");
  if (Z9VM_OpenBindings(db) != 0) Z9Log_Report("Cannot open connections to external variables");
  if (evt != nullptr && Z9Pub_Open(code, db, evt) != 0) Z9Log_Report("Cannot produce all public variables");
}

}  // namespace

uint16_t Z9VM_ColdStart(const Z9CodeImage* code, Z9Database* db, const char*, Z9EventServer* evt,
                        bool, bool startStopped, const char* eventName) {
  if (code == nullptr || db == nullptr) return 1;
  uint16_t r = Z9VM_BuildDb(code, db);
  if (r != 0) return r;
  if (startStopped) Z9VM_SetStartStopped(db, true);
  OpenConnections(code, db, evt);
  if (evt != nullptr) Z9EvtSrv_PostAppStarted(evt, eventName);
  return 0;
}

uint16_t Z9VM_HotStart(const Z9CodeImage* code, Z9Database* db, const char*, Z9EventServer* evt,
                       bool, const char* eventName, uint32_t clock) {
  if (code == nullptr || db == nullptr) return 1;
  // An image saved in the cycle right after a change still carries the
  // change mark; a hot start is no change (the heap is re-attached).
  Z9Status* st = Z9Db_Status(db);
  st->options &= ~Z9OPT_CHANGED;
  // Breakpoints and a hold belong to the debugging session that the stop
  // ended: a hot start clears them rather than refusing the image for them.
  std::memset(st->breakpoints, 0, sizeof st->breakpoints);
  st->state &= static_cast<uint16_t>(~(Z9ST_BREAKPOINTS | Z9ST_HELD));
  st->heldProgram = st->heldOffset = st->heldSpare = 0;
  // The image was saved before the stop released the files, sockets and
  // blocks that its resource entries name; nothing of them is held now.
  Z9Res_ForgetLoaded(db);
  // The hot start goes through the same apply step as an on-line change, but only when the check
  // answers 0. A refused image leaves with its error code before any connection is opened.
  uint16_t r = Z9VM_CanChangeOnLine(code, db);
  if (r == 0) r = Z9VM_ApplyChangeOnLine(code, db, clock);
  if (r != 0) return r;
  OpenConnections(code, db, evt);
  if (evt != nullptr) Z9EvtSrv_PostAppStarted(evt, eventName);
  return 0;
}

uint16_t Z9VM_ChangeOnLine(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt,
                           const char* eventName, uint32_t clock) {
  if (code == nullptr || db == nullptr) return 1;
  // The connections are closed before the apply step and reopened after it, so the switch of code
  // happens between the two. If the apply fails, they are not reopened and no event is posted.
  Z9VM_CloseModbusClient(db);
  Z9VM_CloseBindings(db);
  Z9Db_Status(db)->options |= Z9OPT_CHANGED;
  uint16_t r = Z9VM_ApplyChangeOnLine(code, db, clock);
  if (r != 0) return r;
  // Set once more so that the mark stands after a successful change whatever the apply step did to
  // the options.
  Z9Db_Status(db)->options |= Z9OPT_CHANGED;
  OpenConnections(code, db, evt);
  if (evt != nullptr) Z9EvtSrv_PostAppChanged(evt, eventName);
  return 0;
}

// --- Stop ----------------------------------------------------------------------

void Z9VM_Stop(Z9Database* db, Z9EventServer* evt, const char*, const char* eventName) {
  if (db == nullptr) return;
  if (evt != nullptr) {
    Z9EvtSrv_PostAppStopped(evt, eventName);
    Z9Pub_Close(db, evt);
  }
  Z9VM_CloseModbusClient(db);
  Z9VM_CloseBindings(db);
  Z9VM_Exit(db);
}

void Z9VM_Exit(Z9Database* db) {
  if (db == nullptr) return;
  uint16_t end;
  // An answer of 0 means the list was found. The exchange after its run is the last one before the
  // I/O is closed, and it is skipped after an error stop.
  if (Z9VM_FindEntry(db, "@@E", &end) == 0) {
    Z9VM_RunEntry(db, end, Z9Db_Status(db)->cycleClock, false);
    Z9VM_ExchangeIO(db);
  }
  Z9FB_ExitAll(db);
  Z9Entry_Call(Z9Entry_Io.close, 0, IoConfigOf(db), db, Z9Db_Table(db, Z9DB_BOARDIO));
  Z9Res_ReleaseAll(db);
  // Taken as a reference so that clearing it below writes the database itself; a second exit then
  // finds 0 and does not release the heap twice.
  VmAddr& ctl = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->heapCtl;
  if (ctl != 0) {
    Z9Heap_Reset(ctl);
    Z9Heap_Release(ctl);
    ctl = 0;
  }
}

// --- The cycle -----------------------------------------------------------------

uint16_t Z9VM_RunCycle(Z9Database* db, uint32_t clock, Z9EventServer* evt) {
  if (db == nullptr) return 0;
  // Bindings, board I/O and Modbus are served before the programs run, so what the programs write
  // in this cycle waits for the exchanges of the next one.
  Z9VM_PollBindings(db, clock);
  Z9VM_ExchangeIO(db);
  Z9VM_PollModbusClient(db, clock);
  Z9VM_ExchangeModbusClient(db);
  Z9VM_ExecCycle(db, clock);
  // Sampled after the programs, so the trace sees the results of this cycle. With an event server
  // this answer is replaced by that of the poll.
  uint16_t answer = Z9Trace_Sample(db, 0);
  if (evt != nullptr) {
    Z9Pub_Cycle(db, evt);
    answer = Z9EvtSrv_Poll(evt, clock);
  }
  return answer;
}

uint32_t Z9VM_EndCycleTiming(Z9Database* db, uint32_t durationUs) {
  Z9Status* st = Z9Db_Status(db);
  st->lastCycle = durationUs;
  if (durationUs > st->longestCycle) st->longestCycle = durationUs;
  // When free-running, the duration is still recorded above, but nothing counts as an overrun and
  // there is no wait.
  if (st->cycleTime == 0) return 0;
  if (durationUs > st->cycleTime) {
    ++st->overruns;
    Z9Log_PushError(db, kZ9Err_CycleOverrun, static_cast<int16_t>(durationUs & 0xFFFF), 0);
  }
  // With a cycle time of 10000, a duration of 12500 leaves 7500, which ends on the multiple 20000.
  // A duration of exactly 10000 is no overrun and gives a full 10000.
  return st->cycleTime - durationUs % st->cycleTime;
}

void Z9VM_SetStartStopped(Z9Database* db, bool stopped) {
  Z9Status* st = Z9Db_Status(db);
  st->state = stopped ? (st->state & ~Z9ST_RUNNING) : (st->state | Z9ST_RUNNING);
}

Z9Database* Z9VM_GetDb(Z9Database* db) { return db; }

void Z9VM_LoadPlugins() { Plugin_LoadAll(); }
void Z9VM_UnloadPlugins() { Plugin_UnloadAll(); }

uint16_t Z9VM_ExchangeIO(Z9Database* db) {
  if (ErrorStopped(db)) return 1;
  // A hold answers 0, as leaving out the exchange is then what the option asks for, while an error
  // stop answers 1.
  if (HeldWithoutIo(db)) return 0;
  return Z9VM_ExchangeIONow(db);
}

uint16_t Z9VM_ExchangeIONow(Z9Database* db) {
  // This test applies even to callers that bypass the hold and error rules, and the block hooks
  // below are then skipped too.
  if (Unresolved(db)) return 1;
  uint16_t r = Z9Entry_Call(Z9Entry_Io.exchange, 0, IoConfigOf(db), db, Z9Db_Table(db, Z9DB_BOARDIO));
  Z9FB_CycleHooks(db);
  return r;
}

// --- Modbus and bindings ---------------------------------------------------------

uint16_t Z9VM_OpenModbusClient(Z9Database* db) {
  return Z9Entry_Call(Z9Entry_Modbus.openMasters, 0, ModbusTable(db));
}
void Z9VM_CloseModbusClient(Z9Database* db) { Z9Entry_Do(Z9Entry_Modbus.closeMasters, ModbusTable(db)); }

void Z9VM_PollModbusClient(Z9Database* db, uint32_t clock) {
  if (!ErrorStopped(db)) Z9Entry_Do(Z9Entry_Modbus.masterCycle, ModbusTable(db), clock);
}

void Z9VM_ExchangeModbusClient(Z9Database* db) {
  if (!ErrorStopped(db) && !HeldWithoutIo(db) && !Unresolved(db)) Z9Entry_Do(Z9Entry_Modbus.exchange, ModbusTable(db));
}

uint16_t Z9VM_ServeModbusFrame(Z9Database* db, uint8_t kind, const uint8_t* request, uint16_t length,
                               uint8_t* answer) {
  if (ErrorStopped(db)) return 0;  // nothing is answered after an error stop
  // Only kind 17 makes the last argument true.
  return Z9Entry_Call(Z9Entry_Modbus.serveFrame, 0, ModbusTable(db), request, length, answer, kind == 17);
}

uint16_t Z9VM_OpenBindings(Z9Database* db) { return Z9Bind_Open(db); }
void Z9VM_CloseBindings(Z9Database* db) { Z9Bind_Close(db); }

void Z9VM_PollBindings(Z9Database* db, uint32_t clock) {
  if (!ErrorStopped(db) && !Unresolved(db)) Z9Bind_Poll(db, clock);
}

// --- Request wrappers of the main loop ---------------------------------------------

void Z9VM_ServeRequest(Z9CommServer* comm, Z9Database* db, uint16_t slot) {
  uint16_t length = 0;
  const uint8_t* request = Z9Comm_GetKernelRequest(comm, slot, &length);
  uint8_t* answer = Z9Comm_GetKernelAnswer(comm, slot);
  if (request == nullptr || answer == nullptr) {
    Z9Comm_AnswerStatus(comm, slot, 1);
    return;
  }
  Z9Comm_AnswerKernel(comm, slot, Z9Dbg_Serve(db, request, length, answer, slot));
}

void Z9VM_ServeModbusRequest(Z9CommServer* comm, Z9Database* db, uint8_t kind, uint16_t slot) {
  uint16_t length = 0;
  // Without a database both pointers stay null, and the test below then refuses before
  // ErrorStopped could read through the null db.
  const uint8_t* request = db ? Z9Comm_GetRequest(comm, slot, &length) : nullptr;
  uint8_t* answer = db ? Z9Comm_GetAnswer(comm, slot) : nullptr;
  // After an error stop nothing was written into the answer: refuse rather
  // than send its stale first byte.
  if (request == nullptr || answer == nullptr || ErrorStopped(db)) {
    Z9Comm_AnswerStatus(comm, slot, 1);
    return;
  }
  Z9Comm_QueueAnswer(comm, slot, Z9VM_ServeModbusFrame(db, kind, request, length, answer));
}
