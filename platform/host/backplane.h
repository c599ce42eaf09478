// Simulated backplane: the slot registers of the controller's I/O slots.
//
// Each of the 8 slots has a window of register addresses starting at its
// base (Backplane_SlotBase). A slot holds a board model, a plain table of a
// context and read / write callbacks that receive the register offset from
// the slot base (board registers sit at + 0, + 2, + 4, ...), so models can
// keep side effects (latches, conversion triggers, serial EEPROMs). An empty
// slot, and any address outside the windows, reads 0xFF; writes there are
// dropped. Callbacks run under the backplane's lock: they must not call the
// backplane themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

constexpr int kBackplaneSlots = 8;
constexpr uint32_t kBackplaneFirstBase = 0x00100000;  // slot 0
constexpr uint32_t kBackplaneWindow = 0x1000;         // bytes per slot

struct BoardModel {
  const char* name;                                      // for messages
  void* ctx;                                             // the model's own state
  uint8_t (*read)(void* ctx, uint32_t reg);              // may be null: 0xFF
  void (*write)(void* ctx, uint32_t reg, uint8_t value);  // may be null: dropped
  void (*release)(void* ctx);                            // may be null; on pull
};

// Base address of slot 0..7; 0 for any other number.
uint32_t Backplane_SlotBase(int slot);

// Plugs a model into a slot (a model already there is pulled first). False
// for a slot outside 0..7.
bool Backplane_Plug(int slot, const BoardModel& model);

// Pulls the model out of a slot (its release callback runs); then the slot
// reads 0xFF. Pulling an empty slot does nothing.
void Backplane_Pull(int slot);
void Backplane_PullAll();

bool Backplane_IsPlugged(int slot);

// The backplane's lock (BasicLockable). A register access holds it for a
// handful of instructions, so a waiter spins, yielding, rather than going
// to sleep in the system; taking and releasing it is an atomic step each.
// A waiter that has yielded many times sleeps between looks instead: a
// real-time thread's yield gives the core to no thread of lower priority,
// so on a shared core it could otherwise spin for ever against a holder it
// preempted; and a simulated board that saves its calibration to its file
// does so holding the lock.
class BackplaneLock {
 public:
  void lock() {
    unsigned yields = 0;
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) {
        if (yields < kYields) {
          ++yields;
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kYields = 64;
  std::atomic<bool> held_{false};
};

// The lock the read and write callbacks run under. A model may guard its
// state with it alone: its callbacks then take no lock of their own, and
// its accessors for tests take this one (never while calling the backplane).
BackplaneLock& Backplane_Mutex();

// Register access by absolute address (what _neb_inp / _neb_outp do).
uint8_t Backplane_Read(uint32_t addr);
void Backplane_Write(uint32_t addr, uint8_t value);

// Board types that the settings file can name ("slot2 = <type> <args>").
// The factory fills *out from the slot number and the argument text; false
// refuses the args.
using BoardFactory = bool (*)(int slot, const char* args, BoardModel* out);
bool Backplane_RegisterBoardType(const char* type, BoardFactory factory);

// Plugs the boards the settings name. Unknown types and refused arguments
// are warned about on stderr. Answers the number of boards plugged.
int Backplane_PlugFromSettings();
