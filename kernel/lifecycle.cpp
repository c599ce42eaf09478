// Application lifecycle in the kernel: cold start, hot start, change, stop
// and the kernel cycle with its services in their fixed order.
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

// Refusal codes of a cold start: a class whose highest index in use does not
// fit its table.
constexpr uint16_t kErr8BitRange = 9, kErr16BitRange = 10, kErr32BitRange = 11,
                   kErrTimeRange = 13, kErr64BitRange = 19, kErrStringRange = 20,
                   kErrNamedLists = 36;

const Z9CodeImage* CodeOf(Z9Database* db) {
  return VmMem_As<const Z9CodeImage>(Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->code);
}
const uint8_t* IoConfigOf(Z9Database* db) { return Z9Code_IoConfig(CodeOf(db)); }
uint8_t* ModbusTable(Z9Database* db) { return Z9Db_Table(db, Z9DB_MODBUS); }
uint16_t State(Z9Database* db) { return Z9Db_Status(db)->state; }
bool ErrorStopped(Z9Database* db) { return State(db) & Z9ST_ERROR_STOP; }
bool Unresolved(Z9Database* db) { return State(db) & Z9ST_UNRESOLVED; }
bool HeldWithoutIo(Z9Database* db) {
  return (Z9Db_Status(db)->options & Z9OPT_NO_IO_WHEN_HELD) && (State(db) & Z9ST_HELD);
}

VmAddr AddrOf(const void* p) { return p ? VmMem_Addr(p) : 0; }

void FillContext(const Z9CodeImage* code, Z9Database* db, bool cold) {
  Z9ExecContext* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
  ctx->code = AddrOf(code);
  // The interpreter calls the standard function dispatcher directly; a host
  // function has no VM address.
  ctx->stdDispatcher = 0;
  if (cold) {
    ctx->appId1 = Z9Code_AppId1(code);
    ctx->appId2 = Z9Code_AppId2(code);
  }
  ctx->initSection = AddrOf(Z9Code_InitSection(code));
  if (cold) ctx->tag = Z9EXEC_TAG;
  ctx->extension1 = Z9Code_Extension1(code);
  if (cold) ctx->instMemKept = Z9Code_InstanceMemoryKept(code);
  if (cold || ctx->textTableNo > Z9Code_TextTableCount(code))
    ctx->textTableNo = Z9Code_TextTableCount(code) ? 1 : 0;
  ctx->textTable = AddrOf(Z9Code_TextTable(code, ctx->textTableNo));
}

// Highest index in use of each class against its table: the refusal code.
uint16_t CheckBounds(const Z9CodeImage* code, Z9Database* db) {
  struct Row { int row, table; uint16_t err; };
  static constexpr Row kRows[] = {
      {Z9CODE_ROW_8BIT, Z9DB_VAR8, kErr8BitRange},     {Z9CODE_ROW_16BIT, Z9DB_VAR16, kErr16BitRange},
      {Z9CODE_ROW_32BIT, Z9DB_VAR32, kErr32BitRange},  {Z9CODE_ROW_64BIT, Z9DB_VAR64, kErr64BitRange},
      {Z9CODE_ROW_STRING, Z9DB_STRPTRS, kErrStringRange}, {Z9CODE_ROW_TIME, Z9DB_TIME, kErrTimeRange},
  };
  for (const Row& r : kRows) {
    uint16_t highest = Z9Code_TypeRow(code, r.row, 1);
    // TIME is tested against row word 0, one index earlier than the others.
    uint32_t limit = r.row == Z9CODE_ROW_TIME ? Z9Code_TypeRow(code, r.row, 0)
                                              : db->table[r.table].capacity;
    if (highest >= limit) return r.err;
  }
  for (const Row& r : kRows) {
    Z9DbTable& t = db->table[r.table];
    t.used = Z9Code_TypeRow(code, r.row, 1) + 1;
    t.firstNew = Z9Code_TypeRow(code, r.row, 2) + 1;
  }
  return 0;
}

