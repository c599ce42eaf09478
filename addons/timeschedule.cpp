#include "addons/timeschedule.h"

void Schedule_Evaluate() {}
