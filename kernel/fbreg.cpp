// Function-block registry and linker.
#include "kernel/fbreg.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/blocklists.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/plugins.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"

// --- Handler words ---------------------------------------------------------------

namespace {

// Gives block handlers numeric words and links an application image to the blocks this runtime
// offers. One enumeration walks the built-in blocks, then the custom table and the plugins, and
// hands each pair of name and handler to a search that counts, sizes, collects, appends or finds.
// The build functions fill the class, instance and function tables from the image, and the
// remaining functions send commands through the stored words. Classes have to be built before
// instances, which copy their handler, flag and class data; sizing and build share one matching
// rule so that their sums agree.
constexpr uint32_t kMaxHandlers = 4096;
std::array<std::atomic<BlockHandler>, kMaxHandlers> g_handlers{};
std::atomic<uint32_t> g_handlerCount{0};
std::mutex g_handlerLock;  // serialises registrations; lookups take no lock

}  // namespace

// Words count from 1; 0 and words not given out yet answer null. The acquire load pairs with the
// release store of the registration, so a slot below the count is seen filled.
BlockHandler Z9FB_Handler(uint32_t word) {
  if (word == 0 || word > g_handlerCount.load(std::memory_order_acquire)) return nullptr;
  return g_handlers[word - 1].load(std::memory_order_relaxed);
}

// Answers the same word for a handler each time, adding it on first use; the first one registered
// gets word 1. Nothing removes entries, so a word stays valid while the process runs. 0 means a
// null handler or a full table.
uint32_t Z9FB_HandlerWord(BlockHandler handler) {
  if (handler == nullptr) return 0;
  uint32_t n = g_handlerCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i)
    if (g_handlers[i].load(std::memory_order_relaxed) == handler) return i + 1;
  std::lock_guard<std::mutex> lock(g_handlerLock);
  // Searched again under the lock: another thread may have added the same handler since the first
  // search, and two words for one handler would break the comparisons by word.
  n = g_handlerCount.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i)
    if (g_handlers[i].load(std::memory_order_relaxed) == handler) return i + 1;
  if (n == kMaxHandlers) return 0;
  // The slot is filled before the count is raised; the other way round a lookup could read an
  // empty slot.
  g_handlers[n].store(handler, std::memory_order_relaxed);
  g_handlerCount.store(n + 1, std::memory_order_release);
  return n + 1;
}

// --- Searches ----------------------------------------------------------------------

namespace {

// Rounds up to a multiple of 8 and stops at 0xFFFFFFF8, where n + 7 would otherwise wrap to a
// small number: 13 gives 16, 0xFFFFFFF9 gives 0xFFFFFFF8.
constexpr uint32_t Pad8(uint32_t n) { return n > 0xFFFFFFF8u ? 0xFFFFFFF8u : (n + 7u) & ~7u; }

// Size and identity questions come without a database and with zero addresses, so a handler must
// answer them from constants of its own. A negative answer counts as 0.
uint32_t Ask(BlockHandler h, uint16_t command) {
  int32_t v = h(command, nullptr, 0, 0, nullptr);
  return v < 0 ? 0 : static_cast<uint32_t>(v);
}

// A 16-byte name field of the code or of table 12 against a registry name.
bool NameEquals(const char* field16, const char* name) {
  // The field may hold 16 characters without a NUL, so its length is bounded here and compared
  // first.
  size_t n = strnlen(field16, 16);
  return std::strlen(name) == n && std::memcmp(field16, name, n) == 0;
}

// Keeps at most 15 characters and fills the rest with zeros, so the field always ends in a NUL.
void CopyName(char* field16, const char* name) {
  std::memset(field16, 0, 16);
  std::memcpy(field16, name, strnlen(name, 15));
}

// Search 3: collects every pair (the sizing's copy of table 12).
constexpr uint16_t kSearchCollect = 3;
// Holds what matching needs of a class row. The name is cut by the same CopyName as in table 12,
// so sizing and build compare the same text.
struct Pair {
  char name[16];
  BlockHandler handler;
};
// Points to the caller's vector while Z9FB_SumInstanceData enumerates and is null otherwise. Being
// per thread, it keeps sizings in different threads apart.
thread_local std::vector<Pair>* t_collect = nullptr;

}  // namespace

