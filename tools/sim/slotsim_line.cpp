#include "tools/sim/slotsim_line.h"

#include <cstdlib>
#include <sstream>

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

bool Knob(SimModule* m, const std::string& key, const std::string& value) {
  char* end = nullptr;
  long v = strtol(value.c_str(), &end, 0);
  bool number = end != value.c_str() && *end == '\0';
  if (key == "latency" && number && v >= 0) return SimModule_SetLatency(m, static_cast<uint32_t>(v)), true;
  if (key == "pieces" && number && v >= 1) return SimModule_SetPieces(m, static_cast<uint32_t>(v)), true;
  if (key == "inputs" && number) return SimModule_SetInputs(m, static_cast<uint32_t>(v)), true;
  if (key == "loop" && number) return SimModule_SetLoop(m, v != 0), true;
  if (key == "mode" && number) return SimModule_SetMode(m, static_cast<uint8_t>(v)), true;
  if (key.rfind("raw", 0) == 0 && number) {
    long ch = strtol(key.c_str() + 3, nullptr, 10);
    if (ch < 0 || ch >= 20) return false;
    SimModule_SetRaw(m, static_cast<uint32_t>(ch), static_cast<int16_t>(v));
    return true;
  }
  if (key.rfind("counter", 0) == 0 && number) {
    long ch = strtol(key.c_str() + 7, nullptr, 10);
    if (ch < 0 || ch >= 8) return false;
    SimModule_SetCounter(m, static_cast<uint32_t>(ch), static_cast<uint32_t>(v));
    return true;
  }
  if (key == "fault") {
    static const struct {
      const char* name;
      SimFault f;
    } kFaults[] = {{"none", SimFault::kNone},       {"silent", SimFault::kNoReply},
                   {"refuse", SimFault::kRefuse},   {"garbage", SimFault::kGarbage},
                   {"late", SimFault::kLate},       {"trailing", SimFault::kTrailing},
                   {"nocr", SimFault::kNoCr},       {"lead", SimFault::kWrongLead}};
    for (const auto& f : kFaults)
      if (value == f.name) return SimModule_SetFault(m, f.f), true;
  }
  return false;
}

bool FromSettings(const char* args, SlotLineModel* out) {
  std::istringstream in(args != nullptr ? args : "");
  std::string model;
  if (!(in >> model)) return false;
  SimModule* m = SimModule_New(model);
  if (m == nullptr) return false;
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !Knob(m, word.substr(0, eq), word.substr(eq + 1))) {
      SimModule_Delete(m);
      return false;
    }
  }
  *out = ModelOf(m);
  return true;
}

}  // namespace

SimModule* SimLine_Plug(int slot, const std::string& model) {
  SimModule* m = SimModule_New(model);
  if (m == nullptr) return nullptr;
  if (!SlotLine_Plug(slot, ModelOf(m))) {
    SimModule_Delete(m);
    return nullptr;
  }
  return m;
}

void SimLine_Pull(int slot) { SlotLine_Pull(slot); }

void SimLine_Register() { SlotLine_RegisterType("module", &FromSettings); }
