// Dial-up blocks over a stand-in library in the data root, which records the
// calls it gets, and without one.
#include "addons/dialup.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "support/dataroot.h"

namespace {

constexpr const char* kApp = R"(
var ok : BOOL
var n : DINT
var option : DINT = 1
var value : STRING(40)
function _3G_CONNECT
function _3G_DISCONNECT
function _3G_STATE
function _3G_READ_CMD
function _3G_OPTION
program connect
  CALL_CF _3G_CONNECT, [ok], BOOL
  RET
END_PROGRAM
program disconnect
  CALL_CF _3G_DISCONNECT, [ok], BOOL
  RET
END_PROGRAM
program state
  CALL_CF _3G_STATE, [n], DINT
  RET
END_PROGRAM
program readcmd
  CALL_CF _3G_READ_CMD, [n], DINT
  RET
END_PROGRAM
program option
  CALL_CF _3G_OPTION, [option, value, ok], BOOL
  RET
END_PROGRAM
)";

class DialUpTest : public ::testing::Test {
 protected:
  DialUpTest() : app(kApp) {
    EXPECT_TRUE(app.Ok()) << app.Error();
    // A library still loaded from an earlier test would answer in place of the one in this test's
    // data root, so it is dropped first.
    DialUp_Unload();
  }
  ~DialUpTest() override {
    if (lib_ != nullptr) dlclose(lib_);
    DialUp_Unload();
  }
  // Puts the stand-in into the data root and opens it beside the blocks
  // (the same loaded copy) to read its record.
  void Install() {
    std::string dll = root.HostPath("dial_up_orvane.dll");
    std::filesystem::copy_file(std::string(Z9_LIB_DIR) + "/libz9test_dialup6.so", dll);
    // dlopen returns the copy already in the process when the same file is opened again. The
    // blocks and this handle therefore share one call record.
    lib_ = dlopen(dll.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
    calls_ = reinterpret_cast<const char* (*)()>(dlsym(lib_, "dialup_calls"));
    clear_ = reinterpret_cast<void (*)()>(dlsym(lib_, "dialup_clear"));
    ASSERT_NE(calls_, nullptr);
    clear_();
  }
  // A failed ASSERT leaves Install but not the test that called it, so calls_ can still be null
  // here.
  std::string Calls() { return calls_ != nullptr ? calls_() : ""; }
  bool Ok(const char* program) {
    app.Set<uint8_t>("ok", 7);
    app.Run(program);
    return app.Get<uint8_t>("ok") == 1;
  }
  int32_t N(const char* program) {
    // -9 is none of the expected answers, so a block that fails to write n is noticed.
    app.Set<int32_t>("n", -9);
    app.Run(program);
    return app.Get<int32_t>("n");
  }
  void Value(const std::string& v) { Z9VMStr_AssignText(app.Db(), app.Index("value"), v.data(), v.size()); }

  z9test::TempDataRoot root;
  z9test::AsmApp app;
  void* lib_ = nullptr;
  const char* (*calls_)() = nullptr;
  void (*clear_)() = nullptr;
};

TEST_F(DialUpTest, BlocksForwardToTheLibrary) {
  Install();
  EXPECT_TRUE(Ok("connect"));
  EXPECT_TRUE(Ok("disconnect"));
  // Only the low byte is kept, without sign: 0x1234 gives 0x34, and -2, which is FFFFFFFE, gives
  // 0xFE or 254.
  EXPECT_EQ(N("state"), 0x34);
  EXPECT_EQ(N("readcmd"), 0xFE);
  EXPECT_EQ(Calls(), "set_command 1\nset_disconnect_command\nget_status\nget_command\n");
}

TEST_F(DialUpTest, OptionOneHandsAValidAddressOver) {
  Install();
  Value("10.0.0.1");
  EXPECT_TRUE(Ok("option")) << "handed over";
  // The address bytes 0A 00 00 01 lie in memory in this order; read as a little-endian number they
  // are 0100000a.
  EXPECT_EQ(Calls(), "set_new_ping_ip 0100000a\n") << "network order, as inet_addr gives it";
  clear_();
  // The cases are an octet above 255, a word, an empty value and an address followed by other
  // text.
  for (const char* bad : {"10.0.0.300", "ten", "", "1.2.3.4 junk"}) {
    Value(bad);
    EXPECT_FALSE(Ok("option")) << bad;
  }
  app.Set<int32_t>("option", 2);
  Value("10.0.0.1");
  EXPECT_FALSE(Ok("option"));
  // The record was cleared before the loop, so this covers the bad addresses and the unknown
  // option 2 together.
  EXPECT_EQ(Calls(), "");
}

TEST_F(DialUpTest, WithoutTheLibraryNothingIsDone) {
  EXPECT_FALSE(Ok("connect"));
  EXPECT_FALSE(Ok("disconnect"));
  // The state blocks write 0 when there is no library, so the preset -9 must be gone.
  EXPECT_EQ(N("state"), 0);
  EXPECT_EQ(N("readcmd"), 0);
  // The address is valid, so the FALSE can only come from the missing library.
  Value("10.0.0.1");
  EXPECT_FALSE(Ok("option"));
  // A file that is no shared object is not a library either.
  root.WriteFile("DIAL_UP_ORVANE.DLL", "not a library");
  EXPECT_FALSE(Ok("connect"));
}

}  // namespace
