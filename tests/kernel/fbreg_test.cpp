// Function-block registry and linker: what an application gets bound to, what
// is refused as unresolved, and the bounds of the build.
#include "kernel/fbreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/blocklists.h"
#include "kernel/errlog.h"
#include "kernel/life_fixture.h"
#include "kernel/vmstring.h"
#include "shell/wiring.h"
#include "tools/asm/assembler.h"

namespace {

using lifetest::App;

std::vector<uint8_t> Assemble(const std::string& src) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> image = z9asm::AssembleImage(src, diags);
  for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
  return image;
}

std::vector<std::string> Unresolved(Z9Database* db) {
  std::vector<std::string> names;
  for (int i = 0; Z9Log_GetName(db, i) != nullptr; ++i) names.emplace_back(Z9Log_GetName(db, i));
  return names;
}

// A counter that runs in every cycle beside the declarations given.
std::string CountingApp(const std::string& decls, const std::string& calls) {
  return "app \"LINK\"\nvar n : DINT = 0\nvar one : DINT = 1\nvar b : BOOL\nvar d : DINT\n" + decls +
         "program main\n  ADD_DINT n, n, one\n" + calls + "  RET\nEND_PROGRAM\n";
}

TEST(Registry, ListsHoldEveryRowInOrder) {
  uint32_t n = 0;
  const Z9FbBlockRow* b = Z9FB_BuiltinList(&n);
  ASSERT_EQ(n, 54u);
  EXPECT_STREQ(b[0].name, "R_TRIG");
  EXPECT_STREQ(b[53].name, "MBSLAVETCP");
  std::vector<std::string> custom;
  for (int row = CustomBlockTable_First(); row >= 0; row = CustomBlockTable_Next(row))
    custom.emplace_back(CustomBlockTable_Name(row));
  ASSERT_EQ(custom.size(), 163u);
  EXPECT_EQ(custom.front(), "PID");
  EXPECT_EQ(custom.back(), "SETLOGICPRIOR");
  EXPECT_EQ(custom[114], "D_9125");  // the same name in two successive rows
  EXPECT_EQ(custom[115], "D_9125");
  EXPECT_EQ(Z9FB_CountClasses(), 54u + 163u);
  // Only the two redundancy blocks keep class data: GETACTIVERTSTAT 12 bytes
  // and ACTIVERTSWITCH 4, each padded to 8.
  EXPECT_EQ(Z9FB_ClassDataSize(), 16u + 8u);
}

// An application using no blocks still gets every known class.
TEST(Linker, EveryKnownClassIsInTheClassTable) {
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp("class TON 7\n", ""))), 0);
  const Z9DbTable& t = app.Db()->table[Z9DB_CLASSES];
  EXPECT_EQ(t.used, 54 + 163);
  const Z9FbClass* c = Z9Db_Table<Z9FbClass>(app.Db(), Z9DB_CLASSES);
  EXPECT_STREQ(c[9].name, "TON");
  EXPECT_EQ(c[9].classNumber, 7);
  EXPECT_EQ(c[9].instanceSize, 16u);  // 12 padded to 8
  EXPECT_EQ(c[9].flag, 1);
  EXPECT_EQ(c[0].classNumber, 0);
  app.Cycles(3);
  EXPECT_EQ(app.Dint(1), 3);
  app.Stop();
}

struct RefusedCase {
  const char* name;
  std::string decls, calls;
  std::vector<std::string> unresolved;
  std::vector<const char*> notBuilt = {};  // rows left without their library's handler
};

// Rows of blocks whose library has not handed in a handler, for one test:
// the registry as it is before a block is built; rewired afterwards.
class NotBuiltRows {
 public:
  explicit NotBuiltRows(const std::vector<const char*>& names) {
    for (const char* n : names) rows_.push_back({n, &Z9FB_NotBuilt});
    Z9FB_SetHandlers(rows_.data(), static_cast<uint32_t>(rows_.size()));
  }
  ~NotBuiltRows() { Shell_WireSubsystems(); }

