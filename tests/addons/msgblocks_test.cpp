// PUB_STRING over the string register list, MSGARY_W with a test playing the
// HMI program (it parses the alarm file on its own and drives the three
// handshake registers), and the scaling functions.
#include "addons/msgblocks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "addons/addonhost.h"
#include "kernel/kclock.h"
#include "kernel/pubvars.h"
#include "kernel/sysflags.h"
#include "kernel/vmstring.h"
#include "platform/crc16.h"
#include "platform/host/usershare.h"
#include "support/asmapp.h"
#include "support/dataroot.h"
#include "support/filesizelimit.h"

namespace {

// Runs an assembled application whose four programs each call one add-on function, with inputs and
// results passed through named variables. The alarm tests check both things the function shares
// with the HMI: the file, read back here by its byte layout, and the registers for the written
// count, the read count and the busy flag. The string list, first-cycle flag, clock, user share
// and add-on host are shared by the whole process, so the fixture sets them up and puts them back
// around each test.
constexpr const char* kApp = R"(
var reg : DINT = 5
var str : STRING(12)
var kind : DINT = -9
var msg : STRING(255)
var ok : BOOL
var set : DINT = 1
var in : REAL
var out : REAL
function PUB_STRING
function MSGARY_W
function CONVERT_TO_ENG
function CONVERT_TO_PHY
program pub
  CALL_CF PUB_STRING, [reg, str, ok], BOOL
  RET
END_PROGRAM
program alarm
  CALL_CF MSGARY_W, [kind, msg, ok], BOOL
  RET
END_PROGRAM
program eng
  CALL_CF CONVERT_TO_ENG, [set, in, out], REAL
  RET
END_PROGRAM
program phy
  CALL_CF CONVERT_TO_PHY, [set, in, out], REAL
  RET
END_PROGRAM
)";

class MsgTest : public ::testing::Test {
 protected:
  MsgTest() : app(kApp) {
    EXPECT_TRUE(app.Ok()) << app.Error();
    UserShare_UseInProcess();
    PubStringList_Clear();
    saved_ = Z9Clock_Snapshot();
    // A fixed time with one-digit month, day, hour, minute and second, so that the blank padding
    // of the time stamp can be checked.
    Z9Clock_StoreSnapshot(ClockSnapshot{2024, 1, 5, 5, 8, 3, 9, 0});
  }
  ~MsgTest() override {
    PubStringList_Clear();
    FirstCycleFlag.store(1);
    Z9Clock_StoreSnapshot(saved_);
    UserShare_UseInProcess();
    Addon_Host = savedHost_;
  }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app.Db(), app.Index(name), v.data(), v.size());
  }
  bool Ok(const char* program) {
    // Neither 0 nor 1, so a result of 1 must come from this run and not from the one before.
    app.Set<uint8_t>("ok", 7);
    app.Run(program);
    return app.Get<uint8_t>("ok") == 1;
  }
  bool Alarm(int32_t kind, const std::string& text) {
    app.Set<int32_t>("kind", kind);
    Text("msg", text);
    return Ok("alarm");
  }
  static int16_t Reg(int r) {
    // Stays 0 when the register cannot be read.
    int16_t v = 0;
    UserShare_Get_Short(r, &v);
    return v;
  }

  z9test::TempDataRoot root;
  z9test::AsmApp app;
  ClockSnapshot saved_;
  // Initialised before the constructor body runs, so it holds the host as it was before a test
  // replaces its scaling function.
  AddonHost savedHost_ = Addon_Host;
};

// --- The HMI side, written from the file's layout -------------------------------

struct Slot {
  std::string stamp;  // the 20 time-stamp bytes
  std::string text;   // up to the first zero byte after them
};

