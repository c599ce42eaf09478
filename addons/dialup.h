// Dial-up blocks: five custom functions that forward requests to the
// controller's 3G dial-up library and read back its state. The library is
// ROOT/dial_up_orvane.dll, a shared object loaded with dlopen by its
// absolute path on the first call that needs it. Without it the blocks do
// nothing: _3G_CONNECT, _3G_DISCONNECT and _3G_OPTION answer FALSE,
// _3G_STATE and _3G_READ_CMD answer 0.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Dial_Connect(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dial_Disconnect(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dial_State(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dial_ReadCmd(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dial_Option(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);

// Unloads the library (it is looked for again at the next call).
void DialUp_Unload();
