// Control blocks: PID (dead band, integral preset and hold, feed-forward,
// output limits, run at a sample period on the cycle clock), PID_SIMPLE (run
// on the tick count, bumpless manual mode, integral rolled back at the
// limits) and the counters with reset or load CTUR, CTDR and CTUDR. REAL
// arithmetic is 32-bit; counts are DINT.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Pid_Pid(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);
int32_t Z9Pid_Simple(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);
int32_t Z9Pid_CTUR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);
int32_t Z9Pid_CTDR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);
int32_t Z9Pid_CTUDR(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops);

// Sample periods of PID are held at this (a day less a minute): the cycle
// clock's elapsed time wraps at one day, so a longer period would never pass.
inline constexpr uint32_t kPidMaxSampleMs = 86400000u - 60000u;

// The tick count PID_SIMPLE runs on (tests replace it; null restores the
// host tick).
void Pid_SetTickSource(uint32_t (*tick)());
