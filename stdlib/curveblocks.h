// Curve and step blocks: the sequential function chart steps ISFCSTEP and
// ISFCINITSTEP, which keep a step's state and active time on the cycle clock
// for generated chart code.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_ISFCSTEP);
Z9BLK_HANDLER(Z9Blk_ISFCINITSTEP);
