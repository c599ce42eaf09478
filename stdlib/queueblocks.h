// Queue, stack and alarm blocks: FIFO and LIFO over an array the application
// supplies (any element type but STRING), ALARM_M with a manual reset and
// ALARM_A that returns to idle by itself once acknowledged and gone.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_FIFO);
Z9BLK_HANDLER(Z9Blk_LIFO);
Z9BLK_HANDLER(Z9Blk_ALARM_M);
Z9BLK_HANDLER(Z9Blk_ALARM_A);
