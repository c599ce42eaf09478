// Register access shared by the parallel-bus board drivers: register n of a
// slot is the byte at the slot's base + 2 n; short waits are counted
// readings of the tick counter; longer pauses (calibration memory writes) go
// through a replaceable pause so that tests need not sleep.
#pragma once

#include <cstdint>

#include "platform/hwaccess.h"

inline uint8_t BoardReg_Read(int slot, uint32_t n) { return Board_ReadByte(slot, 2 * n); }
inline void BoardReg_Write(int slot, uint32_t n, uint8_t v) { Board_WriteByte(slot, 2 * n, v); }

// Reads the tick counter `readings` times.
void BoardReg_TickWait(int readings);

// Pauses for ms milliseconds (the thread sleeps unless a test replaced it).
void BoardReg_Pause(uint32_t ms);
// Replaces the pause; null restores the sleep.
void BoardReg_SetPause(void (*pause)(uint32_t ms));

// Driver answers.
constexpr int kBoardOk = 0, kBoardWrongId = -1, kBoardBadSlot = -2, kBoardBadChannel = -3,
              kBoardBadValue = -4, kBoardHighTooLong = -5, kBoardLowTooLong = -6,
              kBoardBadWord = -10, kBoardFreqTimeout = -15;
