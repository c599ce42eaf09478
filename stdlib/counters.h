// Counter blocks CTU, CTD and CTUD. The count inputs are levels: a counter
// moves one step in every call while its input is TRUE.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_CTU);
Z9BLK_HANDLER(Z9Blk_CTD);
Z9BLK_HANDLER(Z9Blk_CTUD);
