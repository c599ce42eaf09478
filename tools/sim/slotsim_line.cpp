/*
 * Adapts simulated modules to the backplane's line interface: a SlotLineModel carries the module
 * as an untyped context beside callbacks that cast it back. Modules arrive either from settings
 * text, through the registered type, or straight from a model name plugged into a slot.
 */
#include "tools/sim/slotsim_line.h"

#include "platform/host/slotline.h"
#include "tools/sim/slotsim.h"

namespace {

void Receive(void* ctx, const uint8_t* b, uint32_t n, uint32_t now) {
  SimModule_Receive(static_cast<SimModule*>(ctx), b, n, now);
}
uint32_t Send(void* ctx, uint8_t* out, uint32_t max, uint32_t now) {
  return SimModule_Send(static_cast<SimModule*>(ctx), out, max, now);
}
void Reset(void* ctx) { SimModule_Reset(static_cast<SimModule*>(ctx)); }
void Release(void* ctx) { SimModule_Delete(static_cast<SimModule*>(ctx)); }

SlotLineModel ModelOf(SimModule* m) { return SlotLineModel{"module", m, &Receive, &Send, &Reset, &Release}; }

bool FromSettings(const char* args, SlotLineModel* out) {
  SimModule* m = SimModule_FromText(args != nullptr ? args : "");
  if (m == nullptr) return false;
  *out = ModelOf(m);
  return true;
}

}  // namespace

SimModule* SimLine_Plug(int slot, const std::string& model) {
  SimModule* m = SimModule_New(model);
  if (m == nullptr) return nullptr;
  if (!SlotLine_Plug(slot, ModelOf(m))) {
    // The plug was refused, so the module still belongs here and must be freed.
    SimModule_Delete(m);
    return nullptr;
  }
  return m;
}

void SimLine_Pull(int slot) { SlotLine_Pull(slot); }

void SimLine_Register() { SlotLine_RegisterType("module", &FromSettings); }
