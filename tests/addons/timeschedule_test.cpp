// Time schedule: the file format (a writer builds each file; one rule broken
// per rejection case) and the evaluation on an injected clock.
#include "addons/timeschedule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "addons/schedfile.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"
#include "support/dataroot.h"

namespace {

using z9test::SchedFile;

// Each test writes a schedule file below a temporary data root, loads it, evaluates at a chosen
// moment and reads the outputs back from a small block of VM memory. Two clocks are set
// separately: g_clock gives the date and time that select a slot, while the fake host clock gives
// the elapsed milliseconds that decide whether an evaluation is due. The schedule module keeps its
// state between calls, so the fixture clears it and installs its hooks before each test, and stops
// the service afterwards.
ScheduleClock g_clock{};
bool ReadClock(ScheduleClock* out) {
  *out = g_clock;
  return true;
}

// Counts over the whole run, since SetUp does not reset it. A test that checks it sets it to zero
// just before the evaluation it measures.
int g_locks = 0;
bool LockCycle() {
  ++g_locks;
  return true;
}
void UnlockCycle() {}

class TimeScheduleTest : public ::testing::Test {
 protected:
  // The two folders take the stored file and the working copy that a load makes. The clock, the
  // shared registers and the host hooks are in place before the service starts, and the clear
  // keeps a schedule loaded by an earlier test out of this one.
  void SetUp() override {
    root_ = std::make_unique<z9test::TempDataRoot>();
    root_->MakeDir("system_disk/Orvane");
    root_->MakeDir("EMAIL_ETH");
    HostFakeClock_Install();
    UserShare_UseInProcess();
    Schedule_SetHostOps(ScheduleHostOps{&LockCycle, &UnlockCycle, &ReadClock, nullptr});
    Schedule_Clear();
    Schedule_ServiceStart();
    // Layout of the block: BOOL at 0, DINT at 16, REAL at 20. B, D and R read from these same
    // offsets, so the bindings below and the readers must change together.
    mem_ = VmMem_Alloc(64);
    // Schedule 1 (index 0) bound; the others not.
    ScheduleOutputs = ScheduleOutputsRec{};
    ScheduleOutputs.boolOut[0] = mem_;
    ScheduleOutputs.dintOut[0] = mem_ + 16;
    ScheduleOutputs.realOut[0] = mem_ + 20;
    // The fields are year, month, day, weekday, hour, minute, second: Tuesday 10 June 2014,
    // 09:00:00.
    g_clock = ScheduleClock{2014, 6, 10, 2, 9, 0, 0};
  }
  // The service is stopped before the memory is freed, because stopping drops the output addresses
  // that point into it.
  void TearDown() override {
    Schedule_ServiceStop();
    Schedule_SetHostOps(ScheduleHostOps{});
    VmMem_Free(mem_);
    HostFakeClock_Remove();
  }

  bool Load(const std::string& text) {
    root_->WriteFile("system_disk/Orvane/schedule_in_neb.txt", text);
    return Schedule_Load();
  }
  bool Load(const SchedFile& f) { return Load(f.Text()); }

  // One evaluation 5 s after the last.
  void Evaluate() {
    // Five seconds make the evaluation due whatever the second of g_clock is. Tests of the
    // interval itself advance the clock by hand instead.
    HostFakeClock_AdvanceMs(5000);
    Schedule_Evaluate();
  }
  uint8_t B() const { return *VmMem_As<uint8_t>(mem_); }
  int32_t D() const {
    int32_t v;
    // Copied bytewise, so that the read does not depend on the type or alignment of the VM memory.
    std::memcpy(&v, VmMem_As<uint8_t>(mem_ + 16), 4);
    return v;
  }
  float R() const {
    float v;
    std::memcpy(&v, VmMem_As<uint8_t>(mem_ + 20), 4);
    return v;
  }

