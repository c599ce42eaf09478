// Signal processing blocks: the DINT stack STACKINT, the running means
// AVERAGE and AVERAGEL over up to 128 samples, the comparators HYSTER and
// HYSTERACC, the limit alarm LIM_ALRM, INTEGRAL, the smoothed DERIVATE, the
// signal generator SIG_GEN and the rate-limited RAMP. The time-based ones
// measure on the cycle clock with the day-modulo elapsed rule.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_STACKINT);
Z9BLK_HANDLER(Z9Blk_AVERAGE);
Z9BLK_HANDLER(Z9Blk_AVERAGEL);
Z9BLK_HANDLER(Z9Blk_HYSTER);
Z9BLK_HANDLER(Z9Blk_HYSTERACC);
Z9BLK_HANDLER(Z9Blk_LIM_ALRM);
Z9BLK_HANDLER(Z9Blk_INTEGRAL);
Z9BLK_HANDLER(Z9Blk_DERIVATE);
Z9BLK_HANDLER(Z9Blk_SIG_GEN);
Z9BLK_HANDLER(Z9Blk_RAMP);
