/*
 * Runs the modules of one slot bus over a single serial port, one exchange at a time and without
 * waiting in a loop. SlotBus_Poll gives the current module a turn: its step's send half fills the
 * shared command buffer, SlotBus_Transfer writes it and gathers the reply over several calls, and
 * the reply half decides whether the step advances. Only a finished exchange passes the turn, and
 * the selected slot, to the next module. A module must be identified first; one that keeps failing
 * loses its identification and is tried again after a pause. The bus must be opened before modules
 * are added.
 */
#include "io/slotbus.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "io/slotmods.h"
#include "kernel/errlog.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"

namespace {

// Indexed by family, so the order must hold: SlotBus_ReplyIdentify also tests families 3, 4 and 7
// by number. Some families share a name, and the name alone cannot tell those apart.
constexpr const char* kModelNames[kSlotFamilies] = {
    "9134", "9132", "9133", "9116", "9105", "9106", "9109", "9110", "9131", "9125", "9127",
    "9108", "9112", "9121", "9121", "9120", "9101", "9104", "9102", "9103", "9137", "9138",
    "9139", "9140", "9141", "9142", "9143", "9107", "9118", "9118", "9115", "9122", "9123",
    "9119", "9119", "9114", "9144", "9144", "9145", "9145", "9145", "9111", "9146", "9126"};

// The one bus object; SlotBus_Open hands out its address, so callers must not free it, and a
// second open replaces the first.
SlotBus g_bus;
bool g_busOpen = false;

// Tick t has reached deadline d (wrap-safe).
bool Reached(uint32_t t, uint32_t d) { return static_cast<int32_t>(t - d) >= 0; }

// The retry deadline 10 s from now; 0 stays free for "no wait".
uint32_t RetryAt(uint32_t now) {
  uint32_t d = now + kSlotBusRetryMs;
  return d != 0 ? d : 1;
}

// Must run before SlotBus_AdvanceStep, which returns a failing module to step 0 only when its
// identified bit is already clear.
void Unidentify(SlotBusModule* m, uint32_t now) {
  m->status = 0;
  m->retryDeadline = RetryAt(now);
}

}  // namespace

// Gives a valid string for any family, so the result can go straight into a log format.
const char* SlotBus_ModelName(uint8_t family) { return family < kSlotFamilies ? kModelNames[family] : ""; }

SlotBus* SlotBus_Open(const char* settings) {
  if (g_busOpen) SlotBus_Close(&g_bus);
  new (&g_bus) SlotBus{};
  if (ComPort_Open(&g_bus.port, settings) != 1) {
    g_bus = SlotBus{};
    return nullptr;
  }
  int port = -1;
  ComPortSettings s;
  // For any port other than 0 modules stays null: the bus is open, but adding modules fails and
  // SlotBus_Poll does nothing.
  if (ComPort_ParseSettings(settings, &port, &s) && port == 0) g_bus.modules = g_bus.moduleArray;
  g_bus.moduleCount = 0;
  g_bus.replyTimeout = kSlotBusTimeoutMs;
  g_busOpen = true;
  return &g_bus;
}

bool SlotBus_IsOpen(const ComPort* port) { return port != nullptr && ComPort_IsOpen(port); }

void SlotBus_Close(SlotBus* bus) {
  if (bus == nullptr) return;
  // Comes first because the assignment below overwrites the port record.
  ComPort_Close(&bus->port);
  for (SlotBusModule& m : bus->moduleArray) m = SlotBusModule{};
  *bus = SlotBus{};
  if (bus == &g_bus) g_busOpen = false;
}

SlotBusModule* SlotBus_ModuleOfSlot(SlotBus* bus, int slot) {
  if (bus == nullptr || bus->modules == nullptr) return nullptr;
  for (uint32_t i = 0; i < bus->moduleCount; ++i)
    if (bus->modules[i].slot == slot) return &bus->modules[i];
  return nullptr;
}

