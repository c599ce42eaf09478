// The GSM blocks: GSM_OPEN opens the modem and keeps polling it,
// GSM_SEND_SMS sends one message per rising edge of EN, GSM_READ_SMS hands
// received messages to the application one at a time.
#pragma once

#include <cstdint>

#include "kernel/blocklists.h"

int32_t GsmBlk_Open(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                    const uint8_t* operands);
int32_t GsmBlk_SendSms(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                       const uint8_t* operands);
int32_t GsmBlk_ReadSms(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instance,
                       const uint8_t* operands);

// Their rows for the block registry.
const Z9FbBlockRow* GsmBlocks_Rows(uint32_t* count);

// GSM_SEND_SMS status codes beyond the modem's errors.
constexpr int16_t kGsmSendNew = 0;
constexpr int16_t kGsmSendAccepted = 1;
constexpr int16_t kGsmSendWaitClaim = 2;
constexpr int16_t kGsmSendSending = 3;
constexpr int16_t kGsmSendSent = 4;
constexpr int16_t kGsmSendNoModem = -5;
constexpr int16_t kGsmSendBadPhone = -6;
constexpr int16_t kGsmSendRefused = -7;
constexpr int16_t kGsmSendBadCodePage = -8;

// The instance number of the GSM_SEND_SMS that holds the sender claim (0:
// none); for tests.
uint32_t GsmBlocks_SenderClaim();
