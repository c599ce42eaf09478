// COM blocks: eight custom functions giving the application raw access to
// serial ports 1 to 4 through the serial port layer. Each port number has one
// static port record; writes queue into the port's transmit ring and reads
// never wait. A PORT outside 1..4 answers FALSE or 0 and does nothing.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

int32_t Z9Com_Open(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Close(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Clear(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Test(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Send(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Recv(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_SendStr(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Com_Status(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);

// The board driver's first cycle clears the four records; its close closes
// the four ports.
void ComBlock_ResetAll();
void ComBlock_CloseAll();
