// Application lifecycle in the kernel: cold start (building the database from
// the code image), hot start over a saved database image, on-line change,
// stop, and one kernel cycle with the services that run around the programs.
//
// The shell loads and locks the code image, sizes, allocates and links the
// database and owns the threads; nothing here blocks, takes a lock or starts a
// thread. A cold start, hot start and stop run while no cycle runs; a change,
// a cycle and the request wrappers run under the cycle mutex.
//
// Results are u16: 0 success, else an error code (see the refusal codes in
// dbbuild.cpp's Z9VM_InitDb).
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9CodeImage;
struct Z9EventServer;
struct Z9CommServer;

// Cold start over a zero-filled, linked database sized for the code. The
// retain file name and the first flag are not used. On a nonzero result the
// caller releases the database and the code (the kernel has already released
// what it initialised).
uint16_t Z9VM_ColdStart(const Z9CodeImage* code, Z9Database* db, const char* retainName,
                        Z9EventServer* evt, bool first, bool startStopped, const char* eventName);

// The build sequence with the I/O opened.
uint16_t Z9VM_BuildDb(const Z9CodeImage* code, Z9Database* db);
uint16_t Z9VM_InitDb(const Z9CodeImage* code, Z9Database* db, bool openIo);

// Hot start over a database loaded whole from the hot-restart image and
// linked. The start option is not used. clock: the current tick count.
uint16_t Z9VM_HotStart(const Z9CodeImage* code, Z9Database* db, const char* retainName,
                       Z9EventServer* evt, bool startOption, const char* eventName,
                       uint32_t clock);

// On-line change to code that has passed Z9VM_CanChangeOnLine and become the
// code image. A nonzero result means the application is lost.
uint16_t Z9VM_ChangeOnLine(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt,
                           const char* eventName, uint32_t clock);

// Stop: stopped event, connections closed, then Z9VM_Exit. The caller saves
// the hot-restart image before (so it holds the state of the last cycle).
void Z9VM_Stop(Z9Database* db, Z9EventServer* evt, const char* retainName,
               const char* eventName);

// The stop inside the database: "@@E" list and one I/O exchange, block exit,
// I/O close, resources and heap released.
void Z9VM_Exit(Z9Database* db);

// One kernel cycle at cycle clock `clock` (ms tick). Answers the event server
// poll's answer; without an event server the trace recorder's; 0 without a
// database.
uint16_t Z9VM_RunCycle(Z9Database* db, uint32_t clock, Z9EventServer* evt);

// End-of-cycle timing with the cycle's duration in microseconds: answers the
// microseconds left to the next multiple of the cycle time, 0 free-running.
uint32_t Z9VM_EndCycleTiming(Z9Database* db, uint32_t durationUs);

// true clears state bit 0x01 (the application starts stopped), false sets it.
void Z9VM_SetStartStopped(Z9Database* db, bool stopped);
Z9Database* Z9VM_GetDb(Z9Database* db);

// Plug-in libraries, at server open and close.
void Z9VM_LoadPlugins();
void Z9VM_UnloadPlugins();

// I/O exchange of the cycle (with its hold and error rules) and without them.
uint16_t Z9VM_ExchangeIO(Z9Database* db);
uint16_t Z9VM_ExchangeIONow(Z9Database* db);

// Modbus master, Modbus slave and bindings wrappers.
uint16_t Z9VM_OpenModbusClient(Z9Database* db);
void Z9VM_CloseModbusClient(Z9Database* db);
void Z9VM_PollModbusClient(Z9Database* db, uint32_t clock);
void Z9VM_ExchangeModbusClient(Z9Database* db);
// Answers the answer length, or 1 when the application is stopped by an error.
uint16_t Z9VM_ServeModbusFrame(Z9Database* db, uint8_t kind, const uint8_t* request, uint16_t length,
                               uint8_t* answer);
uint16_t Z9VM_OpenBindings(Z9Database* db);
void Z9VM_CloseBindings(Z9Database* db);
void Z9VM_PollBindings(Z9Database* db, uint32_t clock);

// Request wrappers of the main loop: a debugger request (kind 1) and a Modbus
// request (kind 16 RTU or 17 TCP) in communication-server slot `slot`.
void Z9VM_ServeRequest(Z9CommServer* comm, Z9Database* db, uint16_t slot);
void Z9VM_ServeModbusRequest(Z9CommServer* comm, Z9Database* db, uint8_t kind, uint16_t slot);

// Build steps shared by the cold start, the hot start and the change.
// Program table from the program list, call-stack segments of kind-0
// programs: 1 when the list holds more programs than the table.
uint16_t Z9Code_FillPrograms(const Z9CodeImage* code, Z9Database* db);
// STRING pointers for indexes 1 to used - 1 from the capacity list; strings
// from index `from` on are laid out empty. 20 when the buffer is too small.
uint16_t Z9Code_LayoutStrings(const Z9CodeImage* code, Z9Database* db, uint16_t from);
// Named program lists: 36 when the code has more than 8.
uint16_t Z9Code_FillEntries(const Z9CodeImage* code, Z9Database* db);
// Initial values of the six classes for indexes from from[class] to used - 1
// (classes in row order 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING).
void Z9Code_WriteInitValues(const Z9CodeImage* code, Z9Database* db, const uint16_t* from);
// Instance memory initial values at offsets from fromOffset on.
void Z9Code_WriteInstanceMemory(const Z9CodeImage* code, Z9Database* db, uint32_t fromOffset);
// Program status by kind at a cold start.
void Z9VM_InitPrograms(Z9Database* db);