 private:
  std::vector<Z9FbBlockRow> rows_;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Unknown names and names of blocks not built yet: reported, and the
// application never runs.
TEST_P(Refused, IsReportedAndNeverRuns) {
  const RefusedCase& c = GetParam();
  NotBuiltRows notBuilt(c.notBuilt);
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp(c.decls, c.calls))), 0);
  EXPECT_NE(app.St()->state & Z9ST_UNRESOLVED, 0);
  EXPECT_EQ(Unresolved(app.Db()), c.unresolved);
  app.Cycles(3);
  EXPECT_EQ(app.Dint(1), 0);
  app.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"UnknownBlock", "class NOSUCH\ninstance x NOSUCH\n", "  CALL_FB x, [b]\n", {"NOSUCH"}},
        RefusedCase{"UnknownFunction", "function NOFUNC\n", "  CALL_CF NOFUNC, [d, d], DINT\n", {"NOFUNC"}},
        // Rows of blocks not built yet: a custom block, a built-in block, a
        // custom function.
        RefusedCase{"LaterCustomBlock", "class PID\ninstance p PID\n", "  CALL_FB p, [b]\n", {"PID"}, {"PID"}},
        RefusedCase{"LaterBuiltinBlock", "class LOGFILECSV noreport\ninstance f LOGFILECSV\n", "", {"LOGFILECSV"},
                    {"LOGFILECSV"}},
        RefusedCase{"LaterFunction", "function EEP_READ\n", "  CALL_CF EEP_READ, [d, d], DINT\n", {"EEP_READ"},
                    {"EEP_READ"}},
        RefusedCase{"SeveralNames", "class NOSUCH\nclass TON\nclass PID\ninstance x NOSUCH\nfunction NOFUNC\n", "",
                    {"NOSUCH", "PID", "NOFUNC"}, {"PID"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// The module blocks are bound: a class named by the row that appears twice
// resolves.
TEST(Linker, ModuleBlockRowsResolve) {
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp("class D_9125\n", ""))), 0);
  EXPECT_EQ(app.St()->state & Z9ST_UNRESOLVED, 0);
  EXPECT_TRUE(Unresolved(app.Db()).empty());
  app.Stop();
}

// An unknown class with the report flag clear and no instance is not listed
// and keeps nothing from running.
TEST(Linker, UnknownClassWithoutReportAndInstanceRuns) {
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp("class NOSUCH noreport\n", ""))), 0);
  EXPECT_EQ(app.St()->state & Z9ST_UNRESOLVED, 0);
  EXPECT_TRUE(Unresolved(app.Db()).empty());
  app.Cycles(2);
  EXPECT_EQ(app.Dint(1), 2);
}

// Sizing and build follow one rule: an instance's class is the class holding
// its class number by name, whatever its lookup flag says. Here the flag's
// identifier 6 (CTU, 8 bytes) would size less than the bound TON needs.
TEST(Linker, SizingFollowsTheBuildsMatch) {
  std::vector<uint8_t> image = Assemble(CountingApp("var q : BOOL\nvar et : TIME\nvar pt : TIME = t#50ms\nclass TON 6\ninstance t #6\n",
                               "  CALL_FB t, [b, pt, q, et]\n"));
  App app;
  ASSERT_EQ(app.Load(image), 0);
  EXPECT_EQ(Z9FB_InstanceDataSize(app.Code()), 16u);
  ASSERT_EQ(Z9VM_ColdStart(app.Code(), app.Db(), "z9.ret", nullptr, true, false, "APP"), 0);
  EXPECT_EQ(app.St()->state & Z9ST_UNRESOLVED, 0);
  app.SetBool(1, true);
  app.Cycles(6, 10);
  EXPECT_EQ(app.Bool(2), 1);   // q: the TON ran
  EXPECT_EQ(app.Time(1), 50u); // et
}

// The instance list is read no further than table 13 holds (the image check
// refuses such a list; the build bounds itself all the same).
TEST(Linker, InstancesBeyondTheTablesCapacityAreRefused) {
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp("class TON\ninstance a TON\ninstance b TON\ninstance c TON\n", ""))), 0);
  ASSERT_EQ(app.Db()->table[Z9DB_INSTANCES].used, 3);
  app.Db()->table[Z9DB_INSTANCES].capacity = 3;
  ASSERT_EQ(Z9FB_BuildInstances(app.Code(), app.Db(), false), 0);
  EXPECT_EQ(app.Db()->table[Z9DB_INSTANCES].used, 2);
  EXPECT_NE(app.St()->state & Z9ST_UNRESOLVED, 0);
}

