// Time schedule: evaluates the calendar schedule for the current clock
// snapshot. Hook until the module lands.
#pragma once

#include "platform/host/vmmem.h"

inline constexpr int kScheduleCount = 10;

// Output variables of the ten schedules (0 = none): bound by the public
// variables to the BOOL, DINT and REAL published at HMI IDs 5001 + 3n,
// 5002 + 3n and 5003 + 3n.
struct ScheduleOutputsRec {
  VmAddr boolOut[kScheduleCount];
  VmAddr dintOut[kScheduleCount];
  VmAddr realOut[kScheduleCount];
};
extern ScheduleOutputsRec ScheduleOutputs;

// Called by the system thread at least 1000 ms apart.
void Schedule_Evaluate();
