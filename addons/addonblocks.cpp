/*
 * Connects the block names an application calls to the functions that run them. The names and
 * handler addresses sit in one constant table, which AddonBlocks_Register passes whole to the
 * kernel's block registry.
 */
#include "addons/addonblocks.h"

#include "addons/comblocks.h"
#include "addons/ctlblocks.h"
#include "addons/dialup.h"
#include "addons/dirblocks.h"
#include "addons/msgblocks.h"
#include "addons/pidblocks.h"
#include "kernel/blocklists.h"

namespace {

// A new block needs its row here as well as its handler, and the handler must have the signature
// the row type takes. The name is free of the C++ one: "F_CP_DIR" runs Z9Dir_Copy.
const Z9FbBlockRow kRows[] = {
    {"PID", &Z9Pid_Pid},
    {"CTUR", &Z9Pid_CTUR},
    {"CTDR", &Z9Pid_CTDR},
    {"CTUDR", &Z9Pid_CTUDR},
    {"PID_SIMPLE", &Z9Pid_Simple},
    {"TIME_GET", &Z9Ctl_TimeGet},
    {"TIME_SET", &Z9Ctl_TimeSet},
    {"COM_OPEN", &Z9Com_Open},
    {"COM_CLOSE", &Z9Com_Close},
    {"COM_TEST", &Z9Com_Test},
    {"COM_CLEAR", &Z9Com_Clear},
    {"COM_SEND", &Z9Com_Send},
    {"COM_RECV", &Z9Com_Recv},
    {"COM_SEND_STR", &Z9Com_SendStr},
    {"COM_STATUS", &Z9Com_Status},
    {"_3G_CONNECT", &Z9Dial_Connect},
    {"_3G_DISCONNECT", &Z9Dial_Disconnect},
    {"_3G_STATE", &Z9Dial_State},
    {"_3G_READ_CMD", &Z9Dial_ReadCmd},
    {"_3G_OPTION", &Z9Dial_Option},
    {"F_DIR", &Z9Dir_Make},
    {"F_CP_DIR", &Z9Dir_Copy},
    {"F_DEL_DIR", &Z9Dir_Delete},
    {"CONVERT_TO_ENG", &Z9Msg_ToEng},
    {"CONVERT_TO_PHY", &Z9Msg_ToPhy},
    {"MSGARY_W", &Z9Msg_AlarmWrite},
    {"PUB_STRING", &Z9Msg_PubString},
    {"NEB_BATTERY", &Z9Ctl_Battery},
    {"EEP_READ", &Z9Ctl_EepRead},
    {"EEP_WRITE", &Z9Ctl_EepWrite},
    {"NEB_REBOOT", &Z9Ctl_Reboot},
    {"NEB_SN", &Z9Ctl_SerialNumber},
    {"GETSYSUSAGE", &Z9Ctl_GetSysUsage},
    {"SETLOGICPRIOR", &Z9Ctl_SetLogicPrior},
};

}  // namespace

// The table has no end row and no count is passed, so the number of rows comes from the array's
// own type.
void AddonBlocks_Register() { Z9FB_SetHandlers(kRows); }
