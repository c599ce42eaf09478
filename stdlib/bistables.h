// Bistable blocks: RS, SR, the semaphore SEMA and the toggle FLIPFLOP.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_RS);
Z9BLK_HANDLER(Z9Blk_SR);
Z9BLK_HANDLER(Z9Blk_Sema);
Z9BLK_HANDLER(Z9Blk_FlipFlop);
