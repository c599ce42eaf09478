// Controller service and clock blocks called by an assembled application:
// EEPROM cells of every elementary type (kept in the EEPROM file across a
// restart), battery, serial number, loads, the logic thread's priority, the
// clock set through its offset and read from the snapshot, and the reboot.
#include "addons/ctlblocks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "addons/addonhost.h"
#include "kernel/kclock.h"
#include "platform/bytes.h"
#include "platform/host/hostsettings.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"
#include "platform/hwaccess.h"
#include "support/asmapp.h"
#include "support/dataroot.h"

namespace {

// Each test writes variables by name, runs one of these short programs and reads the outcome from
// variables, from the EEPROM file or from the host side. The programs share one set of variables,
// so what one run leaves behind is input to the next; that is why tests overwrite a variable
// between storing it and reading it back. EEP_READ and EEP_WRITE take the element type as their
// first operand, so a cell written as one type can be read as another.
constexpr const char* kApp = R"(
var cell : DINT
var ok : BOOL
var b : BOOL
var i : INT
var u : UINT
var s : SINT
var d : DINT
var r : REAL
var t : TIME
var l : LINT
var lr : LREAL
var sel : DINT
var n : DINT
var sn : DINT[8]
var prio : DINT
var quantum : DINT
var en : BOOL
var year : DINT
var month : DINT
var day : DINT
var wday : DINT
var hour : DINT
var minute : DINT
var second : DINT
function EEP_READ
function EEP_WRITE
function GETSYSUSAGE
function NEB_BATTERY
function NEB_SN
function SETLOGICPRIOR
function NEB_REBOOT
class TIME_SET
class TIME_GET
instance ts TIME_SET
instance tg TIME_GET
program wi
  CALL_CF EEP_WRITE, [INT, cell, i, ok], BOOL
  RET
END_PROGRAM
program ri
  CALL_CF EEP_READ, [INT, cell, i, ok], BOOL
  RET
END_PROGRAM
program rd
  CALL_CF EEP_READ, [DINT, cell, d, ok], BOOL
  RET
END_PROGRAM
program wd
  CALL_CF EEP_WRITE, [DINT, cell, d, ok], BOOL
  RET
END_PROGRAM
program rr
  CALL_CF EEP_READ, [REAL, cell, r, ok], BOOL
  RET
END_PROGRAM
program wl
  CALL_CF EEP_WRITE, [LREAL, cell, lr, ok], BOOL
  RET
END_PROGRAM
program rl
  CALL_CF EEP_READ, [LREAL, cell, lr, ok], BOOL
  RET
END_PROGRAM
program wli
  CALL_CF EEP_WRITE, [LINT, cell, l, ok], BOOL
  RET
END_PROGRAM
program rli
  CALL_CF EEP_READ, [LINT, cell, l, ok], BOOL
  RET
END_PROGRAM
program ws
  CALL_CF EEP_WRITE, [SINT, cell, s, ok], BOOL
  RET
END_PROGRAM
program wb
  CALL_CF EEP_WRITE, [BOOL, cell, b, ok], BOOL
  RET
END_PROGRAM
program wt
  CALL_CF EEP_WRITE, [TIME, cell, t, ok], BOOL
  RET
END_PROGRAM
program rt
  CALL_CF EEP_READ, [TIME, cell, t, ok], BOOL
  RET
END_PROGRAM
program rs
  CALL_CF EEP_READ, [STRING, cell, d, ok], BOOL
  RET
END_PROGRAM
program usage
  CALL_CF GETSYSUSAGE, [sel, n], DINT
  RET
END_PROGRAM
program battery
  CALL_CF NEB_BATTERY, [sel, ok], BOOL
  RET
END_PROGRAM
program serial
  CALL_CF NEB_SN, [sn[0], sn[1], sn[2], sn[3], sn[4], sn[5], sn[6], sn[7]], DINT
  RET
END_PROGRAM
program prior
  CALL_CF SETLOGICPRIOR, [prio, quantum], DINT
  RET
END_PROGRAM
program reboot
  CALL_CF NEB_REBOOT, [ok], BOOL
  RET
END_PROGRAM
program set
  CALL_FB ts, [en, year, month, day, hour, minute, second]
  RET
END_PROGRAM
program get
  CALL_FB tg, [year, month, day, wday, hour, minute, second]
  RET
END_PROGRAM
)";

