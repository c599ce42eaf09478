// Data accessors of the modules on the internal serial line: output images
// and analog values in, input bits, engineering values and counter totals
// out, the raw-to-engineering conversion by input range code, the 9119's
// analog output codes, the slot counters (64-bit totals kept in the slot's
// BoardIoData block) and the HART pass-through of the 9146. Each accessor
// acts only for the families named and answers 0 (or does nothing) for a
// missing module, another family or a channel it does not have.
#pragma once

#include <cstdint>

#include "io/slotfamily.h"

struct SlotBusModule;

void SlotData_WriteBits(SlotBusModule* m, const uint8_t* bools, uint32_t n);
void SlotData_ReadBits(const SlotBusModule* m, uint8_t* bools, uint32_t n);
void SlotData_SetRangeCodes(SlotBusModule* m, uint32_t n, const uint8_t* codes);
void SlotData_WriteAnalog(SlotBusModule* m, uint32_t i, float value);
// n engineering values; answers how many were filled.
uint32_t SlotData_ReadAnalog(const SlotBusModule* m, float* values, uint32_t n);
float SlotData_RawToValue(int16_t raw, uint8_t code);
bool SlotData_IsFresh(const SlotBusModule* m);
bool SlotData_Fahrenheit(const SlotBusModule* m);
void SlotData_SetFahrenheit(SlotBusModule* m, bool on);
// Counter values of families 36 and 38 (2 or 8) as DINTs; answers the count.
uint32_t SlotData_CounterValues(const SlotBusModule* m, int32_t* values, uint32_t n);
// 16-bit output code of the 9119 for a value on an output range code.
uint16_t SlotData_OutputCode(float value, uint8_t code);

// Slot counters: families 37 (9144 counters 0..1), 39 (9145 counters 0..7)
// and 40 (9145 counters 0..3).
int SlotCounter_Start(SlotBusModule* m, uint32_t ch);
int SlotCounter_Stop(SlotBusModule* m, uint32_t ch);
int SlotCounter_IsRunning(const SlotBusModule* m, uint32_t ch);
uint64_t SlotCounter_Read(SlotBusModule* m, uint32_t ch);
int SlotCounter_Preset(SlotBusModule* m, uint32_t ch, uint32_t low, uint32_t high);

// HART pass-through (9146).
int SlotHart_Send(SlotBusModule* m, int32_t channel, const SlotHartRecord* request);
int SlotHart_Read(SlotBusModule* m, SlotHartRecord* reply);
int SlotHart_Status(SlotBusModule* m);