Slot ReadSlot(const std::string& file, int n) {
  Slot s;
  // A file too short for slot n gives an empty Slot, which then fails the text comparison instead
  // of reading past the end.
  if (file.size() < static_cast<size_t>(n + 1) * 300) return s;
  std::string slot = file.substr(static_cast<size_t>(n) * 300, 300);
  s.stamp = slot.substr(0, 20);
  // The search starts behind the stamp, because an unused slot has zero bytes there too. Slot 1,
  // for example, covers bytes 300 to 599 and its text starts at 320.
  size_t end = slot.find('\0', 20);
  s.text = slot.substr(20, end == std::string::npos ? std::string::npos : end - 20);
  return s;
}

TEST_F(MsgTest, PubStringRegistersInTheFirstCycleOnly) {
  Text("str", "abc");
  FirstCycleFlag.store(1);
  EXPECT_TRUE(Ok("pub"));
  EXPECT_TRUE(Ok("pub")) << "a register given twice gets two entries";
  ASSERT_EQ(PubStringList.count, 2);
  const PubStringEntry& e = PubStringList.entries[0];
  EXPECT_EQ(e.reg, 5);
  EXPECT_EQ(e.str, VmMem_Addr(Z9VMStr_Ptr(app.Db(), app.Index("str"))));
  // The CRC covers the string's full 12 characters of capacity, not just the three of "abc".
  EXPECT_EQ(e.crc, Crc16_Compute(Z9VMStr_Chars(app.Db(), app.Index("str")), 12));
  // Registers run from 1 to 1024: these are the values just outside both ends and a negative one.
  // 1024 itself is accepted below.
  for (int32_t bad : {0, 1025, -1}) {
    app.Set<int32_t>("reg", bad);
    EXPECT_FALSE(Ok("pub")) << bad;
  }
  app.Set<int32_t>("reg", 1024);
  EXPECT_TRUE(Ok("pub"));
  // Register 6 is valid, so only the cleared first-cycle flag can be the reason for the refusal.
  // The count stays at the two entries for 5 and the one for 1024.
  FirstCycleFlag.store(0);
  app.Set<int32_t>("reg", 6);
  EXPECT_FALSE(Ok("pub"));
  EXPECT_EQ(PubStringList.count, 3);
}

TEST_F(MsgTest, PubStringStopsAtTheListsEnd) {
  FirstCycleFlag.store(1);
  for (int k = 0; k < kPubStringMax; ++k) ASSERT_TRUE(Ok("pub")) << k;
  // The full list refuses one more entry and its count stays at the limit, so nothing is stored
  // behind the array.
  EXPECT_FALSE(Ok("pub"));
  EXPECT_EQ(PubStringList.count, kPubStringMax);
}

TEST_F(MsgTest, AlarmFileIsCreatedWithThirtyEmptySlotsAndATimeStamp) {
  ASSERT_TRUE(Alarm(-7, "Pump 3 failed"));
  std::string file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  // 30 slots of 300 bytes, all there from the first alarm on.
  ASSERT_EQ(file.size(), 9000u);
  Slot s = ReadSlot(file, 0);
  EXPECT_EQ(s.stamp, "2024/ 1/ 5. 8: 3: 9,");
  EXPECT_EQ(s.text, "Pump 3 failed");
  // The text has 13 characters and starts at byte 20, so its two zero bytes are at 33 and 34.
  EXPECT_EQ(file.substr(20 + 13, 2), std::string("\0\0", 2));
  EXPECT_EQ(ReadSlot(file, 1).stamp, std::string(20, '\0'));
  EXPECT_EQ(Reg(kAlarmRegWritten), 1);
}

TEST_F(MsgTest, SeparatorFollowsTheKind) {
  const struct {
    int32_t kind;
    char sep;
  } cases[] = {{-9, ','}, {-8, ';'}, {-7, '.'}, {-6, '@'}};
  for (const auto& c : cases) ASSERT_TRUE(Alarm(c.kind, "x"));
  std::string file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  // Accepted alarms fill the slots in order, so case k is in slot k. The separator follows the ten
  // characters of the date, at offset 10 of the stamp.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ReadSlot(file, k).stamp[10], cases[k].sep) << cases[k].kind;
  for (int32_t bad : {-10, -5, 0}) EXPECT_FALSE(Alarm(bad, "x")) << bad;
  // The three refused kinds must not have moved the count.
  EXPECT_EQ(Reg(kAlarmRegWritten), 4);
}

