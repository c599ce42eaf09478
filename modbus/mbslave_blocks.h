// Modbus slave blocks: MBSLAVETCP (Modbus TCP on a port of the
// application's choice), MBSLAVEUDP and MBSLAVEUDPEX (one UDP socket, MBAP
// framing or a bare frame with CRC), MBSLAVERTU and MBSLAVERTUEX (Modbus
// RTU on a serial port with their own frame parser), all answering through
// the slave core.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Blk_MbSlaveTcp(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbSlaveUdp(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbSlaveUdpEx(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                           const uint8_t* ops);

int32_t Z9Blk_MbSlaveRtu(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbSlaveRtuEx(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                           const uint8_t* ops);

inline constexpr uint32_t kZ9MbSlaveTcpInstance = 137260;
inline constexpr uint32_t kZ9MbSlaveRtuInstance = 576;
// Bytes held this long without a complete frame are discarded (cycle clock ms).
inline constexpr uint32_t kZ9MbRtuStall = 5000;

// Last-byte stamps of the RTU blocks, one per port number (tests).
void Z9MBS_ResetRtuStamps();

// The RTU blocks' receive step without a port (fuzz target, tests): appends
// up to n bytes to the instance's receive buffer (what fits in its 256),
// parses it and answers the length of the answer it left pending (0: none).
uint16_t Z9MBS_RtuTake(Z9Database* db, uint8_t* instance, const uint8_t* bytes, uint16_t n, uint8_t unit,
                       uint8_t unitInput, const char* name);
