// Random code through the verifier and the decoder; what they accept runs
// for a bounded number of instructions against a database built from a code
// image. Guard blocks
// of VM memory around the database and the code must stay untouched.
//
// Program code goes into one of two blocks kept for all inputs, at its end:
// it ends where a block of its own would (blocks are rounded up to 16 bytes,
// the padding zero), and the bytes before it hold the guard pattern. The two
// blocks take turns, so that program 1's code address changes from one input
// to the next and the interpreter decodes it again without being told to
// forget its decoded forms: their buffers are kept and reused, and an input
// allocates nothing for them.
//
// Each input starts from the database as built (its public variable table,
// which no input writes, is compared every 64 inputs instead of copied back)
// and releases, when it ends, what its code opened (files, sockets, blocks),
// as a stop does (code the verifier refuses runs nothing, and has nothing
// to release); every 4096 inputs the process's descriptor count is checked
// against the first one's.
//
// Input: byte 0 picks the mode (bit 0 clear: program 1, set: one-shot code;
// bit 1: opcodes made valid), the rest is the code (little-endian words).
//
// The data root the code's file functions work in is held in memory
// (FuzzRoot_UseMemory), with a file named as the image's texts are ("text"):
// every input starts from that root, put back after it, and reaches the
// file system through no system call. The code's sockets are bound to a
// loopback address of the target's own.
//
// The image names no block instances and no functions, so the code reaches
// no block: built without the runtime's wiring, the target registers what
// the code and the stop can call (the standard functions, the Modbus
// runtime's one among them, and the board I/O driver's and the Modbus
// runtime's entry points).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>

#include "fuzz/fuzzroot.h"
#include "io/io_register.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/lifecycle.h"
#include "modbus/modbus_register.h"
#include "platform/host/vmmem.h"
#include "platform/sockets.h"
#include "stdlib/stdfunc.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

constexpr uint32_t kGuard = 256;
constexpr uint32_t kMaxInput = 2048;
constexpr uint32_t kCodeArea = kMaxInput;  // a multiple of 16, above any code
constexpr uint8_t kPattern = 0xA5;
// Steps of the bounded run: a step runs from its slot up to the next jump
// back (or program call or return), one pass of a loop. 500 passes take a
// loop well past the highest hit count the fuzzer tells apart (128 and
// more); further passes repeat what it has seen. In 600 s runs from the
// seeds the target ran nearly twice as many inputs at 500 as at 2000 and
// reached more (7,647 edges and 27,306 features against 6,474 and 19,081).
constexpr int kMaxSteps = 500;

VmAddr Guard(uint32_t size = kGuard) {
  VmAddr a = VmMem_Alloc(size);
  std::memset(VmMem_Ptr(a), kPattern, size);
  return a;
}

