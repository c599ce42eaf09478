// On-line change check and apply (also the two steps of a hot start).
#include "kernel/onlinechange.h"

#include <cstring>

#include "kernel/bindings.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "platform/bytes.h"
#include "kernel/entry.h"
#include "kernel/errlog.h"
#include "kernel/fbreg.h"
#include "kernel/heap.h"
#include "kernel/lifecycle.h"
#include "kernel/resources.h"
#include "kernel/scheduler.h"
#include "kernel/sfc.h"
#include "kernel/verifier.h"

namespace {

// Tests a new code image against the running database and then moves the database over to it. The
// check path compares identities, capacities and limits, stops at the first refusal, and ends by
// verifying the new programs in a scratch table. The apply path repeats many of those tests, then
// rebuilds pointers, programs, strings, blocks, variables and bindings in the database's own
// tables. Both paths share CheckClass through Z9VM_CheckChangeTables, whose apply flag turns the
// test into an update. Apply overwrites counts that its later steps still need, so it saves them
// first and its order matters.
enum : uint16_t {
  kErrResources = 23, kErrTimers = 25, kErrAppId1 = 26, kErrAppId2 = 27, kErrNoContext = 29,
  kErrCallDepth = 37, kErrSignature = 43, kErrName = 44, kErrBoardIo = 45, kErrInstMem = 46,
  // kErrCapacity and kErrKept are bases to which CheckClass adds the class row, giving 53 to 58
  // and 153 to 158. A TIME capacity mismatch (row 4) is therefore 57, and new codes must stay out
  // of both ranges.
  kErrNamedLists = 49, kErrModbus = 50, kErrBindings = 52, kErrCapacity = 53, kErrKept = 153,
  kErrInstances = 59, kErrInstKept = 159, kErrFunctions = 60, kErrStrBuffer = 62,
  kErrStrCapacity = 63, kErrInstData = 64, kErrInstIdentity = 65, kErrProgKind = 66,
  kErrProgCount = 67, kErrDebugging = 72, kErrResumePoint = 73, kErrIdentity = 76,
  kErrNoMemory = 1,
};

// The six variable classes in row order with their tables.
constexpr int kTables[6] = {Z9DB_VAR8, Z9DB_VAR16, Z9DB_VAR32, Z9DB_VAR64, Z9DB_TIME, Z9DB_STRPTRS};

uint16_t Fail(Z9Database* db, uint16_t code, int16_t event) {
  Z9Log_PushError(db, event, 0, 0);
  return code;
}

// Only picks the code once Z9VM_IsDebugging has said yes: 72 when a breakpoint or held flag is
// set, otherwise 73. It never returns 0, so it cannot serve as the test itself.
uint16_t DebuggingCode(Z9Database* db) {
  return (Z9Db_Status(db)->state & (Z9ST_BREAKPOINTS | Z9ST_HELD)) ? kErrDebugging : kErrResumePoint;
}

bool ContextValid(Z9Database* db) { return Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->tag == Z9EXEC_TAG; }

// With apply set, a class is updated as soon as its own tests pass. A refusal in a later row
// therefore leaves the earlier rows already switched.
uint16_t CheckClass(const Z9CodeImage* code, Z9Database* db, int row, bool apply) {
  Z9DbTable& t = db->table[kTables[row]];
  // Index 0 is not counted by the image, so 100 declared variables need a capacity of exactly 101.
  // A larger table is refused too.
  if (Z9Code_TypeRow(code, row, 0) + 1u != t.capacity) return kErrCapacity + row;
  // The highest used and kept indexes become the table's counts: beyond its
  // capacity they would lay out and initialise variables past its end.
  if (Z9Code_TypeRow(code, row, 1) >= t.capacity || Z9Code_TypeRow(code, row, 2) >= t.capacity)
    return kErrCapacity + row;
  // The kept range may grow but not shrink. With firstNew at 41, indexes 1 to 40 are kept now, so
  // an image keeping only 39 gives 40 < 41 and is refused.
  if (Z9Code_TypeRow(code, row, 2) + 1u < t.firstNew) return kErrKept + row;
  if (row == Z9CODE_ROW_STRING) {
    uint32_t minBuffer = 0;
    Z9Code_StringCount(code, &minBuffer);
    if (Z9Db_TableSize(db->table[Z9DB_STRBUF]) < minBuffer) return kErrStrBuffer;
    const uint8_t* caps = Z9Code_InitValues(code, Z9CODE_INIT_CAPACITIES);
    const VmAddr* ptr = Z9Db_Table<VmAddr>(db, Z9DB_STRPTRS);
    // Each kept string must have the same capacity in the new code, which is compared with the
    // first byte of its buffer. The capacity list starts at string 1, hence i - 1, and a zero
    // entry ends it early.
    for (uint16_t i = 1; i < t.firstNew && i < t.capacity; ++i) {
      if (caps == nullptr || caps[i - 1] == 0) break;
      if (ptr[i] == 0 || VmMem_As<uint8_t>(ptr[i])[0] != caps[i - 1]) return kErrStrCapacity;
    }
  }
  if (apply) {
    if (row != Z9CODE_ROW_STRING) {
      uint32_t width = t.itemSize;
      uint32_t to = Z9Code_TypeRow(code, row, 2);
      // Clears just the variables that newly join the kept range: with firstNew 41 and a new
      // highest kept index of 45, five items from 41 on. Strings are left out because their table
      // holds addresses, not values.
      if (to >= t.firstNew && to < t.capacity)
        std::memset(Z9Db_Table(db, kTables[row]) + width * t.firstNew, 0, width * (to + 1u - t.firstNew));
    }
    // Saved before the next line overwrites it, because the string layout needs the old boundary.
    uint16_t oldFirstNew = t.firstNew;
    t.firstNew = Z9Code_TypeRow(code, row, 2) + 1;
    t.used = Z9Code_TypeRow(code, row, 1) + 1;
    if (row == Z9CODE_ROW_STRING) return Z9Code_LayoutStrings(code, db, oldFirstNew);
  }
  return 0;
}

uint16_t CheckInstances(const Z9CodeImage* code, Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_INSTANCES];
  if (Z9Code_InstanceCount(code) != t.capacity) return kErrInstances;
  if (Z9Code_InstanceKept(code) + 1u < t.used) return kErrInstKept;
  uint32_t need = Z9FB_InstanceDataSize(code);
  if (Z9Db_TableSize(db->table[Z9DB_INSTDATA]) < need) return kErrInstData;
  // Instances 1 to the running count against the new entries (identity at 4).
  const uint8_t* e = Z9Code_InstanceList(code);
  const uint8_t* inst = Z9Db_Table(db, Z9DB_INSTANCES);
  // The two lists advance together: k starts at 1 because instance 0 is skipped, while e starts at
  // the first entry. A zero word at offset 2 ends the new list before the running count is
  // reached.
  for (uint16_t k = 1; k < t.used && z9::LoadLE16(e + 2) != 0; ++k, e += Z9CODE_INSTANCE_ENTRY_SIZE)
    if (z9::LoadLE32(inst + Z9DB_INSTANCE_ITEM * k + 16) != z9::LoadLE32(e + 4)) return kErrInstIdentity;
  return 0;
}