TEST_F(MsgTest, LineBreaksBecomeBlanksAndLongTextsAreCut) {
  ASSERT_TRUE(Alarm(-9, "line one\r\nline two\n"));
  std::string file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  // CR and LF each become one blank, so the pair leaves two blanks and the text keeps its length.
  EXPECT_EQ(ReadSlot(file, 0).text, "line one  line two ");
  std::string longText(255, 'L');
  // The STRING holds 255 characters at most: the file gets all of them, then
  // its two zero bytes, inside the slot.
  ASSERT_TRUE(Alarm(-9, longText + "overflow"));
  file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  Slot s = ReadSlot(file, 1);
  EXPECT_EQ(s.text, longText);
  // 20 stamp bytes and 255 characters put the zero bytes at offsets 275 and 276, still inside the
  // 300 bytes of the slot.
  EXPECT_EQ(file.substr(300 + 275, 2), std::string("\0\0", 2));
}

TEST_F(MsgTest, RingOfThirtyIsRefusedUntilTheHmiHasRead) {
  for (int k = 0; k < 30; ++k) ASSERT_TRUE(Alarm(-9, "m" + std::to_string(k))) << k;
  EXPECT_FALSE(Alarm(-9, "refused"));
  std::string file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  EXPECT_EQ(ReadSlot(file, 29).text, "m29");
  // The HMI reads while it says it is busy: still refused.
  UserShare_Set_Short(kAlarmRegBusy, 1);
  // All 30 alarms now count as read, so only the busy flag still keeps the ring from starting
  // again.
  UserShare_Set_Short(kAlarmRegRead, 30);
  EXPECT_FALSE(Alarm(-9, "busy"));
  UserShare_Set_Short(kAlarmRegBusy, 0);
  EXPECT_TRUE(Alarm(-9, "again"));
  // With everything read and the HMI idle, both counts go back to 0 before the alarm is written to
  // slot 0. That makes one written and none read.
  EXPECT_EQ(Reg(kAlarmRegWritten), 1);
  EXPECT_EQ(Reg(kAlarmRegRead), 0);
  file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  EXPECT_EQ(ReadSlot(file, 0).text, "again");
  EXPECT_EQ(ReadSlot(file, 1).text, "m1") << "the rest of the ring keeps what it held";
}

TEST_F(MsgTest, ACountNoSlotHasIsRefused) {
  UserShare_Set_Short(kAlarmRegWritten, -3);
  // Busy keeps the count from being reset, so the function has to deal with -3 itself. As a slot
  // number it would point 900 bytes before the start of the file.
  UserShare_Set_Short(kAlarmRegBusy, 1);
  EXPECT_FALSE(Alarm(-9, "x"));
  EXPECT_FALSE(root.Exists("email_eth/g_alarm/current_alarm.bin"));
}

TEST_F(MsgTest, FolderIsFoundWhateverItsSpelling) {
  // The file is named under "\EMAIL_ETH", the folder made is "\email_eth": one
  // folder whatever its spelling, and the one that exists is used.
  root.MakeDir("Email_ETH");
  ASSERT_TRUE(Alarm(-9, "first"));
  EXPECT_TRUE(root.Exists("Email_ETH/g_alarm/current_alarm.bin"));
  EXPECT_FALSE(root.Exists("EMAIL_ETH"));
  EXPECT_FALSE(root.Exists("email_eth"));
  ASSERT_TRUE(Alarm(-9, "second"));
  EXPECT_EQ(ReadSlot(root.ReadFile("Email_ETH/g_alarm/current_alarm.bin"), 1).text, "second");
}