// Refuses a slot that is already taken, a full table and a bus that holds no modules. The pointer
// stays valid until the bus is closed or reopened.
SlotBusModule* SlotBus_NewModule(SlotBus* bus, int slot) {
  if (bus == nullptr || bus->modules == nullptr || slot < 0 || slot >= kSlotBusSlots ||
      bus->moduleCount >= kSlotBusModules || SlotBus_ModuleOfSlot(bus, slot) != nullptr)
    return nullptr;
  // SlotBus_Poll selects a slot only when it moves on, so the first module's slot has to be
  // selected here, with old input discarded.
  if (bus->moduleCount == 0) {
    ComPort_PurgeInput(&bus->port);
    neb_ChangeSlot(slot);
  }
  SlotBusModule* m = &bus->modules[bus->moduleCount];
  *m = SlotBusModule{};
  m->slot = static_cast<uint8_t>(slot);
  m->data.slotBlock = -1;
  ++bus->moduleCount;
  return m;
}

SlotBusModule* SlotBus_AddModule(SlotBus* bus, int slot, int32_t typeCode) {
  if (bus == nullptr || bus->modules == nullptr || slot < 0 || slot >= kSlotBusSlots) return nullptr;
  // Resolved before a module is claimed, so an unknown type leaves the bus unchanged.
  int family = SlotMods_FamilyOf(typeCode);
  if (family < 0) return nullptr;
  SlotBusModule* m = SlotBus_NewModule(bus, slot);
  if (m == nullptr) return nullptr;
  m->family = static_cast<uint8_t>(family);
  if (!SlotMods_Build(bus, m, typeCode)) {
    *m = SlotBusModule{};
    // The failed module was appended last, so lowering the count removes it and frees its slot
    // number.
    --bus->moduleCount;
    return nullptr;
  }
  return m;
}

// A new step has reply length 0, which SlotBus_Transfer never takes as complete;
// SlotBus_SetReplyLength must follow or the step can only time out.
SlotBusStep* SlotBus_AddStep(SlotBusModule* m, SlotSendHalf send, SlotReplyHalf reply) {
  if (m == nullptr || m->stepCount >= kSlotBusSteps) return nullptr;
  SlotBusStep* s = &m->steps[m->stepCount++];
  *s = SlotBusStep{0, 0, send, reply};
  return s;
}

SlotBusStep* SlotBus_AddCyclicStep(SlotBusModule* m, SlotSendHalf send, SlotReplyHalf reply) {
  if (m == nullptr || m->stepCount >= kSlotBusSteps) return nullptr;
  uint8_t index = m->stepCount;
  SlotBusStep* s = SlotBus_AddStep(m, send, reply);
  // Marks where the cycle restarts after the last step. 0 means not set yet, so at least one
  // start-up step, such as the identification, has to precede the cyclic ones.
  if (m->firstCyclic == 0) m->firstCyclic = index;
  return s;
}

void SlotBus_SetReplyLength(SlotBusStep* step, uint16_t length) {
  // One byte is kept for the terminator; SlotBus_Transfer never gathers more than this, so a
  // longer length could not be reached.
  if (step != nullptr) step->replyLength = length < kSlotBusBufferSize ? length : kSlotBusBufferSize - 1;
}

void SlotBus_SetFailureHook(SlotBusModule* m, SlotFailureHook hook) {
  if (m != nullptr) m->failureHook = hook;
}

void SlotBus_ClearData(SlotBusModule* m) {
  if (m != nullptr) m->data = SlotFamilyData{};
}

SlotBusStep* SlotBus_CurrentStep(SlotBusModule* m) {
  return m != nullptr && m->step < m->stepCount ? &m->steps[m->step] : nullptr;
}

namespace {

void SetCommandLength(SlotBusModule* m, int n) {
  SlotBusStep* s = SlotBus_CurrentStep(m);
  if (s != nullptr) s->commandLength = static_cast<uint16_t>(n);
}

}  // namespace

