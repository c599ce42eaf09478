#include "shell/addonswiring.h"

#include "addons/scheduleserver.h"
#include "addons/sendfile.h"
#include "addons/timeschedule.h"
#include "io/boardsvc.h"
#include "kernel/kclock.h"
#include "redundancy/redalive.h"
#include "shell/redshell.h"
#include "shell/threads.h"

namespace {

bool ReadClock(ScheduleClock* out) {
  ClockSnapshot c = Z9Clock_Snapshot();
  if (c.year == 0) return false;  // not taken yet
  *out = ScheduleClock{c.year, c.month, c.day, c.dayOfWeek, c.hour, c.minute, c.second};
  return true;
}

// The schedule server runs with the schedule service: started for the
// schedule pseudo-board, and both stopped by the board driver's close
// before the application's database is released.
void StartSchedule() {
  Schedule_ServiceStart();
  ScheduleServer_Start();
  Main_WakeSystemThread();  // it steps the server from its next turn on
}
void CloseSchedule() {
  ScheduleServer_Close();
  Schedule_ServiceStop();
}

}  // namespace

void Shell_WireAddonServices() {
  Schedule_SetHostOps(ScheduleHostOps{&Main_LockCycle, &Main_UnlockCycle, &ReadClock, &Main_RedEnabled});
  // The board configuration's RS-485 monitor list goes to the alive link;
  // the LAN words of the settings block stay as configured.
  BoardSvc_Ops.redundancyClear = &Z9RED_AliveOwnMonitorClear;
  BoardSvc_Ops.redundancyMonitor = &Z9RED_AliveOwnMonitor;
  BoardSvc_Ops.redundancyMonitorEnable = &Z9RED_AliveOwnMonitorEnable;
  BoardSvc_Ops.scheduleClear = &Schedule_Clear;
  BoardSvc_Ops.scheduleLoad = [] { Schedule_Load(); };
  BoardSvc_Ops.scheduleServerSetKey = &ScheduleServer_SetKey;
  BoardSvc_Ops.scheduleServerStart = &StartSchedule;
  BoardSvc_Ops.scheduleServerClose = &CloseSchedule;
  BoardSvc_Ops.scheduleEnable = &Schedule_Enabled;
  BoardSvc_Ops.sendFileStart = &SendFile_Start;
  BoardSvc_Ops.sendFileAbort = &SendFile_Abort;
}
