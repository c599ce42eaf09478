// Time schedule: evaluates the calendar schedule for the current clock
// snapshot. Hook until the module lands.
#pragma once

#include "kernel/pubvars.h"  // ScheduleOutputs

// Called by the system thread at least 1000 ms apart.
void Schedule_Evaluate();