bool Intact(VmAddr a, uint32_t size = kGuard) {
  static const std::vector<uint8_t> pattern(kCodeArea, kPattern);
  return std::memcmp(VmMem_Ptr(a), pattern.data(), size) == 0;
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// What a stop releases: blocks' exit, the Modbus client, bindings and the
// resource table (files, sockets, memory blocks).
void Release(Z9Database* db) { Z9VM_Stop(db, nullptr, nullptr, nullptr); }

struct World {
  VmAddr guards[5];
  VmAddr codeAreas[2] = {};  // program code; guards[3] and [4] are allocated right after them
  int turn = 0;              // the code area the next program takes
  VmAddr image = 0;
  Z9Database* db = nullptr;
  uint32_t dbSize = 0;
  std::vector<uint8_t> snapshot;
  uint32_t pubFrom = 0, pubTo = 0;  // the public variable table's bytes
  uint32_t restores = 0;

  World() {
    const std::string& root = FuzzRoot_UseMemory("interp");
    if (root.empty() || !MemFiles_Put(root + "/text", "fuzz file\n")) {
      std::fprintf(stderr, "fuzz data root not made\n");
      std::abort();
    }
    MemFiles_Save();
    // The code's sockets take a loopback address of their own: what it
    // sends or connects to reaches no other host.
    if (Z9Sock_SetBindAddress("127.0.0.73") != 0) std::abort();
    Stdlib_RegisterFunctions();
    Modbus_RegisterRuntime();
    IO_RegisterDriver();
    z9img::ImageBuilder b;
    b.SetName("FUZZ").SetIdentity(1, 1);
    for (int i = 0; i < 8; ++i) {
      b.AddBool(i & 1);
      b.AddInt(int16_t(i * 1000 - 3000));
      b.AddDint(i - 4);
      b.AddReal(float(i) / 3);
      b.AddLint(int64_t(i) << 40);
      b.AddTime(uint32_t(i) * 100);
      b.AddString(uint8_t(i * 3 + 4), "text");
    }
    b.SetTimerCount(4).SetSfcCounts(6, 6);
    b.SetInstanceMemory(64, 0, {{20, {5, 2, 'a', 'b', 0}}});
    b.SetExtensionLevel(20);
    b.AddProgram({68});          // program 1: replaced by the input
    b.AddProgram({261, 1, 68});  // program 2: a callee
    b.SetCycleList({1, 2});
    std::vector<uint8_t> bytes = b.Build();
    guards[0] = Guard();
    image = VmMem_Alloc(uint32_t(bytes.size()));
    std::memcpy(VmMem_Ptr(image), bytes.data(), bytes.size());
    guards[1] = Guard();
    const Z9CodeImage* code = VmMem_As<const Z9CodeImage>(image);
    uint16_t r = Z9Db_Create(code, &db, &dbSize);
    if (r == 0) r = Z9VM_InitDb(code, db, false);
    if (r != 0) {
      std::fprintf(stderr, "fuzz database not built: %u\n", r);
      std::abort();
    }
    guards[2] = Guard();
    for (int i = 0; i < 2; ++i) {
      codeAreas[i] = Guard(kCodeArea);
      guards[3 + i] = Guard();
    }
    snapshot.assign(reinterpret_cast<uint8_t*>(db), reinterpret_cast<uint8_t*>(db) + dbSize);
    pubFrom = db->table[Z9DB_PUBVARS].data - Z9Db_Addr(db);
    pubTo = pubFrom + Z9Db_TableSize(db->table[Z9DB_PUBVARS]);
  }

  // Puts the database back as built. The public variable table (most of
  // the database) is written only by the publication service, which no
  // input reaches: it is skipped, and compared every 64 inputs instead (a
  // change there is a stray write).
  void Restore() {
    uint8_t* d = reinterpret_cast<uint8_t*>(db);
    if (restores++ % 64 == 0 && std::memcmp(d + pubFrom, snapshot.data() + pubFrom, pubTo - pubFrom) != 0) {
      std::fprintf(stderr, "the public variable table was written\n");
      std::abort();
    }
    std::memcpy(d, snapshot.data(), pubFrom);
    std::memcpy(d + pubTo, snapshot.data() + pubTo, dbSize - pubTo);
  }
};

// With bit 1 of the mode byte, every instruction's opcode word becomes a
// valid opcode (its value modulo 568, moved to the next valid number), so
// that the fuzzer reaches the handlers and not only the verifier's refusals.
void MakeOpcodesValid(uint8_t* code, uint32_t len) {
  uint32_t words = len / 2, at = 0;
  while (at < words) {
    uint16_t op = uint16_t((code[2 * at] | code[2 * at + 1] << 8) % kZ9Op_TableSize);
    while (!kZ9Ops[op].valid()) op = uint16_t((op + 1) % kZ9Op_TableSize);
    code[2 * at] = uint8_t(op);
    code[2 * at + 1] = uint8_t(op >> 8);
    const Z9OpInfo& info = kZ9Ops[op];
    uint32_t countAt = at + uint32_t(info.wordOf(info.countAt));
    uint32_t n = info.countAt && countAt < words ? (code[2 * countAt] | code[2 * countAt + 1] << 8) : 0;
    at += uint32_t(info.length(int(n % 64)));
    if (info.countAt && countAt < words) {
      code[2 * countAt] = uint8_t(n % 64);
      code[2 * countAt + 1] = 0;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 1 || size > kMaxInput) return 0;
  w.Restore();
  bool oneShot = data[0] & 1;
  uint32_t len = uint32_t(size - 1) & ~1u;
  VmAddr code;
  Z9VMProgram& p1 = Z9Db_Table<Z9VMProgram>(w.db, Z9DB_PROGRAMS)[1];
  // The code areas hold the guard pattern but for the program code at the
  // end of the one this input takes (none for one-shot code).
  VmAddr area = w.codeAreas[w.turn], other = w.codeAreas[w.turn ^ 1];
  uint32_t before = kCodeArea;
  if (oneShot) {
    if (len > Z9DB_ONESHOT_SIZE - 2) return 0;
    code = w.db->table[Z9DB_ONESHOT].data;
    std::memcpy(VmMem_Ptr(code), data + 1, len);
    if (data[0] & 2) MakeOpcodesValid(VmMem_As<uint8_t>(code), len);
    VmMem_As<uint8_t>(code)[len] = 68;
    VmMem_As<uint8_t>(code)[len + 1] = 0;
  } else {
    if (len == 0) return 0;
    uint32_t room = (len + 15) & ~15u;
    before = kCodeArea - room;
    code = area + before;
    uint8_t* c = VmMem_As<uint8_t>(code);
    std::memcpy(c, data + 1, len);
    std::memset(c + len, 0, room - len);
    if (data[0] & 2) MakeOpcodesValid(c, len);
    p1.code = code;
    p1.codeSize = len;
    // Program 1's decoded form is of the other area's code (or of none:
    // the decoder keeps no form of code the verifier refused).
    w.turn ^= 1;
  }
  static uint32_t runs = 0;
  static int descriptors = -1;
  Z9VMFrame f;
  uint16_t result;
  Z9Status* st = Z9Db_Status(w.db);
  // The interpreter verifies the code and decodes it; null when the
  // verifier refused it, and nothing ran.
  const Z9VMSlot* s = Z9VM_Enter(f, w.db, st, code, len, oneShot ? 0 : 1, &result);
  bool ran = s != nullptr;
  for (int n = 0; s && n < kMaxSteps; ++n) s = s->run(f, s);
  Z9VM_Leave(f);
  for (VmAddr g : w.guards)
    if (!Intact(g)) std::abort();
  if (!Intact(area, before) || !Intact(other, kCodeArea)) std::abort();
  if (ran) {
    Release(w.db);
    MemFiles_Restore();
  }
  std::memset(VmMem_As<uint8_t>(area) + before, kPattern, kCodeArea - before);
  if (runs++ % 4096 == 0) {
    int now = OpenDescriptors();
    if (descriptors < 0) descriptors = now;
    if (now > descriptors + 16) {
      std::fprintf(stderr, "descriptors grew from %d to %d\n", descriptors, now);
      std::abort();
    }
  }
  return 0;
}
