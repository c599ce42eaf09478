// Modbus slave entry points: the kernel's road (Modbus TCP, kind 17, and RTU,
// kind 16, of the communication server) and the UDP road of the slave
// blocks, each answering through the slave core on a slave definition of
// table 30.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

struct Z9MbDevice;
struct Z9Database;

// Answer room an entry point needs: the core's answer, an MBAP header and a CRC.
inline constexpr uint16_t kZ9MbsFrameRoom = 256 + 6 + 2;

// The kernel's entry for kinds 16 and 17: the whole request frame as the
// communication server collected it (kind 17 with its MBAP header, kind 16
// with its trailing CRC), default slave, no unit override. Answer length, 0
// for no answer (the server adds the CRC of a serial answer).
uint16_t Z9MBS_ServeFrame(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer, bool mbap);
// Default slave with a unit override (0 = the definition's unit).
uint16_t Z9MBS_AnswerFrame(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer, bool mbap,
                           uint8_t unit);
// The general form: `length` bytes of frame without any CRC; name selects the
// slave definition (null or empty: the default one). 0 = send nothing.
uint16_t Z9MBS_Answer(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer, bool mbap,
                      uint8_t unit, const char* name);
Z9MbDevice* Z9MBS_FindSlave(uint8_t* runtime, const char* name);
// The unit a slave answers: the override when nonzero, else the definition's.
uint8_t Z9MBS_SlaveUnit(const Z9MbDevice* slave, uint8_t unitOverride);

// UDP road: 0 opened (bound to the port), 1 failed (*out = kZ9NoSocket).
int Z9MBS_UdpOpen(uint16_t port, Z9Socket* out);
void Z9MBS_UdpClose(Z9Socket s);
// Serves at most one datagram: MBAP framing, or with crc a bare frame whose
// answer carries a CRC-16 low byte first.
void Z9MBS_UdpServe(Z9Database* db, Z9Socket s, bool crc, uint8_t unit, const char* name);
