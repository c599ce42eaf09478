// Modules on the internal serial line in the I/O configuration: the open
// dispatcher that the configuration pass calls for every module record (it
// opens COM0 on first use, creates the module of the record's type code and
// takes its parameters), the per-record exchange between the database and
// the module's family data, the line's poll step, the close at stop, the
// HART blocks and the slot counters that the COUNTER blocks read.
#pragma once

#include <cstdint>

#include "kernel/fbreg.h"

struct Z9Database;
struct IoRec;
struct SlotBusModule;

constexpr const char* kSlotBusSettings = "COM0:115200,N,8,1";

// 1 when the record's slot may be set OK.
int SlotModule_Open(const IoRec& rec, Z9Database* db);
// The module of slot 0..7, or null.
SlotBusModule* SlotModule_Get(int slot);
void SlotModule_Exchange(const IoRec& rec, Z9Database* db);
// Forgets every module and closes the line.
void SlotModule_CloseAll();
void SlotModule_PollBus();
bool SlotModule_IsAlive(int slot);
// True while the line is open.
bool SlotModule_BusOpen();

// Slot counters of the counter modules (9144 channels 0..1, 9145 0..7 or
// 0..3 in pair mode) for the COUNTER blocks, by slot; a slot without such a
// module or a channel it does not have answers 0.
int SlotModule_CounterStart(int slot, uint32_t channel);
int SlotModule_CounterStop(int slot, uint32_t channel);
int SlotModule_CounterIsRunning(int slot, uint32_t channel);
uint64_t SlotModule_CounterRead(int slot, uint32_t channel);
int SlotModule_CounterPreset(int slot, uint32_t channel, uint64_t value);
// A counter module of model 9144 or 9145 in the slot with that channel.
bool SlotModule_CounterFind(int slot, int model, int channel);

// HART blocks (custom block table rows HART_SEND, HART_READ, HART_STATE).
int32_t Z9Blk_HartSend(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                       const uint8_t* operands);
int32_t Z9Blk_HartRead(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                       const uint8_t* operands);
int32_t Z9Blk_HartState(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                        const uint8_t* operands);
