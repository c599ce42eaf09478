// The two static block lists of the registry: the built-in standard blocks
// (54 rows in registry order) and the custom block table (163 rows, ended by
// a row without name). The rows keep their names, order and class numbers
// here; their handlers come from the libraries that own the blocks, which
// hand them in at start (Z9FB_SetHandlers). A row no library has filled
// carries Z9FB_NotBuilt, so the linker reports an application naming it as
// unresolved.
#pragma once

#include <cstddef>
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

// Binds the handlers of `rows` to the rows of the same name in both lists
// (every row of that name). Answers the number of rows whose name is in
// neither list.
uint32_t Z9FB_SetHandlers(const Z9FbBlockRow* rows, uint32_t count);
template <size_t N>
uint32_t Z9FB_SetHandlers(const Z9FbBlockRow (&rows)[N]) {
  return Z9FB_SetHandlers(rows, static_cast<uint32_t>(N));
}
