// Modbus configuration sections of a code image: sized, built into table 30
// and bound to the application's variables, then asked a few requests over
// whatever areas the build made.
//
// Input: the section's bytes after its 8-byte head (records and list end).
//
// The image around the section is the same for every input of one length
// (the builder's layout depends on the section's length only): it is built
// once a length and kept in VM memory, and each input is written into its
// section, with the checksum brought up to date, which gives the bytes the
// builder gives for that input (checked against the builder every 1024
// inputs). Of the database's tables only table 30 depends on the section: the
// others are sized once, table 30 is sized per input by the call the sizing
// makes for it, and the database is laid out from those sizes the way
// Z9Db_Create does, in one block kept for all inputs and zeroed after each
// (a new block reads zero too). Built without the runtime's wiring: the
// Modbus subsystem, all the code under test calls, is registered here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/mbexchange.h"
#include "modbus/mbslave_entry.h"
#include "modbus/modbus_register.h"
#include "platform/bytes.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

constexpr size_t kMostInput = 4096;
// Databases up to this size share one block, zeroed after each input.
constexpr uint32_t kKeptDatabase = 4u << 20;

// Records are set raw: one "record" holding the whole input.
z9img::Bytes ImageWith(const uint8_t* data, size_t size, z9img::Layout* layout = nullptr) {
  z9img::ImageBuilder b;
  b.AddBool();
  b.AddInt();
  b.AddDint();
  b.AddLreal();
  b.AddString(8, "abc");
  b.AddProgram({68});
  b.SetModbusConfig(0, {z9img::Bytes(data, data + size)});
  return b.Build(layout);
}

uint32_t ByteSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// The image of one input length in VM memory, holding the last input of
// that length.
struct SizedImage {
  VmAddr at = 0;
  uint32_t size = 0;
  uint32_t records = 0;   // where the input lies (after the section's head)
  uint32_t checksum = 0;  // where the checksum word lies
  uint32_t inputSum = 0;  // byte sum of the input it holds
};

struct World {
  SizedImage images[kMostInput + 1];
  Z9DbTable desc[Z9DB_TABLE_COUNT];  // of an image with an empty section
  uint64_t runs = 0;
  VmAddr kept = 0;

  World() {
    Modbus_Register();
    const Z9CodeImage* empty = ImageFor(nullptr, 0);
    if (empty == nullptr || Z9Db_SizeTables(empty, desc) != 0) {
      std::fprintf(stderr, "fuzz image not sized\n");
      std::abort();
    }
  }

  const Z9CodeImage* ImageFor(const uint8_t* data, size_t size) {
    SizedImage& s = images[size];
    uint32_t sum = ByteSum(data, size);
    if (s.at == 0) {
      z9img::Layout l;
      z9img::Bytes bytes = ImageWith(data, size, &l);
      VmAddr a = VmMem_Alloc(static_cast<uint32_t>(bytes.size()));
      if (a == 0) return nullptr;
      std::memcpy(VmMem_Ptr(a), bytes.data(), bytes.size());
      s = {a, static_cast<uint32_t>(bytes.size()), l.extSections[z9img::kExtModbus] + 8, l.checksum, sum};
      return VmMem_As<const Z9CodeImage>(a);
    }
    uint8_t* p = VmMem_As<uint8_t>(s.at);
    if (size) std::memcpy(p + s.records, data, size);
    z9::StoreLE32(p + s.checksum, z9::LoadLE32(p + s.checksum) - s.inputSum + sum);
    s.inputSum = sum;
    if (++runs % 1024 == 0) {
      z9img::Bytes built = ImageWith(data, size);
      if (built.size() != s.size || std::memcmp(built.data(), p, s.size) != 0) {
        std::fprintf(stderr, "patched image differs from the built one (%zu bytes of input)\n", size);
        std::abort();
      }
    }
    return VmMem_As<const Z9CodeImage>(s.at);
  }

  // A database block of `total` bytes, all zero as a new one is: the kept
  // block when it is large enough, else a block of its own.
  Z9Database* Database(uint32_t total) {
    if (total <= kKeptDatabase) {
      if (kept == 0) kept = VmMem_Alloc(kKeptDatabase);
      return kept ? VmMem_As<Z9Database>(kept) : nullptr;
    }
    VmAddr a = VmMem_Alloc(total);
    return a ? VmMem_As<Z9Database>(a) : nullptr;
  }

  // Released the way Z9Db_Free does; the kept block is zeroed again.
  void Done(Z9Database* db, uint32_t total) {
    if (Z9Db_Addr(db) != kept) {
      Z9Db_Free(db);
      return;
    }
    Z9Db_ForgetDerived(db);
    std::memset(db, 0, total);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size > kMostInput) return 0;
  const Z9CodeImage* code = w.ImageFor(data, size);
  if (code == nullptr || Z9Code_CheckImage(code) != 0) return 0;
  Z9DbTable desc[Z9DB_TABLE_COUNT];
  std::memcpy(desc, w.desc, sizeof desc);
  desc[Z9DB_MODBUS].rawSize = Z9MB_RuntimeSize(code);
  uint32_t total = Z9Db_TotalSize(desc);
  if (total == 0) return 0;
  Z9Database* db = w.Database(total);
  if (db == nullptr) return 0;
  Z9Db_Install(db, desc);
  uint8_t* t = Z9Db_Table(db, Z9DB_MODBUS);
  uint32_t size30 = Z9Db_TableSize(db->table[Z9DB_MODBUS]);
  if (Z9MB_Build(code, t, size30) == 0 && Z9MB_BindVariables(t, db) == 0) {
    if (Z9MB_CheckSize(code, t, size30)) __builtin_trap();  // what it built in fits
    static const uint8_t kAsks[][12] = {
        {0, 1, 0, 0, 0, 6, 0, 3, 0, 0, 0, 10}, {0, 2, 0, 0, 0, 6, 0, 1, 0, 0, 0, 16},
        {0, 3, 0, 0, 0, 6, 0, 6, 0, 1, 0x12, 0x34}, {0, 4, 0, 0, 0, 6, 0, 4, 0, 0, 0, 1},
        {0, 5, 0, 0, 0, 6, 0, 5, 0, 1, 0xFF, 0}, {0, 6, 0, 0, 0, 6, 0, 2, 0, 0, 0, 4}};
    uint8_t ans[kZ9MbsFrameRoom];
    for (const auto& a : kAsks) {
      Z9MBS_ServeFrame(t, a, sizeof a, ans, true);
      Z9MBM_Exchange(t);
    }
    if (Z9MB_Rebuild(code, t, size30) == 0) Z9MB_BindVariables(t, db);
  }
  w.Done(db, total);
  return 0;
}