// One step of a search: true ends the enumeration, false asks for the next block. Counting,
// appending, collecting and class data sums go through all blocks; the instance size and function
// searches end at the first match.
bool Z9FB_ApplyToBlock(const char* name, BlockHandler handler, uint16_t command, Z9FbSearchState* s) {
  if (name == nullptr || handler == nullptr) return false;
  switch (command) {
    case Z9FB_SEARCH_COUNT:
      ++s->total;
      return false;
    case Z9FB_SEARCH_APPEND_CLASS: {
      // Blocks beyond the table's capacity are left out, and the enumeration goes on without them.
      Z9DbTable& t = s->db->table[Z9DB_CLASSES];
      if (t.used >= t.capacity) return false;
      Z9FbClass& c = Z9Db_Table<Z9FbClass>(s->db, Z9DB_CLASSES)[t.used++];
      uint16_t number = c.classNumber;  // a rebuild clears it before matching
      std::memset(&c, 0, sizeof c);
      CopyName(c.name, name);
      c.classDataSize = Pad8(Ask(handler, Z9FB_CMD_GET_CLASS_DATA_SIZE));
      c.instanceSize = Pad8(Ask(handler, Z9FB_CMD_GET_INSTANCE_SIZE));
      c.handler = Z9FB_HandlerWord(handler);
      c.flag = Z9FB_CLASS_FLAG;
      c.classNumber = number;
      return false;
    }
    case kSearchCollect: {
      Pair p{};
      CopyName(p.name, name);
      p.handler = handler;
      t_collect->push_back(p);
      return false;
    }
    case Z9FB_SEARCH_CLASS_DATA: {
      uint32_t add = Pad8(Ask(handler, Z9FB_CMD_GET_CLASS_DATA_SIZE));
      // The sum sticks at 0xFFFFFFFF instead of wrapping: a total of 0xFFFFFFF0 plus 0x20 would
      // otherwise come out as 0x10.
      s->total = add > 0xFFFFFFFFu - s->total ? 0xFFFFFFFFu : s->total + add;
      return false;
    }
    case Z9FB_SEARCH_INSTANCE_SIZE: {
      // A class id other than 0 decides alone; the name is compared only without one.
      bool match = s->classId != 0 ? Ask(handler, Z9FB_CMD_GET_CLASS_ID) == s->classId
                                   : (s->name != nullptr && NameEquals(s->name, name));
      if (!match) return false;
      uint32_t add = Pad8(Ask(handler, Z9FB_CMD_GET_INSTANCE_SIZE));
      s->total = add > 0xFFFFFFFFu - s->total ? 0xFFFFFFFFu : s->total + add;
      return true;
    }
    case Z9FB_SEARCH_FUNCTION:
      if (s->name == nullptr || !NameEquals(s->name, name)) return false;
      s->found = handler;
      return true;
    default:
      return false;
  }
}

// Answers false when a block ended the search, which lets EnumerateAll skip the second half after
// a match among the built-in blocks.
bool Z9FB_Enumerate(uint16_t command, Z9FbSearchState* s, bool builtIn) {
  if (builtIn) {
    uint32_t n = 0;
    const Z9FbBlockRow* rows = Z9FB_BuiltinList(&n);
    for (uint32_t i = 0; i < n; ++i)
      if (Z9FB_ApplyToBlock(rows[i].name, rows[i].handler, command, s)) return false;
    return true;
  }
  // Custom blocks come before plugin blocks, so on equal names the custom one wins a search that
  // ends at the first match.
  for (int row = CustomBlockTable_First(); row >= 0; row = CustomBlockTable_Next(row))
    if (Z9FB_ApplyToBlock(CustomBlockTable_Name(row), CustomBlockTable_Handler(row), command, s))
      return false;
  int index = 0;
  if (!Plugin_FirstBlock() || !Plugin_FirstBlockName(&index)) return true;
  do {
    // A name whose library exports no handler is skipped.
    BlockHandler h = Plugin_BlockHandler(index);
    if (h != nullptr && Z9FB_ApplyToBlock(Plugin_BlockName(index), h, command, s)) return false;
  } while (Plugin_NextBlock(&index));
  return true;
}

