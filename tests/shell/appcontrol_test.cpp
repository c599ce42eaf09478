#include "shell/appcontrol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kernel/codeimage.h"
#include "kernel/commsrv.h"
#include "io/boardsvc.h"
#include "support/boardsvcrec.h"
#include "kernel/database.h"
#include "shell/mainshell.h"
#include "shell/runtimemain.h"
#include "shell/threads.h"
#include "support/dataroot.h"
#include "support/sampleimages.h"
#include "tools/asm/assembler.h"
#include "tools/imagebuilder/imagebuilder.h"
#include "tools/imagebuilder/mbrecords.h"

namespace {

std::vector<uint8_t> Assemble(const std::string& text) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> image = z9asm::AssembleImage(text, diags);
  EXPECT_TRUE(diags.empty());
  return image;
}

const char* kCounter = R"(
app "COUNTER"
cycletime 10000
var count : DINT = 0
var one   : DINT = 1
program main
        ADD_DINT count, count, one
        RET
END_PROGRAM
)";

// The application control on a fresh data root with the counter as its
// code file; the servers as the runtime main opens them (no listener).
class AppControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDir("System_Disk/Orvane");
    code_ = Assemble(kCounter);
    Write("System_Disk/Orvane/z9.cod", code_);
    Z9Mem_Init(&g_mainState.memory, &g_mainState);
    Main_CreateCycleLock();
  }
  void TearDown() override {
    Main_StopApp(false);
    Main_RefuseThreadStart(false);
    Main_CloseCycleLock();
    Z9Mem_Exit(&g_mainState.memory);
  }
  void Write(const std::string& rel, const std::vector<uint8_t>& bytes) {
    root_.WriteFile(rel, std::string(bytes.begin(), bytes.end()));
  }
  static Z9StartRequest Start(const char* name = "z9", uint8_t option = 0) {
    Z9StartRequest r{};
    r.first = 1;
    r.option = option;
    r.name = name;
    return r;
  }
  z9test::TempDataRoot root_;
  std::vector<uint8_t> code_;
};

TEST_F(AppControlTest, StartStopAndHotStart) {
  Z9StartRequest s = Start();
  ASSERT_EQ(Main_StartApp(&s), 0);
  EXPECT_NE(g_mainState.database.load(), nullptr);
  EXPECT_TRUE(Main_GetVMThread());
  EXPECT_EQ(Main_GetStatusLine(), "Project: COUNTER, Extra_port: None");
  EXPECT_EQ(Main_StartApp(&s), 1);     // already running
  EXPECT_EQ(Main_HotStartApp(&s), 1);  // likewise
  EXPECT_EQ(Main_StopApp(true), 0);
  EXPECT_EQ(g_mainState.database.load(), nullptr);
  EXPECT_FALSE(Main_GetVMThread());
  EXPECT_TRUE(root_.Exists("z9.hot"));
  EXPECT_EQ(Main_GetStatusLine(), "Project: No application, Extra_port: None");
  EXPECT_EQ(Main_StopApp(true), 1);  // nothing left to stop
  ASSERT_EQ(Main_HotStartApp(&s), 0);
  EXPECT_TRUE(Main_GetVMThread());
  EXPECT_EQ(Main_StopApp(false), 0);
}

TEST_F(AppControlTest, HotStartWithoutAHotRestartImageLeavesNoApplication) {
  Z9StartRequest s = Start();
  EXPECT_NE(Main_HotStartApp(&s), 0);
  EXPECT_EQ(g_mainState.database.load(), nullptr);
  EXPECT_EQ(g_mainState.codeImage, nullptr);
}