uint16_t CheckPrograms(const Z9CodeImage* code, Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_PROGRAMS];
  const Z9VMProgram* p = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS);
  uint32_t n = Z9Code_ProgramEntries(code);
  // The zero test comes first because capacity - 1u would wrap to a huge number and let any count
  // through.
  if (t.capacity == 0 || n > t.capacity - 1u) return kErrProgCount;
  const uint8_t* e = Z9Code_ProgramList(code);
  for (uint32_t k = 1; k <= n && k <= t.used; ++k, e += Z9CODE_PROG_ENTRY_SIZE) {
    uint16_t kind = p[k].kind;
    // Only kinds 1 and 2 are tied to their program number; a program of another kind may change
    // kind.
    if ((kind == 1 || kind == 2) && z9::LoadLE16(e + 8) != kind) return kErrProgKind;
  }
  return 0;
}

// The verifier over the new code before anything is switched: the program
// table as the apply will fill it, in a scratch block beside the running
// tables (whose capacities a fitting change keeps), so that code the apply
// would refuse is refused while the old application still runs.
uint16_t VerifyNewCode(const Z9CodeImage* code, const Z9Database* db) {
  // The copy duplicates the table descriptors, not the tables. Once programs.data is redirected,
  // filling writes to the scratch block while the other descriptors still point at the running
  // tables.
  Z9Database scratch = *db;
  Z9DbTable& programs = scratch.table[Z9DB_PROGRAMS];
  uint32_t size = Z9Db_TableSize(programs);
  programs.data = size ? VmMem_Alloc(size) : 0;
  if (programs.data == 0) return kErrNoMemory;
  uint16_t r = Z9Code_FillPrograms(code, &scratch);
  if (r == 0) r = Z9Verify_Programs(&scratch);
  VmMem_Free(programs.data);
  // Whatever code the fill or the verifier gave, the caller sees a single refusal code.
  return r == 0 ? 0 : Z9_ERR_IMAGE_INVALID;
}

}  // namespace

