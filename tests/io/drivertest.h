// Fixture of the board driver tests: the fake tick, slot bases, a fresh
// driver state with its own BoardIoData, no pauses, and register-level
// board models plugged into the simulated backplane.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardregs.h"
#include "platform/bytes.h"
#include "platform/host/backplane.h"
#include "platform/host/boardmodels.h"
#include "platform/host/hosttime.h"
#include "platform/hwaccess.h"

namespace drivertest {

inline void NoPause(uint32_t) {}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    HostFakeClock_Install();
    Hw_InitSlotBases();
    g_boardState = BoardSlotState{};
    BoardCfg_State() = BoardCfgState{};
    g_boardState.data = data_;
    BoardReg_SetPause(NoPause);
  }
  ~DriverTest() override {
    Backplane_PullAll();
    for (SimIoBoard* b : boards_) SimIo_Delete(b);
    BoardReg_SetPause(nullptr);
    HostFakeClock_Remove();
  }
  SimIoBoard* Plug(int slot, SimIoKind kind, int channels = 8) {
    SimIoBoard* b = SimIo_New(kind, channels);
    boards_.push_back(b);
    SimIo_Insert(slot, b);
    return b;
  }
  uint64_t Total(int slot, int channel) const {
    return z9::LoadLE64(data_ + kBoardIoSlotBlocks + kBoardIoSlotBlockSize * slot + 8 + 8 * channel);
  }
  void SetRun(int slot, int channel, bool on) {
    data_[kBoardIoSlotBlocks + kBoardIoSlotBlockSize * slot + channel] = on ? 1 : 0;
  }
  // Register n's writes (values) in a model's trace.
  static std::vector<uint8_t> WritesTo(const SimIoBoard* b, uint32_t reg) {
    std::vector<uint8_t> v;
    for (const SimRegAccess& a : SimIo_Writes(b))
      if (a.offset == 2 * reg) v.push_back(a.value);
    return v;
  }

  uint8_t data_[kBoardIoDataSize] = {};

 private:
  std::vector<SimIoBoard*> boards_;
};

}  // namespace drivertest