TEST_F(AppControlTest, AVMThreadThatCannotStartEndsTheApplication) {
  Main_SetStatusText("before");
  Main_RefuseThreadStart(true);
  Z9StartRequest s = Start();
  EXPECT_EQ(Main_StartApp(&s), 1);
  EXPECT_EQ(g_mainState.database.load(), nullptr);
  EXPECT_EQ(g_mainState.codeImage, nullptr);
  EXPECT_EQ(Main_GetVMThreadState(), kVMThreadStopped);
  EXPECT_EQ(Main_GetStatusLine(), "Project: No application, Extra_port: None");
  Main_StopVMThread();  // returns at once: there is no thread to wait for
  Main_RefuseThreadStart(false);
  EXPECT_EQ(Main_StartApp(&s), 0);  // the blocks were released: a start works
}

TEST_F(AppControlTest, ChangeWithoutAnUpdateFileKeepsTheApplicationRunning) {
  Z9StartRequest s = Start();
  EXPECT_EQ(Main_ChangeApp(&s), 1);  // no application
  ASSERT_EQ(Main_StartApp(&s), 0);
  EXPECT_NE(Main_ChangeApp(&s), 0);
  EXPECT_NE(g_mainState.database.load(), nullptr);
  EXPECT_TRUE(Main_GetVMThread());
}

TEST_F(AppControlTest, ASuccessfulChangeIsSavedAsTheCodeFile) {
  Z9StartRequest s = Start();
  ASSERT_EQ(Main_StartApp(&s), 0);
  std::string changed = kCounter;
  changed.replace(changed.find("one   : DINT = 1"), 16, "one   : DINT = 2");
  std::vector<uint8_t> update = Assemble(changed);
  Write("System_Disk/Orvane/z9.upd", update);
  ASSERT_EQ(Main_ChangeApp(&s), 0);
  EXPECT_TRUE(Main_GetVMThread());
  std::string file = root_.ReadFile("System_Disk/Orvane/z9.cod");
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), update);
}

// An application whose Modbus slave maps holding register 0 to INT `var`.
// The check of a change sizes the configuration only; a mapping to a
// variable beyond its table is refused while the change is applied.
std::vector<uint8_t> MappedApp(uint16_t var) {
  z9img::ImageBuilder b;
  b.AddInt(7);
  b.AddProgram({68});  // RET
  z9img::MbDevice d;
  d.number = 1;
  d.portOrUnit = 17;
  d.flags = z9img::kMbSlave;
  d.text = "s";
  b.SetModbusConfig(0, {z9img::EncodeMbDevice(d), z9img::MbArea(1, 1, 3, 0, 4),
                        z9img::MbVarMapping(1, 0, Z9TYPE_INT, var)});
  return b.Build();
}

TEST_F(AppControlTest, AFailedChangeRunsTheStopPathAndKeepsTheCodeFile) {
  std::vector<uint8_t> original = MappedApp(1);
  Write("System_Disk/Orvane/z9.cod", original);
  Z9StartRequest s = Start();
  ASSERT_EQ(Main_StartApp(&s), 0);
  Write("System_Disk/Orvane/z9.upd", MappedApp(900));
  BoardSvc_ClearCalls();
  EXPECT_NE(Main_ChangeApp(&s), 0);
  // The application is gone, stopped as a stop would: its VM cycle thread
  // ended, the I/O closed, the blocks released.
  EXPECT_EQ(g_mainState.database.load(), nullptr);
  EXPECT_EQ(g_mainState.codeImage, nullptr);
  EXPECT_FALSE(Main_GetVMThread());
  EXPECT_EQ(Main_GetVMThreadState(), kVMThreadStopped);
  // (The calls end with the close; the VM cycle thread's first cycle may
  // have come before.)
  std::vector<std::string> close = {"SendFile_Abort", "SlotModule_CloseAll", "ComBlock_CloseAll", "Ping_StopAll",
                                    "PubStringList_Clear"};
  std::vector<std::string> calls = BoardSvc_Calls();
  ASSERT_GE(calls.size(), close.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - close.size(), calls.end()), close);
  EXPECT_EQ(Main_GetStatusLine(), "Project: No application, Extra_port: None");
  // No hot-restart image of the half-changed database; the code file is the
  // one that ran, so the next start runs it again.
  EXPECT_FALSE(root_.Exists("z9.hot"));
  std::string file = root_.ReadFile("System_Disk/Orvane/z9.cod");
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), original);
  EXPECT_EQ(Main_StartApp(&s), 0);
  EXPECT_TRUE(Main_GetVMThread());
}

