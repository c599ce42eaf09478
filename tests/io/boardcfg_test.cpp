// Configuration pass: every pseudo-board type through the recording service
// hooks, first-cycle preparation, the limits of the parameters.
#include "io/boardcfg.h"

#include <functional>

#include "addons/schedfile.h"
#include "iotest.h"
#include "tools/sim/slotsim_line.h"
#include "platform/host/usershare.h"
#include "shell/mainshell.h"
#include "support/dataroot.h"

using iotest::IdBoard;
using iotest::IoRecord;
using iotest::IoTest;

namespace {

// Lays out a ping list of ten targets, each with its address text, interval and timeout. Missing
// entries are filled with zeros up to 60 words, so a list always has its full length whatever
// number of entries the caller gives.
std::vector<int32_t> PingEntries(std::initializer_list<std::tuple<const char*, int32_t, int32_t>> entries) {
  std::vector<int32_t> p;
  for (const auto& [text, interval, timeout] : entries) {
    z9img::AppendIoText(&p, text, 16);
    p.push_back(interval);
    p.push_back(timeout);
  }
  p.resize(60, 0);
  return p;
}

// One pseudo-board record and what its first cycle must leave behind. calls holds only what the
// type itself adds, because the test puts the calls common to the cases in front. channels may be
// shorter than the record's ten: only the listed ones are compared, and an empty list compares
// none.
struct PseudoCase {
  const char* name;
  int32_t type;
  uint16_t slot;
  std::vector<int32_t> params;
  std::vector<std::string> calls;  // recorded service calls of the first cycle, in order
  bool ok;                         // slot OK after the first cycle
  std::vector<uint8_t> channels;   // BOOL channels after the first cycle
  // The default does nothing but is still callable, so the test can run prepare without asking;
  // calling an empty std::function would throw.
  std::function<void()> prepare = [] {};
};

// GoogleTest finds this overload through the argument's namespace and shows the case name in its
// messages instead of a dump of the bytes.
void PrintTo(const PseudoCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> FirstCycleCalls() {
  return {"ComBlock_Reset", "Schedule_Clear", "Redundancy_ClearSettings", "SendFile_Start"};
}

class PseudoBoards : public IoTest, public ::testing::WithParamInterface<PseudoCase> {};

// Each case has the application to itself: one record with ten BOOL channels, then one cycle. The
// calls are compared as a whole list, so an extra, missing or reordered call fails, not just a
// wrong one.
TEST_P(PseudoBoards, ConfigureAsTheirTypeSays) {
  const PseudoCase& c = GetParam();
  // Files and plugged modules must be in place before Start and the first cycle, which look for
  // them.
  c.prepare();
  uint16_t ch = Bools(10);
  b.AddIoRecord({6, ch, c.slot, 0, 10, c.type, c.params});
  Start();
  Cycle();
  std::vector<std::string> want = FirstCycleCalls();
  want.insert(want.end(), c.calls.begin(), c.calls.end());
  std::vector<std::string> got = BoardSvc_Calls();
  // The end of the first cycle may add the HMI program's start.
  EXPECT_EQ(got, want);
  EXPECT_EQ(g_boardState.ok[c.slot], c.ok ? 1 : 0);
  // A slot that was refused records type 0 and not the type it asked for: case UnknownType expects
  // 0 here, not 999.
  EXPECT_EQ(g_boardState.type[c.slot], c.ok ? c.type : 0);
  for (size_t i = 0; i < c.channels.size(); ++i) EXPECT_EQ(Bool(ch + i), c.channels[i]) << i;
}

float F(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
// A scaling set takes four of these words: input low, input high, output low, output high. In case
// Scaling the set 0, 10, 0, 100 is valid; 5, 5, 0, 1 has no input span and 1, 2, 3, 3 no output
// span, so their flags stay 0, as does that of the set left out.
int32_t R(float f) { return z9img::IoParamReal(f); }

INSTANTIATE_TEST_SUITE_P(
    Types, PseudoBoards,
    ::testing::Values(
        PseudoCase{"SlotStatus", 1, 20, {}, {}, true, {0, 0, 0, 0, 0, 0, 0, 0}},
        PseudoCase{"RedundancyStatus", 3, 21, {}, {}, true, {}},
        PseudoCase{"Rs485Port", 5, 22, {3, 19200, 1, 100, 1, 5000}, {}, true, {0}},
        PseudoCase{"Rs485PortBadCom", 5, 22, {38, 9600}, {}, false, {0}},
        PseudoCase{"HmiLink", 7, 23, {},
                   {"HmiLink_SetValue8205 0", "HmiLink_StartServer", "HmiLink_StartProgram"}, true, {1}},
        PseudoCase{"HmiLinkWithScreens", 7, 23, {},
                   {"HmiLink_SetValue8205 0", "HmiLink_CopyScreens", "HmiLink_StartServer",
                    "HmiLink_StartProgram"},
                   true, {1}, [] {
                     // The HMI program's 16 screen files, in a root of its own.
                     static z9test::TempDataRoot root;
                     // root is static because prepare returns before the application starts; a
                     // local one would be destroyed before the first cycle looks for the files.
                     root.MakeDir("System_Disk/Orvane/lumorix");
                     // Writes Lumorix_00.txt to Lumorix_15.txt. Case HmiLink has no such files and
                     // expects the same calls without HmiLink_CopyScreens.
                     for (int n = 0; n < 16; ++n) {
                       char name[64];
                       std::snprintf(name, sizeof name, "System_Disk/Orvane/lumorix/Lumorix_%02d.txt", n);
                       root.WriteFile(name, "screen");
                     }
                   }},
        PseudoCase{"ScheduleServer", 16, 24, {12345},
                   {"Schedule_Load", "ScheduleServer_SetKey 12345", "ScheduleServer_Start"}, true,
                   {0, 1, 0}, [] {
                     // A stored schedule file with schedule 2 enabled, in a root of its own.
                     static z9test::TempDataRoot root;
                     root.MakeDir("system_disk/Orvane");
                     z9test::SchedFile f;
                     // The index counts from 0, so schedule 2 is enable[1]; it comes back as the
                     // second channel in the expected 0, 1, 0.
                     f.enable[1] = 1;
                     root.WriteFile("system_disk/Orvane/schedule_in_neb.txt", f.Text());
                   }},
        PseudoCase{"Scaling", 42, 25,
                   {R(0), R(10), R(0), R(100), R(5), R(5), R(0), R(1), R(1), R(2), R(3), R(3)},
                   {}, true, {1, 0, 0, 0}},
        PseudoCase{"MonitorListWithoutRole", 58, 26, {1, 10}, {}, false, {}},
        PseudoCase{"PingList", 106, 27,
                   PingEntries({{"10.0.0.1", 1, 5}, {"1.2.3", 10, 10}, {"0.0.0.0", 10, 10},
                                {"127.0.0.9", 100000, 1}}),
                   {"Ping_Start 0 10.0.0.1 15000 5000", "Ping_Start 3 127.0.0.9 86400000 2000"}, true,
                   {0, 0, 0, 0}},
        PseudoCase{"Leds", 154, 28, {}, {}, true, {}},
        PseudoCase{"ModuleOutsideSlots", 0x9111, 9, {}, {}, false, {}},
        PseudoCase{"Module", 0x9105, 0, {}, {"SlotModule_Open 0 0x9105"}, true, {},
                   [] { SimLine_Plug(0, "9105"); }},
        PseudoCase{"ModuleWithoutFamily", 0x9111, 1, {}, {"SlotModule_Open 1 0x9111"}, false, {},
                   [] { SimLine_Plug(1, "9105"); }},
        PseudoCase{"UnknownType", 999, 29, {}, {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Baud rate 1234 is not accepted and becomes 9600, which must also appear in the settings text.
// The timeout and delay expected below are likewise limits, not numbers from the record.
TEST_F(IoTest, Rs485PortSettingsAreLimited) {
  b.AddIoRecord({6, 0, 30, 0, 0, 5, {3, 1234, 1, 100, 1, 5000}});
  b.AddIoRecord({6, 0, 31, 0, 0, 5, {3, 9600}});  // the same COM again
  Start();
  // The cycle lasts as long as the error pass interval, so the refused second record is already
  // reported when the errors are read.
  Cycle(kBoardErrorPassMs);
  // Fatal on purpose: with another count the map entry read next might not lead to a configured
  // port.
  ASSERT_EQ(g_remotePortCount, 1);
  // RemotePortMap leads from the COM number to the index in g_remotePort; the two numbers are not
  // the same.
  const RemotePort& p = g_remotePort[RemotePortMap[3]];
  EXPECT_EQ(p.baud, 9600u);
  EXPECT_EQ(p.timeoutMs, 3000);
  EXPECT_EQ(p.delayMs, 1000);
  EXPECT_EQ(p.hostWatchdog, 1);
  EXPECT_STREQ(p.settings, "COM3:9600,N,8,1");
  EXPECT_EQ(g_boardState.ok[30], 1);
  EXPECT_EQ(g_boardState.ok[31], 0);
  EXPECT_EQ(PopErrors(), std::vector<int>{526});  // the second record is reported
}

TEST_F(IoTest, SeventeenthRs485PortIsIgnored) {
  // COM n sits in slot 100 + n, so slots 116 and 117 below are the last port that fits and the
  // first that does not. Only the COM number is given; parameters past the end of a record read as
  // 0.
  for (int com = 1; com <= 17; ++com) b.AddIoRecord({6, 0, static_cast<uint16_t>(100 + com), 0, 0, 5, {com}});
  Start();
  Cycle();
  EXPECT_EQ(g_remotePortCount, 16);
  EXPECT_EQ(g_boardState.ok[116], 1);
  EXPECT_EQ(g_boardState.ok[117], 0);
  EXPECT_EQ(RemotePortMap[17], kRemotePortNone);
}

// The type code, not the slot, chooses the targets: both lists have type 106 and so both start
// target 0. The count still grows by ten for each list and reaches 20.
TEST_F(IoTest, TwoPingListsOfTheSameTypeFillTheSameTargets) {
  uint16_t ch = Bools(10);
  b.AddIoRecord({6, ch, 40, 0, 10, 106, PingEntries({{"127.0.0.2", 10, 2}})});
  b.AddIoRecord({6, ch, 41, 0, 10, 106, PingEntries({{"127.0.0.3", 10, 2}})});
  BoardSvc_Answers().pingResult[0] = 1;
  Start();
  Cycles(2);
  EXPECT_EQ(BoardCfg_State().pingListCount, 20);
  EXPECT_TRUE(BoardSvc_Called("Ping_Start 0 127.0.0.2"));
  EXPECT_TRUE(BoardSvc_Called("Ping_Start 0 127.0.0.3"));
  EXPECT_EQ(Bool(ch), 1);  // a list's results reach its channels without the other four
}

// Types 106 to 110 own ten targets each, in order: type 110 has 40 to 49, so result 47 belongs to
// the fifth list, channel 7, which is ch + 47. The lists carry no parameters; results are passed
// on even so.
TEST_F(IoTest, FivePingListsReportTheirResults) {
  uint16_t ch = Bools(50);
  for (int k = 0; k < 5; ++k)
    b.AddIoRecord({6, static_cast<uint16_t>(ch + 10 * k), static_cast<uint16_t>(50 + k), 0, 10, 106 + k, {}});
  BoardSvc_Answers().pingResult[47] = 1;
  Start();
  Cycle();
  EXPECT_EQ(BoardCfg_State().pingListCount, 50);
  EXPECT_EQ(Bool(ch + 47), 1);
  EXPECT_EQ(Bool(ch + 46), 0);
}

TEST_F(IoTest, ScalingSetsAndTheirValidFlags) {
  uint16_t ch = Bools(20);
  std::vector<int32_t> p = {R(4), R(20), R(0), R(100)};  // set 10
  b.AddIoRecord({6, ch, 60, 0, 10, 42, {R(0), R(10), R(0), R(100)}});
  // Type 43 continues where type 42 ends: its first set is number 10, although it is the first in
  // its own record.
  b.AddIoRecord({6, static_cast<uint16_t>(ch + 10), 60, 1, 10, 43, p});
  Start();
  Lock(ch + 10, Z9LOCK_8BIT);
  Cycle();
  EXPECT_EQ(Bool(ch + 10), 1);  // written although locked
  const ScalingSet* s = BoardCfg_Scaling(10);
  ASSERT_NE(s, nullptr);
  // Inputs 4 to 20 map to 0 to 100: the gain is 100 / 16 = 6.25 and the offset 0 - 4 * 6.25 = -25.
  EXPECT_FLOAT_EQ(s->gain, 100.0f / 16.0f);
  EXPECT_FLOAT_EQ(s->offset, -25.0f);
  EXPECT_EQ(BoardCfg_Scaling(0), nullptr);  // filled, never applied
  EXPECT_TRUE(BoardCfg_State().scaling[0].valid);
  EXPECT_EQ(BoardCfg_Scaling(11), nullptr);
  // The two upper hex digits are read as decimal digits: 0x1230 gives 12, not 0x12 = 18. Result 0
  // means no scaling, which fits set 0 never being applied.
  EXPECT_EQ(BoardCfg_ScalingNumber(0x1230), 12u);
  EXPECT_EQ(BoardCfg_ScalingNumber(0x1A30), 0u);  // a digit above 9: no scaling
  EXPECT_EQ(BoardCfg_ScalingNumber(0xB230), 0u);
  (void)F;
}

TEST_F(IoTest, CounterBoardModesAndTotalsOfAHotStart) {
  // The first three parameters are the channel modes. Modes 0 and 4 both reach the board as 1,
  // while 2 is passed on unchanged.
  b.AddIoRecord({6, 0, 2, 0, 3, 0x9323, {0, 4, 2, 1}});
  IdBoard board{50};
  Backplane_Plug(2, board.Model());
  Start();
  uint8_t* block = BoardIO_SlotBlock(2);
  // A leftover total, put in before the first cycle, so that the clearing below can be seen.
  z9::StoreLE32(block + 8, 99);
  Cycle();
  EXPECT_EQ(z9::LoadLE32(block + 8), 0u);  // a fresh slot clears its totals
  for (const char* c : {"CounterBoard_Init 2", "CounterBoard_SetMode 2 0 1", "CounterBoard_SetMode 2 1 1",
                        "CounterBoard_SetMode 2 2 2", "CounterBoard_SetPolarity 2 0 1"})
    EXPECT_TRUE(BoardSvc_Called(c)) << c;
  z9::StoreLE32(block + 8, 1234);
  Cycle();
  app.Stop();
  std::vector<uint8_t> saved = app.SaveImage();
  // Makes the next cycle a first cycle again, so the board is configured once more after the hot
  // start; otherwise the kept total would prove nothing.
  FirstCycleFlag.store(1);
  ASSERT_EQ(app.Hot(image, saved), 0);
  Cycle();
  // The block is fetched again because the earlier pointer belongs to the database of the run
  // before the hot start.
  EXPECT_EQ(z9::LoadLE32(BoardIO_SlotBlock(2) + 8), 1234u);  // the same type keeps its totals
  EXPECT_EQ(BoardCfg_State().counterConfigured[2], 1);
}

TEST_F(IoTest, MonitorListWithoutTheMainOrBackupRoleQueues521) {
  b.AddIoRecord({6, 0, 70, 0, 0, 58, {}});
  Start();
  // A plain cycle is enough: the error is queued by the configuration and needs no wait for the
  // error pass.
  Cycle();
  EXPECT_EQ(PopErrors(), std::vector<int>{521});
  EXPECT_EQ(g_boardState.ok[70], 0);
}

TEST_F(IoTest, FirstCyclePreparesFilesFoldersAndRegisters) {
  root.WriteFile("z9.hot", "old image");
  // A value other than 0, so that the reset of word 8207 by the first cycle shows.
  UserShare_Set_Short(8207, 5);
  Start();
  Cycle();
  EXPECT_FALSE(root.Exists("z9.hot"));
  for (const char* d : {"Email_ETH/Lumorix", "Email_ETH/g_Alarm", "System_Disk/Orvane/Lumorix/user",
                        "Micro_SD/Lumora/user", "Micro_SD/Lumora/g_Alarm"})
    EXPECT_TRUE(root.Exists(d)) << d;
  // Starts at -1 so that a read that stores nothing cannot pass for the expected 0.
  int16_t v = -1;
  ASSERT_TRUE(UserShare_Get_Short(8207, &v));
  EXPECT_EQ(v, 0);
  // Later cycles configure nothing.
  BoardSvc_ClearCalls();
  Cycles(3);
  EXPECT_TRUE(BoardSvc_Calls().empty());
}

TEST_F(IoTest, HmiLinkStartsOnceAndStopsAtTheEnd) {
  uint16_t ch = Bools(2);
  b.AddIoRecord({6, ch, 80, 0, 1, 7, {}});
  b.AddIoRecord({6, static_cast<uint16_t>(ch + 1), 81, 0, 1, 7, {}});
  BoardSvc_Answers().hmiValue8205 = 0;
  Start();
  Lock(ch, Z9LOCK_8BIT);
  Cycle();
  EXPECT_EQ(Bool(ch), 1);  // written even when locked
  EXPECT_EQ(g_boardState.ok[81], 0);  // the second record does nothing
  int n = 0;
  // Counts the starts, since BoardSvc_Called could not tell one start from two.
  for (const std::string& c : BoardSvc_Calls()) n += c == "HmiLink_StartServer";
  EXPECT_EQ(n, 1);
  BoardSvc_ClearCalls();
  app.Stop();
  std::vector<std::string> calls = BoardSvc_Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "HmiLink_StopServer"), calls.end());
  // Stopping must also leave the two quit words in shared words 8203 and 8204; they are read
  // before Release.
  int16_t q1 = 0, q2 = 0;
  UserShare_Get_Short(8203, &q1);
  UserShare_Get_Short(8204, &q2);
  EXPECT_EQ(q1, kHmiQuitWord1);
  EXPECT_EQ(q2, kHmiQuitWord2);
  app.Release();
}

}  // namespace

namespace {

// A real board in slot 1 and the driver calls its setup must make. Unlike PseudoCase, the calls
// may come in any order and among others. id is what the plugged board answers, which may differ
// from the one the type expects.
struct FamilyCase {
  const char* name;
  int32_t type;
  uint8_t id;
  std::vector<int32_t> params;
  std::vector<std::string> calls;  // each must have been recorded
  bool ok;
  std::function<void()> prepare = [] {};
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class BoardFamilies : public IoTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(BoardFamilies, SetUpThroughTheirDrivers) {
  const FamilyCase& c = GetParam();
  c.prepare();
  b.AddIoRecord({6, Bools(8), 1, 0, 8, c.type, c.params});
  IdBoard board{c.id};
  Backplane_Plug(1, board.Model());
  Start();
  Cycle();
  for (const std::string& call : c.calls) EXPECT_TRUE(BoardSvc_Called(call)) << call;
  EXPECT_EQ(g_boardState.ok[1], c.ok ? 1 : 0);
  // Holds for refused boards too: WrongId plugs ID 6, and the slot still records the ID its type
  // asks for.
  EXPECT_EQ(g_boardState.expectedId[1], BoardCfg_FindType(c.type)->id);
}

// The Pwm parameter is a bit mask, one bit per gate: 0x05 is binary 101, so gates 0 and 2 go on
// and gate 1 goes off. In PwmInitFails the init call is still recorded, but its negative result
// keeps the slot from becoming OK.
INSTANTIATE_TEST_SUITE_P(
    Types, BoardFamilies,
    ::testing::Values(
        FamilyCase{"Pwm", 0x9401, 100, {0x05},
                   {"PwmBoard_Init 1", "PwmBoard_Gate 1 0 1", "PwmBoard_Gate 1 1 0", "PwmBoard_Gate 1 2 1"},
                   true},
        FamilyCase{"PwmInitFails", 0x9401, 100, {}, {"PwmBoard_Init 1"}, false,
                   [] { BoardSvc_Answers().pwmInitResult = -4; }},
        FamilyCase{"FreqMode", 0x9322F, 113, {50, 100, 1, 0, 0, 0, 300, 0, 7, 0, 0, 0, 100, 1},
                   {"FreqBoard_Init 1", "FreqBoard_SetMode 1 7 2", "FreqBoard_SetInputOption 1 0 1",
                    "FreqBoard_SetFilter 1 0 1 50", "FreqBoard_SetFilter 1 1 1 50",
                    "FreqBoard_SetFilter 1 2 0 0", "FreqBoard_SetRange 1 0 1", "FreqBoard_SetRange 1 2 0",
                    "FreqBoard_RestartChannel 1 7"},
                   true},
        FamilyCase{"FreqCounterPairs", 0x9322C4, 113, {4, 10, 2, 0, 1, 0, 0, 0, 1},
                   {"FreqBoard_SetMode 1 0 4", "FreqBoard_SetMode 1 1 4", "FreqBoard_SetMode 1 2 0",
                    "FreqBoard_SetMode 1 4 1", "FreqBoard_SetFilter 1 0 1 10"},
                   true},
        FamilyCase{"FreqEightCounters", 0x9322C8, 113, {0, 5},
                   {"FreqBoard_SetMode 1 3 3", "FreqBoard_SetFilter 1 2 1 5"}, true},
        FamilyCase{"AnalogOut", 0x9302, 5, {}, {"AnalogBoard_LoadOutputCal 1"}, true},
        FamilyCase{"WrongId", 0x9302, 6, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
