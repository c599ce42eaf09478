// System functions called by assembled applications: status figures by
// selector, the kernel clock on the fake clock, the state flags, the CSV
// separators, error events and message events, each also with a locked
// output; the integer-only formatter of message texts.
#include "stdlib/sysfn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/errlog.h"
#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "support/clockat.h"

namespace {

// r starts at 77, a value no selector in the table expects, so an answer of 0 can be told from an
// output that was never written.
const char* const kDecls =
    "var r : DINT = 77\nvar sel : DINT\nvar b : BOOL\nvar in : BOOL\n"
    "var s1 : STRING(10)\nvar s2 : STRING(10)\nvar fmt : STRING(80)\n"
    "var a1 : DINT\nvar a2 : DINT\nvar a3 : DINT\nvar a4 : DINT\n";

// Assembles a program with a single system function call over the shared declarations. Tests reach
// the status record and the database through A(), set them up after construction and then run the
// call.
class SysApp {
 public:
  explicit SysApp(const std::string& call)
      : app_(std::string(kDecls) + "program main\n  CALL_SF " + call + "\n  RET\nEND_PROGRAM\n") {
    EXPECT_TRUE(app_.Ok()) << app_.Error();
  }
  z9test::AsmApp& A() { return app_; }
  // The state is not checked here, because the selector test itself puts Z9ST_ERROR_STOP into it
  // before the call.
  uint16_t Run() { return app_.Run("main"); }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app_.Db(), app_.Index(name), v.data(), v.size());
  }
  // The bit must match the width of the named variable, since the lock byte is chosen by index
  // only: Z9LOCK_8BIT for the BOOL b, Z9LOCK_32BIT for r.
  void Lock(const char* name, uint8_t bit) { Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index(name)] |= bit; }

 private:
  z9test::AsmApp app_;
};

struct InfoCase {
  int32_t sel;
  int32_t want;
};

TEST(SysInfo, SelectorsReadTheStatusRecord) {
  // Selectors 1, 3 and 5 give the times of 0, 2 and 4 divided by 1000 and truncated: 3500 becomes
  // 3 and 9999 becomes 9. Selectors such as -1 and 14 answer 0 rather than leave r alone.
  const InfoCase cases[] = {{0, 20000},  {1, 20},     {2, 3500},  {3, 3},     {4, 9999}, {5, 9},
                            {6, 123456}, {7, 4},      {8, 1000},  {11, 0x5A5A}, {13, 1},   {16, 3600},
                            {17, 1},     {18, 0},     {19, 2},    {20, 2},    {21, 0},   {-1, 0},
                            {14, 0}};
  for (const InfoCase& k : cases) {
    SysApp app("113, [r, sel]");
    Z9Status* st = app.A().St();
    // The time and counter fields get different values, so a selector that reads the wrong one of
    // them fails its case.
    st->cycleTime = 20000;
    st->lastCycle = 3500;
    st->longestCycle = 9999;
    st->cycleClock = 123456;
    st->overruns = 4;
    st->cycleCount = 1000;
    st->checksum = 0x5A5A;
    st->state |= Z9ST_ERROR_STOP;
    st->runSeconds = 3600;
    st->options = 0x10;
    st->lockCount = 2;
    st->breakpoints[0].kind = 1;
    st->breakpoints[1].kind = 3;
    st->breakpoints[5].kind = 2;
    app.A().Set<int32_t>("sel", k.sel);
    app.Run();
    EXPECT_EQ(app.A().Get<int32_t>("r"), k.want) << "selector " << k.sel;
  }
}

TEST(SysInfo, DatabaseSizeAndLockedOutput) {
  SysApp app("113, [r, sel]");
  app.A().Set<int32_t>("sel", 15);
  app.Run();
  EXPECT_EQ(static_cast<uint32_t>(app.A().Get<int32_t>("r")), Z9Db_TotalSize(app.A().Db()->table));
  // Puts the marker back after the first run wrote the size, so the locked second run can be seen
  // to leave r alone.
  app.A().Set<int32_t>("r", 77);
  app.Lock("r", Z9LOCK_32BIT);
  app.Run();
  EXPECT_EQ(app.A().Get<int32_t>("r"), 77);
}

