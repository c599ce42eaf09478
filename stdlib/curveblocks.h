// Curve and step blocks: the signal player SIGPLAY (a time and value curve
// of the code image played with linear interpolation), CURVELIN, Y(X) interpolated over two REAL arrays,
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
Z9BLK_HANDLER(Z9Blk_SIGPLAY);

// The signal `number` (from 1) of the running code image when it exists, lies
// inside the image and has at least two points; its duration (the last
// point's time) is set, 0 when there is none.
const uint8_t* StdBlock_FindSignal(const Z9Database* db, int32_t number, uint32_t* duration);
// The value of a signal (u32 point count, then time ms u32 and REAL value
// per point) at time t, interpolated linearly between points.
float StdBlock_SignalValueAt(const uint8_t* signal, uint32_t t);
