/*
 * Models a rack of slots, each answering one window of addresses, and routes byte reads and writes
 * to the board plugged there. Plugging and pulling change a slot under one lock, and the old
 * board's release callback runs after that lock is dropped. Board types must be registered before
 * Backplane_PlugFromSettings runs, because it looks up each configured name among them and passes
 * the names it does not find to SlotLine_PlugFromText.
 */
#include "platform/host/backplane.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/hostlog.h"
#include "platform/host/hostsettings.h"
#include "platform/host/slotline.h"

namespace {

struct BoardType {
  std::string name;
  BoardFactory factory;
};

BackplaneLock g_mutex;
std::array<BoardModel, kBackplaneSlots> g_slots{};
std::array<bool, kBackplaneSlots> g_plugged{};
std::vector<BoardType> g_types;

bool ValidSlot(int slot) { return slot >= 0 && slot < kBackplaneSlots; }

// Releases outside the lock so that a release callback may do anything.
void PullLocked(int slot, BoardModel* released) {
  *released = g_plugged[slot] ? g_slots[slot] : BoardModel{};
  // The model was copied out first, since the reset below wipes the slot's context and callbacks.
  // Callers hold g_mutex and have checked the slot number.
  g_plugged[slot] = false;
  g_slots[slot] = BoardModel{};
}

void RunRelease(const BoardModel& m) {
  if (m.release) m.release(m.ctx);
}

}  // namespace

uint32_t Backplane_SlotBase(int slot) {
  return ValidSlot(slot) ? kBackplaneFirstBase + static_cast<uint32_t>(slot) * kBackplaneWindow
                         : 0;
}

bool Backplane_Plug(int slot, const BoardModel& model) {
  // On this refusal the model is not stored and its release is not called, so its context stays
  // with the caller.
  if (!ValidSlot(slot)) return false;
  BoardModel old;
  {
    std::lock_guard<BackplaneLock> lock(g_mutex);
    // Old board out and new board in happen under one lock, so no access finds the slot empty in
    // between.
    PullLocked(slot, &old);
    g_slots[slot] = model;
    g_plugged[slot] = true;
  }
  RunRelease(old);
  return true;
}

void Backplane_Pull(int slot) {
  if (!ValidSlot(slot)) return;
  BoardModel old;
  {
    std::lock_guard<BackplaneLock> lock(g_mutex);
    PullLocked(slot, &old);
  }
  RunRelease(old);
}

void Backplane_PullAll() {
  // The lock is taken anew for each slot, so other threads may get in between two pulls.
  for (int s = 0; s < kBackplaneSlots; ++s) Backplane_Pull(s);
}

BackplaneLock& Backplane_Mutex() { return g_mutex; }

bool Backplane_IsPlugged(int slot) {
  if (!ValidSlot(slot)) return false;
  std::lock_guard<BackplaneLock> lock(g_mutex);
  return g_plugged[slot];
}

uint8_t Backplane_Read(uint32_t addr) {
  // Checked before the unsigned subtraction, which would wrap for a lower address.
  if (addr < kBackplaneFirstBase) return 0xFF;
  uint32_t slot = (addr - kBackplaneFirstBase) / kBackplaneWindow;
  if (slot >= kBackplaneSlots) return 0xFF;
  std::lock_guard<BackplaneLock> lock(g_mutex);
  const BoardModel& m = g_slots[slot];
  if (!g_plugged[slot] || !m.read) return 0xFF;
  // The callback runs with the lock held, so the board cannot be pulled and released during the
  // access. It receives the offset within its window, not the full address.
  return m.read(m.ctx, addr - Backplane_SlotBase(static_cast<int>(slot)));
}

void Backplane_Write(uint32_t addr, uint8_t value) {
  if (addr < kBackplaneFirstBase) return;
  uint32_t slot = (addr - kBackplaneFirstBase) / kBackplaneWindow;
  if (slot >= kBackplaneSlots) return;
  std::lock_guard<BackplaneLock> lock(g_mutex);
  const BoardModel& m = g_slots[slot];
  if (g_plugged[slot] && m.write) m.write(m.ctx, addr - Backplane_SlotBase(static_cast<int>(slot)), value);
}

bool Backplane_RegisterBoardType(const char* type, BoardFactory factory) {
  if (!type || !*type || !factory) return false;
  std::lock_guard<BackplaneLock> lock(g_mutex);
  for (BoardType& t : g_types) {
    if (strcasecmp(t.name.c_str(), type) == 0) {
      // Names are unique regardless of case: registering one again replaces the factory, and
      // boards already plugged stay as they are.
      t.factory = factory;
      return true;
    }
  }
  g_types.push_back(BoardType{type, factory});
  return true;
}

int Backplane_PlugFromSettings() {
  HostSettings s = HostSettings_Get();
  int plugged = 0;
  for (int slot = 0; slot < kBackplaneSlots; ++slot) {
    const std::string& board = s.slotBoards[static_cast<size_t>(slot)];
    if (board.empty()) continue;
    size_t sp = board.find_first_of(" \t");
    std::string type = board.substr(0, sp);
    // "abc 1 2" splits into type "abc" and arguments "1 2"; further blanks after the first stay in
    // the arguments.
    std::string args = sp == std::string::npos ? std::string() : board.substr(sp + 1);
    BoardFactory factory = nullptr;
    {
      // The lock covers only the lookup; the factory is called later without it.
      std::lock_guard<BackplaneLock> lock(g_mutex);
      for (const BoardType& t : g_types)
        if (strcasecmp(t.name.c_str(), type.c_str()) == 0) factory = t.factory;
    }
    BoardModel m{};
    // A registered type takes precedence: the slot line is tried only when no factory was found.
    int line = factory ? -1 : SlotLine_PlugFromText(slot, type.c_str(), args.c_str());
    if (line == 1) {
      ++plugged;
    } else if (line == 0) {
      HostLog(kHostLogWarning, "settings: slot%d: module %s refused %s; slot left empty", slot,
              HostLog_Quote(type, 40).c_str(), HostLog_Quote(args).c_str());
    } else if (!factory) {
      HostLog(kHostLogWarning, "settings: slot%d: unknown board %s; slot left empty", slot,
              HostLog_Quote(type, 40).c_str());
    } else if (!factory(slot, args.c_str(), &m)) {
      HostLog(kHostLogWarning, "settings: slot%d: board %s refused %s; slot left empty", slot,
              HostLog_Quote(type, 40).c_str(), HostLog_Quote(args).c_str());
    } else {
      Backplane_Plug(slot, m);
      ++plugged;
    }
  }
  return plugged;
}
