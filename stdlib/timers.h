// Timer blocks: the IEC timers TON, TOF and TP, TOFR and TPR with a reset
// input, the one-call pulse PLS, the blinkers BLINK and BLINKA, and the
// accumulating timers TMU, TMD and TMUSEC. All but TMUSEC measure on the
// cycle clock with the day-modulo elapsed rule; TMUSEC counts run-time
// seconds.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_TON);
Z9BLK_HANDLER(Z9Blk_TOF);
Z9BLK_HANDLER(Z9Blk_TP);
Z9BLK_HANDLER(Z9Blk_TOFR);
Z9BLK_HANDLER(Z9Blk_TPR);
Z9BLK_HANDLER(Z9Blk_PLS);
Z9BLK_HANDLER(Z9Blk_Blink);
Z9BLK_HANDLER(Z9Blk_BlinkA);
Z9BLK_HANDLER(Z9Blk_TMU);
Z9BLK_HANDLER(Z9Blk_TMD);
Z9BLK_HANDLER(Z9Blk_TMUSEC);
