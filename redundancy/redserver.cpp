#include "redundancy/redserver.h"

std::atomic<uint8_t> RedSwapFlag{0};
