// Serial port blocks: SERIO sends and receives STRING values, SERIO_B windows
// of USINT arrays. The instance is the block's own ComPort record: the port
// is open while EN is TRUE, closed when EN falls or the instance is released
// (command 7), and kept open over a hot start or on-line change. Nothing
// waits: reads take what has arrived, writes queue into the transmit ring.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_SERIO);
Z9BLK_HANDLER(Z9Blk_SERIO_B);
