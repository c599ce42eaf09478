// Serial transport of the communication server: one serial port in slot 1.
//
// Two kinds of frames share the line, told apart by their first bytes:
// workbench frames ('Z','9', L, kind, data) followed by the CRC-16 of the
// whole frame, high byte first; and Modbus RTU requests (address, function,
// data, CRC low byte first), whose length the receiver learns from the
// function code and confirms with the CRC. Answers leave with their CRC
// appended the same way. A partial request of which no byte has arrived for
// more than 500 ms is dropped, so a broken frame cannot block the line.
//
// A complete workbench frame is handed to the main loop without its CRC (as
// over TCP, with a NUL in the CRC's place); a Modbus request (kind 16)
// keeps its two CRC bytes at its end. A drop resets the reception only: an
// answer still waiting for room in the transmit ring is sent all the same.
#pragma once

#include <cstdint>

struct Z9CommServer;
struct Z9CommSlot;

inline constexpr uint32_t kZ9SerialDropMs = 500;

// Opens the port named by the settings text into slot 1; nonzero on success.
int Z9Comm_OpenSerial(Z9CommServer* server, const char* settingsText);
void Z9Comm_CloseSerial(Z9CommServer* server);
// One serial pass (send, drop a stale partial request, receive).
void Z9Comm_PollSerial(Z9CommServer* server);

// The two halves of the pass.
void Z9Comm_SendSerial(Z9CommSlot* slot);
void Z9Comm_ReceiveSerial(Z9CommSlot* slot, uint32_t now);

// Frame collection over bytes already at hand (fuzz target, tests): takes at
// most n bytes in the steps the receiver reads them and answers how many.
uint16_t Z9Comm_CollectSerialBytes(Z9CommSlot* slot, const uint8_t* bytes, uint16_t n,
                                   uint32_t now);

// CRC-16/MODBUS of the serial frames.
uint16_t Z9Comm_Crc16(const uint8_t* bytes, uint16_t n);
