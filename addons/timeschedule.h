// Time schedule: evaluates the calendar schedule for the current clock
// snapshot. Hook until the module lands.
#pragma once

// Called by the system thread at least 1000 ms apart.
void Schedule_Evaluate();
