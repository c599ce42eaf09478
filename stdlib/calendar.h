// Calendar blocks: DTAT (a pulse at a date and time of day), DTEVERY (a pulse
// every N days plus a time) and DTCURDATETIME (the current date and time in
// parts). DTAT and DTCURDATETIME read the kernel clock; DTEVERY measures on
// the cycle clock.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_DTAT);
Z9BLK_HANDLER(Z9Blk_DTEvery);
Z9BLK_HANDLER(Z9Blk_DTCurDateTime);
