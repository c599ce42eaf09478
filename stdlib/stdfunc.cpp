#include "stdlib/stdfunc.h"

#include <span>

#include "kernel/errlog.h"
#include "modbus/mbslave.h"
#include "platform/bytes.h"
#include "stdlib/arrfn.h"
#include "stdlib/blockpins.h"
#include "stdlib/filefn.h"
#include "stdlib/intfn.h"
#include "stdlib/mathfn.h"
#include "stdlib/sockfn.h"
#include "stdlib/strfn.h"
#include "stdlib/sysfn.h"
#include "stdlib/textfn.h"

Z9VMSF_HANDLER(Z9VMSf_Unavailable) {
  (void)db;
  (void)operands;
  return 0;
}

namespace {

// Numbers kept in the table that the runtime does not offer.
constexpr uint16_t kUnavailable[] = {13,  127, 128, 129, 130, 131, 143, 144, 145, 146, 147,
                                     187, 188, 189, 190, 191, 192, 193, 194, 195, 199, 206,
                                     207, 208, 209, 210, 211, 212, 213, 220};
static_assert(sizeof kUnavailable / sizeof kUnavailable[0] == 30);

// Numbers 216 and 217: succeed and write nothing.
Z9VMSF_HANDLER(Nop) {
  (void)db;
  (void)operands;
  return 1;
}

// HALT_IF (B; IN B): a TRUE input fails the call, which stops the program
// without an error event; FALSE is written to the output.
Z9VMSF_HANDLER(HaltIf) {
  Z9BlkCall c{db, nullptr, operands};
  if (c.Bool(1)) return 0;
  c.SetBool(0, false);
  return 1;
}

const Z9VMSf_Row kTableRows[] = {
    {Z9VMSF_HALT_IF, "HALT_IF", 2, &HaltIf},
    {216, "NOP_216", 0, &Nop},
    {217, "NOP_217", 0, &Nop},
    {218, "MODBUS_DEVICE_ID", 6, &Z9VMSf_ModbusDeviceId},
};

void Put(std::array<Z9VMSf_Entry, Z9VMSF_COUNT>& t, std::span<const Z9VMSf_Row> rows) {
  for (const Z9VMSf_Row& r : rows) t[r.number] = {r.handler, r.operands, r.name};
}

// The family Parts' rows; numbers of families not built yet stay empty.
std::array<Z9VMSf_Entry, Z9VMSF_COUNT> BuildTable() {
  std::array<Z9VMSf_Entry, Z9VMSF_COUNT> t{};
  for (uint16_t n : kUnavailable) t[n] = {&Z9VMSf_Unavailable, 0, nullptr};
  Put(t, kTableRows);
  Put(t, Z9Math_Rows());
  Put(t, Z9Str_Rows());
  Put(t, Z9Text_Rows());
  Put(t, Z9Int_Rows());
  Put(t, Z9Sys_Rows());
  Put(t, Z9Sock_Rows());
  Put(t, Z9File_Rows());
  Put(t, Z9Arr_Rows());
  return t;
}

}  // namespace

const std::array<Z9VMSf_Entry, Z9VMSF_COUNT> Z9VMSf_Table = BuildTable();

int Z9VMSf_Call(Z9Database* db, const uint8_t* w1) {
  uint16_t number = z9::LoadLE16(w1);
  if (number < Z9VMSF_COUNT) {
    const Z9VMSf_Entry& e = Z9VMSf_Table[number];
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
