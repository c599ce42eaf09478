// A plug-in block library for the registry tests, built in four variants:
// the user library (a custom function, a block with a cycle hook, a name
// without export and a name the built-in list already has), the motion
// library (one block), a library that declares itself invalid and one
// without blocks. It links nothing of the runtime: it reads the database
// through the stored table descriptors.
#include <cstdint>
#include <cstring>

// The runtime's database record, as the handlers' signature names it.
struct Z9Database;

namespace {

// Calls of each command and of the project hooks, read by the tests.
enum { kBegin, kEnd, kInitClass, kExitClass, kInitInst, kExitInst, kKeep, kHook, kRuns, kCounts };
int g_counts[kCounts];

// Host address of DINT `index`: table 8's data is the VM address at
// descriptor 8; VM addresses are offsets from db + 640 - table 0's address.
int32_t* Dint(Z9Database* db, uint16_t index) {
  uint8_t* d = reinterpret_cast<uint8_t*>(db);
  uint32_t t0, t8;
  std::memcpy(&t0, d, 4);
  std::memcpy(&t8, d + 8 * 16, 4);
  uint8_t* base = d + 640 - t0;
  return reinterpret_cast<int32_t*>(base + t8 + 4u * index);
}
uint8_t* Bool(Z9Database* db, uint16_t index) {
  uint8_t* d = reinterpret_cast<uint8_t*>(db);
  uint32_t t0, t6;
  std::memcpy(&t0, d, 4);
  std::memcpy(&t6, d + 6 * 16, 4);
  return d + 640 - t0 + t6 + index;
}
uint16_t Op(const uint8_t* ops, int k) {
  uint16_t v;
  std::memcpy(&v, ops + 2 * k, 2);
  return v;
}

int32_t Common(uint16_t command, int32_t classId, int32_t size) {
  switch (command) {
    case 1: return classId;
    case 3: return size;
    case 4: ++g_counts[kInitClass]; return 0;
    case 5: ++g_counts[kExitClass]; return 0;
    case 6: ++g_counts[kInitInst]; return 0;
    case 7: ++g_counts[kExitInst]; return 0;
    case 8: ++g_counts[kKeep]; return 0;
    case 9: return 1;
    default: return 0;
  }
}

#if defined(Z9TP_MOTION)
const char16_t* const kNames[] = {u"MOT_MOVE", nullptr};
#elif defined(Z9TP_EMPTY)
const char16_t* const kNames[] = {nullptr};
#else
const char16_t* const kNames[] = {u"PLUG_ADD", u"PLUG_GHOST", u"PLUG_CNT", u"CTU", nullptr};
#endif

}  // namespace

extern "C" {

int Z9Blocks_IsValid() {
#if defined(Z9TP_INVALID)
  return 0;
#else
  return 1;
#endif
}

const char16_t* Z9Blocks_GetBlockName(int index) {
  int n = sizeof kNames / sizeof kNames[0] - 1;
  return index >= 1 && index <= n ? kNames[index - 1] : nullptr;
}

void GetLibInfo(const char16_t** text) { *text = u"Test plug-in \u00e9"; }
void GetLibVer(const char16_t** text) { *text = u"1.2.3"; }
void Project_Begin() { ++g_counts[kBegin]; }
void Project_End() { ++g_counts[kEnd]; }

// The counters since the library was loaded.
const int* TestPlugin_Counts() { return g_counts; }

// Custom function: a, b -> a + b (output last, then its type code).
int32_t PLUG_ADD(uint16_t command, Z9Database* db, uint32_t, uint32_t, const uint8_t* ops) {
  if (command != 0) return Common(command, 0, 0);
  *Dint(db, Op(ops, 2)) = *Dint(db, Op(ops, 0)) + *Dint(db, Op(ops, 1));
  return 0;
}

// Block: EN BOOL -> COUNT DINT; counts the calls with EN; wants the cycle hook.
int32_t PLUG_CNT(uint16_t command, Z9Database* db, uint32_t, uint32_t instance, const uint8_t* ops) {
  if (command == 11) return 1;
  if (command == 10) {
    ++g_counts[kHook];
    return 0;
  }
  if (command != 0) return Common(command, 901, 4);
  ++g_counts[kRuns];
  uint8_t* d = reinterpret_cast<uint8_t*>(db);
  uint32_t t0;
  std::memcpy(&t0, d, 4);
  uint8_t* inst = d + 640 - t0 + instance;
  int32_t n;
  std::memcpy(&n, inst, 4);
  if (*Bool(db, Op(ops, 0))) ++n;
  std::memcpy(inst, &n, 4);
  *Dint(db, Op(ops, 1)) = n;
  return 0;
}

// A block the built-in list already has: never bound.
int32_t CTU(uint16_t command, Z9Database*, uint32_t, uint32_t, const uint8_t*) {
  if (command == 0) ++g_counts[kRuns];
  return Common(command, 6, 4);
}

// Motion block: IN DINT -> OUT DINT := IN * 2.
int32_t MOT_MOVE(uint16_t command, Z9Database* db, uint32_t, uint32_t, const uint8_t* ops) {
  if (command != 0) return Common(command, 902, 0);
  *Dint(db, Op(ops, 1)) = *Dint(db, Op(ops, 0)) * 2;
  return 0;
}

}  // extern "C"
