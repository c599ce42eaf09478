#include "stdlib/stdfunc.h"

#include <array>
#include <iterator>

#include "kernel/errlog.h"
#include "platform/bytes.h"
#include "stdlib/arrfn.h"
#include "stdlib/blockpins.h"
#include "stdlib/filefn.h"
#include "stdlib/intfn.h"
#include "stdlib/mathfn.h"
#include "stdlib/sockfn.h"
#include "stdlib/strfn.h"
#include "stdlib/sysfn.h"
#include "stdlib/tablefn.h"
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
};

}  // namespace

void Stdlib_RegisterFunctions() {
  std::array<Z9VMSf_Row, std::size(kUnavailable)> unavailable{};
  for (size_t i = 0; i < unavailable.size(); ++i) unavailable[i] = {kUnavailable[i], nullptr, 0, &Z9VMSf_Unavailable};
  Z9VMSf_SetRows(unavailable);
  Z9VMSf_SetRows(kTableRows);
  Z9VMSf_SetRows(Z9Math_Rows());
  Z9VMSf_SetRows(Z9Str_Rows());
  Z9VMSf_SetRows(Z9Text_Rows());
  Z9VMSf_SetRows(Z9Int_Rows());
  Z9VMSf_SetRows(Z9Sys_Rows());
  Z9VMSf_SetRows(Z9Table_Rows());
  Z9VMSf_SetRows(Z9Sock_Rows());
  Z9VMSf_SetRows(Z9File_Rows());
  Z9VMSf_SetRows(Z9Arr_Rows());
}