// The data root is declared before the application, so it exists when the application is assembled
// and outlives it. saved_ copies the host hooks before the constructor body runs, which lets a
// test replace members of Addon_Host.
class CtlTest : public ::testing::Test {
 protected:
  CtlTest() : app(kApp) { EXPECT_TRUE(app.Ok()) << app.Error(); }
  // The body runs before root is destroyed, so the memories are closed while their files still
  // have a folder. Settings and hooks are global and would otherwise carry over into the next
  // test.
  ~CtlTest() override {
    NebHost_CloseMemories();
    HostSettings_Set(HostSettings());
    Addon_Host = saved_;
  }
  bool Call(const char* program, int32_t cell) {
    app.Set<int32_t>("cell", cell);
    // 7 is neither FALSE nor TRUE, so a block that leaves its result unwritten cannot pass for a
    // success.
    app.Set<uint8_t>("ok", 7);
    app.Run(program);
    return app.Get<uint8_t>("ok") == 1;
  }
  // EEPROM bytes straight from the file.
  std::string Eeprom(uint32_t offset, uint32_t n) {
    std::string all = root.ReadFile("host/eeprom.bin");
    // A file that is too short gives an empty string, so a comparison fails normally instead of
    // substr throwing.
    return all.size() >= offset + n ? all.substr(offset, n) : std::string();
  }

  z9test::TempDataRoot root;
  z9test::AsmApp app;
  AddonHost saved_ = Addon_Host;
};

TEST_F(CtlTest, IntMinusOneIsStoredAs65535AndReadsBackByType) {
  app.Set<int16_t>("i", -1);
  ASSERT_TRUE(Call("wi", 5));
  // Cell 5 starts at (5 - 1) * 4 = 16. The INT -1 is the 16 bits FFFF, filled up with zeros to a
  // 4-byte cell.
  EXPECT_EQ(Eeprom(16, 4), std::string("\xFF\xFF\0\0", 4));
  app.Set<int16_t>("i", 0);
  EXPECT_TRUE(Call("ri", 5));
  EXPECT_EQ(app.Get<int16_t>("i"), -1);
  // The INT read takes the low 16 bits and finds -1 again, while the DINT read takes all 32 and
  // finds 65535.
  EXPECT_TRUE(Call("rd", 5));
  EXPECT_EQ(app.Get<int32_t>("d"), 65535);
}

TEST_F(CtlTest, CellsKeepTheirValuesAcrossARestart) {
  app.Set<int32_t>("d", -123456);
  ASSERT_TRUE(Call("wd", 1));
  app.Set<double>("lr", 2.5);
  ASSERT_TRUE(Call("wl", 1200));
  NebHost_CloseMemories();  // as a new process maps the file again
  app.Set<int32_t>("d", 0);
  app.Set<double>("lr", 0);
  EXPECT_TRUE(Call("rd", 1));
  EXPECT_EQ(app.Get<int32_t>("d"), -123456);
  EXPECT_TRUE(Call("rl", 1200));
  EXPECT_EQ(app.Get<double>("lr"), 2.5);
  // The first 1000 cells take 4 bytes each, 4000 in total, and those from 1001 on take 8. Cell
  // 1200 therefore starts at 4000 + 199 * 8 = 5592.
  EXPECT_EQ(z9::LoadLE64(Eeprom(5592, 8).data()), std::bit_cast<uint64_t>(2.5));
}

