/*
 * Routes the bytes of the internal serial line to the model plugged into the slot that
 * NebHost_SerialSlot reports. One mutex guards the slot table and the type list, and it stays held
 * while a model's receive, send or reset runs, so these callbacks must not call back into the
 * SlotLine functions. Release callbacks and factories run after it is dropped.
 */
#include "platform/host/slotline.h"

#include <strings.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"

namespace {

constexpr int kLineSlots = 8;

struct LineType {
  std::string name;
  SlotLineFactory factory;
};

std::mutex g_mutex;
std::array<SlotLineModel, kLineSlots> g_models{};
std::array<bool, kLineSlots> g_plugged{};
// Equals the number of true entries in g_plugged; SlotLine_Plug and TakeLocked change both
// together under the lock.
int g_pluggedCount = 0;
int g_lastSlot = -1;  // slot the line reached at the last access
std::vector<LineType> g_types;

bool ValidSlot(int slot) { return slot >= 0 && slot < kLineSlots; }

// Empties the slot and hands its model to the caller, who releases it after unlocking. An empty
// slot yields a model with null callbacks, which Release ignores.
SlotLineModel TakeLocked(int slot) {
  SlotLineModel m = g_plugged[slot] ? g_models[slot] : SlotLineModel{};
  if (g_plugged[slot]) --g_pluggedCount;
  g_plugged[slot] = false;
  g_models[slot] = SlotLineModel{};
  return m;
}

void Release(const SlotLineModel& m) {
  if (m.release) m.release(m.ctx);
}

// The model the line reaches now; a switch away resets the model left.
const SlotLineModel* SelectedLocked() {
  int slot = NebHost_SerialSlot();
  // A slot change is noticed only at the next write, read or purge. Going from slot 2 to 5 resets
  // the model in 2 at that access; going to 5 and back in between resets nothing.
  if (slot != g_lastSlot) {
    if (ValidSlot(g_lastSlot) && g_plugged[g_lastSlot] && g_models[g_lastSlot].reset)
      g_models[g_lastSlot].reset(g_models[g_lastSlot].ctx);
    g_lastSlot = slot;
  }
  return ValidSlot(slot) && g_plugged[slot] ? &g_models[slot] : nullptr;
}

}  // namespace

bool SlotLine_Plug(int slot, const SlotLineModel& model) {
  if (!ValidSlot(slot)) return false;
  SlotLineModel old;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    old = TakeLocked(slot);
    g_models[slot] = model;
    g_plugged[slot] = true;
    ++g_pluggedCount;
  }
  Release(old);
  return true;
}

void SlotLine_Pull(int slot) {
  if (!ValidSlot(slot)) return;
  SlotLineModel old;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    old = TakeLocked(slot);
  }
  Release(old);
}

void SlotLine_PullAll() {
  for (int s = 0; s < kLineSlots; ++s) SlotLine_Pull(s);
}

bool SlotLine_IsPlugged(int slot) {
  if (!ValidSlot(slot)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_plugged[slot];
}

bool SlotLine_Active() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_pluggedCount > 0;
}

uint32_t SlotLine_Write(const uint8_t* bytes, uint32_t n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const SlotLineModel* m = SelectedLocked();
  if (m != nullptr && m->receive && n > 0) m->receive(m->ctx, bytes, n, HostTime_TickMs());
  // All bytes count as sent even when no model took them, as on a wire with nobody listening.
  return n;
}

uint32_t SlotLine_Read(uint8_t* buffer, uint32_t max) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const SlotLineModel* m = SelectedLocked();
  if (m == nullptr || !m->send || max == 0) return 0;
  uint32_t n = m->send(m->ctx, buffer, max, HostTime_TickMs());
  // A model that reports more than max is cut, so the caller does not read past its buffer.
  return n > max ? max : n;
}

void SlotLine_Purge() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const SlotLineModel* m = SelectedLocked();
  if (m != nullptr && m->reset) m->reset(m->ctx);
}

bool SlotLine_RegisterType(const char* type, SlotLineFactory factory) {
  if (!type || !*type || !factory) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (LineType& t : g_types) {
    if (strcasecmp(t.name.c_str(), type) == 0) {
      // Registering a name again, in whatever letter case, replaces its factory instead of adding
      // an entry.
      t.factory = factory;
      return true;
    }
  }
  g_types.push_back(LineType{type, factory});
  return true;
}

int SlotLine_PlugFromText(int slot, const char* type, const char* args) {
  SlotLineFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const LineType& t : g_types)
      if (strcasecmp(t.name.c_str(), type) == 0) factory = t.factory;
  }
  if (factory == nullptr) return -1;
  SlotLineModel m{};
  // Called without the lock, as SlotLine_Plug takes the same non-recursive mutex afterwards.
  if (!factory(args, &m)) return 0;
  return SlotLine_Plug(slot, m) ? 1 : 0;
}