template <typename Fn>
void ForEachInit(const Z9CodeImage* code, int word, Fn fn) {
  const uint8_t* rec = Z9Code_InitValues(code, word);
  if (rec == nullptr) return;
  for (uint16_t index; (index = z9::LoadLE16(rec)) != 0; rec += Z9Code_InitRecordSize(word)) fn(index, rec);
}

}  // namespace

// --- Build steps shared with the change --------------------------------------

uint16_t Z9Code_FillPrograms(const Z9CodeImage* code, Z9Database* db) {
  Z9DbTable& t = db->table[Z9DB_PROGRAMS];
  uint32_t n = Z9Code_ProgramEntries(code);
  if (t.capacity == 0 || n > t.capacity - 1u) return 1;
  Z9VMProgram* p = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS);
  const uint8_t* e = Z9Code_ProgramList(code);
  uint32_t limit = Z9Code_CallDepth(code), stacks = db->table[Z9DB_CALLSTACK].capacity;
  uint32_t area = limit + 1;  // frames of the working area and of each segment
  uint32_t base = area;
  // Entries past the running count hold nothing of a running program (in a
  // saved image, nothing to trust either): they start afresh.
  uint16_t running = t.used;
  for (uint32_t k = 1; k <= n; ++k, e += Z9CODE_PROG_ENTRY_SIZE) {
    if (k > running) p[k] = Z9VMProgram{};
    p[k].code = AddrOf(Z9Code_At(code, z9::LoadLE32(e)));
    p[k].codeSize = z9::LoadLE32(e + 4);
    p[k].kind = z9::LoadLE16(e + 8);
    p[k].stackBase = 0;
    if (p[k].kind == 0 && base + area <= stacks) {
      p[k].stackBase = static_cast<uint16_t>(base);
      base += area;
    }
  }
  // Entries the new list no longer names point into the old image: cleared,
  // so that no call reaches freed code.
  for (uint32_t k = n + 1; k < t.capacity; ++k) p[k] = Z9VMProgram{};
  t.used = static_cast<uint16_t>(n);
  return 0;
}

uint16_t Z9Code_LayoutStrings(const Z9CodeImage* code, Z9Database* db, uint16_t from) {
  const Z9DbTable& ptrs = db->table[Z9DB_STRPTRS];
  const Z9DbTable& buf = db->table[Z9DB_STRBUF];
  VmAddr* ptr = Z9Db_Table<VmAddr>(db, Z9DB_STRPTRS);
  const uint8_t* caps = Z9Code_InitValues(code, Z9CODE_INIT_CAPACITIES);
  if (caps == nullptr) return 0;
  uint32_t size = Z9Db_TableSize(buf), sum = 0;
  // Every pointer is rebuilt (the block may have moved since the strings were
  // laid out); strings from index `from` on start empty.
  uint16_t n = ptrs.used < ptrs.capacity ? ptrs.used : ptrs.capacity;  // a saved count may be stale
  for (uint16_t i = 1; i < n && caps[i - 1] != 0; ++i) {
    uint32_t need = Z9VMStr_StorageSize(caps[i - 1]);
    if (sum + need > size) return kErrStringRange;
    ptr[i] = buf.data + sum;
    if (i >= from) Z9VMStr_InitBuffer(VmMem_As<uint8_t>(ptr[i]), caps[i - 1]);
    sum += need;
  }
  return 0;
}

uint16_t Z9Code_FillEntries(const Z9CodeImage* code, Z9Database* db) {
  if (Z9Code_CountEntries(code) != 0) return kErrNamedLists;
  Z9DbTable& t = db->table[Z9DB_NAMED];
  Z9NamedEntry* e = Z9Db_Table<Z9NamedEntry>(db, Z9DB_NAMED);
  uint32_t n = Z9Code_NamedListCount(code);
  const uint8_t* rec = Z9Code_NamedLists(code);
  for (uint32_t i = 0; i < n && i < t.capacity; ++i) {
    e[i].name = AddrOf(rec + 4);
    e[i].list = AddrOf(rec + z9::LoadLE16(rec + 2));
    rec += z9::LoadLE16(rec);
  }
  t.used = static_cast<uint16_t>(n < t.capacity ? n : t.capacity);
  return 0;
}

