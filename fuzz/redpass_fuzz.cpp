// A data pass from a hostile active controller: the backup's receiver must
// write only inside the exchanged tables of its database, never into the
// descriptors or past the block, whatever the records say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/database.h"
#include "redundancy/redpass.h"
#include "tests/support/smalldb.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

bool Read(void* c, uint8_t* buffer, uint32_t n) {
  auto* s = static_cast<Source*>(c);
  if (s->size - s->at < n) return false;
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return true;
}

bool Accept(void*) { return true; }
bool AcceptData(void*, const uint8_t*, uint32_t) { return true; }

// The database as built, and the byte ranges of it outside the exchanged
// tables (the descriptors among them), worked out once.
struct World {
  Z9Database* db = z9test::NewSmallDb(0);
  uint32_t dbSize = 0;
  std::vector<uint8_t> snapshot;
  std::vector<std::pair<uint32_t, uint32_t>> kept;  // offset, length

  World() {
    if (db == nullptr) return;
    dbSize = Z9Db_TotalSize(db->table);
    auto* block = VmMem_As<uint8_t>(VmMem_Addr(db));
    snapshot.assign(block, block + dbSize);
    std::vector<bool> exchanged(dbSize, false);
    for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
      uint32_t len = Red_ExchangedSize(n, db->table[n]);
      uint32_t off = db->table[n].data - VmMem_Addr(db);
      for (uint32_t i = 0; i < len && off + i < dbSize; ++i) exchanged[off + i] = true;
    }
    for (uint32_t i = 0; i < Z9DB_HEADER_SIZE && i < dbSize; ++i) exchanged[i] = false;
    for (uint32_t i = 0; i < dbSize;) {
      if (exchanged[i]) {
        ++i;
        continue;
      }
      uint32_t from = i;
      while (i < dbSize && !exchanged[i]) ++i;
      kept.emplace_back(from, i - from);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (w.db == nullptr) return 0;
  auto* block = VmMem_As<uint8_t>(VmMem_Addr(w.db));
  Source src{data, size, 0};
  RedReader reader{&Read, &src};
  RedPassTarget t{};
  t.db = w.db;
  t.dbSize = w.dbSize;
  t.fileStart = &Accept;
  t.fileData = &AcceptData;
  t.fileEnd = &Accept;
  Red_ReceivePass(&reader, &t);
  // The descriptors never change; bytes outside the exchanged tables neither.
  for (const auto& [off, len] : w.kept)
    if (std::memcmp(w.snapshot.data() + off, block + off, len) != 0) std::abort();
  std::memcpy(block, w.snapshot.data(), w.dbSize);
  return 0;
}
