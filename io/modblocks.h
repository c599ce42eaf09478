// The module block families (modblocks_*.cpp) behind the frame of
// io/modblock.h, and the small pieces several of them share.
#pragma once

#include "io/modblock.h"

extern const ModFamily kModWriteDO, kModReadDI, kModReadWriteDIO;
extern const ModFamily kModWriteAO, kModAO9216, kModAO9214;
extern const ModFamily kModReadAI, kModAI9101, kModAI9104, kModAI9203, kModAI9119, kModAI9402;
extern const ModFamily kModCounter, kModGps;

// Falling edge that changes nothing beyond the online output.
void ModBlock_NoFall(const ModCall& c);
