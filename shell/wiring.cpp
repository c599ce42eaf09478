/*
 * Connects the runtime's subsystems in one place: Shell_WireSubsystems calls their register
 * functions and fills tables of function pointers with the shell's own functions. The board driver
 * and the add-on blocks reach the shell through these tables, BoardSvc_Ops and Addon_Host. The
 * custom functions are tied to their names by kBlocks.
 */
#include "shell/wiring.h"

#include "addons/addonhost.h"
#include "addons/addons_register.h"
#include "addons/comblocks.h"
#include "addons/pingmon.h"
#include "io/boardcfg.h"
#include "io/boardsvc.h"
#include "io/io_register.h"
#include "io/pwmboard.h"
#include "kernel/blocklists.h"
#include "kernel/entry.h"
#include "modbus/modbus_register.h"
#include "redundancy/redserver.h"
#include "redundancy/redundancy_register.h"
#include "shell/hmilink.h"
#include "shell/addonswiring.h"
#include "shell/mainshell.h"
#include "shell/retain.h"
#include "shell/runtimemain.h"
#include "shell/sysusage.h"
#include "shell/threads.h"
#include "shell/tmrfunctions.h"
#include "stdlib/stdlib_register.h"

namespace {

const Z9FbBlockRow kBlocks[] = {
    {"RETAIN_VAR", &Z9Retain_Var},
    {"RETAIN_ARY", &Z9Retain_Ary},
    {"RETAIN_FLAG_SET", &Z9Retain_FlagSet},
    {"RETAIN_FLAG_GET", &Z9Retain_FlagGet},
    {"RETAIN_FLAG_CLR", &Z9Retain_FlagClr},
    {"TMR_STOP", &Z9Tmr_Stop},
    {"TMR_START", &Z9Tmr_Start},
    {"TMR_RESET", &Z9Tmr_Reset},
    {"TMR_GET", &Z9Tmr_Get},
};

// The HMI link server for the board I/O driver's HMI pseudo-board.
void WireHmiLink() {
  BoardSvc_Ops.hmiLinkSetValue8205 = &HmiLink_SetValue8205;
  BoardSvc_Ops.hmiLinkValue8205 = &HmiLink_Value8205;
  BoardSvc_Ops.hmiLinkHasScreens = &HmiLink_HasInstalledScreens;
  // The lambda returns nothing, so any result of HmiLink_MirrorInstalledScreens is dropped here.
  BoardSvc_Ops.hmiLinkCopyScreens = [] { HmiLink_MirrorInstalledScreens(); };
  BoardSvc_Ops.hmiLinkStartServer = &HmiLink_StartServer;
  BoardSvc_Ops.hmiLinkStopServer = &HmiLink_StopServer;
  BoardSvc_Ops.hmiStartProgram = &HmiLink_StartHmi;
}

// The scaling sets of the board configuration, for the scaling functions.
bool AddonScalingSet(uint32_t set, AddonScaling* out) {
  const ScalingSet* s = BoardCfg_Scaling(set);
  // Without a scaling set the answer is false and *out stays untouched; otherwise the caller gets
  // its own copy of the six values.
  if (s == nullptr) return false;
  *out = AddonScaling{s->offset, s->gain, s->rawLow, s->rawHigh, s->engLow, s->engHigh};
  return true;
}

// The add-on blocks' services, and the ones the board driver starts for them.
void WireAddonBlocks() {
  // The whole structure is replaced, so a member not named here falls back to its default. Both
  // load getters only read atomics, so threads other than the measuring one can call them.
  Addon_Host = AddonHost{
      .cpuLoad = &SysUsage_GetCpu,
      .memoryLoad = &SysUsage_GetMemory,
      .onVmThread = &Main_OnVMThread,
      .scaling = &AddonScalingSet,
  };
  // WireHmiLink fills other members of the same table, so these are set one by one; assigning a
  // whole new table would wipe its entries.
  BoardSvc_Ops.comBlockReset = &ComBlock_ResetAll;
  BoardSvc_Ops.comBlockCloseAll = &ComBlock_CloseAll;
  BoardSvc_Ops.pingStart = &Ping_Start;
  BoardSvc_Ops.pingStopAll = &Ping_StopAll;
  BoardSvc_Ops.pingResult = &Ping_Result;
}

}  // namespace

void Shell_WireSubsystems() {
  Stdlib_Register();
  Modbus_Register();
  Addons_Register();
  IO_Register();
  // PWM_9401 writes everything again when this controller has just become
  // the active one of a redundant pair.
  g_pwmRedundancy.swapped = [] { return g_mainState.redundancyEnabled != 0 && RedSwapFlag.load() != 0; };
  Red_Register();
  Shell_WireAddonServices();
  WireHmiLink();
  // kBlocks has static storage, so its rows stay valid after this function returns.
  Z9FB_SetHandlers(kBlocks);
  WireAddonBlocks();
  Z9Entry_Shell = Z9ShellEntry{
      .userLibInfo = &Dlg_SetUserLibInfo,
      .motionLibInfo = &Dlg_SetMotionLibInfo,
      .userLibVersion = &Dlg_SetUserLibVersion,
  };
}
