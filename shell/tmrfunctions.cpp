#include "shell/tmrfunctions.h"

#include "shell/stopwatch.h"
#include "stdlib/blockpins.h"

namespace {

using BackEnd = void (*)(int32_t number, int32_t* result);

// The result keeps its value where the back end leaves it, and is not written
// while locked. A call with fewer than two operands does nothing.
int32_t RunTmr(BackEnd backEnd, uint16_t command, Z9Database* db, const uint8_t* operands) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || db == nullptr || operands == nullptr || z9::LoadLE16(operands - 2) < 2) return 0;
  Z9BlkCall c{db, nullptr, operands};
  int32_t result = c.Dint(1);
  backEnd(c.Dint(0), &result);
  c.SetDint(1, result);
  return 0;
}

}  // namespace

#define Z9TMR_FUNCTION(name, backEnd)                                                        \
  int32_t name(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* operands) { \
    return RunTmr(&backEnd, command, db, operands);                                          \
  }

Z9TMR_FUNCTION(Z9Tmr_Start, Stopwatch_TmrStart)
Z9TMR_FUNCTION(Z9Tmr_Get, Stopwatch_TmrGet)
Z9TMR_FUNCTION(Z9Tmr_Reset, Stopwatch_TmrReset)
Z9TMR_FUNCTION(Z9Tmr_Stop, Stopwatch_TmrStop)
