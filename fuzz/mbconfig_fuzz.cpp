// Modbus configuration sections of a code image: sized, built into table 30
// and bound to the application's variables, then asked a few requests over
// whatever areas the build made.
//
// Input: the section's bytes after its 8-byte head (records and list end).
#include <cstdint>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/mbexchange.h"
#include "modbus/mbslave_entry.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

// Records are set raw: one "record" holding the whole input.
z9img::Bytes ImageWith(const uint8_t* data, size_t size) {
  z9img::ImageBuilder b;
  b.AddBool();
  b.AddInt();
  b.AddDint();
  b.AddLreal();
  b.AddString(8, "abc");
  b.AddProgram({68});
  b.SetModbusConfig(0, {z9img::Bytes(data, data + size)});
  return b.Build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  z9img::Bytes image = ImageWith(data, size);
  VmAddr img = VmMem_Alloc(static_cast<uint32_t>(image.size()));
  std::memcpy(VmMem_Ptr(img), image.data(), image.size());
  auto* code = VmMem_As<Z9CodeImage>(img);
  Z9Database* db = nullptr;
  uint32_t dbSize = 0;
  if (Z9Code_CheckImage(code) == 0 && Z9Db_Create(code, &db, &dbSize) == 0) {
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
    Z9Db_Free(db);
  }
  VmMem_Free(img);
  return 0;
}
