#include "kernel/stdfunc.h"

#include "kernel/errlog.h"
#include "platform/bytes.h"

namespace {
std::array<Z9VMSf_Entry, Z9VMSF_COUNT> g_table{};
}  // namespace

const std::array<Z9VMSf_Entry, Z9VMSF_COUNT>& Z9VMSf_Table = g_table;

void Z9VMSf_SetRows(std::span<const Z9VMSf_Row> rows) {
  for (const Z9VMSf_Row& r : rows)
    if (r.number < Z9VMSF_COUNT) g_table[r.number] = {r.handler, r.operands, r.name};
}

int Z9VMSf_Call(Z9Database* db, const uint8_t* w1) {
  uint16_t number = z9::LoadLE16(w1);
  if (number < Z9VMSF_COUNT) {
    const Z9VMSf_Entry& e = g_table[number];
    // A call with fewer operands than the function reads is refused rather
    // than letting the handler read the words after the instruction. Only
    // the low byte of the handler's answer counts.
    if (e.handler != nullptr && z9::LoadLE16(w1 + 2) >= e.operands && (e.handler(db, w1 + 4) & 0xFF) != 0)
      return 1;
  }
  if (number != Z9VMSF_HALT_IF)
    Z9Log_PushError(db, kZ9Err_StdFunctionFailed, static_cast<int16_t>(number), 0);
  return 0;
}