// Only formats the text and records its length in the current step; SlotBus_Transfer does the
// writing.
int SlotBus_Command(SlotBus* bus, SlotBusModule* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(bus->command, kSlotBusBufferSize, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf answers the length the full text would have had, so a cut text is set back to what
  // the buffer holds.
  if (n >= static_cast<int>(kSlotBusBufferSize)) n = kSlotBusBufferSize - 1;
  SetCommandLength(m, n);
  return 0;
}

int SlotBus_Poll(SlotBus* bus) {
  if (bus == nullptr || bus->modules == nullptr || bus->moduleCount == 0) return 0;
  if (bus->current >= bus->moduleCount) bus->current = 0;
  SlotBusModule* m = &bus->modules[bus->current];
  uint32_t now = HostTime_TickMs();
  // An unidentified module waiting for its retry is passed over, yet the turn still moves on. A
  // new module has deadline 0 and is tried at once.
  if ((m->status & kSlotBusIdentified) != 0 || m->retryDeadline == 0 || Reached(now, m->retryDeadline)) {
    int r = SlotBus_RunStep(bus, m);
    // With 0 the module keeps the turn and the slot, because the reply still due belongs to it.
    if (r == 0) return 0;
    // A failure of an unidentified module, or the loss of identification
    // that this step brought, is reported.
    if (r < 0 && (m->status & kSlotBusIdentified) == 0) {
      Z9Log_Report("Board error : %s cannot found in slot %d", SlotBus_ModelName(m->family), m->slot);
      ++bus->missingReports;
    }
  }
  bus->current = static_cast<uint8_t>((bus->current + 1) % bus->moduleCount);
  // The slot changes only between exchanges; the next module's command goes out on the next call.
  neb_ChangeSlot(bus->modules[bus->current].slot);
  return 0;
}

int SlotBus_RunStep(SlotBus* bus, SlotBusModule* m) {
  SlotBusStep* s = SlotBus_CurrentStep(m);
  if (s == nullptr) {
    SlotBus_AdvanceStep(m, kSlotStepFailed);
    return kSlotStepFailed;
  }
  // A partly written command leaves waiting false, so the send half runs again and must produce
  // the same text for the rest to fit.
  if (!bus->waiting && s->send != nullptr) s->send(bus, m);
  // SlotBus_Transfer takes one off the count for any complete reply. Counting from the saved value
  // cancels that: from 1, a refused reply gives 2, not 0 + 1.
  uint8_t timeoutsBefore = m->timeouts;
  int t = SlotBus_Transfer(bus, m, s->replyLength);
  if (t > 0) {
    int r = s->reply != nullptr ? s->reply(bus, m, static_cast<uint32_t>(t)) : kSlotStepFailed;
    if (r < 0 && (m->status & kSlotBusIdentified) != 0) {
      // A refused or malformed reply is a missed reply, not a good one: a
      // module that only answers '?' or garbage is dropped like one that
      // does not answer.
      m->timeouts = timeoutsBefore < kSlotBusMaxTimeouts ? timeoutsBefore + 1 : kSlotBusMaxTimeouts;
      if (m->timeouts >= kSlotBusMaxTimeouts) Unidentify(m, HostTime_TickMs());
    }
    SlotBus_AdvanceStep(m, r);
    return r;
  }
  if (t == 0) {
    SlotBus_AdvanceStep(m, 0);
    return 0;
  }
  // Called before the step is changed, so the hook still sees the step that failed.
  if (m->failureHook != nullptr) m->failureHook(bus, m, t);
  if ((m->status & kSlotBusIdentified) == 0) m->retryDeadline = RetryAt(HostTime_TickMs());
  SlotBus_AdvanceStep(m, kSlotStepFailed);
  return kSlotStepFailed;
}

// Answers the number of bytes received, 0 while the exchange is unfinished, or -1 on a timeout.
int SlotBus_Transfer(SlotBus* bus, SlotBusModule* m, uint32_t expected) {
  SlotBusStep* s = SlotBus_CurrentStep(m);
  uint32_t now = HostTime_TickMs();
  if (expected >= kSlotBusBufferSize) expected = kSlotBusBufferSize - 1;
  if (!bus->waiting) {
    uint32_t length = s != nullptr ? s->commandLength : 0;
    if (length >= kSlotBusBufferSize) length = kSlotBusBufferSize - 1;
    bus->command[length] = '\0';
    // A count left over from a longer command would make the remainder below wrap around.
    if (bus->sent > length) bus->sent = 0;
    uint32_t rest = length - bus->sent;
    if (rest > 0) {
      int w = ComPort_Write(&bus->port, static_cast<int>(rest), bus->command + bus->sent);
      if (w > 0) bus->sent += static_cast<uint32_t>(w);
    }
    // The reply time starts once the last byte is handed over, not at the first partial write.
    if (bus->sent >= length) {
      bus->waiting = true;
      bus->received = 0;
      bus->deadline = now + bus->replyTimeout;
    }
    return 0;
  }
  // Reading comes before the deadline test, so a reply that is already in the port when the time
  // runs out still counts.
  if (bus->received < kSlotBusBufferSize - 1) {
    int r = ComPort_Read(&bus->port, static_cast<int>(kSlotBusBufferSize - 1 - bus->received),
                         bus->reply + bus->received);
    if (r > 0) bus->received += static_cast<uint32_t>(r);
  }
  int answer;
  if (bus->received >= expected && expected > 0) {
    bus->waiting = false;
    bus->sent = 0;
    bus->reply[bus->received] = '\0';
    // Good replies work the count down one by one, so occasional misses do not add up to a lost
    // module.
    if (m->timeouts > 0) --m->timeouts;
    answer = static_cast<int>(bus->received);
  } else if (Reached(now, bus->deadline)) {
    bus->waiting = false;
    bus->reply[bus->received] = '\0';
    bus->sent = 0;
    if (m->timeouts < kSlotBusMaxTimeouts) ++m->timeouts;
    answer = -1;
  } else {
    return 0;
  }
  // Reaching the limit clears the identification here, before the caller advances the step, so the
  // module starts over with step 0.
  if ((m->status & kSlotBusIdentified) != 0 && m->timeouts >= kSlotBusMaxTimeouts) Unidentify(m, now);
  return answer;
}

// An identified module that fails keeps its step and repeats it at its next turn.
void SlotBus_AdvanceStep(SlotBusModule* m, int r) {
  if (r == kSlotStepNext) {
    ++m->step;
    // With one start-up step and three cyclic ones, step 3 is followed by step 1, so the
    // identification is not repeated.
    if (m->step >= m->stepCount) m->step = m->firstCyclic;
  } else if (r < 0) {
    if ((m->status & kSlotBusIdentified) == 0) m->step = 0;
  }
}

int SlotBus_SendIdentify(SlotBus* bus, SlotBusModule* m) {
  // Modules on the line take address 0: the command is fixed, copied
  // rather than formatted at each try.
  static constexpr char kIdentify[] = "$00M\r";
  std::memcpy(bus->command, kIdentify, sizeof kIdentify);
  // The terminator is copied but not counted: five characters are sent.
  SetCommandLength(m, sizeof kIdentify - 1);
  return 0;
}

int SlotBus_ReplyIdentify(SlotBus* bus, SlotBusModule* m, uint32_t received) {
  // A malformed reply waits for the 10 s retry like a refused one, so that a
  // module answering garbage is not reported again at every turn.
  if (received < 4 || bus->reply[0] != '!' || bus->reply[received - 1] != '\r') {
    Unidentify(m, HostTime_TickMs());
    return kSlotStepFailed;
  }
  bus->reply[received - 1] = '\0';
  const char* name = bus->reply + 3;
  const char* model = SlotBus_ModelName(m->family);
  bool refused = false;
  auto is = [&](const char* other) { return std::strncmp(name, other, std::strlen(other)) == 0; };
  if (m->family == 7) refused = is("9112");
  if (m->family == 4) refused = is("9108") || is("9106") || is("9109") || is("9107");
  if (m->family == 3) refused = is("9118");
  // Compares only as many characters as the model name has, so a reply with a suffix after the
  // number still matches.
  if (!refused && std::strncmp(name, model, std::strlen(model)) == 0) {
    m->status = kSlotBusIdentified;
    // A module dropped earlier comes back with its count near the limit; without this a single
    // miss could drop it again.
    m->timeouts = 0;
    SlotMods_Rearm(m);
    return kSlotStepNext;
  }
  Unidentify(m, HostTime_TickMs());
  return kSlotStepFailed;
}