  std::unique_ptr<z9test::TempDataRoot> root_;
  VmAddr mem_ = 0;
};

// With no period on, the outputs take the defaults. Neither -7 nor -1.5 is zero, so a default can
// be told from the zeros of a disabled schedule and from the values of the slots used in the
// tests.
SchedFile OneSchedule() {
  SchedFile f;
  f.enable[0] = 1;
  f.s[0].defBool = 0;
  f.s[0].defDint = -7;
  f.s[0].defReal = "-1.5";
  return f;
}

TEST_F(TimeScheduleTest, AnEmptyFileLoadsWithEverythingOff) {
  SchedFile f;
  EXPECT_TRUE(Load(f));
  ScheduleSet s;
  Schedule_Snapshot(&s);
  EXPECT_EQ(s.count, 0);
  EXPECT_STREQ(s.title, "schedule");
  EXPECT_FALSE(root_->Exists("EMAIL_ETH/schedule_in_neb.txt"));  // the working copy is gone
}

TEST_F(TimeScheduleTest, TheCountIsTheHighestEnabledSchedule) {
  SchedFile f;
  f.enable[2] = 1;
  ASSERT_TRUE(Load(f));
  ScheduleSet s;
  Schedule_Snapshot(&s);
  // Index 2 gives a count of 3: the count spans the disabled schedules below the highest enabled
  // one, so a caller must still ask whether each is enabled.
  EXPECT_EQ(s.count, 3);
  EXPECT_FALSE(Schedule_Enabled(0));
  EXPECT_TRUE(Schedule_Enabled(2));
}

TEST_F(TimeScheduleTest, ALongTitleKeepsItsFirst255Characters) {
  SchedFile f;
  f.title = std::string(300, 'T');
  ASSERT_TRUE(Load(f));
  ScheduleSet s;
  Schedule_Snapshot(&s);
  EXPECT_EQ(std::string(s.title), std::string(255, 'T'));
}

struct Mutation {
  const char* what;
  int line;
  // Fields count from 0. The value -2 replaces the first five fields of the line with the
  // comma-separated parts of `value`.
  int field;           // -1: the whole line is `value`
  const char* value;
  bool accepted;
};

TEST_F(TimeScheduleTest, OneBrokenRuleRejectsTheWholeFile) {
  // Periods 0 and 1 are on, and period 1 has one slot from 08:00 to 12:00, so the mutated lines
  // are ones the loader reads. The accepted cases mostly put an impossible value where the period
  // or slot is off, to show that ranges are checked only for what is enabled.
  SchedFile base = OneSchedule();
  base.s[0].periodEnable[0] = 1;
  base.s[0].periodEnable[1] = 1;
  base.s[0].Slot(1, 0, 0, 8, 0, 12, 0, 1, 5, "2.5");
  const int b1 = SchedFile::LineB(0, 1), b2 = SchedFile::LineB(0, 2);
  const int f1 = SchedFile::LineF(0, 1, 0), d1 = SchedFile::LineD(0, 1, 0), e1 = SchedFile::LineE(0, 1);
  const Mutation cases[] = {
      {"schedule enable 2", 1, 0, "2", false},
      {"a letter in a field", 1, 3, "1a", false},
      {"a field of 16 characters", SchedFile::LineA(0), 6, "1234567890123456", false},
      {"a field without a number", SchedFile::LineA(0), 7, "", false},
      {"a field of only a sign", SchedFile::LineA(0), 6, "+", false},
      {"default BOOL 2", SchedFile::LineA(0), 5, "2", false},
      {"from month 13", b1, 1, "13", false},
      {"from year 2012", b1, 0, "2012", false},
      {"to day 32", b1, 5, "32", false},
      {"from after to", b1, 0, "2015", false},
      {"from equal to", b1, 3, "2014", true},
      {"to year 1999 after from 2014, period off", b2, 3, "1999", true},
      {"mask day type 6", d1, 7, "6", false},
      {"mask flag 2", d1, 2, "2", false},
      {"special date flag 2", e1, 0, "2", false},
      {"special date with day type 9 is off", e1, -2, "1,9,2014,6,10", true},
      {"slot start hour 24", f1, 1, "24", false},
      {"slot start equals end", f1, 3, "8", false},
      {"slot BOOL 2", f1, 5, "2", false},
      {"slot end 24:00", f1, 3, "24", true},
      {"disabled slot's fields not read", f1 + 1, 1, "77", true},
      {"dates of a disabled period not read", SchedFile::LineB(0, 3), 1, "77", true},
      {"period 0 dates not read", SchedFile::LineB(0, 0), 1, "77", true},
      {"a line one field short", d1, -1, "0,0,0,0,0,0,1", false},
      {"a line one field long", d1, -1, "0,0,0,0,0,0,0,1,0", false},
  };
  for (const Mutation& m : cases) {
    SCOPED_TRACE(m.what);
    std::vector<std::string> lines = base.Lines();
    if (m.field == -1) {
      lines[m.line] = m.value;
    } else if (m.field == -2) {
      std::string v = m.value;
      for (int k = 0; k < 5; ++k) {
        // For "1,9,2014,6,10" the first four passes cut at a comma. The fifth finds none, so it
        // takes the remaining "10" whole and leaves the string empty.
        size_t cut = v.find(',');
        lines[m.line] = z9test::SetField(lines[m.line], k, v.substr(0, cut));
        v = cut == std::string::npos ? "" : v.substr(cut + 1);
      }
    } else {
      lines[m.line] = z9test::SetField(lines[m.line], m.field, m.value);
    }
    // The valid file is loaded first so that schedule 0 is on. Finding it off afterwards then
    // proves that a rejected file switches the schedules off and does not leave the previous ones
    // running.
    Schedule_Clear();
    ASSERT_TRUE(Load(base));
    EXPECT_EQ(Load(SchedFile::Text(lines)), m.accepted);
    EXPECT_EQ(Schedule_Enabled(0), m.accepted);
  }
}

TEST_F(TimeScheduleTest, ADatedPeriodThatEndsBeforeItStartsRejectsOnlyWhenRead) {
  SchedFile f = OneSchedule();
  // Entry 0 is the from year and entry 3 the to year. The range 2014 to 1999 is an error only
  // while both the schedule and its period are enabled, as the three loads show.
  f.s[0].dates[2][0] = 2014;
  f.s[0].dates[2][3] = 1999;
  EXPECT_TRUE(Load(f));  // period 2 off
  f.s[0].periodEnable[2] = 1;
  EXPECT_FALSE(Load(f));
  f.enable[0] = 0;
  EXPECT_TRUE(Load(f));  // schedule off
}

TEST_F(TimeScheduleTest, FramingErrorsReject) {
  SchedFile f = OneSchedule();
  std::string good = f.Text();
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"CR without LF", [&] {
         std::string t = good;
         // The inner find locates the end of the first line, so the outer one hits the end of the
         // second. Replacing LF by '0' keeps the length of the file and damages just the line end.
         t.replace(t.find("\r\n", t.find("\r\n") + 2), 2, "\r0");
         return t;
       }()},
      {"one line short", good.substr(0, good.rfind("\r\n", good.size() - 3) + 2)},
      {"last line without CR LF", good.substr(0, good.size() - 2)},
      {"bare LF", [&] {
         std::string t = good;
         t.replace(t.find("\r\n", t.find("\r\n") + 2), 2, "\n");
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Load(good));
    EXPECT_FALSE(Load(c.text));
    EXPECT_FALSE(Schedule_Enabled(0));
    // The working copy has to be removed after a failed load too, not just after a good one.
    EXPECT_FALSE(root_->Exists("EMAIL_ETH/schedule_in_neb.txt"));
  }
  // What follows line 562 is ignored.
  EXPECT_TRUE(Load(good + "anything at all\r\n"));
}

