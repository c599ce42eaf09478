// Board I/O driver: the six entry points the kernel's lifecycle calls with
// the code image's I/O configuration (its first record), the database and
// the driver's own table 23 (BoardIoData).
#pragma once

#include <cstdint>

struct Z9Database;

uint32_t BoardIO_DataSize();
uint16_t BoardIO_Init(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
uint16_t BoardIO_CheckHotRestart(const uint8_t* ioConfig, Z9Database* db);
uint16_t BoardIO_ResetForChange(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
uint16_t BoardIO_Exchange(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
uint16_t BoardIO_Close(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
