#include "addons/timeschedule.h"

void Schedule_Evaluate() {}

ScheduleOutputsRec ScheduleOutputs{};