TEST_F(TimeScheduleTest, AMissingStoredFileChangesNothingAndKeepsTheReloadAsked) {
  ASSERT_TRUE(Load(OneSchedule()));
  std::remove(root_->HostPath("system_disk/Orvane/schedule_in_neb.txt").c_str());
  // Register 8215 holds the reload request. With no stored file the load fails but, unlike a
  // rejected file, leaves the running schedule on, and the request stays at 1 instead of being
  // cleared.
  UserShare_Set_Short(8215, 1);
  EXPECT_FALSE(Schedule_Load());
  EXPECT_TRUE(Schedule_Enabled(0));
  int16_t v = 0;
  UserShare_Get_Short(8215, &v);
  EXPECT_EQ(v, 1);
}

TEST_F(TimeScheduleTest, EveryYearPeriodRunsOverTheNewYear) {
  SchedFile f = OneSchedule();
  f.s[0].periodEnable[1] = 1;
  // From 1 December to 31 January with 1999 as both years. The days tested lie in 2020 and 2021,
  // so the year is not compared, and an end before the start means that the period wraps: 10
  // January is inside, 1 February is not.
  int dates[6] = {1999, 12, 1, 1999, 1, 31};
  std::memcpy(f.s[0].dates[1], dates, sizeof dates);
  f.s[0].p[1].maskEnable[0] = 1;
  // With all seven weekdays set, the fixed weekday in g_clock has no influence and the dates alone
  // decide.
  for (int w = 0; w < 7; ++w) f.s[0].p[1].mask[0][w] = 1;
  f.s[0].Slot(1, 0, 0, 0, 0, 24, 0, 1, 42, "4.25");
  ASSERT_TRUE(Load(f));
  struct Day {
    int year, month, day;
    int32_t dint;
  } days[] = {{2020, 12, 15, 42}, {2021, 1, 10, 42}, {2021, 2, 1, -7}, {2021, 11, 30, -7}, {2021, 12, 1, 42}};
  for (const Day& d : days) {
    SCOPED_TRACE(std::to_string(d.month) + "/" + std::to_string(d.day));
    g_clock = ScheduleClock{d.year, d.month, d.day, 3, 10, 0, 30};
    Evaluate();
    EXPECT_EQ(D(), d.dint);
    EXPECT_FLOAT_EQ(R(), d.dint == 42 ? 4.25f : -1.5f);
  }
}

