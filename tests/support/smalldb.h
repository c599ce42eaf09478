// A small hand-built database in VM memory (no code image): every variable
// class with 16 entries, 4 STRINGs, programs, SFC steps and transitions,
// error queue, one-shot buffer, call stack, 8 public variable entries and
// optional instance memory.
// Header-only, so the fuzz targets can use it too.
#pragma once

#include <cstdint>

#include "kernel/database.h"

namespace z9test {

inline constexpr uint16_t kSmallDbVars = 16;

// Allocates and links the database; free it with VmMem_Free(Z9Db_Addr(db)).
inline Z9Database* NewSmallDb(uint32_t instanceMemory) {
  Z9DbTable d[Z9DB_TABLE_COUNT] = {};
  auto items = [&](int n, uint16_t size, uint16_t cap) {
    d[n].itemSize = size;
    d[n].capacity = cap;
  };
  items(Z9DB_STATUS, 248, 1);
  d[Z9DB_ERRORS].rawSize = 128;
  items(Z9DB_ONESHOT, 1, 1024);
  d[Z9DB_EXEC].rawSize = 112;
  items(Z9DB_PROGRAMS, 24, 4);
  items(Z9DB_LOCKS, 1, kSmallDbVars);
  items(Z9DB_VAR8, 1, kSmallDbVars);
  items(Z9DB_VAR16, 2, kSmallDbVars);
  items(Z9DB_VAR32, 4, kSmallDbVars);
  items(Z9DB_VAR64, 8, kSmallDbVars);
  items(Z9DB_TIME, 4, kSmallDbVars);
  items(Z9DB_STRPTRS, 4, 4);
  d[Z9DB_STRBUF].rawSize = 64;
  items(Z9DB_STEPS, 12, 4);
  items(Z9DB_TRANSITIONS, 4, 4);
  items(Z9DB_UNRESOLVED, 16, 16);
  items(Z9DB_CALLSTACK, 4, 8);
  items(Z9DB_PUBVARS, 36, 8);
  d[Z9DB_INSTMEM].rawSize = instanceMemory;
  VmAddr a = VmMem_Alloc(Z9Db_TotalSize(d));
  if (a == 0) return nullptr;
  Z9Database* db = VmMem_As<Z9Database>(a);
  Z9Db_Install(db, d);
  return db;
}

}  // namespace z9test