// Stops at the first failing test, and result is written on success too, as 0. Instances,
// functions and programs are tested in check mode only.
bool Z9VM_CheckChangeTables(const Z9CodeImage* code, Z9Database* db, bool apply, uint16_t* result) {
  uint16_t r = 0;
  for (int row = 0; row < 6 && r == 0; ++row) r = CheckClass(code, db, row, apply);
  if (!apply) {
    if (r == 0) r = CheckInstances(code, db);
    if (r == 0 && Z9Code_FunctionCount(code) != db->table[Z9DB_FUNCTIONS].capacity) r = kErrFunctions;
    if (r == 0) r = CheckPrograms(code, db);
  }
  *result = r;
  return r == 0;
}

uint16_t Z9VM_CanChangeOnLine(const Z9CodeImage* code, Z9Database* db) {
  // The signature answers its own code; an image whose layout does not hold
  // together is refused before anything reads it, with the invalid-image code.
  if (uint16_t c = Z9Code_CheckImage(code); c != 0) return c == Z9_ERR_IMAGE_INVALID ? c : static_cast<uint16_t>(kErrSignature);
  Z9Status* st = Z9Db_Status(db);
  if (!ContextValid(db)) return Fail(db, kErrNoContext, kErrNoContext);
  if (Z9Code_CodeIdentity(code) != st->codeIdentity) return Fail(db, kErrIdentity, kErrIdentity);
  // The one refusal here whose logged event differs from the returned code.
  if (!Z9Code_SameApplication(code, st)) return Fail(db, kErrName, kZ9Err_AppNameDiffers);
  const Z9ExecContext* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
  // An id of 0 is refused even if the context also holds 0, so two unset ids do not count as a
  // match.
  if (Z9Code_AppId1(code) == 0 || Z9Code_AppId1(code) != ctx->appId1) return Fail(db, kErrAppId1, kErrAppId1);
  if (Z9VM_IsDebugging(db)) {
    uint16_t c = DebuggingCode(db);
    return Fail(db, c, c);
  }
  if (Z9Code_AppId2(code) != ctx->appId2) return Fail(db, kErrAppId2, kErrAppId2);
  uint16_t r = 0;
  if (!Z9VM_CheckChangeTables(code, db, false, &r)) return Fail(db, r, r);
  if (Z9Res_AnyInUse(db)) return Fail(db, kErrResources, kErrResources);
  if (db->table[Z9DB_TIMERS].capacity < Z9Code_CountTimers(code)) return Fail(db, kErrTimers, kErrTimers);
  if (Z9Entry_Call(Z9Entry_Io.checkHotRestart, 0, Z9Code_IoConfig(code), db) != 0) return Fail(db, kErrBoardIo, kErrBoardIo);
  if (Z9Code_InstanceMemoryKept(code) > Z9Db_TableSize(db->table[Z9DB_INSTMEM]))
    return Fail(db, kErrInstMem, kErrInstMem);
  if (Z9Code_CountEntries(code) != 0) return Fail(db, kErrNamedLists, kErrNamedLists);
  uint32_t depth = Z9Code_CallDepth(code);
  // The depth must fit both the call stack table and the separate limit in the status; the smaller
  // one decides.
  if (depth > db->table[Z9DB_CALLSTACK].capacity || depth > st->callDepthLimit)
    return Fail(db, kErrCallDepth, kErrCallDepth);
  if (Z9Entry_Call(Z9Entry_Modbus.checkSize, false, code, Z9Db_Table(db, Z9DB_MODBUS),
                   Z9Db_TableSize(db->table[Z9DB_MODBUS]))) return Fail(db, kErrModbus, kErrModbus);
  if (Z9Bind_CheckCapacity(code, db) != 0) return Fail(db, kErrBindings, kErrBindings);
  if (uint16_t v = VerifyNewCode(code, db); v != 0) return Fail(db, v, int16_t(v));
  return 0;
}

