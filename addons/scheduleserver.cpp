#include "addons/scheduleserver.h"

void ScheduleServer_Poll() {}
