// Standard function 218 MODBUS_DEVICE_ID from an assembled application.
#include <gtest/gtest.h>

#include <string>

#include "modbus/mbslave.h"
#include "stdlib/sf_fixture.h"

namespace {

TEST(DeviceIdFunction, SetsTextsAndPrivateObjects) {
  std::string vendor(60, 'v');
  std::string decls = "var ok : BOOL\nvar vendor : STRING(80) = \"" + vendor +
                      "\"\nvar product : STRING(10) = \"PLC-1\"\nvar rev : STRING(10)\n";
  for (int i = 0; i < 8; ++i) decls += "var w" + std::to_string(i) + " : INT = " + std::to_string(100 + i) + "\n";
  // w0 names the first word and 3 the count, so w0, w1 and w2 are taken: 100, 101, 102. The result
  // goes to ok, which is BOOL 1.
  sftest::SfApp app(decls, "  CALL_SF 218, [ok, vendor, product, rev, w0, 3]\n");
  // The identification outlives one application, so it is reset before and after the test.
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
  app.Cycle();
  EXPECT_EQ(app.App().Bool(1), 1);
  EXPECT_EQ(std::string(Z9MBS_DeviceIdText(0)), vendor.substr(0, 51));
  EXPECT_STREQ(Z9MBS_DeviceIdText(1), "PLC-1");
  EXPECT_STREQ(Z9MBS_DeviceIdText(2), "8.6.131128");  // empty: the default
  EXPECT_EQ(Z9MBS_DeviceIdWord(0), 100);
  EXPECT_EQ(Z9MBS_DeviceIdWord(2), 102);
  EXPECT_EQ(Z9MBS_DeviceIdWord(3), 0);  // beyond the count: kept
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
}

TEST(DeviceIdFunction, LockedOutputSkipsTheCall) {
  sftest::SfApp app("var ok : BOOL\nvar vendor : STRING(10) = \"Other\"\nvar w0 : INT = 7\n",
                    "  CALL_SF 218, [ok, vendor, vendor, vendor, w0, 1]\n");
  Z9MBS_SetDeviceId("Kept", "", "", nullptr, 0);
  // Read, not assumed: a count of 0 keeps the words, so a value from another test may still be
  // there.
  uint16_t word0 = Z9MBS_DeviceIdWord(0);
  // Locks the result variable ok. A call that ran all the same would leave "Other" and 7 behind.
  app.Lock(1, Z9LOCK_8BIT);
  app.Cycle();
  EXPECT_EQ(app.App().Bool(1), 0);
  EXPECT_STREQ(Z9MBS_DeviceIdText(0), "Kept");
  EXPECT_EQ(Z9MBS_DeviceIdWord(0), word0);
  Z9MBS_SetDeviceId("", "", "", nullptr, 0);
}

}  // namespace
