#include "platform/host/nebsdk.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "hosttest.h"
#include "platform/host/hosttime.h"
#include "support/childproc.h"

class NebTest : public HostTest {};

TEST_F(NebTest, IdentityAndStatusComeFromTheSettings) {
  WriteSettings("rotary = 9\nserial_number = 0011223344556677\nbattery = low\nslots = 3\n");
  EXPECT_EQ(neb_GetRotaryID(), 9);
  EXPECT_EQ(neb_GetSlotCount(), 3);
  EXPECT_EQ(neb_GetBatteryLevel(1), 0);
  // Sixteen digits and the closing NUL.
  char sn[17];
  ASSERT_EQ(neb_GetSerialNumber(sn, sizeof sn), 1);
  EXPECT_STREQ(sn, "0011223344556677");
  // The number has to split into eight two-digit hex bytes; only the first and the last are
  // compared.
  unsigned bytes[8];
  ASSERT_EQ(sscanf(sn, "%02X%02X%02X%02X%02X%02X%02X%02X", &bytes[0], &bytes[1], &bytes[2],
                   &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7]),
            8);
  EXPECT_EQ(bytes[0], 0x00u);
  EXPECT_EQ(bytes[7], 0x77u);
  // A short buffer is no failure: four digits and the NUL fit, and the call still returns 1.
  char small[5];
  EXPECT_EQ(neb_GetSerialNumber(small, sizeof small), 1);
  EXPECT_STREQ(small, "0011");
  // An empty file brings back the defaults, among them a good battery.
  WriteSettings("");
  EXPECT_EQ(neb_GetBatteryLevel(1), 1);
}

TEST_F(NebTest, LedsAndTheSerialLineSlotAreRecorded) {
  EXPECT_EQ(NebHost_SerialSlot(), -1);
  neb_ChangeSlot(2);
  EXPECT_EQ(NebHost_SerialSlot(), 2);
  EXPECT_EQ(neb_EnableLEDs(1, 1), 1);
  EXPECT_EQ(neb_EnableLEDs(2, 0), 1);
  // LEDs 1 and 2 are accepted and 3 is not, which the return value tells.
  EXPECT_EQ(neb_EnableLEDs(3, 1), 0);
  EXPECT_EQ(NebHost_Led(1), 1);
  EXPECT_EQ(NebHost_Led(2), 0);
  neb_EnableLEDs(1, 0);
  EXPECT_EQ(NebHost_Led(1), 0);
}

TEST_F(NebTest, MemoriesAreBoundsChecked) {
  uint8_t buf[16];
  memset(buf, 0xAA, sizeof buf);
  // Mode 0 is the battery memory and mode 1 the EEPROM. A length of zero is allowed right at the
  // end but not one byte beyond. For 0xFFFFFFF0 and 16 the 32-bit sum is 0, so a test of the sum
  // alone would let it through.
  const struct {
    uint32_t offset, length;
    int mode;
    int ok;
  } cases[] = {
      {0, 16, 0, 1},
      {kNebBatteryBytes - 16, 16, 0, 1},
      {kNebBatteryBytes - 15, 16, 0, 0},
      {kNebBatteryBytes, 0, 0, 1},
      {kNebBatteryBytes + 1, 0, 0, 0},
      {0xFFFFFFF0u, 16, 0, 0},  // offset + length wraps
      {kNebEepromBytes - 16, 16, 1, 1},
      {kNebEepromBytes - 8, 16, 1, 0},
      {0, 16, 2, 0},  // no such memory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neb_ReadMemory(c.offset, buf, c.length, c.mode), c.ok) << c.offset << " " << c.mode;
    // A write uses up the enable, so it is given anew for each case. It makes no difference to the
    // battery memory.
    neb_EnableEEPROM(1);
    EXPECT_EQ(neb_WriteMemory(c.offset, buf, c.length, c.mode), c.ok) << c.offset << " " << c.mode;
  }
  EXPECT_EQ(neb_ReadMemory(0, nullptr, 4, 0), 0);
}

