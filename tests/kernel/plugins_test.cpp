// Plug-in block libraries: the test libraries built in the tree are copied
// into a fresh data root as USER_C.DLL and AxisCtl.DLL and loaded as the
// runtime loads them; their blocks link and run beside the built-in ones.
#include "kernel/plugins.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/dataroot.h"
#include "kernel/blocklists.h"
#include "kernel/errlog.h"
#include "kernel/life_fixture.h"
#include "kernel/onlinechange.h"
#include "modbus/mbconfig.h"
#include "shell/wiring.h"
#include "shell/threads.h"
#include "tools/asm/assembler.h"
#include "tools/imagebuilder/mbrecords.h"

namespace {

enum { kBegin, kEnd, kInitClass, kExitClass, kInitInst, kExitInst, kKeep, kHook, kRuns, kCounts };

std::string Lib(const char* variant) { return std::string(Z9_LIB_DIR) + "/libz9testplug_" + variant + ".so"; }

class Plugins : public ::testing::Test {
 protected:
  void TearDown() override {
    if (counts_ != nullptr) dlclose(self_);
    Plugin_UnloadAll();
  }
  // Places library `variant` in the root under `file`.
  void Place(const char* variant, const char* file) {
    std::filesystem::copy_file(Lib(variant), root_.HostPath(file),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The call counters of the library loaded from `file`.
  const int* Counts(const char* file) {
    if (counts_ == nullptr) {
      self_ = dlopen(root_.HostPath(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (self_ == nullptr) return nullptr;
      auto fn = reinterpret_cast<const int* (*)()>(dlsym(self_, "TestPlugin_Counts"));
      counts_ = fn ? fn() : nullptr;
    }
    return counts_;
  }
  std::vector<std::string> BlockNames() {
    std::vector<std::string> names;
    int index = 0;
    if (!Plugin_FirstBlock() || !Plugin_FirstBlockName(&index)) return names;
    do names.emplace_back(Plugin_BlockName(index));
    while (Plugin_NextBlock(&index));
    return names;
  }
  // First cycle with FirstCycleFlag set, as the VM cycle thread runs it.
  void Cycles(lifetest::App& app, int n) {
    for (int i = 0; i < n; ++i) {
      app.Cycle();
      FirstCycleFlag.store(0);
    }
  }

  z9test::TempDataRoot root_;
  void* self_ = nullptr;
  const int* counts_ = nullptr;
};

std::vector<uint8_t> Assemble(const std::string& src) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> image = z9asm::AssembleImage(src, diags);
  for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
  return image;
}

// Plug-in block and function beside a built-in block of the same name as a
// plug-in export (the built-in one binds: first match).
const char* kApp =
    "app \"PLUG\"\nvar en : BOOL = true\nvar rst : BOOL\nvar q : BOOL\nvar count : DINT\n"
    "var a : DINT = 40\nvar b : DINT = 2\nvar sum : DINT\nvar pv : DINT = 2\nvar cv : DINT\n"
    "class PLUG_CNT\nclass CTU\ninstance cnt PLUG_CNT\ninstance c CTU\nfunction PLUG_ADD\n"
    "program main\n  CALL_FB cnt, [en, count]\n  CALL_FB c, [en, rst, pv, q, cv]\n"
    "  CALL_CF PLUG_ADD, [a, b, sum], DINT\n  RET\nEND_PROGRAM\n";

TEST_F(Plugins, BlocksLinkAndRunBesideTheBuiltInOnes) {
  Place("user", "USER_C.DLL");
  Plugin_LoadAll();
  ASSERT_TRUE(Plugin_Loaded(0));
  EXPECT_FALSE(Plugin_Loaded(1));
  EXPECT_EQ(Plugin_InfoText(0), "Test plug-in ?");
  EXPECT_EQ(Plugin_VersionText(), "1.2.3");
  // The name without an export is skipped by the registry.
  EXPECT_EQ(BlockNames(), (std::vector<std::string>{"PLUG_ADD", "PLUG_GHOST", "PLUG_CNT", "CTU"}));
  EXPECT_EQ(Z9FB_CountClasses(), 54u + 163u + 3u);
  const int* n = Counts("USER_C.DLL");
  ASSERT_NE(n, nullptr);

  lifetest::App app;
  FirstCycleFlag.store(1);
  ASSERT_EQ(app.Cold(Assemble(kApp)), 0);
  EXPECT_EQ(app.St()->state & Z9ST_UNRESOLVED, 0);
  EXPECT_EQ(app.St()->unresolvedCount, 0);
  EXPECT_EQ(n[kInitClass], 3);  // every plug-in class, named or not
  EXPECT_EQ(n[kInitInst], 1);
  Cycles(app, 3);
  EXPECT_EQ(app.Dint(1), 3);     // count: the plug-in block ran each cycle
  EXPECT_EQ(app.Dint(5), 2);     // cv: the built-in CTU
  EXPECT_EQ(app.Bool(3), 1);     // q
  EXPECT_EQ(app.Dint(4), 42);    // sum: the plug-in function
  EXPECT_EQ(n[kRuns], 3);        // the plug-in's CTU never ran
  EXPECT_EQ(n[kHook], 3);        // the cycle hook after each I/O exchange
  EXPECT_EQ(n[kBegin], 1);
  EXPECT_EQ(n[kEnd], 0);
  app.Stop();
  EXPECT_EQ(n[kBegin], 1);
  EXPECT_EQ(n[kEnd], 1);
  EXPECT_EQ(n[kExitInst], 1);
  EXPECT_EQ(n[kExitClass], 3);
}

// Rows whose blocks are not built (here the last rows of the custom table,
// right before the plug-in's in registry order) are passed over at the
// stop; every class after them still ends.
TEST_F(Plugins, ClassesAfterRowsNotBuiltEndAtTheStop) {
  struct Rewire {
    ~Rewire() { Shell_WireSubsystems(); }
  } rewire;
  std::vector<Z9FbBlockRow> rows;
  for (const char* name : {"TMR_STOP", "TMR_START", "TMR_RESET", "TMR_GET", "SETLOGICPRIOR"})
    rows.push_back({name, &Z9FB_NotBuilt});
  Z9FB_SetHandlers(rows.data(), static_cast<uint32_t>(rows.size()));
  Place("user", "USER_C.DLL");
  Plugin_LoadAll();
  const int* n = Counts("USER_C.DLL");
  ASSERT_NE(n, nullptr);
  lifetest::App app;
  ASSERT_EQ(app.Cold(Assemble(kApp)), 0);
  EXPECT_EQ(n[kInitClass], 3);
  app.Stop();
  EXPECT_EQ(n[kExitInst], 1);
  EXPECT_EQ(n[kExitClass], 3);
}

// A cold start that fails after the blocks were built (here: a Modbus
// mapping to a variable beyond its table) ends every instance and class.
TEST_F(Plugins, AColdStartFailingAfterTheBlocksWereBuiltEndsThem) {
  Place("user", "USER_C.DLL");
  Plugin_LoadAll();
  z9img::MbDevice d;
  d.number = 1;
  d.portOrUnit = 17;
  d.flags = z9img::kMbSlave;
  d.text = "s";
  z9img::Bytes section(8, 0);  // table size and a reserved word
  for (const z9img::Bytes& r : {z9img::EncodeMbDevice(d), z9img::MbArea(1, 1, 3, 0, 4),
                                z9img::MbVarMapping(1, 0, Z9TYPE_INT, 900)})
    section.insert(section.end(), r.begin(), r.end());
  section.resize(section.size() + 4, 0);
  std::string hex;
  for (uint8_t byte : section) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  lifetest::App app;
  EXPECT_EQ(app.Cold(Assemble(std::string(kApp) + "data ext2 \"" + hex + "\"\n")), Z9_ERR_MODBUS_CONFIG);
  const int* n = Counts("USER_C.DLL");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[kInitClass], 3);
  EXPECT_EQ(n[kInitInst], 1);
  EXPECT_EQ(n[kExitInst], 1);
  EXPECT_EQ(n[kExitClass], 3);
}

// After a hot start the instance keeps its data and its cycle hook; an
// on-line change neither initialises the classes again nor drops the hook.
TEST_F(Plugins, HotStartAndChangeKeepInstancesAndHooks) {
  Place("user", "USER_C.DLL");
  Plugin_LoadAll();
  const int* n = Counts("USER_C.DLL");
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> image = Assemble(kApp);
  lifetest::App app;
  ASSERT_EQ(app.Cold(image), 0);
  Cycles(app, 2);
  std::vector<uint8_t> saved = app.SaveImage();
  app.Stop();
  ASSERT_EQ(n[kInitClass], 3);
  ASSERT_EQ(n[kExitClass], 3);
  ASSERT_EQ(app.Hot(image, saved), 0);
  EXPECT_EQ(n[kInitClass], 6);  // exited at the stop, so initialised again
  EXPECT_EQ(n[kKeep], 1);
  Cycles(app, 2);
  EXPECT_EQ(app.Dint(1), 4);  // counted on from its kept data
  EXPECT_EQ(n[kHook], 4);

  ASSERT_EQ(Z9VM_CanChangeOnLine(app.Code(), app.Db()), 0);
  ASSERT_EQ(Z9VM_ChangeOnLine(app.Code(), app.Db(), nullptr, "APP", app.Now()), 0);
  EXPECT_EQ(n[kInitClass], 6);  // running classes stay initialised
  EXPECT_EQ(n[kKeep], 2);
  Cycles(app, 1);
  EXPECT_EQ(n[kHook], 5);
  EXPECT_EQ(app.Dint(1), 5);
  app.Stop();
  EXPECT_EQ(n[kExitClass], 6);
}

struct LoadCase {
  const char* name;
  const char* user;    // variant placed as USER_C.DLL, or null
  const char* motion;  // variant placed as AxisCtl.DLL, or null
  bool row0, row1;
  std::vector<std::string> blocks;
};

class PluginLoad : public Plugins, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PluginLoad, RowsAndBlocks) {
  const LoadCase& c = GetParam();
  if (c.user) Place(c.user, "USER_C.DLL");
  if (c.motion) Place(c.motion, "AxisCtl.DLL");
  Plugin_LoadAll();
  EXPECT_EQ(Plugin_Loaded(0), c.row0);
  EXPECT_EQ(Plugin_Loaded(1), c.row1);
  EXPECT_EQ(BlockNames(), c.blocks);
  Plugin_BeginAll();  // hooks of loaded rows only; nothing to check but that it holds
  Plugin_EndAll();
}

const std::vector<std::string> kUserBlocks{"PLUG_ADD", "PLUG_GHOST", "PLUG_CNT", "CTU"};

INSTANTIATE_TEST_SUITE_P(
    Table, PluginLoad,
    ::testing::Values(
        LoadCase{"None", nullptr, nullptr, false, false, {}},
        LoadCase{"UserOnly", "user", nullptr, true, false, kUserBlocks},
        // Only the motion library: it takes row 0.
        LoadCase{"MotionOnly", nullptr, "motion", true, false, {"MOT_MOVE"}},
        LoadCase{"Both", "user", "motion", true, true,
                 {"PLUG_ADD", "PLUG_GHOST", "PLUG_CNT", "CTU", "MOT_MOVE"}},
        // A library whose validity test answers 0 is unloaded again.
        LoadCase{"InvalidUser", "invalid", "motion", true, false, {"MOT_MOVE"}},
        LoadCase{"InvalidMotion", "user", "invalid", true, false, kUserBlocks},
        // A user library without blocks does not hide the motion library's.
        LoadCase{"EmptyUser", "empty", "motion", true, true, {"MOT_MOVE"}}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST_F(Plugins, AFileThatIsNoLibraryIsIgnored) {
  root_.WriteFile("USER_C.DLL", "not a library");
  Plugin_LoadAll();
  EXPECT_FALSE(Plugin_Loaded(0));
  EXPECT_FALSE(Plugin_FirstBlock());
}

// The motion block links from row 0 when only that library is present.
TEST_F(Plugins, MotionBlockRunsFromRowZero) {
  Place("motion", "axisctl.dll");  // found without regard to case
  Plugin_LoadAll();
  ASSERT_TRUE(Plugin_Loaded(0));
  lifetest::App app;
  ASSERT_EQ(app.Cold(Assemble("app \"MOT\"\nvar i : DINT = 21\nvar o : DINT\nclass MOT_MOVE\n"
                              "instance m MOT_MOVE\nprogram main\n  CALL_FB m, [i, o]\n  RET\nEND_PROGRAM\n")),
            0);
  Cycles(app, 1);
  EXPECT_EQ(app.Dint(2), 42);
  app.Stop();
}

}  // namespace