TEST_F(TimeScheduleTest, ADatedPeriodMatchesOnBothEndDays) {
  SchedFile f = OneSchedule();
  f.s[0].periodEnable[4] = 1;
  f.s[0].p[4].maskEnable[2] = 1;
  for (int w = 0; w < 7; ++w) f.s[0].p[4].mask[2][w] = 1;
  // Entry 7 of a mask is the day type counted from 1, while the second argument of Slot counts
  // from 0. Day type 3 here therefore belongs to the 2 in the next line.
  f.s[0].p[4].mask[2][7] = 3;
  f.s[0].Slot(4, 2, 14, 0, 0, 23, 59, 1, 9, "1.0");
  ASSERT_TRUE(Load(f));
  // The period keeps the dates that SchedFile gives it, 1 January to 31 December 2014. Both end
  // days match and the days just outside give the default.
  for (auto [y, m, d, want] : {std::tuple{2014, 1, 1, 9}, {2014, 12, 31, 9}, {2013, 12, 31, -7}, {2015, 1, 1, -7}}) {
    g_clock = ScheduleClock{y, m, d, 4, 12, 0, 30};
    Evaluate();
    EXPECT_EQ(D(), want) << y << "-" << m << "-" << d;
  }
}

TEST_F(TimeScheduleTest, AHigherSlotOverridesALowerOneWhereTheyOverlap) {
  SchedFile f = OneSchedule();
  f.s[0].periodEnable[0] = 1;
  f.s[0].p[0].maskEnable[0] = 1;
  for (int w = 0; w < 7; ++w) f.s[0].p[0].mask[0][w] = 1;
  f.s[0].Slot(0, 0, 1, 8, 0, 12, 0, 1, 2, "2.0");   // slot 2
  f.s[0].Slot(0, 0, 4, 10, 0, 11, 0, 0, 5, "5.0");  // slot 5
  ASSERT_TRUE(Load(f));
  // A slot includes its start and excludes its end: 08:00 gives 2, 11:00 is already back to the
  // lower slot, and 12:00 gives the default. Between 10:00 and 11:00 both slots match and the
  // higher index wins.
  for (auto [h, m, want] : {std::tuple{10, 30, 5}, {11, 0, 2}, {12, 0, -7}, {7, 59, -7}, {8, 0, 2}}) {
    g_clock = ScheduleClock{2014, 6, 10, 2, h, m, 30};
    Evaluate();
    EXPECT_EQ(D(), want) << h << ":" << m;
  }
}

TEST_F(TimeScheduleTest, ASpecialDateWithoutASlotFallsThroughToTheMasks) {
  SchedFile f = OneSchedule();
  f.s[0].periodEnable[0] = 1;
  f.s[0].p[0].specialEnable = 1;
  // The entries are enable, day type counted from 1, year, month, day. Day type 2 leads to the
  // slot that is entered with index 1.
  int sd[5] = {1, 2, 2014, 6, 10};
  std::memcpy(f.s[0].p[0].special[3], sd, sizeof sd);
  f.s[0].Slot(0, 1, 0, 6, 0, 8, 0, 1, 77, "7.0");  // day type 2: 06:00-08:00
  f.s[0].p[0].maskEnable[1] = 1;
  f.s[0].p[0].mask[1][2] = 1;                      // Tuesday
  f.s[0].p[0].mask[1][7] = 3;
  f.s[0].Slot(0, 2, 0, 0, 0, 24, 0, 0, 33, "3.0");  // day type 3 all day
  ASSERT_TRUE(Load(f));
  g_clock = ScheduleClock{2014, 6, 10, 2, 7, 0, 30};
  Evaluate();
  EXPECT_EQ(D(), 77);  // the special date's slot
  g_clock.hour = 9;
  Evaluate();
  EXPECT_EQ(D(), 33);  // no special slot at 09:00: the Tuesday mask
  // The date stays 10 June, so the special date still applies but has no slot at 09:00. The mask
  // uses the weekday that the clock reports, not one worked out from the date, and Wednesday is
  // not set.
  g_clock.weekday = 3;
  Evaluate();
  EXPECT_EQ(D(), -7);  // a Wednesday: the default
}

