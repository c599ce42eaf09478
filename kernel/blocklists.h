// The two static block lists of the registry: the built-in standard blocks
// (54 rows in registry order) and the custom block table (163 rows, ended by
// a row without handler). Rows whose blocks are not built yet carry
// Z9FB_NotBuilt, so the linker reports an application naming them as
// unresolved.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

struct Z9FbBlockRow {
  const char* name;
  BlockHandler handler;
};

constexpr uint32_t Z9FB_BUILTIN_COUNT = 54;
constexpr uint32_t Z9FB_CUSTOM_COUNT = 163;

// The built-in list; *count := its number of rows. The custom block table is
// walked with CustomBlockTable_First and _Next (kernel/fbreg.h).
const Z9FbBlockRow* Z9FB_BuiltinList(uint32_t* count);