uint16_t Z9VM_ApplyChangeOnLine(const Z9CodeImage* code, Z9Database* db, uint32_t clock) {
  if (uint16_t c = Z9Code_CheckImage(code); c != 0) return c == Z9_ERR_IMAGE_INVALID ? c : 1;
  Z9Status* st = Z9Db_Status(db);
  st->heldProgram = st->heldOffset = st->heldSpare = 0;
  std::memset(st->breakpoints, 0, sizeof(st->breakpoints));
  st->state &= ~Z9ST_BREAKPOINTS;
  st->cycleClock = clock;
  // Read before Z9FB_BuildInstances runs, since Z9FB_KeepInstances later needs the count of the
  // old application.
  uint16_t oldInstances = db->table[Z9DB_INSTANCES].used;
  if (!ContextValid(db)) return kErrNoContext;
  if (Z9Code_CodeIdentity(code) != st->codeIdentity) return Fail(db, kErrIdentity, kErrIdentity);
  uint16_t from[6];
  // The apply pass moves firstNew forward in each class, so the old boundaries are saved here for
  // Z9Code_WriteInitValues.
  for (int row = 0; row < 6; ++row) from[row] = db->table[kTables[row]].firstNew;
  if (Z9Code_RefreshStatus(code, st) != 0) return 1;
  Z9ExecContext* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
  if (Z9Code_AppId1(code) == 0 || Z9Code_AppId1(code) != ctx->appId1) return kErrAppId1;
  if (Z9VM_IsDebugging(db)) return DebuggingCode(db);
  if (Z9Code_AppId2(code) != ctx->appId2) return kErrAppId2;
  uint16_t r = 0;
  if (!Z9VM_CheckChangeTables(code, db, false, &r)) return r;
  if (Z9Res_AnyInUse(db)) return kErrResources;
  if (db->table[Z9DB_TIMERS].capacity < Z9Code_CountTimers(code)) return kErrTimers;
  // Everything the database points at is rebuilt for this code and block.
  ctx->code = VmMem_Addr(code);
  ctx->stdDispatcher = 0;
  const uint8_t* init = Z9Code_InitSection(code);
  ctx->initSection = init ? VmMem_Addr(init) : 0;
  ctx->extension1 = Z9Code_Extension1(code);
  // A selected table number beyond the new count falls back to the last one: 5 becomes 3 when the
  // image has three.
  if (ctx->textTableNo > Z9Code_TextTableCount(code)) ctx->textTableNo = Z9Code_TextTableCount(code);
  const uint8_t* text = Z9Code_TextTable(code, ctx->textTableNo);
  ctx->textTable = text ? VmMem_Addr(text) : 0;
  if ((r = Z9Code_FillPrograms(code, db)) != 0) return r;
  Z9VM_ResetPrograms(db);
  if (!(st->options & Z9OPT_CHANGED)) {
    ctx->heapCtl = 0;  // the saved control block's address belongs to the old block
    if ((r = Z9Code_SetupHeap(code, db, true)) != 0) return r;
  }
  if (Z9Code_CallDepth(code) > st->callDepthLimit) return kErrCallDepth;
  if ((r = Z9Code_LayoutStrings(code, db, 0xFFFF)) != 0) return r;
  if ((r = Z9FB_BuildClasses(code, db)) != 0) return r;
  if ((r = Z9FB_BuildInstances(code, db, false)) != 0) return r;
  Z9FB_KeepInstances(db, oldInstances);
  if ((r = Z9FB_BuildFunctions(code, db)) != 0) return r;
  Z9VM_RestartStepTimers(db);
  if (!Z9VM_CheckChangeTables(code, db, true, &r)) return r;
  Z9Code_WriteInitValues(code, db, from);
  if ((r = Z9Entry_Call(Z9Entry_Io.resetForChange, 0, Z9Code_IoConfig(code), db,
                         Z9Db_Table(db, Z9DB_BOARDIO))) != 0) return r;
  // Takes the old kept size, so the next line may replace instMemKept only after this call.
  Z9Code_WriteInstanceMemory(code, db, ctx->instMemKept);
  ctx->instMemKept = Z9Code_InstanceMemoryKept(code);
  if ((r = Z9Code_FillEntries(code, db)) != 0) return r;
  if ((r = Z9Entry_Call(Z9Entry_Modbus.rebuild, 0, code, Z9Db_Table(db, Z9DB_MODBUS),
                         Z9Db_TableSize(db->table[Z9DB_MODBUS]))) != 0) return r;
  if ((r = Z9Entry_Call(Z9Entry_Modbus.bindVariables, 0, Z9Db_Table(db, Z9DB_MODBUS), db)) != 0) return r;
  Z9DbTable& pub = db->table[Z9DB_PUBVARS];
  // Both the count and the contents are cleared before the bindings are rebuilt, so no entry of
  // the old code remains.
  pub.used = 0;
  std::memset(Z9Db_Table(db, Z9DB_PUBVARS), 0, Z9Db_TableSize(pub));
  if ((r = Z9Bind_Rebuild(code, db)) != 0) return r;
  if ((r = Z9Bind_LinkVars(db)) != 0) return r;
  if ((r = Z9Verify_Programs(db)) != 0) return r;  // after every named step
  // Reached only when every earlier step returned 0, including the verifier's pass over the real
  // tables.
  Z9Bind_Reconnect(db);
  return 0;
}