// A code file that declares more bytes than it holds is refused by the cold
// start, the download's start, the hot start and the on-line change, also
// when the missing bytes would fall inside the alignment padding of the
// memory block that holds it.
TEST_F(AppControlTest, ACodeFileShorterThanItsDeclaredSizeIsRefused) {
  const std::vector<uint8_t> good = z9test::OnePastABlockLine(code_);
  const uint32_t size = static_cast<uint32_t>(good.size());
  Write("System_Disk/Orvane/z9.cod", good);
  Z9StartRequest s = Start();
  for (uint32_t missing : {0u, 1u, 15u, 16u}) {
    std::vector<uint8_t> image = good;
    z9test::SetDeclaredSize(image, size + missing);
    const bool valid = missing == 0;
    SCOPED_TRACE(std::to_string(missing) + " bytes missing");
    // Cold start from the code file.
    Write("System_Disk/Orvane/z9.cod", image);
    EXPECT_EQ(Main_StartApp(&s), valid ? 0 : Z9_ERR_IMAGE_INVALID);
    EXPECT_EQ(g_mainState.database.load() != nullptr, valid);
    Main_StopApp(false);
    // A download, whose close starts the application.
    Z9DownloadRequest d{};
    d.file = 1;
    d.name = "z9";
    d.data = image.data();
    d.length = size;
    ASSERT_EQ(Main_Download(kZ9KindDownloadOpen, &d), 0);
    ASSERT_EQ(Main_Download(kZ9KindDownloadWrite, &d), 0);
    EXPECT_EQ(Main_Download(kZ9KindDownloadClose, &d), valid ? 0 : Z9_ERR_IMAGE_INVALID);
    EXPECT_EQ(g_mainState.database.load() != nullptr, valid);
    Main_StopApp(false);
    // A hot start over the hot-restart image the good code left.
    Write("System_Disk/Orvane/z9.cod", good);
    ASSERT_EQ(Main_StartApp(&s), 0);
    ASSERT_EQ(Main_StopApp(false), 0);
    Write("System_Disk/Orvane/z9.cod", image);
    EXPECT_EQ(Main_HotStartApp(&s) == 0, valid);
    EXPECT_EQ(g_mainState.database.load() != nullptr, valid);
    Main_StopApp(false);
    // An on-line change: refused, the application goes on with its code.
    Write("System_Disk/Orvane/z9.cod", good);
    ASSERT_EQ(Main_StartApp(&s), 0);
    Write("System_Disk/Orvane/z9.upd", image);
    EXPECT_EQ(Main_ChangeApp(&s), valid ? 0 : Z9_ERR_IMAGE_INVALID);
    EXPECT_NE(g_mainState.database.load(), nullptr);
    EXPECT_TRUE(Main_GetVMThread());
    Main_StopApp(false);
  }
}

TEST_F(AppControlTest, DownloadSelectors) {
  Z9DownloadRequest d{};
  d.file = 2;
  d.name = "x";
  EXPECT_EQ(Main_Download(kZ9KindDownloadOpen, &d), 1);  // no such file
  d.file = 3;
  EXPECT_EQ(Main_Download(kZ9KindDownloadOpen, &d), 0);  // the update file
  d.data = code_.data();
  d.length = static_cast<uint32_t>(code_.size());
  EXPECT_EQ(Main_Download(kZ9KindDownloadWrite, &d), 0);
  EXPECT_EQ(Main_Download(kZ9KindDownloadClose, &d), 0);  // starts nothing
  EXPECT_EQ(g_mainState.database.load(), nullptr);
}

}  // namespace
