// Edge detection blocks R_TRIG and F_TRIG.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_RTrig);
Z9BLK_HANDLER(Z9Blk_FTrig);
