// Message, string and scaling functions: PUB_STRING registers a STRING for
// an HMI string register in the application's first cycle; MSGARY_W appends
// a time-stamped message to the alarm message file that the HMI program
// reads, with a handshake through three HMI registers; CONVERT_TO_ENG and
// CONVERT_TO_PHY scale with the scaling sets of the I/O configuration.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Msg_PubString(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Msg_AlarmWrite(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Msg_ToEng(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Msg_ToPhy(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);

// The alarm message file: 30 slots of 300 bytes.
inline constexpr const char* kAlarmFile = "\\EMAIL_ETH\\g_alarm\\current_alarm.bin";
inline constexpr int kAlarmSlots = 30;
inline constexpr int kAlarmSlotBytes = 300;
// HMI registers of the handshake: messages written, messages read, HMI busy.
inline constexpr int kAlarmRegWritten = 8207;
inline constexpr int kAlarmRegRead = 8208;
inline constexpr int kAlarmRegBusy = 8209;