namespace {

void EnumerateAll(uint16_t command, Z9FbSearchState* s) {
  if (Z9FB_Enumerate(command, s, true)) Z9FB_Enumerate(command, s, false);
}

// The code's class list, bounded by the image (validated before any build).
struct ClassList {
  // Each entry holds the class number at byte 0, the report word at byte 2 and the name from byte
  // 4. The accessors check no index; the caller stays below count.
  const uint8_t* entries = nullptr;
  uint32_t count = 0;
  uint16_t Number(uint32_t i) const { return z9::LoadLE16(entries + Z9CODE_CLASS_ENTRY_SIZE * i); }
  uint16_t Report(uint32_t i) const { return z9::LoadLE16(entries + Z9CODE_CLASS_ENTRY_SIZE * i + 2); }
  const char* Name(uint32_t i) const {
    return reinterpret_cast<const char*>(entries + Z9CODE_CLASS_ENTRY_SIZE * i + 4);
  }
};

ClassList ClassesOf(const Z9CodeImage* code) {
  ClassList l;
  l.entries = Z9Code_ClassList(code, &l.count);
  // Without a list the count must be 0, or the loops would read through a null pointer.
  if (l.entries == nullptr) l.count = 0;
  return l;
}

// The one matching rule of sizing and build: each class of the code's list
// gives its number to the first registry class of its name (a class whose
// block is not built yet takes none); an instance's class is the first
// registry class holding the instance's class number. numbers[k] is the
// number registry class k ends up with; names[k] and handlers[k] describe it.
template <typename NameAt, typename HandlerAt>
void AssignNumbers(const ClassList& list, uint32_t classes, NameAt nameAt, HandlerAt handlerAt,
                   uint16_t* numbers, Z9Database* db) {
  // If the list names a class twice, the later number replaces the earlier one in the same row.
  // Rows nobody names keep 0, which no instance can match because 0 ends the instance list.
  for (uint32_t i = 0; i < list.count; ++i) {
    uint32_t k = 0;
    while (k < classes && !NameEquals(list.Name(i), nameAt(k))) ++k;
    bool notBuilt = k < classes && handlerAt(k) == &Z9FB_NotBuilt;
    if (k < classes && !notBuilt) {
      numbers[k] = list.Number(i);
      continue;
    }
    // Sizing passes no database, so names are logged by the build alone and not twice.
    if (db == nullptr) continue;
    // One byte more than the field, so a name of 16 characters still ends in a NUL.
    char name[17] = {};
    std::memcpy(name, list.Name(i), strnlen(list.Name(i), 16));
    if (notBuilt) {
      // Named by the application but not built in this runtime: never run it.
      Z9Log_AddName(db, name);
      // A block that is not built marks the application unresolved at once, even if no instance
      // uses it. A class missing from the registry is only logged, and only if its report word is
      // set; the state bit then comes from an instance that needs it.
      Z9Db_Status(db)->state |= Z9ST_UNRESOLVED;
    } else if (list.Report(i) != 0) {
      Z9Log_AddName(db, name);
    }
  }
}

int32_t FindByNumber(const uint16_t* numbers, uint32_t classes, uint16_t number) {
  for (uint32_t k = 0; k < classes; ++k)
    if (numbers[k] == number) return static_cast<int32_t>(k);
  return -1;
}

// The code's instance entries: at most capacity - 1 of them before the end
// entry (class number 0).
template <typename Fn>
bool ForEachInstanceEntry(const Z9CodeImage* code, Fn fn) {
  const uint8_t* e = Z9Code_InstanceList(code);
  if (e == nullptr) return true;
  // The count includes entry 0, which holds no instance. A count of 5 allows 4 entries; the end
  // entry may follow the fourth, but another instance there answers false.
  uint32_t room = Z9Code_InstanceCount(code);
  room = room > 0 ? room - 1 : 0;
  for (uint32_t n = 0;; ++n, e += Z9CODE_INSTANCE_ENTRY_SIZE) {
    uint16_t number = z9::LoadLE16(e + 2);
    if (number == 0) return true;
    if (n == room) return false;  // more instances than the table holds
    fn(number, z9::LoadLE32(e + 4));
  }
}

Z9FbClass* Classes(Z9Database* db) { return Z9Db_Table<Z9FbClass>(db, Z9DB_CLASSES); }
Z9FbInstance* Instances(Z9Database* db) { return Z9Db_Table<Z9FbInstance>(db, Z9DB_INSTANCES); }

// Instances stand in rows 1 to used, so used may reach capacity - 1 at most. The clamp keeps the
// loops inside the table should the stored count be larger.
uint16_t UsedInstances(Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_INSTANCES];
  return t.used < t.capacity ? t.used : (t.capacity > 0 ? uint16_t(t.capacity - 1) : 0);
}

