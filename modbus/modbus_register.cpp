/*
 * Connects the Modbus code to the kernel through function pointers and name tables, so the kernel
 * can call it without naming its functions. Modbus_Register installs everything;
 * Modbus_RegisterRuntime installs the same set without the blocks.
 */
#include "modbus/modbus_register.h"

#include "kernel/blocklists.h"
#include "kernel/entry.h"
#include "kernel/stdfunc.h"
#include "modbus/mbconfig.h"
#include "modbus/mbcontrol.h"
#include "modbus/mbexchange.h"
#include "modbus/mbmaster.h"
#include "modbus/mbmaster_blocks.h"
#include "modbus/mbslave.h"
#include "modbus/mbslave_blocks.h"
#include "modbus/mbslave_entry.h"

namespace {

// Pairs each block name with its handler. A new block needs a row here. The table has static
// storage, so pointers into it stay valid for the whole run.
const Z9FbBlockRow kBlocks[] = {
    {"MBSLAVEUDP", &Z9Blk_MbSlaveUdp},
    {"MBSLAVEUDPEX", &Z9Blk_MbSlaveUdpEx},
    {"MBSLAVERTU", &Z9Blk_MbSlaveRtu},
    {"MBSLAVERTUEX", &Z9Blk_MbSlaveRtuEx},
    {"MBSLAVETCP", &Z9Blk_MbSlaveTcp},
    {"MBMASTERTCP", &Z9Blk_MbMasterTcp},
    {"MBMASTERRTU", &Z9Blk_MbMasterRtu},
    {"MBRTU_M_DISABLE", &Z9Fn_MbRtuDisable},
    {"MBRTU_M_ENABLE", &Z9Fn_MbRtuEnable},
    {"MBRTU_M_STATUS", &Z9Fn_MbRtuStatus},
    {"MBTCP_M_DISABLE", &Z9Fn_MbTcpDisable},
    {"MBTCP_M_ENABLE", &Z9Fn_MbTcpEnable},
    {"MBTCP_M_STATUS", &Z9Fn_MbTcpStatus},
    {"MBUDP_M_DISABLE", &Z9Fn_MbUdpDisable},
    {"MBUDP_M_ENABLE", &Z9Fn_MbUdpEnable},
    {"MBUDP_M_STATUS", &Z9Fn_MbUdpStatus},
};

const Z9VMSf_Row kFunctions[] = {
    {218, "MODBUS_DEVICE_ID", 6, &Z9VMSf_ModbusDeviceId},
};

}  // namespace

void Modbus_RegisterRuntime() {
  // The whole structure is replaced, so a member not named here falls back to its default. The
  // initialisers must follow the member order of Z9ModbusEntry.
  Z9Entry_Modbus = Z9ModbusEntry{
      .runtimeSize = &Z9MB_RuntimeSize,
      .build = &Z9MB_Build,
      .rebuild = &Z9MB_Rebuild,
      .checkSize = &Z9MB_CheckSize,
      .bindVariables = &Z9MB_BindVariables,
      .openMasters = &Z9MBM_OpenAll,
      .closeMasters = &Z9MBM_CloseAll,
      .masterCycle = &Z9MBM_Cycle,
      .exchange = &Z9MBM_Exchange,
      .serveFrame = &Z9MBS_ServeFrame,
  };
  Z9VMSf_SetRows(kFunctions);
}

void Modbus_Register() {
  Modbus_RegisterRuntime();
  Z9FB_SetHandlers(kBlocks);
}
