#include "stdlib/stdfunc.h"

#include "kernel/errlog.h"
#include "platform/bytes.h"

// The function table is not built yet: every number fails as an empty entry.
int Z9VMSf_Call(Z9Database* db, const uint8_t* w1) {
  Z9Log_PushError(db, kZ9Err_StdFunctionFailed, static_cast<int16_t>(z9::LoadLE16(w1)), 0);
  return 0;
}