// Classes start at row 0, so here the whole capacity may be in use.
uint16_t UsedClasses(Z9Database* db) {
  const Z9DbTable& t = db->table[Z9DB_CLASSES];
  return t.used < t.capacity ? t.used : t.capacity;
}

// A row whose word has no handler answers 0, the same as a handler with nothing to say.
int32_t Send(const Z9FbInstance& in, uint16_t command, Z9Database* db) {
  BlockHandler h = Z9FB_Handler(in.handler);
  return h ? h(command, db, in.classData, in.instanceData, nullptr) : 0;
}

}  // namespace

uint32_t Z9FB_CountClasses() {
  Z9FbSearchState s;
  EnumerateAll(Z9FB_SEARCH_COUNT, &s);
  return s.total;
}

uint32_t Z9FB_ClassDataSize() {
  Z9FbSearchState s;
  EnumerateAll(Z9FB_SEARCH_CLASS_DATA, &s);
  return s.total;
}

// Adds up the data of all instances in the image before any table is built. Two instances of a
// 24-byte class and one of a 40-byte class give 88; an instance whose class is not found adds
// nothing, as the build gives it no data either.
uint32_t Z9FB_SumInstanceData(const Z9CodeImage* code) {
  // An application without instances needs no walk of the registry.
  bool any = false;
  ForEachInstanceEntry(code, [&](uint16_t, uint32_t) { any = true; });
  if (!any) return 0;
  std::vector<Pair> pairs;
  t_collect = &pairs;
  Z9FbSearchState s;
  EnumerateAll(kSearchCollect, &s);
  // Cleared before the vector goes out of scope, so no later search can reach it.
  t_collect = nullptr;
  uint32_t classes = static_cast<uint32_t>(pairs.size());
  std::vector<uint16_t> numbers(classes, 0);
  AssignNumbers(
      ClassesOf(code), classes, [&](uint32_t k) { return pairs[k].name; },
      [&](uint32_t k) { return pairs[k].handler; }, numbers.data(), nullptr);
  // Only the classes the instances name are asked their size, each once
  // (Pad8 never gives kUnasked).
  constexpr uint32_t kUnasked = 0xFFFFFFFFu;
  std::vector<uint32_t> sizes(classes, kUnasked);
  // Summed in 64 bits and cut at the end, so many large instances cannot wrap to a small size.
  uint64_t total = 0;
  ForEachInstanceEntry(code, [&](uint16_t number, uint32_t) {
    int32_t k = FindByNumber(numbers.data(), classes, number);
    if (k < 0) return;
    if (sizes[k] == kUnasked) sizes[k] = Pad8(Ask(pairs[k].handler, Z9FB_CMD_GET_INSTANCE_SIZE));
    total += sizes[k];
  });
  return total > 0xFFFFFFF8u ? 0xFFFFFFF8u : static_cast<uint32_t>(total);
}

// The larger of the computed sum and the size fixed in the image: a sum of 88 with 64 fixed gives
// 88, with 256 fixed gives 256.
uint32_t Z9FB_InstanceDataSize(const Z9CodeImage* code) {
  uint32_t sum = Z9FB_SumInstanceData(code);
  uint32_t fixed = Z9Code_FixedInstanceSize(code);
  return sum > fixed ? sum : fixed;
}