void Z9Code_WriteInitValues(const Z9CodeImage* code, Z9Database* db, const uint16_t* from) {
  static constexpr int kTables[] = {Z9DB_VAR8, Z9DB_VAR16, Z9DB_VAR32, Z9DB_VAR64, Z9DB_TIME};
  static constexpr uint32_t kWidth[] = {1, 2, 4, 8, 4};
  static constexpr uint32_t kValueAt[] = {2, 2, 4, 4, 4};
  for (int w = Z9CODE_INIT_8BIT; w <= Z9CODE_INIT_TIME; ++w) {
    const Z9DbTable& t = db->table[kTables[w]];
    uint8_t* base = Z9Db_Table(db, kTables[w]);
    ForEachInit(code, w, [&](uint16_t index, const uint8_t* rec) {
      if (index < from[w] || index >= t.used || index >= t.capacity) return;
      std::memcpy(base + kWidth[w] * index, rec + kValueAt[w], kWidth[w]);
    });
  }
  const uint8_t* rec = Z9Code_InitValues(code, Z9CODE_INIT_STRING);
  const Z9DbTable& ptrs = db->table[Z9DB_STRPTRS];
  uint16_t used = ptrs.used < ptrs.capacity ? ptrs.used : ptrs.capacity;
  for (uint16_t index; rec != nullptr && (index = z9::LoadLE16(rec)) != 0;
       rec += Z9Code_StringRecordSize(rec[2])) {
    if (index < from[Z9CODE_INIT_STRING] || index >= used) continue;
    VmAddr s = Z9Db_Table<VmAddr>(db, Z9DB_STRPTRS)[index];
    if (s != 0) Z9VMStr_SetRaw(VmMem_As<uint8_t>(s), rec + 3, rec[2]);
  }
}

void Z9Code_WriteInstanceMemory(const Z9CodeImage* code, Z9Database* db, uint32_t fromOffset) {
  const uint8_t* sec = Z9Code_InstanceMemory(code);
  if (sec == nullptr) return;
  uint32_t size = Z9Db_TableSize(db->table[Z9DB_INSTMEM]);
  uint8_t* mem = Z9Db_Table(db, Z9DB_INSTMEM);
  for (const uint8_t* rec = sec + 8; rec[0] != 0; rec += 5u + rec[0]) {
    uint32_t off = z9::LoadLE32(rec + 1), len = rec[0];
    if (off < fromOffset || off > size || len > size - off) continue;
    std::memcpy(mem + off, rec + 5, len);
  }
}

// --- Cold start ----------------------------------------------------------------