TEST_F(NebTest, EepromTakesOneWritePerEnable) {
  const uint8_t value[4] = {1, 2, 3, 4};
  uint8_t back[4] = {};
  EXPECT_EQ(neb_WriteMemory(100, value, 4, 1), 0);  // not enabled
  ASSERT_EQ(neb_ReadMemory(100, back, 4, 1), 1);
  EXPECT_EQ(back[0], 0);
  neb_EnableEEPROM(1);
  EXPECT_EQ(neb_WriteMemory(100, value, 4, 1), 1);
  EXPECT_EQ(neb_WriteMemory(104, value, 4, 1), 0);  // the enable was used up
  // Drops the open memory, so that the next read has to fetch the bytes from the file.
  NebHost_CloseMemories();
  ASSERT_EQ(neb_ReadMemory(100, back, 4, 1), 1);  // from the file again
  EXPECT_EQ(memcmp(back, value, 4), 0);
  EXPECT_EQ(root.ReadFile("host/eeprom.bin").size(), kNebEepromBytes);
}

TEST_F(NebTest, AMissingOrShortBatteryMemoryIsReportedLost) {
  struct Case {
    const char* name;
    size_t size;  // bytes of the file before the start; SIZE_MAX: no file
    bool lost;
  } cases[] = {
      {"missing", SIZE_MAX, true},
      {"short", 100, true},
      {"short past the flag word", 60000, true},
      {"whole", kNebBatteryBytes, false},
  };
  for (const Case& c : cases) {
    // The memories must be closed before the file is replaced, or the open would not look at the
    // new one.
    NebHost_CloseMemories();
    unlink(root.HostPath("host/battery.bin").c_str());
    // Filled with 0x11, so that bytes left over from the file differ from blank ones, which read
    // 0. The size 60000 reaches past the offset 56000 read below.
    if (c.size != SIZE_MAX) root.WriteFile("host/battery.bin", std::string(c.size, '\x11'));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(NebHost_OpenMemories()) << c.name;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(NebHost_BatteryLost(), c.lost) << c.name;
    EXPECT_EQ(said.find("battery memory lost: retain values start from their initial values") !=
                  std::string::npos,
              c.lost)
        << c.name << ": " << said;
    // A lost memory reads blank, also where a short file still had bytes;
    // the first write ends the loss.
    uint8_t first[4] = {}, flag[4] = {};
    neb_ReadMemory(0, first, 4, 0);
    neb_ReadMemory(56000, flag, 4, 0);
    // Both offsets are blank for a lost memory and both still hold 0x11 for a whole one.
    EXPECT_EQ(first[0] == 0 && flag[0] == 0, c.lost) << c.name;
    EXPECT_EQ(neb_WriteMemory(0, first, 4, 0), 1);
    EXPECT_FALSE(NebHost_BatteryLost()) << c.name;
  }
}

TEST_F(NebTest, BatteryMemorySurvivesKillOfTheWriter) {
  // The pipe tells the parent when both writes are done; killing the child earlier could miss
  // them.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = z9test::StartChild([&] {
    uint8_t block[400];
    // Each byte keeps the low 8 bits of i * 7, so i = 37 gives 259 and is stored as 3. The parent
    // works out the same pattern.
    for (int i = 0; i < 400; ++i) block[i] = static_cast<uint8_t>(i * 7);
    neb_WriteMemory(40000, block, sizeof block, 0);
    uint32_t flag = 0x5AA5C33Cu;
    neb_WriteMemory(56000, &flag, 4, 0);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    // Keeps the child alive until the signal. SIGKILL cannot be caught, so no destructor or exit
    // handler gets to save anything.
    pause();
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(z9test::WaitChild(child)));
  close(ready[0]);
  close(ready[1]);
  // The parent must open the file afresh rather than read a memory it opened before.
  NebHost_CloseMemories();
  uint8_t block[400];
  uint32_t flag = 0;
  ASSERT_EQ(neb_ReadMemory(40000, block, sizeof block, 0), 1);
  ASSERT_EQ(neb_ReadMemory(56000, &flag, 4, 0), 1);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 7)) << i;
  EXPECT_EQ(flag, 0x5AA5C33Cu);
}