TEST_F(TimeScheduleTest, OutputsChangeAtMostEveryFiveSecondsAfterSecondFive) {
  SchedFile f = OneSchedule();
  f.s[0].periodEnable[0] = 1;
  f.s[0].p[0].maskEnable[0] = 1;
  for (int w = 0; w < 7; ++w) f.s[0].p[0].mask[0][w] = 1;
  f.s[0].Slot(0, 0, 0, 10, 0, 10, 1, 1, 100, "1.0");
  ASSERT_TRUE(Load(f));
  g_clock = ScheduleClock{2014, 6, 10, 2, 9, 59, 58};
  Evaluate();
  EXPECT_EQ(D(), -7);
  g_clock = ScheduleClock{2014, 6, 10, 2, 10, 0, 2};  // second below 5: evaluated at once
  // Only 1 s has passed, but in the first five seconds of a minute the evaluation runs regardless,
  // so that a slot starting at 10:00 takes effect at once.
  HostFakeClock_AdvanceMs(1000);
  Schedule_Evaluate();
  EXPECT_EQ(D(), 100);
  g_clock = ScheduleClock{2014, 6, 10, 2, 10, 1, 6};  // 1 s later, second 6: not yet
  HostFakeClock_AdvanceMs(1000);
  // The slot ended at 10:01, yet the output holds 100: the second is 6 and the last evaluation was
  // 1 s ago. The 4 s added next make up the full 5 s, and the default appears.
  Schedule_Evaluate();
  EXPECT_EQ(D(), 100);
  HostFakeClock_AdvanceMs(4000);
  Schedule_Evaluate();
  EXPECT_EQ(D(), -7);
}

TEST_F(TimeScheduleTest, ADisabledScheduleIsZeroedOnceAndTheReloadRegisterLoads) {
  SchedFile f = OneSchedule();
  ASSERT_TRUE(Load(f));
  Evaluate();
  EXPECT_EQ(D(), -7);
  f.enable[0] = 0;
  root_->WriteFile("system_disk/Orvane/schedule_in_neb.txt", f.Text());
  UserShare_Set_Short(8215, 1);
  // The new file is only stored, not loaded here. The evaluation sees the request in the register,
  // loads the file and clears the register. The outputs go to 0 and not to the default -7, because
  // the schedule itself is now off.
  Evaluate();
  int16_t reg = 1;
  UserShare_Get_Short(8215, &reg);
  EXPECT_EQ(reg, 0);
  EXPECT_EQ(D(), 0);
  EXPECT_FLOAT_EQ(R(), 0.0f);
  *VmMem_As<uint8_t>(mem_ + 16) = 5;
  // The 5 stands for a value that other code puts into the output. It has to survive, so a
  // disabled schedule must not go on writing zeros at each evaluation.
  Evaluate();
  EXPECT_EQ(D(), 5);  // written once only
}

TEST_F(TimeScheduleTest, NothingIsWrittenOnceTheServiceIsStopped) {
  ASSERT_TRUE(Load(OneSchedule()));
  Schedule_ServiceStop();
  EXPECT_EQ(ScheduleOutputs.dintOut[0], 0u);
  // Stopping has cleared the output address, so it is bound again by hand. A missing write then
  // proves that the stopped service does nothing, not merely that it has no address.
  ScheduleOutputs.dintOut[0] = mem_ + 16;
  Evaluate();
  EXPECT_EQ(D(), 0);
  // The schedule is not loaded again: it survives the stop, and the next evaluation writes its
  // default.
  Schedule_ServiceStart();
  g_locks = 0;
  Evaluate();
  EXPECT_EQ(D(), -7);
  EXPECT_EQ(g_locks, 1);  // written under the cycle mutex
}

TEST_F(TimeScheduleTest, FindSlotRefusesOutOfRangeArguments) {
  ASSERT_TRUE(Load(OneSchedule()));
  ScheduleTriple t;
  // The answer -1 stands both for an argument outside its range and for no matching slot. Indices
  // count from 0, and 2400 is refused as a time to look up although a slot may end at 24:00.
  EXPECT_EQ(Schedule_FindSlot(10, 0, 0, 0, 900, &t), -1);
  EXPECT_EQ(Schedule_FindSlot(0, 5, 0, 0, 900, &t), -1);
  EXPECT_EQ(Schedule_FindSlot(0, 0, 4, 0, 900, &t), -1);
  EXPECT_EQ(Schedule_FindSlot(0, 0, 3, 50, 900, &t), -1);
  EXPECT_EQ(Schedule_FindSlot(0, 0, 0, 0, 2400, &t), -1);
  EXPECT_EQ(Schedule_FindSlot(0, 0, 0, 0, 900, &t), -1);  // no slot on
}

}  // namespace
