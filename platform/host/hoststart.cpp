#include "platform/host/hoststart.h"

#include "platform/host/backplane.h"
#include "platform/host/boardmodels.h"
#include "platform/host/hostpath.h"
#include "platform/host/hostregistry.h"
#include "platform/host/hostsettings.h"
#include "platform/host/nebsdk.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"

bool Host_Start(const char* rootOption) {
  if (!HostPath_ChooseRoot(rootOption) || !HostSettings_Load()) return false;
  HostSettings s = HostSettings_Get();
  if (s.hasTickStart) HostTime_SetTickStart(s.tickStart);
  HostTime_LoadOffset();
  if (!HostReg_Load()) return false;
  // A battery memory that cannot be backed on disk would crash the cycle at
  // its first write: refuse to start instead.
  if (!NebHost_OpenMemories()) return false;
  SimBoards_Register();
  Backplane_PlugFromSettings();
  UserShare_Open(UserShare_DefaultInstance());
  return true;
}