// Rebuilds table 12 from the registry, gives the rows their numbers from the image and hands out
// the class data area in row order. Sizes 16, 0 and 24 get offset 0, no data and offset 16.
uint16_t Z9FB_BuildClasses(const Z9CodeImage* code, Z9Database* db) {
  Z9DbTable& t = db->table[Z9DB_CLASSES];
  Z9FbClass* c = Classes(db);
  // During an on-line change the running classes stay initialised: they keep
  // their class data and get no second InitClass.
  bool change = (Z9Db_Status(db)->options & Z9OPT_CHANGED) != 0;
  std::vector<uint32_t> running;
  // Taken before the table is cleared below, since the old handler words are needed afterwards to
  // tell which classes were already running.
  if (change)
    for (uint16_t k = 0; k < UsedClasses(db); ++k) running.push_back(c[k].handler);
  t.used = 0;
  if (t.capacity > 0) std::memset(c, 0, sizeof(Z9FbClass) * t.capacity);
  Z9FbSearchState s;
  s.db = db;
  EnumerateAll(Z9FB_SEARCH_APPEND_CLASS, &s);

  uint16_t used = UsedClasses(db);
  std::vector<uint16_t> numbers(used, 0);
  AssignNumbers(
      ClassesOf(code), used, [&](uint32_t k) { return c[k].name; },
      [&](uint32_t k) { return Z9FB_Handler(c[k].handler); }, numbers.data(), db);
  for (uint16_t k = 0; k < used; ++k) c[k].classNumber = numbers[k];

  const Z9DbTable& data = db->table[Z9DB_CLASSDATA];
  uint32_t size = Z9Db_TableSize(data), offset = 0;
  for (uint16_t k = 0; k < used; ++k) {
    // offset never passes size, so the subtraction cannot wrap. A class that does not fit is not
    // initialised and uses up no room, so a smaller one after it may still get its data.
    if (c[k].classDataSize > size - offset) {
      c[k].classData = 0;  // the area is too small for it: it gets none
      continue;
    }
    c[k].classData = c[k].classDataSize ? data.data + offset : 0;
    offset += c[k].classDataSize;
    // Compared row by row: a class counts as running only if the same handler stood in the same
    // row before the change.
    if (k < running.size() && running[k] == c[k].handler) continue;
    BlockHandler h = Z9FB_Handler(c[k].handler);
    if (h) h(Z9FB_CMD_INIT_CLASS, db, c[k].classData, 0, nullptr);
  }
  return 0;
}

