// Curve and step blocks: CURVELIN, Y(X) interpolated over two REAL arrays,
// SURFLIN, Z(X, Y) interpolated bilinearly over a table (arrays as operand
// pairs first, count, read only inside their table), and the sequential function chart steps ISFCSTEP and
// ISFCINITSTEP, which keep a step's state and active time on the cycle clock
// for generated chart code.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_ISFCSTEP);
Z9BLK_HANDLER(Z9Blk_ISFCINITSTEP);
Z9BLK_HANDLER(Z9Blk_CURVELIN);
Z9BLK_HANDLER(Z9Blk_SURFLIN);