TEST_F(MsgTest, ARecreatedFileStartsTheRingAgain) {
  ASSERT_TRUE(Alarm(-9, "a"));
  ASSERT_TRUE(Alarm(-9, "b"));
  UserShare_Set_Short(kAlarmRegBusy, 1);  // keeps the count from resetting
  std::remove(root.HostPath("email_eth/g_alarm/current_alarm.bin").c_str());
  ASSERT_TRUE(Alarm(-9, "c"));
  EXPECT_EQ(ReadSlot(root.ReadFile("email_eth/g_alarm/current_alarm.bin"), 0).text, "c");
  // The count stood at 2, but the new file is empty. The alarm therefore goes to slot 0, not slot
  // 2, and the count restarts at 1.
  EXPECT_EQ(Reg(kAlarmRegWritten), 1);
}

TEST_F(MsgTest, AnAlarmFileThatCannotBeFilledIsNotLeftCut) {
  {
    // Far below the 9000 bytes of the file, so filling it fails partway. The limit ends with this
    // block, and the later alarm can create the file in full.
    z9test::FileSizeLimit limit(1000);
    EXPECT_FALSE(Alarm(-9, "x"));
  }
  EXPECT_FALSE(root.Exists("email_eth/g_alarm/current_alarm.bin"));
  EXPECT_EQ(Reg(kAlarmRegWritten), 0);
  ASSERT_TRUE(Alarm(-9, "y"));
  std::string file = root.ReadFile("email_eth/g_alarm/current_alarm.bin");
  EXPECT_EQ(file.size(), 9000u);
  EXPECT_EQ(ReadSlot(file, 0).text, "y");
}

TEST_F(MsgTest, AFolderThatCannotBeMadeAnswersFalse) {
  // A plain file under the folder's name makes creating the folder fail.
  root.WriteFile("email_eth", "a file where the folder should be");
  EXPECT_FALSE(Alarm(-9, "x"));
  EXPECT_EQ(Reg(kAlarmRegWritten), 0);
}

// --- Scaling -----------------------------------------------------------------

bool Set7(uint32_t set, AddonScaling* out) {
  // Offset -25 and gain 6.25 map 4..20 to 0..100, for example 12 x 6.25 - 25 = 50. Set 8 has gain
  // 0, by which the way back would have to divide.
  if (set == 7) *out = AddonScaling{-25, 6.25f, 4, 20, 0, 100};
  else if (set == 8) *out = AddonScaling{1, 0, 0, 10, 0, 10};
  else return false;
  return true;
}

TEST_F(MsgTest, ScalingToEngineeringAndBack) {
  Addon_Host.scaling = Set7;
  app.Set<int32_t>("set", 7);
  // The last value of each pair is limited to the set's range: 2 gives -12.5 and comes out as 0,
  // 25 gives 131.25 and comes out as 100.
  const float eng[][2] = {{12, 50}, {4, 0}, {2, 0}, {20, 100}, {25, 100}};
  for (const auto& c : eng) {
    app.Set<float>("in", c[0]);
    app.Run("eng");
    EXPECT_FLOAT_EQ(app.Get<float>("out"), c[1]) << c[0];
  }
  // The way back is (in + 25) / 6.25, limited to 4..20: 50 gives 12, -10 gives 2.4 and comes out
  // as 4, 130 gives 24.8 and comes out as 20.
  const float phy[][2] = {{50, 12}, {0, 4}, {-10, 4}, {100, 20}, {130, 20}};
  for (const auto& c : phy) {
    app.Set<float>("in", c[0]);
    app.Run("phy");
    EXPECT_FLOAT_EQ(app.Get<float>("out"), c[1]) << c[0];
  }
  for (int32_t bad : {0, 30, 5, -1}) {
    app.Set<int32_t>("set", bad);
    // Preset to 9, so the 0 must have been written by the call for the unknown set.
    app.Set<float>("out", 9);
    app.Run("eng");
    EXPECT_EQ(app.Get<float>("out"), 0) << bad;
  }
  app.Set<int32_t>("set", 8);  // no gain
  app.Set<float>("in", 1);
  app.Run("phy");
  EXPECT_EQ(app.Get<float>("out"), 0);
}

}  // namespace