TEST_F(NebTest, RegistryStringsComeBackWide) {
  ASSERT_TRUE(HostReg_Load());
  HostReg_SetText("HARDWARE\\MODULETYPE", "Name", "ab\xC3\xA9\xF0\x9F\x98\x80z");  // ab é 😀 z
  char16_t buf[32];
  ASSERT_EQ(neb_RegGetString(u"HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\HWID", buf, 32), 1);
  EXPECT_EQ(std::u16string(buf), u"HWk7k3");
  ASSERT_EQ(neb_RegGetString(u"HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\Name", buf, 32), 1);
  EXPECT_EQ(std::u16string(buf), u"ab\u00E9\U0001F600z");
  // Five units leave room for four and the NUL. After a, b and é only one is free, but the emoji
  // needs two, so it is dropped whole.
  ASSERT_EQ(neb_RegGetString(u"HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\Name", buf, 5), 1);
  EXPECT_EQ(std::u16string(buf), u"ab\u00E9");  // cut, without half a surrogate pair
  ASSERT_EQ(neb_RegGetString(u"HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\HWID", buf, 4), 1);
  EXPECT_EQ(std::u16string(buf), u"HWk");
  EXPECT_EQ(neb_RegGetString(u"HKEY_LOCAL_MACHINE\\NOPE\\X", buf, 32), 0);
  // A failed lookup also empties the buffer, so no earlier text stays behind.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(neb_RegGetString(u"Comm\\LAN1\\Parms\\TcpIp\\EnableDHCP", buf, 32), 0);  // a number
}

TEST_F(NebTest, WatchdogEndsTheProcessWith76WhenNotRefreshed) {
  WriteSettings("watchdog_ms = 200\n");
  int status = z9test::RunInChild([] {
    // The 200 ms from the settings take the place of the 90 seconds asked for here. If the
    // watchdog did not fire, the child would sleep out its 30 seconds and end with another code.
    neb_EnableWatchDog(1, 90);
    std::this_thread::sleep_for(std::chrono::seconds(30));  // never reached in time
  });
  EXPECT_EQ(z9test::ExitCode(status), 76);
}

TEST_F(NebTest, WatchdogRunsOnTheFakeClockAndSparesARefreshedProcess) {
  // Fake time: the watchdog thread sees only what the child advances.
  WriteSettings("watchdog_ms = 1000\n");
  int status = z9test::RunInChild([] {
    HostFakeClock_Install();
    neb_EnableWatchDog(1, 90);
    if (NebHost_WatchdogTimeoutMs() != 1000) _exit(1);
    // Each step of 900 ms stays below the limit of 1000, though the 20 steps add up to 18 seconds.
    // The short real sleep gives the watchdog thread a chance to see the new time before the
    // refresh.
    for (int i = 0; i < 20; ++i) {
      HostFakeClock_AdvanceMs(900);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      neb_RefreshWatchDog(1);
    }
    neb_DisableWatchDog(1);
    // A jump of 100 seconds after disabling must have no effect.
    HostFakeClock_AdvanceMs(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
  status = z9test::RunInChild([] {
    neb_EnableWatchDog(1, 90);  // armed on the system clock, then the fake replaces it
    // The clock now reads less than at the last refresh. An unsigned difference would wrap to a
    // huge time, so the watchdog must not take this step back as a timeout.
    HostFakeClock_Install();    // its counter starts far below the last refresh
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
  status = z9test::RunInChild([] {
    HostFakeClock_Install();
    neb_EnableWatchDog(1, 90);
    // Each step alone exceeds the limit and nothing refreshes, so an early pass should end the
    // child. The count only bounds the wait, at about 30 seconds of sleep.
    for (int i = 0; i < 3000; ++i) {
      HostFakeClock_AdvanceMs(1001);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(z9test::ExitCode(status), 76);
}

TEST_F(NebTest, WatchdogUsesWholeSecondsWithoutOverride) {
  int status = z9test::RunInChild([] {
    HostFakeClock_Install();
    neb_EnableWatchDog(1, 90);
    // Without an override 90 seconds become 90000 ms, and watchdog 2 is refused. The child passes
    // both answers to the parent in its exit code.
    _exit(NebHost_WatchdogTimeoutMs() == 90000 && neb_EnableWatchDog(2, 1) == 0 ? 0 : 1);
  });
  EXPECT_EQ(z9test::ExitCode(status), 0);
}

TEST_F(NebTest, RebootEndsTheProcessWith75) {
  EXPECT_EQ(z9test::ExitCode(z9test::RunInChild([] { neb_Reboot(); })), 75);
}
