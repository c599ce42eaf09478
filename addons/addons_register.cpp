/*
 * Runs the add-on registrations in turn: SendFile_Register, the GSM rows, then the fixed table.
 */
#include "addons/addons_register.h"

#include "addons/addonblocks.h"
#include "addons/gsmblocks.h"
#include "addons/sendfile.h"

void Addons_Register() {
  SendFile_Register();
  uint32_t gsmCount = 0;
  const Z9FbBlockRow* gsm = GsmBlocks_Rows(&gsmCount);
  Z9FB_SetHandlers(gsm, gsmCount);
  AddonBlocks_Register();
}
