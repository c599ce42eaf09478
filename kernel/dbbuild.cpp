// Building an application's database from its code image: the cold start's
// build sequence and the build steps that the hot start and the on-line
// change share. Kept apart from the lifecycle, so that what builds a
// database does not bring in the cycle and its services.
#include "kernel/lifecycle.h"

#include <cstring>

#include "kernel/bindings.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/entry.h"
#include "kernel/fbreg.h"
#include "kernel/heap.h"
#include "kernel/verifier.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"

namespace {

// Refusal codes of a cold start: a class whose highest index in use does not
// fit its table.
constexpr uint16_t kErr8BitRange = 9, kErr16BitRange = 10, kErr32BitRange = 11,
                   kErrTimeRange = 13, kErr64BitRange = 19, kErrStringRange = 20,
                   kErrNamedLists = 36;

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

void Z9VM_InitPrograms(Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_PROGRAMS];
  Z9VMProgram* p = Z9Db_Table<Z9VMProgram>(db, Z9DB_PROGRAMS);
  // Programs are entries 1 to used; never beyond the table.
  uint16_t n = t.used < t.capacity ? t.used : (t.capacity ? t.capacity - 1 : 0);
  for (uint16_t i = 1; i <= n; ++i) {
    switch (p[i].kind) {
      case 1: p[i].status = Z9PROG_START_PENDING; break;
      case 2: case 3: p[i].status = 0; break;
      default: p[i].status = Z9PROG_ACTIVE; break;
    }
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
    uint8_t* modbus = Z9Db_Table(db, Z9DB_MODBUS);
    r = Z9Entry_Call(Z9Entry_Modbus.build, 0, code, modbus, Z9Db_TableSize(mb));
    if (r == 0) r = Z9Entry_Call(Z9Entry_Modbus.bindVariables, 0, modbus, db);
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