uint16_t Z9VM_InitDb(const Z9CodeImage* code, Z9Database* db, bool openIo) {
  uint16_t r = Z9Code_CheckImage(code);
  bool heap = false, blocks = false, io = false;
  Z9Status* st = Z9Db_Status(db);
  if (r == 0) {
    Z9DbTable& res = db->table[Z9DB_RESOURCES];
    res.used = res.firstNew = res.capacity;
    Z9Code_InitStatus(code, st);
    st->callDepthLimit = Z9Code_CallDepth(code);
    st->listSeparator = ';';
    st->decimalPoint = '.';
    st->runSeconds = st->runMillis = 0;
    FillContext(code, db, true);
    r = Z9Code_FillPrograms(code, db);
  }
  if (r == 0) {
    r = Z9Code_SetupHeap(code, db, false);
    heap = r == 0;
  }
  if (r == 0) r = CheckBounds(code, db);
  if (r == 0) r = Z9Code_LayoutStrings(code, db, 1);
  if (r == 0) {
    Z9VM_InitPrograms(db);
    static constexpr uint16_t kAll[6] = {0, 0, 0, 0, 0, 0};
    Z9Code_WriteInitValues(code, db, kAll);
    Z9Code_WriteInstanceMemory(code, db, 0);
    blocks = true;
    r = Z9FB_BuildClasses(code, db);
    if (r == 0) r = Z9FB_BuildInstances(code, db, true);
    if (r == 0) r = Z9FB_BuildFunctions(code, db);
  }
  if (r == 0 && openIo) {
    io = true;
    r = Z9Entry_Call(Z9Entry_Io.init, 0, Z9Code_IoConfig(code), db, Z9Db_Table(db, Z9DB_BOARDIO));
  }
  if (r == 0) {
    Z9DbTable& trace = db->table[Z9DB_TRACE];
    trace.used = trace.firstNew = trace.capacity;
    r = Z9Code_FillEntries(code, db);
  }
  if (r == 0) {
    db->table[Z9DB_CALLSTACK].used = 0;
    const Z9DbTable& mb = db->table[Z9DB_MODBUS];
    r = Z9Entry_Call(Z9Entry_Modbus.build, 0, code, ModbusTable(db), Z9Db_TableSize(mb));
    if (r == 0) r = Z9Entry_Call(Z9Entry_Modbus.bindVariables, 0, ModbusTable(db), db);
  }
  db->table[Z9DB_PUBVARS].used = 0;
  if (r == 0) r = Z9Bind_Build(code, db);
  if (r == 0) r = Z9Bind_LinkVars(db);
  // Downloaded code runs only once the verifier has passed it; it comes
  // after every named check, so that an image those refuse answers their
  // codes.
  if (r == 0) r = Z9Verify_Programs(db);
  if (r != 0) {
    // A failed build releases what it set up; the caller frees the database.
    if (io) Z9Entry_Call(Z9Entry_Io.close, 0, Z9Code_IoConfig(code), db, Z9Db_Table(db, Z9DB_BOARDIO));
    if (blocks) Z9FB_ExitAll(db);
    VmAddr& ctl = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->heapCtl;
    if (heap && ctl != 0) {
      Z9Heap_Release(ctl);
      ctl = 0;
    }
  }
  return r;
}

uint16_t Z9VM_BuildDb(const Z9CodeImage* code, Z9Database* db) { return Z9VM_InitDb(code, db, true); }

namespace {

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
  Z9VM_CloseModbusClient(db);
  Z9VM_CloseBindings(db);
  Z9Db_Status(db)->options |= Z9OPT_CHANGED;
  uint16_t r = Z9VM_ApplyChangeOnLine(code, db, clock);
  if (r != 0) return r;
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
  if (Z9VM_FindEntry(db, "@@E", &end) == 0) {
    Z9VM_RunEntry(db, end, Z9Db_Status(db)->cycleClock, false);
    Z9VM_ExchangeIO(db);
  }
  Z9FB_ExitAll(db);
  Z9Entry_Call(Z9Entry_Io.close, 0, IoConfigOf(db), db, Z9Db_Table(db, Z9DB_BOARDIO));
  Z9Res_ReleaseAll(db);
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
  Z9VM_PollBindings(db, clock);
  Z9VM_ExchangeIO(db);
  Z9VM_PollModbusClient(db, clock);
  Z9VM_ExchangeModbusClient(db);
  Z9VM_ExecCycle(db, clock);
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
  if (st->cycleTime == 0) return 0;
  if (durationUs > st->cycleTime) {
    ++st->overruns;
    Z9Log_PushError(db, kZ9Err_CycleOverrun, static_cast<int16_t>(durationUs & 0xFFFF), 0);
  }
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
  if (HeldWithoutIo(db)) return 0;
  return Z9VM_ExchangeIONow(db);
}

uint16_t Z9VM_ExchangeIONow(Z9Database* db) {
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
