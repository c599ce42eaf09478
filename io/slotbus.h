// Slot-bus engine: the internal serial line COM0, switched to one backplane
// slot at a time (neb_ChangeSlot), and the modules in slots 0..2 that speak
// the ASCII module protocol on it.
//
// The engine keeps up to three module records, each with a list of up to 16
// command steps: identification and set-up steps once, then the cyclic steps
// for ever. SlotBus_Poll advances one step of one module per call (one call
// per VM cycle) and never waits: a command is queued, its reply collected
// over as many calls as it needs, then the step's reply half parses it. A
// module that stops answering loses its identification and is tried again
// every 10 s. Command formats and reply parsers are io/slotmods.h.
#pragma once

#include <cstdint>

#include "io/slotfamily.h"
#include "platform/comport.h"

constexpr int kSlotBusModules = 3;           // modules on the line, slots 0..2
constexpr int kSlotBusSlots = 3;
constexpr int kSlotBusSteps = 16;
constexpr uint32_t kSlotBusBufferSize = 640;
constexpr uint32_t kSlotBusRetryMs = 10000;
constexpr uint32_t kSlotBusTimeoutMs = 40;   // the line's reply timeout at rest
constexpr uint8_t kSlotBusIdentified = 0x01;
constexpr uint8_t kSlotBusFresh = 0x02;
constexpr uint8_t kSlotBusMaxTimeouts = 2;

struct SlotBus;
struct SlotBusModule;

// Results of a reply half.
enum : int {
  kSlotStepFailed = -1,  // refused or malformed reply
  kSlotStepStay = 0,     // stay on this module and step; polled again next call
  kSlotStepNext = 1,     // next step
  kSlotStepChosen = 2,   // the reply half has set the next step itself
};

// Writes the command text into bus->command and its length into the step.
using SlotSendHalf = int (*)(SlotBus* bus, SlotBusModule* m);
// Parses bus->reply (received bytes, NUL behind them).
using SlotReplyHalf = int (*)(SlotBus* bus, SlotBusModule* m, uint32_t received);
using SlotFailureHook = void (*)(SlotBus* bus, SlotBusModule* m, int result);

struct SlotBusStep {
  uint16_t commandLength;  // set by the send half each time
  uint16_t replyLength;    // bytes to collect before the reply half runs
  SlotSendHalf send;
  SlotReplyHalf reply;
};

struct SlotBusModule {
  SlotFamilyData data;
  uint8_t slot;
  uint8_t status;          // kSlotBusIdentified | kSlotBusFresh
  uint8_t timeouts;        // 0..2, net of good replies
  uint8_t family;          // 0..43
  uint32_t retryDeadline;  // an unidentified module waits until then (0: no wait)
  uint8_t stepCount;
  uint8_t step;
  uint8_t firstCyclic;     // 0 = none marked
  SlotFailureHook failureHook;
  SlotBusStep steps[kSlotBusSteps];
};

struct SlotBus {
  ComPort port;
  uint8_t moduleCount;
  uint8_t current;
  SlotBusModule* modules;  // moduleArray on COM0, else null (no module can be added)
  SlotBusModule moduleArray[kSlotBusModules];
  bool waiting;            // the command is out, its reply is being collected
  uint32_t received;
  uint32_t sent;
  uint32_t deadline;
  uint32_t replyTimeout;   // one value for the whole line
  char command[kSlotBusBufferSize];
  char reply[kSlotBusBufferSize];
  // "Board error : %s cannot found in slot %d" reports since open (tests).
  uint32_t missingReports;
};

// Model name that each family expects in the identification reply.
const char* SlotBus_ModelName(uint8_t family);
constexpr uint8_t kSlotFamilies = 44;

// Opens the line; null when the port cannot be opened. Only "COM0:..."
// attaches the module array.
SlotBus* SlotBus_Open(const char* settings);
bool SlotBus_IsOpen(const ComPort* port);
void SlotBus_Close(SlotBus* bus);

// Creates the module of a type code with its family's step list; null for
// slot >= 3, a fourth module, a slot that already holds one, a line without
// module array or a type code of no family.
SlotBusModule* SlotBus_AddModule(SlotBus* bus, int slot, int32_t typeCode);
// An empty module record (builders): null for slot >= 3, a fourth module or
// a slot already taken. The first module purges the input and selects its
// slot.
SlotBusModule* SlotBus_NewModule(SlotBus* bus, int slot);
SlotBusStep* SlotBus_AddStep(SlotBusModule* m, SlotSendHalf send, SlotReplyHalf reply);
SlotBusStep* SlotBus_AddCyclicStep(SlotBusModule* m, SlotSendHalf send, SlotReplyHalf reply);
void SlotBus_SetReplyLength(SlotBusStep* step, uint16_t length);
void SlotBus_SetFailureHook(SlotBusModule* m, SlotFailureHook hook);
void SlotBus_ClearData(SlotBusModule* m);

// One engine step. Answers 0.
int SlotBus_Poll(SlotBus* bus);
int SlotBus_RunStep(SlotBus* bus, SlotBusModule* m);
// > 0 bytes received, 0 still sending or waiting, -1 timeout.
int SlotBus_Transfer(SlotBus* bus, SlotBusModule* m, uint32_t expected);
void SlotBus_AdvanceStep(SlotBusModule* m, int r);

// Step helpers for the send halves: formats the command into bus->command
// (cut to the buffer) and stores its length in the current step.
int SlotBus_Command(SlotBus* bus, SlotBusModule* m, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
SlotBusStep* SlotBus_CurrentStep(SlotBusModule* m);

// The identification step of every module.
int SlotBus_SendIdentify(SlotBus* bus, SlotBusModule* m);
int SlotBus_ReplyIdentify(SlotBus* bus, SlotBusModule* m, uint32_t received);

// The slot module the line serves for a slot, or null.
SlotBusModule* SlotBus_ModuleOfSlot(SlotBus* bus, int slot);
