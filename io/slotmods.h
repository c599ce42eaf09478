// Command set of the modules on the internal serial line: the step kinds
// (command text, accepted reply, what it stores), the step list of every
// module family and the rules by which the cyclic steps follow each other.
//
// Every command is a lead character, the module address (always 00), the
// command letters and parameters and a CR; a reply begins with '!', '>' or
// '?' and ends with CR. A reply that does not begin with the character its
// step expects, lacks its CR at the expected place, holds a character that
// is not a hex digit where one belongs or carries another channel count
// fails the step and stores nothing.
#pragma once

#include <cstdint>

struct SlotBus;
struct SlotBusModule;

// Family index of a module type code that creates a module (input parts,
// single-part modules), or -1.
int SlotMods_FamilyOf(int32_t typeCode);

// Fills the module's family data and step list for its family (m->family
// set by the caller); false when the steps do not fit.
bool SlotMods_Build(SlotBus* bus, SlotBusModule* m, int32_t typeCode);

// After an identification: the outputs the family writes are marked pending
// again, so that the module gets the current values.
void SlotMods_Rearm(SlotBusModule* m);

// Input channels of the family's analog read (by mode for the 9109 and the
// 9107); 0 for families without one.
uint32_t SlotMods_AnalogChannels(const SlotBusModule* m);
// Analog outputs of the family, 0 for none.
uint32_t SlotMods_AnalogOutputs(const SlotBusModule* m);
// Reply timeouts of the line.
constexpr uint32_t kSlotHartSendTimeoutMs = 65;
constexpr uint32_t kSlotHartReplyTimeoutMs = 80;
constexpr uint32_t kSlotCounterFreqTimeoutMs = 120;
constexpr uint32_t kSlotHartRequestMs = 5000;

// The reply of the running step continues: collect `expected` bytes in all
// within `timeoutMs` (which becomes the line's reply timeout).
void SlotMods_KeepCollecting(SlotBus* bus, SlotBusModule* m, uint32_t expected, uint32_t timeoutMs);