// An instance whose data would leave table 15 gets the null block.
TEST(Linker, InstanceDataNeverLeavesItsTable) {
  App app;
  ASSERT_EQ(app.Cold(Assemble(CountingApp("class TON\ninstance a TON\ninstance b TON\n", ""))), 0);
  ASSERT_EQ(app.St()->state & Z9ST_UNRESOLVED, 0);
  Z9DbTable& area = app.Db()->table[Z9DB_INSTDATA];
  ASSERT_EQ(Z9Db_TableSize(area), 32u);
  area.rawSize = 24;
  ASSERT_EQ(Z9FB_BuildInstances(app.Code(), app.Db(), false), 0);
  const Z9FbInstance* in = Z9Db_Table<Z9FbInstance>(app.Db(), Z9DB_INSTANCES);
  EXPECT_EQ(in[1].handler, Z9FB_HandlerWord(Z9FB_Handler(Z9Db_Table<Z9FbClass>(app.Db(), Z9DB_CLASSES)[9].handler)));
  EXPECT_EQ(in[1].instanceData, area.data);
  EXPECT_EQ(in[2].handler, Z9FB_HandlerWord(&Z9FB_NullBlock));
  EXPECT_NE(app.St()->state & Z9ST_UNRESOLVED, 0);
}

TEST(HandlerWords, NameTheirHandlersAndNothingElse) {
  uint32_t w = Z9FB_HandlerWord(&Z9FB_NullBlock);
  EXPECT_NE(w, 0u);
  EXPECT_EQ(Z9FB_HandlerWord(&Z9FB_NullBlock), w);
  EXPECT_EQ(Z9FB_Handler(w), &Z9FB_NullBlock);
  EXPECT_EQ(Z9FB_Handler(0), nullptr);
  EXPECT_EQ(Z9FB_Handler(0xFFFFFFFF), nullptr);
  EXPECT_EQ(Z9FB_HandlerWord(nullptr), 0u);
}

// The null function zeroes its output by type code; other codes stay.
TEST(NullFunction, ZeroesTheOutputByItsType) {
  App app;
  ASSERT_EQ(app.Cold(Assemble("app \"NF\"\nvar x : BOOL = true\nvar s8 : SINT = 5\nvar w : INT = 7\n"
                              "var d : DINT = 9\nvar r : REAL = 1.5\nvar l : LINT = 11\nvar t : TIME = 13\n"
                              "var s : STRING(10) = \"abc\"\nprogram main\n  RET\nEND_PROGRAM\n")),
            0);
  Z9Database* db = app.Db();
  auto call = [&](uint16_t index, uint16_t type) {
    uint16_t words[] = {1, index, type};  // count, output, type code
    uint8_t ops[6];
    for (int k = 0; k < 3; ++k) z9::StoreLE16(ops + 2 * k, words[k]);
    return Z9FB_NullFunction(Z9FB_CMD_RUN, db, 0, 0, ops + 2);
  };
  EXPECT_EQ(Z9FB_NullFunction(Z9FB_CMD_CHECK_TYPES, db, 0, 0, nullptr), 1);
  call(1, Z9TYPE_BOOL);
  EXPECT_EQ(app.Bool(1), 0);
  call(2, Z9TYPE_SINT);  // not zeroed
  EXPECT_EQ(app.Bool(2), 5);
  call(1, Z9TYPE_INT);
  EXPECT_EQ(z9::LoadLE16(Z9Db_Table(db, Z9DB_VAR16) + 2), 0);
  call(1, Z9TYPE_DINT);
  EXPECT_EQ(app.Dint(1), 0);
  call(2, Z9TYPE_REAL);
  EXPECT_EQ(app.Dint(2), 0);
  call(1, Z9TYPE_LINT);
  EXPECT_EQ(z9::LoadLE64(Z9Db_Table(db, Z9DB_VAR64) + 8), 0u);
  call(1, Z9TYPE_TIME);
  EXPECT_EQ(app.Time(1), 0u);
  EXPECT_EQ(Z9VMStr_Length(db, 1), 3);
  call(1, Z9TYPE_STRING);
  EXPECT_EQ(Z9VMStr_Length(db, 1), 0);
}

}  // namespace