TEST(SysClock, TimeAndDateFromTheKernelClock) {
  z9test::SetClockAt(2026, 12, 18, 13, 45, 30, 250);
  SysApp t("118, [r]");
  t.Run();
  // Milliseconds since midnight: 13:45:30.250 is 49530 seconds, so 49530250.
  EXPECT_EQ(t.A().Get<int32_t>("r"), ((13 * 60 + 45) * 60 + 30) * 1000 + 250);
  SysApp d("119, [r]");
  d.Run();
  // The year is in the upper 16 bits, the month in the next byte and the day in the lowest:
  // 2026-12-18 is 0x07EA0C12.
  EXPECT_EQ(d.A().Get<int32_t>("r"), 2026 * 65536 + 12 * 256 + 18);
  // The fake clock is shared by the whole process, so it is removed before other tests read the
  // time.
  HostFakeClock_Remove();
}

TEST(SysState, PauseIfAndVarEvents) {
  {
    SysApp app("136, [b, in]");
    // Both flags are set first, so that the FALSE run can show them kept and the TRUE run can show
    // them cleared.
    app.A().St()->state |= Z9ST_RUNNING | Z9ST_HELD;
    app.Run();  // FALSE: flags stay, output TRUE all the same
    EXPECT_EQ(app.A().Get<uint8_t>("b"), 1);
    EXPECT_EQ(app.A().St()->state & (Z9ST_RUNNING | Z9ST_HELD), Z9ST_RUNNING | Z9ST_HELD);
    app.A().Set<uint8_t>("in", 1);
    app.A().Set<uint8_t>("b", 0);
    app.Lock("b", Z9LOCK_8BIT);
    app.Run();  // locked output: the pause happens, the output stays
    EXPECT_EQ(app.A().Get<uint8_t>("b"), 0);
    EXPECT_EQ(app.A().St()->state & (Z9ST_RUNNING | Z9ST_HELD), 0);
  }
  {
    SysApp app("156, [b, in]");
    app.Run();
    // The flag has the opposite sense of the input: FALSE sets Z9ST_NO_PUBLISH and TRUE clears it,
    // while the output follows the input.
    EXPECT_NE(app.A().St()->state & Z9ST_NO_PUBLISH, 0);
    EXPECT_EQ(app.A().Get<uint8_t>("b"), 0);
    app.A().Set<uint8_t>("in", 1);
    app.Run();
    EXPECT_EQ(app.A().St()->state & Z9ST_NO_PUBLISH, 0);
    EXPECT_EQ(app.A().Get<uint8_t>("b"), 1);
  }
}

struct CsvCase {
  const char* sep;
  const char* dec;
  bool ok;
};

TEST(SysCsv, SeparatorsOnlyWhenBothOneCharacter) {
  const CsvCase cases[] = {{",", ",", true}, {"", ".", false}, {";;", ".", false}, {"\t", ",", true}};
  for (const CsvCase& k : cases) {
    SysApp app("198, [b, s1, s2]");
    app.A().St()->listSeparator = ';';
    app.A().St()->decimalPoint = '.';
    app.Text("s1", k.sep);
    app.Text("s2", k.dec);
    // The output starts as the opposite of the expected answer, so both TRUE and FALSE must be
    // written by the call.
    app.A().Set<uint8_t>("b", k.ok ? 0 : 1);
    app.Run();
    EXPECT_EQ(app.A().Get<uint8_t>("b"), k.ok ? 1 : 0) << k.sep;
    // A refused pair leaves both old characters in place. The first character of the text is only
    // looked at for accepted pairs, so the empty one is not used. Two equal separators are
    // accepted.
    EXPECT_EQ(app.A().St()->listSeparator, k.ok ? k.sep[0] : ';');
    EXPECT_EQ(app.A().St()->decimalPoint, k.ok ? k.dec[0] : '.');
  }
  // Here the lock blocks the whole call: valid separators do not reach the status record, unlike
  // the pause above, which takes effect despite its locked output.
  SysApp locked("198, [b, s1, s2]");
  locked.A().St()->listSeparator = ';';
  locked.Text("s1", ",");
  locked.Text("s2", ",");
  locked.Lock("b", Z9LOCK_8BIT);
  locked.Run();
  EXPECT_EQ(locked.A().St()->listSeparator, ';');
}

