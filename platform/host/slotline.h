// The controller's internal serial line on the simulated backplane.
//
// On the controller COM0 is one UART that neb_ChangeSlot switches to one of
// the backplane slots. Here the backplane owns an in-process line instead: a
// slot may hold a line model (a plain table of a context and callbacks), and
// while any model is plugged COM0 is this line rather than a device. Bytes
// written to COM0 go at once, under the line's lock, to the model of the slot
// selected at that moment, so a slot change and the next command can never
// race; reads take what the selected slot's model has ready by now. A slot
// without a model, or no slot selected, swallows writes and reads nothing.
#pragma once

#include <cstdint>

struct SlotLineModel {
  const char* name;  // for messages
  void* ctx;
  // Bytes from the controller, at host tick nowMs.
  void (*receive)(void* ctx, const uint8_t* bytes, uint32_t n, uint32_t nowMs);
  // Up to max bytes the module has ready to send at nowMs; answers the count.
  uint32_t (*send)(void* ctx, uint8_t* out, uint32_t max, uint32_t nowMs);
  // The line was purged or switched away: the module drops what it was
  // sending. May be null.
  void (*reset)(void* ctx);
  void (*release)(void* ctx);  // may be null; on pull
};

// Plugs a line model into slot 0..7 (one already there is pulled first).
bool SlotLine_Plug(int slot, const SlotLineModel& model);
void SlotLine_Pull(int slot);
void SlotLine_PullAll();
bool SlotLine_IsPlugged(int slot);
// True while any slot holds a line model: COM0 is then the in-process line.
bool SlotLine_Active();

// The serial port layer's side of COM0 while the line is active.
uint32_t SlotLine_Write(const uint8_t* bytes, uint32_t n);
uint32_t SlotLine_Read(uint8_t* buffer, uint32_t max);
void SlotLine_Purge();

// Line model types that the settings file can name ("slot0 = module 9105").
using SlotLineFactory = bool (*)(const char* args, SlotLineModel* out);
bool SlotLine_RegisterType(const char* type, SlotLineFactory factory);
// Plugs a model of a registered type: 1 plugged, 0 the factory refused the
// arguments, -1 no such type.
int SlotLine_PlugFromText(int slot, const char* type, const char* args);
