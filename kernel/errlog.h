// Error events, error reports and the unresolved-name list.
//
// Error events are 8-byte records {code i16, argument i16, value i32} queued
// in database table 1 (16 entries, oldest first) for the workbench; status
// byte 68 holds the count and state bit 0x10 says that some are waiting.
// Error reports are texts posted at once to the event server's subscribers as
// message events. The unresolved-name list (table 22, 16 slots of 16 bytes,
// count in status byte 70) keeps the block classes and custom functions the
// linker found no handler for.
//
// Push and pops run under the cycle mutex; Z9Log_Report may be called from
// any thread and serialises its posts itself.
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9EventServer;

constexpr int kZ9Log_MaxEvents = 16;
constexpr int kZ9Log_MaxNames = 16;
constexpr int kZ9Log_NameSize = 16;
constexpr int kZ9Log_MaxReport = 511;  // characters of one report text

// Kernel error event codes.
enum : int16_t {
  kZ9Err_AppNameDiffers = 1,
  kZ9Err_InvalidInstruction = 8,
  kZ9Err_DivZero32 = 12,  // DINT, UDINT, REAL
  kZ9Err_StdFunctionFailed = 17,
  kZ9Err_DivZero64 = 18,  // LINT, LREAL
  kZ9Err_DivZero8 = 21,   // SINT, USINT
  kZ9Err_DivZero16 = 22,  // INT, UINT
  kZ9Err_CycleOverrun = 30,
  kZ9Err_IndexRange = 32,
  kZ9Err_CallDepth = 38,
  kZ9Err_EventPoint = 68,
};

// Appends an event when db is given and fewer than 16 are queued: count + 1,
// state bit 0x10 set. Otherwise the event is dropped.
void Z9Log_PushError(Z9Database* db, int16_t code, int16_t argument, int32_t value);

// 0 with all outs 0 when the queue is empty; else 1 with the oldest event, the
// others moved down, count - 1, and bit 0x10 cleared when the queue empties.
int Z9Log_PopError(Z9Database* db, int16_t* code, int16_t* argument, int32_t* value);

// Message-code queue (16 u16 codes outside the database, oldest first; nothing
// in the system adds codes): 0 when empty (head 0); else 1 with the head code,
// the queue moved down and its last slot cleared.
int Z9Log_PopCode(uint16_t* code);

// Stores name in the next of the 16 slots: up to 15 characters whole, longer
// ones as their first 13 characters followed by ".."; count + 1. Full: nothing.
void Z9Log_AddName(Z9Database* db, const char* name);

// The name in slot index, or null when index is not below the count.
const char* Z9Log_GetName(Z9Database* db, int index);

// The event server reports are posted to; null (the default) when there is
// none. The runtime main sets it after opening the server and clears it
// before closing it.
void Z9Log_SetEventServer(Z9EventServer* server);

// The posting function reports go through: Z9EvtSrv_PostMessage, or a test's
// replacement (null restores the default).
using Z9LogPostFn = int (*)(Z9EventServer* server, const char* text);
void Z9Log_SetPostFunction(Z9LogPostFn post);

// Formats the printf-style text (at most 511 characters) and posts it with
// Z9EvtSrv_PostMessage; answers the server's answer, 0 without a server.
int Z9Log_Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