TEST_F(CtlTest, SixtyFourBitValuesOnlyInEightByteCells) {
  app.Set<double>("lr", 1.25);
  // Cell 1000 is the last 4-byte cell and cell 1001, at offset 4000, the first that can hold an
  // LREAL or LINT.
  EXPECT_FALSE(Call("wl", 1000));
  EXPECT_FALSE(Call("rl", 1000));
  ASSERT_TRUE(Call("wl", 1001));
  EXPECT_EQ(z9::LoadLE64(Eeprom(4000, 8).data()), std::bit_cast<uint64_t>(1.25));
  app.Set<int64_t>("l", -2);
  ASSERT_TRUE(Call("wli", 1002));
  app.Set<int64_t>("l", 0);
  EXPECT_TRUE(Call("rli", 1002));
  EXPECT_EQ(app.Get<int64_t>("l"), -2);
  // A 4-byte value in an 8-byte cell: the second word is zero.
  app.Set<int32_t>("d", -1);
  ASSERT_TRUE(Call("wd", 1003));
  EXPECT_EQ(Eeprom(4016, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
}

TEST_F(CtlTest, CellNumbersAndTypesOutsideTheTableAreRefused) {
  // 0 and 1201 are the direct neighbours of the valid range 1 to 1200.
  for (int32_t cell : {0, -1, 1201, 5000}) {
    EXPECT_FALSE(Call("wd", cell)) << cell;
    EXPECT_FALSE(Call("rd", cell)) << cell;
  }
  EXPECT_FALSE(Call("rs", 1));
  uint32_t off, size;
  // Codes 6 and 18 are refused although cell 1 exists, so the type is checked apart from the cell
  // number. Code 17 is accepted below with a size of 8.
  EXPECT_FALSE(Eep_CellFor(1, 6, &off, &size));
  EXPECT_FALSE(Eep_CellFor(1, 18, &off, &size));
  EXPECT_TRUE(Eep_CellFor(1200, 17, &off, &size));
  EXPECT_EQ(off, 5592u);
  EXPECT_EQ(size, 8u);
}

TEST_F(CtlTest, NarrowValuesAreWidenedWithoutSign) {
  app.Set<int8_t>("s", -3);
  ASSERT_TRUE(Call("ws", 7));
  // SINT -3 is the byte FD. It is widened as 253, so the upper three bytes are zero and not FF.
  EXPECT_EQ(Eeprom(24, 4), std::string("\xFD\0\0\0", 4));
  app.Set<uint8_t>("b", 1);
  ASSERT_TRUE(Call("wb", 8));
  EXPECT_EQ(Eeprom(28, 4), std::string("\x01\0\0\0", 4));
  app.Set<uint32_t>("t", 86400000);
  ASSERT_TRUE(Call("wt", 9));
  app.Set<uint32_t>("t", 0);
  EXPECT_TRUE(Call("rt", 9));
  EXPECT_EQ(app.Get<uint32_t>("t"), 86400000u);
}

TEST_F(CtlTest, NotANumberReadsZeroAndFalse) {
  // As a REAL these bits have a full exponent and a non-zero fraction, which makes them a NaN.
  // Writing them through a DINT stores the exact pattern.
  app.Set<int32_t>("d", static_cast<int32_t>(0x7FC00001));
  ASSERT_TRUE(Call("wd", 3));
  // The preset shows that a failing read still writes the variable: 9.5 must become 0.
  app.Set<float>("r", 9.5f);
  EXPECT_FALSE(Call("rr", 3));
  EXPECT_EQ(app.Get<float>("r"), 0.0f);
  app.Set<double>("lr", std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(Call("wl", 1100));
  app.Set<double>("lr", 1);
  EXPECT_FALSE(Call("rl", 1100));
  EXPECT_EQ(app.Get<double>("lr"), 0.0);
}

TEST_F(CtlTest, LockedValueKeepsItsValue) {
  app.Set<int32_t>("d", 77);
  ASSERT_TRUE(Call("wd", 2));
  app.Set<int32_t>("d", 5);
  // The lock table is indexed like the variables. A read into a locked variable still reports
  // TRUE, but d keeps 5 and does not take the stored 77.
  Z9Db_Table(app.Db(), Z9DB_LOCKS)[app.Index("d")] |= Z9LOCK_32BIT;
  EXPECT_TRUE(Call("rd", 2));
  EXPECT_EQ(app.Get<int32_t>("d"), 5);
}

TEST_F(CtlTest, BatterySerialNumberAndLoads) {
  struct Case {
    int32_t battery;
    uint16_t level1;
    bool good;
  } cases[] = {{1, 99, true}, {1, 0, false}, {2, 99, true}, {3, 99, false}, {0, 99, false}};
  for (const Case& c : cases) {
    BatteryLevel[0] = c.level1;
    app.Set<int32_t>("sel", c.battery);
    EXPECT_EQ(Call("battery", 0), c.good) << c.battery << " " << c.level1;
  }
  BatteryLevel[0] = 99;

  HostSettings s;
  s.serialNumber = "0011A2334455FF07";
  HostSettings_Set(s);
  app.Run("serial");
  // The 16 hex digits are split into pairs from the left, one byte per output. Bytes above 7F stay
  // positive, so FF arrives as 255.
  const int32_t want[8] = {0x00, 0x11, 0xA2, 0x33, 0x44, 0x55, 0xFF, 0x07};
  for (uint16_t k = 0; k < 8; ++k) EXPECT_EQ(app.Get<int32_t>("sn", k), want[k]) << k;

  Addon_Host.cpuLoad = [] { return 123u; };
  Addon_Host.memoryLoad = [] { return 456u; };
  // Selector 0 asks for the processor load and 1 for the memory load; other selectors, negative
  // ones included, give 0.
  const int32_t loads[][2] = {{0, 123}, {1, 456}, {2, 0}, {-1, 0}};
  for (const auto& l : loads) {
    app.Set<int32_t>("sel", l[0]);
    app.Run("usage");
    EXPECT_EQ(app.Get<int32_t>("n"), l[1]) << l[0];
  }
}

TEST_F(CtlTest, LogicPriorityIsHeldOnTheControllerScale) {
  // The priority is limited to 0 to 255, so 300 becomes 255 and -4 becomes 0. The quantum passes
  // through unchanged.
  const int32_t cases[][2] = {{120, 10}, {300, 5}, {-4, 1}};
  const int want[] = {120, 255, 0};
  for (int k = 0; k < 3; ++k) {
    app.Set<int32_t>("prio", cases[k][0]);
    app.Set<int32_t>("quantum", cases[k][1]);
    app.Run("prior");
    EXPECT_EQ(Ctl_LastLogicPriority().priority, want[k]);
    EXPECT_EQ(Ctl_LastLogicPriority().quantumMs, cases[k][1]);
  }
}

TEST_F(CtlTest, TimeSetOnARisingEdgeChangesTheOffsetOnly) {
  // With the clock standing at a known time, the date read back depends on the offset and not on
  // how long the test takes.
  HostFakeClock_Install(1767225600000);  // 2026-01-01 00:00:00 UTC
  int64_t before = HostTime_OffsetMs();
  app.Set<int32_t>("year", 2030);
  app.Set<int32_t>("month", 6);
  app.Set<int32_t>("day", 15);
  app.Set<int32_t>("hour", 12);
  app.Set<int32_t>("minute", 30);
  app.Set<int32_t>("second", 45);
  // This run with EN FALSE must leave the offset alone; it also puts the instance in the state
  // from which the next run is a rising edge.
  app.Run("set");
  EXPECT_EQ(HostTime_OffsetMs(), before) << "EN FALSE";
  app.Set<uint8_t>("en", 1);
  app.Run("set");
  HostLocalTime t = HostTime_LocalNow();
  EXPECT_EQ(t.year, 2030);
  EXPECT_EQ(t.month, 6);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 45);
  EXPECT_TRUE(root.Exists("host/clock_offset.txt"));
  // Held TRUE: set once only.
  app.Set<int32_t>("year", 2031);
  app.Run("set");
  EXPECT_EQ(HostTime_LocalNow().year, 2030);
  // EN has to be seen FALSE in a run of its own before the next TRUE counts as an edge. Only then
  // is the year 2031, already waiting in the variable, taken over.
  app.Set<uint8_t>("en", 0);
  app.Run("set");
  app.Set<uint8_t>("en", 1);
  app.Run("set");
  EXPECT_EQ(HostTime_LocalNow().year, 2031);
  // Fields that are no date leave the clock alone.
  app.Set<int32_t>("month", 13);
  app.Set<uint8_t>("en", 0);
  app.Run("set");
  app.Set<uint8_t>("en", 1);
  app.Run("set");
  EXPECT_EQ(HostTime_LocalNow().month, 6);
  // Offset and fake clock belong to the process, so both are put back for later tests.
  HostTime_SetOffsetMs(before);
  HostFakeClock_Remove();
}

TEST_F(CtlTest, TimeGetReadsTheSnapshot) {
  ClockSnapshot saved = Z9Clock_Snapshot();
  // The last field, 500, has no output on TIME_GET; the other seven appear in the order of the
  // names below.
  Z9Clock_StoreSnapshot(ClockSnapshot{2024, 1, 5, 5, 8, 3, 9, 500});
  app.Run("get");
  const char* names[] = {"year", "month", "day", "wday", "hour", "minute", "second"};
  const int32_t want[] = {2024, 1, 5, 5, 8, 3, 9};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(app.Get<int32_t>(names[k]), want[k]) << names[k];
  Z9Clock_StoreSnapshot(saved);
}

TEST_F(CtlTest, InstanceSizesAndTypeChecks) {
  // These commands are answered without a database or instance, hence the null pointers. TIME_SET
  // keeps one byte between calls and EEP_READ keeps nothing.
  EXPECT_EQ(Z9Ctl_TimeSet(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 1);
  EXPECT_EQ(Z9Ctl_TimeGet(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 4);
  EXPECT_EQ(Z9Ctl_EepRead(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 0);
  for (auto fn : {Z9Ctl_EepRead, Z9Ctl_EepWrite, Z9Ctl_Battery, Z9Ctl_SerialNumber, Z9Ctl_GetSysUsage,
                  Z9Ctl_SetLogicPrior, Z9Ctl_Reboot, Z9Ctl_TimeSet, Z9Ctl_TimeGet})
    EXPECT_EQ(fn(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
}

TEST_F(CtlTest, RebootEndsTheProcessWithExitCode75) {
  // In this style the child process starts the test binary again and runs this test from its
  // beginning, fixture included, instead of going on from a fork. The reboot ends that child, and
  // the parent checks its exit code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app.Run("reboot"), ::testing::ExitedWithCode(75), "");
}

}  // namespace
