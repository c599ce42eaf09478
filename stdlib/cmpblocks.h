// The three-way DINT comparison CMP and the byte splitter UNPACK8.
#pragma once

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_CMP);
Z9BLK_HANDLER(Z9Blk_Unpack8);