TEST(SysEvents, RaiseEventQueuesEvenWithALockedOutput) {
  SysApp app("94, [b, a1, a2, a3]");
  app.A().Set<int32_t>("a1", 0x12345);
  app.A().Set<int32_t>("a2", 7);
  app.A().Set<int32_t>("a3", -9);
  app.Lock("b", Z9LOCK_8BIT);
  app.Run();
  EXPECT_EQ(app.A().Get<uint8_t>("b"), 0);
  int16_t code = 0, arg = 0;
  int32_t value = 0;
  ASSERT_EQ(Z9Log_PopError(app.A().Db(), &code, &arg, &value), 1);
  // Only the low 16 bits of the first argument survive, so 0x12345 is queued as 0x2345, while the
  // third keeps all 32 bits with its sign.
  EXPECT_EQ(code, 0x2345);
  EXPECT_EQ(arg, 7);
  EXPECT_EQ(value, -9);
}

// The post function is a plain pointer with no context argument, so it can only hand its texts
// over through a global. Each text is copied into a string.
std::vector<std::string> g_posts;
int Post(Z9EventServer*, const char* text) {
  g_posts.push_back(text);
  return 1;
}

TEST(SysEvents, LogPrintReportsUnlessLocked) {
  // Only the address is used, as a server that is not null; Post ignores it, and it must not be
  // read as a real server object.
  static char server;
  g_posts.clear();
  Z9Log_SetPostFunction(&Post);
  Z9Log_SetEventServer(reinterpret_cast<Z9EventServer*>(&server));
  SysApp app("80, [b, fmt, a1, a2, a3, a4]");
  app.Text("fmt", "v=%d x=%04X %s %f %n %%");
  app.A().Set<int32_t>("a1", -5);
  app.A().Set<int32_t>("a2", 255);
  app.A().Set<uint8_t>("b", 1);
  app.Run();
  EXPECT_EQ(app.A().Get<uint8_t>("b"), 0);
  ASSERT_EQ(g_posts.size(), 1u);
  // %d and %04X take the first two arguments and %% becomes one percent sign; %s, %f and %n come
  // out as text, so no argument is ever treated as a pointer.
  EXPECT_EQ(g_posts[0], "v=-5 x=00FF %s %f %n %");
  app.Lock("b", Z9LOCK_8BIT);
  app.Run();
  EXPECT_EQ(g_posts.size(), 1u);
  // Both settings are global and would otherwise send the events of later tests to g_posts.
  Z9Log_SetEventServer(nullptr);
  Z9Log_SetPostFunction(nullptr);
}

struct FmtCase {
  const char* fmt;
  const char* want;
};

TEST(SysFormat, OnlyIntegerConversionsTakeArguments) {
  // -3 read as unsigned is 4294967293. Size letters are dropped without narrowing, so %hx of -2
  // still shows all 32 bits, and %c takes the low byte, 0xFD. A conversion that is refused,
  // incomplete or finds no argument left is copied as it stands.
  const FmtCase cases[] = {
      {"%d %i %u", "1 -2 4294967293"},
      {"%ld %hx %c", "1 fffffffe \xfd"},
      {"%*d %.*d", "%*d %.*d"},
      {"%d %d %d %d %d", "1 -2 -3 4 %d"},
      {"%99999d", "%99999d"},
      {"%", "%"},
      {"%5", "%5"},
  };
  const int32_t args[4] = {1, -2, -3, 4};
  for (const FmtCase& k : cases) {
    char out[64];
    Z9Sys_FormatInts(k.fmt, std::string(k.fmt).size(), args, out, sizeof out);
    EXPECT_EQ(std::string(out), k.want) << k.fmt;
  }
  // "1-2" and its terminator fill the four bytes exactly; the returned 3 does not count the
  // terminator.
  char small[4];
  EXPECT_EQ(Z9Sys_FormatInts("%d%d", 4, args, small, sizeof small), 3u);
  EXPECT_STREQ(small, "1-2");
}

}  // namespace
