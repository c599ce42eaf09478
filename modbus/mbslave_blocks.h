// Modbus slave blocks: MBSLAVETCP (Modbus TCP on a port of the
// application's choice), MBSLAVEUDP and MBSLAVEUDPEX (one UDP socket, MBAP
// framing or a bare frame with CRC), all answering through the slave core.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Blk_MbSlaveTcp(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbSlaveUdp(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbSlaveUdpEx(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                           const uint8_t* ops);

inline constexpr uint32_t kZ9MbSlaveTcpInstance = 137260;
