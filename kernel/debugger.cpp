// Debugger service (see debugger.h).
#include "kernel/debugger.h"

#include "platform/bytes.h"

uint16_t Z9Dbg_Serve(Z9Database* db, const uint8_t* request, uint16_t length, uint8_t* answer) {
  answer[0] = length > 0 ? request[0] : 0;
  answer[1] = kZ9DbgFailed;
  z9::StoreBE16(answer + 2, 0);
  return 4;
}

uint16_t Z9Dbg_QueryItems(Z9Database*, const uint8_t*, uint16_t, uint8_t*) { return 0; }
