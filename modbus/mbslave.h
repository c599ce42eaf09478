// Modbus slave request processing: one request on one slave definition of
// table 30, answered from and into its areas.
//
// Transport-free: the request starts at the unit byte (unit, function code,
// data; no MBAP header, no CRC) and is `length` bytes long; the answer is
// built from the unit byte on and its length returned. Nothing is ever read
// past the request's length: a frame too short for its quantity, or whose
// byte count disagrees with it, is answered with exception 3.
#pragma once

#include <cstdint>

struct Z9MbDevice;
struct Z9Database;

// Room the answer buffer must have.
inline constexpr uint16_t kZ9MbsMaxAnswer = 256;

// Device identification of function 43.
struct Z9MbDeviceId {
  char vendor[52];
  char product[52];
  char revision[52];
  uint16_t priv[8];
};

// Answer length (never 0) of one request.
uint16_t Z9MBS_ProcessRequest(Z9MbDevice* slave, const uint8_t* request, uint16_t length, uint8_t* answer);

// Sets the identification texts (each cut to 51 characters; empty or null =
// the default) and the first min(count, 8) private objects from words (all 8
// become 0 without words). Answers 1.
int Z9MBS_SetDeviceId(const char* vendor, const char* product, const char* revision, const int16_t* words,
                      uint32_t count);
// The texts in force (defaults for empty ones) and the private objects.
const char* Z9MBS_DeviceIdText(int object);
uint16_t Z9MBS_DeviceIdWord(int index);

// Standard function 218 MODBUS_DEVICE_ID: output BOOL; vendor, product and
// revision STRING; private objects as an INT array (first element, count).
int Z9VMSf_ModbusDeviceId(Z9Database* db, const uint8_t* operands);

// Internal steps, exposed for the tests.
struct Z9MbRequest;
Z9MbRequest* Z9MBS_FindArea(Z9MbDevice* slave, uint16_t kind, uint16_t address, uint16_t quantity);
bool Z9MBS_GetBit(const uint8_t* bits, uint32_t i);
void Z9MBS_SetBit(uint8_t* bits, uint32_t i, bool on);
