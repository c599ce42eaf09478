// A hot-restart image as stored on disk: the code store's check must refuse
// every image whose tables would not lie inside its own block once linked.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/codestore.h"
#include "kernel/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const VmAddr image = VmMem_Alloc(static_cast<uint32_t>(size));
  if (image == 0) return 0;
  std::memcpy(VmMem_Ptr(image), data, size);
  if (Z9Mem_CheckHotImage(image, static_cast<uint32_t>(size), 0) == 0) {
    auto* db = VmMem_As<Z9Database>(image);
    Z9Db_LinkTables(db);
    for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
      const uint32_t len = Z9Db_TableSize(db->table[n]);
      if (len != 0 && !VmMem_Contains(db->table[n].data, len)) std::abort();
    }
  }
  VmMem_Free(image);
  return 0;
}
