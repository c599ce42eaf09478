// MBMASTERTCP and MBMASTERRTU: single Modbus requests that a program sends
// itself, over a TCP connection or a serial port that the block opens. A
// rising edge of EN connects; each rising edge of REQ sends one request
// built from the inputs, whose reply is unpacked into the data array. One
// step per call; nothing waits.
//
// Errors: 1 function not supported, 128 reply timeout, 129 CRC, 130
// connection failed or broken (also a reply for another unit or function),
// 200 unit, 201 address, 202 reply that does not fit the request or the
// array, 203 array type, 204 count; an exception reply gives its exception
// code.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Blk_MbMasterTcp(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);
int32_t Z9Blk_MbMasterRtu(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance, const uint8_t* ops);

inline constexpr uint32_t kZ9MbMasterInstance = 332;

// Instance fields.
namespace z9mbblk {
constexpr uint32_t kStart = 0, kTransaction = 4, kFrameLength = 6, kBytesDone = 8, kReadCount = 10, kState = 12,
                   kError = 13, kDone = 14, kLastEnable = 15, kLastRequest = 16, kFrame = 17, kSocket = 280,
                   kPort = 284, kUnit = 292, kFunction = 293, kSentLength = 294, kEcho = 296, kText = 298;
constexpr uint32_t kFrameSize = 262;
constexpr uint32_t kTextSize = kZ9MbMasterInstance - kText;  // NUL included
}  // namespace z9mbblk

// Unpacks a complete reply of `n` bytes (PDU from the unit byte; RTU with its
// CRC) for the request the instance sent into the data array; the error
// code (0 = good). Exposed for the fuzz target and the tests.
uint8_t Z9MBB_ParseReply(const uint8_t* inst, const uint8_t* pdu, uint32_t n, bool rtu, uint16_t type,
                         uint8_t* data, uint32_t elements);
