#include "modbus/modbus_register.h"

#include "kernel/blocklists.h"
#include "kernel/entry.h"
#include "kernel/stdfunc.h"
#include "modbus/mbconfig.h"
#include "modbus/mbexchange.h"
#include "modbus/mbmaster.h"
#include "modbus/mbslave.h"
#include "modbus/mbslave_blocks.h"
#include "modbus/mbslave_entry.h"

namespace {

const Z9FbBlockRow kBlocks[] = {
    {"MBSLAVEUDP", &Z9Blk_MbSlaveUdp},
    {"MBSLAVEUDPEX", &Z9Blk_MbSlaveUdpEx},
    {"MBSLAVERTU", &Z9Blk_MbSlaveRtu},
    {"MBSLAVERTUEX", &Z9Blk_MbSlaveRtuEx},
    {"MBSLAVETCP", &Z9Blk_MbSlaveTcp},
};

const Z9VMSf_Row kFunctions[] = {
    {218, "MODBUS_DEVICE_ID", 6, &Z9VMSf_ModbusDeviceId},
};

}  // namespace

void Modbus_Register() {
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
  Z9FB_SetHandlers(kBlocks);
  Z9VMSf_SetRows(kFunctions);
}
