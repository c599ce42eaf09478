// Controller hardware access: serial number, battery, watchdog timeout, the
// register layout of the board routines (seen in a board model's trace) and
// the watchdog thread against a main loop that runs and one that stalls.
#include "platform/hwaccess.h"

#include <chrono>
#include <thread>

#include "platform/host/boardmodels.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"
#include "support/childproc.h"
#include "host/hosttest.h"

namespace {

class HwTest : public HostTest {
 protected:
  HwTest() { Hw_InitSlotBases(); }
  ~HwTest() override {
    Backplane_PullAll();
    for (SimDigitalBoard* b : boards_) SimBoard_Delete(b);
  }
  SimDigitalBoard* Plug(int slot, uint8_t id) {
    SimDigitalBoard* b = SimBoard_New(id);
    boards_.push_back(b);
    SimBoard_Insert(slot, b);
    return b;
  }
  std::vector<SimDigitalBoard*> boards_;
};

constexpr SimRegAccess Rd(uint8_t o, uint8_t v) { return {false, o, v}; }
constexpr SimRegAccess Wr(uint8_t o, uint8_t v) { return {true, o, v}; }

TEST_F(HwTest, SerialNumberDigitsBecomeBytesInTextOrder) {
  WriteSettings("serial_number = 0011223344556677\n");
  uint8_t sn[8];
  EXPECT_EQ(Hw_GetSerialNumber(sn), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sn[i], 0x11 * i) << i;
}

TEST_F(HwTest, BatteryOneFollowsTheHardwareAndBatteryTwoStays99) {
  uint16_t level = 1;
  Hw_ReadBatteryLevel(&level);
  EXPECT_EQ(level, 99);
  EXPECT_EQ(BatteryLevel[0].load(), 99);
  HostSettings s;
  s.batteryGood = false;
  HostSettings_Set(s);
  Hw_ReadBatteryLevel(&level);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(BatteryLevel[0].load(), 0);
  EXPECT_EQ(BatteryLevel[1].load(), 99);
  HostSettings_Set(HostSettings());
  Hw_ReadBatteryLevel(&level);
  EXPECT_EQ(BatteryLevel[0].load(), 99);
}

TEST_F(HwTest, SlotBasesComeFromTheHardwareLibrary) {
  for (int s = 0; s < 8; ++s) EXPECT_EQ(Hw_GetSlotBase(s), _neb_get_slot_offset(s));
  EXPECT_EQ(Hw_GetSlotBase(8), 0u);
}

TEST_F(HwTest, BoardRoutinesUseTheirRegisters) {
  SimDigitalBoard* in = Plug(1, 44);   // 32 inputs
  SimDigitalBoard* out = Plug(2, 47);  // 32 outputs
  EXPECT_EQ(Board_ReadDI8(1), 0u);     // all input bits high: nothing on
  SimBoard_SetInputs(in, 0x04030201);
  SimBoard_ClearTrace(in);
  EXPECT_EQ(Board_ReadDI32(1), 0x04030201u);
  EXPECT_EQ(SimBoard_Trace(in), (std::vector<SimRegAccess>{Rd(2, 0xFE), Rd(4, 0xFD), Rd(6, 0xFC), Rd(8, 0xFB)}));
  EXPECT_EQ(Board_ReadDI16(1), 0x0201u);
  Board_WriteDO32(2, 0x44332211);
  EXPECT_EQ(SimBoard_Outputs(out), 0x44332211u);
  SimBoard_ClearTrace(out);
  Board_WriteDO16(2, 0xBBAA);
  Board_WriteDO8(2, 0x5A);
  Board_WriteMixedDO16(2, 0x0102);
  Board_WriteMixedDO8(2, 0x03);
  Board_WriteWord46(2, 0x1234);
  EXPECT_EQ(SimBoard_Trace(out),
            (std::vector<SimRegAccess>{Wr(0, 0xAA), Wr(2, 0xBB), Wr(0, 0x5A), Wr(0, 0x02), Wr(2, 0x01),
                                       Wr(0, 0x03), Wr(4, 0x34), Wr(6, 0x12)}));
  EXPECT_EQ(Board_ReadId(2), 47);
  EXPECT_EQ(Board_ReadId(5), 0xFF);  // empty slot
}

TEST_F(HwTest, StartWatchdogArmsWholeSeconds) {
  int status = z9test::RunInChild([] {
    HostFakeClock_Install();
    Hw_StartWatchdog(1500);
    if (NebHost_WatchdogTimeoutMs() != 1000) _exit(1);
    Hw_StartWatchdog(90000);
    if (NebHost_WatchdogTimeoutMs() != 90000) _exit(2);
    Hw_StopWatchdog();
    _exit(NebHost_WatchdogTimeoutMs() == 0 ? 0 : 3);
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
}

// Waits (real time) until the watchdog thread has taken the refresh request.
bool WaitRefreshed() {
  for (int i = 0; i < 400 && WatchdogRefreshFlag.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return WatchdogRefreshFlag.load() == 0;
}

TEST_F(HwTest, WatchdogThreadRefreshesWhileTheMainLoopRunsAndEnds76WhenItStalls) {
  WriteSettings("watchdog_ms = 2500\n");
  // A main loop that keeps asking for refreshes: the fake time passes far
  // beyond the timeout and the process lives on.
  int status = z9test::RunInChild([] {
    HostFakeClock_Install();
    Hw_StartWatchdog(90000);
    for (int turn = 0; turn < 4; ++turn) {
      if (!WaitRefreshed()) _exit(2);
      HostFakeClock_AdvanceMs(2000);
      Hw_KickWatchdog();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _exit(0);
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
  // The main loop stalls after its first turn.
  status = z9test::RunInChild([] {
    HostFakeClock_Install();
    Hw_StartWatchdog(90000);
    if (!WaitRefreshed()) _exit(2);
    for (int i = 0; i < 3000; ++i) {
      HostFakeClock_AdvanceMs(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(0);
  });
  EXPECT_EQ(z9test::ExitCode(status), 76);
}

}  // namespace