// Fills the instance table from the image, one row per entry from row 1. Data addresses follow
// from the sizes of the entries before, so an instance finds its old data again only if those are
// unchanged. With initialise false no commands are sent; Z9FB_KeepInstances can do that
// afterwards.
uint16_t Z9FB_BuildInstances(const Z9CodeImage* code, Z9Database* db, bool initialise) {
  Z9DbTable& t = db->table[Z9DB_INSTANCES];
  t.used = t.firstNew = 0;
  Z9FbInstance* inst = Instances(db);
  Z9FbClass* c = Classes(db);
  uint16_t classes = UsedClasses(db);
  std::vector<uint16_t> numbers(classes);
  for (uint16_t k = 0; k < classes; ++k) numbers[k] = c[k].classNumber;
  const Z9DbTable& area = db->table[Z9DB_INSTDATA];
  uint32_t size = Z9Db_TableSize(area), offset = 0;
  Z9Status* st = Z9Db_Status(db);
  // Entries 1 to capacity - 1; the list may name no more.
  uint16_t room = t.capacity > 0 ? uint16_t(t.capacity - 1) : 0;
  bool overflow = false;
  bool fits = ForEachInstanceEntry(code, [&](uint16_t number, uint32_t identity) {
    // The image's own count bounds the walk, but the table may be smaller, so the room is checked
    // here as well.
    if (t.used >= room) {
      overflow = true;
      return;
    }
    Z9FbInstance& in = inst[t.used + 1];
    std::memset(&in, 0, sizeof in);
    in.instanceData = area.data + offset;
    int32_t k = FindByNumber(numbers.data(), classes, number);
    // The size is tested against what is left of the area; a refused instance does not move
    // offset, so the next one may still fit.
    if (k < 0 || c[k].instanceSize > size - offset) {
      // No class, or its data would leave table 15: the null block, and the
      // application does not run.
      in.handler = Z9FB_HandlerWord(&Z9FB_NullBlock);
      st->state |= Z9ST_UNRESOLVED;
    } else {
      in.classIndex = static_cast<uint16_t>(k);
      in.flags = c[k].flag;
      in.handler = c[k].handler;
      in.classData = c[k].classData;
      in.identity = identity;
      offset += c[k].instanceSize;
    }
    ++t.used;
    if (initialise) {
      Send(in, Z9FB_CMD_INIT_INSTANCE, db);
      // Asked after InitInstance, so the answer can depend on the initialised data.
      if (Send(in, Z9FB_CMD_WANTS_CYCLE_HOOK, db) != 0) in.flags |= Z9FB_WANTS_HOOK;
    }
  });
  // Either the image lists more than its own count allows or the table is smaller than the list;
  // the rows built so far remain, but the application is marked unresolved.
  if (!fits || overflow) {
    Z9Log_Report("Too many function block instances");
    st->state |= Z9ST_UNRESOLVED;
  }
  return 0;
}

void Z9FB_KeepInstances(Z9Database* db, uint16_t oldCount) {
  uint16_t used = UsedInstances(db);
  Z9FbInstance* inst = Instances(db);
  // With oldCount 3 and 5 rows, instances 1 to 3 are told to keep their data, while 4 and 5 are
  // new and get initialised.
  for (uint16_t i = 1; i <= used; ++i) {
    Z9FbInstance& in = inst[i];
    Send(in, i <= oldCount ? Z9FB_CMD_KEEP_INSTANCE : Z9FB_CMD_INIT_INSTANCE, db);
    // Asked again, so that a hot start or change keeps the cycle hooks.
    in.flags &= uint16_t(~Z9FB_WANTS_HOOK);
    if (Send(in, Z9FB_CMD_WANTS_CYCLE_HOOK, db) != 0) in.flags |= Z9FB_WANTS_HOOK;
  }
}

// Gives each function of the image's list a row, entry i in row i + 1. A function not found takes
// a row too, with the null function as handler, because skipping it would shift the ones behind
// it.
uint16_t Z9FB_BuildFunctions(const Z9CodeImage* code, Z9Database* db) {
  Z9DbTable& t = db->table[Z9DB_FUNCTIONS];
  t.used = t.firstNew = 0;
  Z9CustomFunction* f = Z9Db_Table<Z9CustomFunction>(db, Z9DB_FUNCTIONS);
  uint32_t count = 0;
  const uint8_t* list = Z9Code_FunctionList(code, &count);
  if (list == nullptr) return 0;
  // Row 0 stays unused, so a capacity of 8 takes 7 functions; further ones are left out.
  for (uint32_t i = 0; i < count && t.used + 1 < t.capacity; ++i) {
    const char* field = reinterpret_cast<const char*>(list + Z9CODE_FUNCTION_ENTRY_SIZE * i + 4);
    char name[17] = {};
    std::memcpy(name, field, strnlen(field, 16));
    Z9FbSearchState s;
    s.name = field;
    // Passes false, so only custom and plugin blocks are searched and a built-in block of that
    // name is not taken.
    Z9FB_Enumerate(Z9FB_SEARCH_FUNCTION, &s, false);
    Z9CustomFunction& e = f[t.used + 1];
    std::memset(&e, 0, sizeof e);
    CopyName(e.name, name);
    if (s.found != nullptr && s.found != &Z9FB_NotBuilt) {
      e.handler = Z9FB_HandlerWord(s.found);
      e.resolved = 1;
    } else {
      e.handler = Z9FB_HandlerWord(&Z9FB_NullFunction);
      Z9Log_AddName(db, name);
      Z9Db_Status(db)->state |= Z9ST_UNRESOLVED;
    }
    ++t.used;
  }
  return 0;
}

