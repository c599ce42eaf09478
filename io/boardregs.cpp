/*
 * Supplies the board drivers' waits; the pause goes through an atomic function pointer that is
 * never null, so it can be swapped while other threads run.
 */
#include "io/boardregs.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/host/hosttime.h"

namespace {

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<void (*)(uint32_t)> g_pause{Sleep};

}  // namespace

void BoardReg_TickWait(int readings) {
  for (int i = 0; i < readings; ++i) (void)HostTime_TickMs();
}

void BoardReg_Pause(uint32_t ms) { g_pause.load()(ms); }

void BoardReg_SetPause(void (*pause)(uint32_t ms)) { g_pause.store(pause ? pause : Sleep); }