void Z9FB_ExitAll(Z9Database* db) {
  if (db == nullptr) return;
  Z9FbInstance* inst = Instances(db);
  // Instances leave before their classes, so an exiting instance still finds its class data in
  // use.
  for (uint16_t i = 1, used = UsedInstances(db); i <= used; ++i) Send(inst[i], Z9FB_CMD_EXIT_INSTANCE, db);
  Z9FbClass* c = Classes(db);
  // Rows whose block this runtime lacks share the placeholder's word, which
  // is recognised once and then skipped: the placeholder ignores commands.
  uint32_t notBuilt = 0;
  for (uint16_t k = 0, used = UsedClasses(db); k < used; ++k) {
    // notBuilt starts at 0, so rows without a handler word are skipped here as well.
    if (c[k].handler == notBuilt) continue;
    BlockHandler h = Z9FB_Handler(c[k].handler);
    if (h == &Z9FB_NotBuilt) {
      notBuilt = c[k].handler;
    } else if (h) {
      h(Z9FB_CMD_EXIT_CLASS, db, c[k].classData, 0, nullptr);
    }
  }
}

// Sends the hook to flagged instances only, in row order. The flag is set when instances are
// initialised or kept, so a handler that changes its mind in between is not asked again.
void Z9FB_CycleHooks(Z9Database* db) {
  if (db == nullptr) return;
  Z9FbInstance* inst = Instances(db);
  for (uint16_t i = 1, used = UsedInstances(db); i <= used; ++i)
    if (inst[i].flags & Z9FB_WANTS_HOOK) Send(inst[i], Z9FB_CMD_CYCLE_HOOK, db);
}

void Z9FB_AfterBuild(Z9Database*) {}
void Z9FB_BeforeExit(Z9Database*) {}

// --- Handlers of what was not found --------------------------------------------------

int32_t Z9FB_NullBlock(uint16_t, Z9Database*, VmAddr, VmAddr, const uint8_t*) { return 0; }

// Same behaviour as the null block, but its address serves as a marker: the linker compares
// handlers with it to tell a named but absent block from a usable one.
int32_t Z9FB_NotBuilt(uint16_t, Z9Database*, VmAddr, VmAddr, const uint8_t*) { return 0; }

// Stands in for a function that was not found: it accepts the type check with 1 and clears the
// call's last operand, so the caller reads zero or an empty string instead of an old value.
int32_t Z9FB_NullFunction(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (db == nullptr || ops == nullptr) return 0;
  // The call's operand count stands in the word before the operand list.
  uint16_t n = z9::LoadLE16(ops - 2);
  if (n == 0) return 0;
  // With 3 operands the last index is read at byte 4 and the type word right behind the indices at
  // byte 6. With n = 0 neither exists, hence the return above.
  uint16_t index = z9::LoadLE16(ops + 2 * (n - 1));
  uint16_t type = z9::LoadLE16(ops + 2 * n);
  bool locked = false;
  uint32_t size = 0;
  if (type == Z9TYPE_STRING) {
    // A string is emptied through its own function, not by zeroing the bytes. A locked or unknown
    // variable stays as it is, as for the other types below.
    if (Z9Db_GetVarPtr(db, type, index, &locked, &size) != nullptr && !locked) Z9VMStr_Clear(db, index);
    return 0;
  }
  static constexpr uint16_t kZeroed[] = {Z9TYPE_BOOL, Z9TYPE_DINT, Z9TYPE_REAL, Z9TYPE_TIME,
                                         Z9TYPE_INT, Z9TYPE_LINT, Z9TYPE_LREAL};
  bool known = false;
  for (uint16_t k : kZeroed) known = known || k == type;
  // Types outside the list are left untouched rather than zeroed.
  if (!known) return 0;
  void* p = Z9Db_GetVarPtr(db, type, index, &locked, &size);
  if (p != nullptr && !locked) std::memset(p, 0, size);
  return 0;
}
