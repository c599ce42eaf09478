/*
 * Tests the settings file of the data root, made of "key = value" lines with comments. Parsing
 * turns text into a settings object and collects warnings, so most tests need no file at all.
 * Loading reads the file, sends the warnings to the host log and makes the result the current
 * settings that the getters use. Throughout, a bad line costs only its own value: the default
 * stays and the following lines still apply.
 */
#include "platform/host/hostsettings.h"

#include "hosttest.h"

class HostSettingsTest : public HostTest {};

TEST_F(HostSettingsTest, ParsesEveryKey) {
  std::string warnings;
  // The lines vary in form on purpose: upper and lower case keys, no blanks around the equals
  // sign, a comment after a value and a carriage return before the newline. The tick start lies
  // 60000 below the highest 32-bit value.
  HostSettings s = HostSettings_Parse(
      "# standalone test rig\n"
      "COM3 = /dev/ttyUSB0\n"
      "com12=/dev/ttyS1   # long device form\n"
      "Rotary = 5\r\n"
      "serial_number = 0011223344556677\n"
      "battery = low\n"
      "slots = 4\n"
      "slot0 = dio16 inverted\n"
      "SLOT7 = counter\n"
      "hmi_program = /opt/hmi/run\n"
      "hmi_instance = bench1\n"
      "watchdog_ms = 250\n"
      "tick_start = 4294907295\n",
      &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(s.comPorts.at(3), "/dev/ttyUSB0");
  EXPECT_EQ(s.comPorts.at(12), "/dev/ttyS1");
  EXPECT_EQ(s.rotary, 5);
  EXPECT_EQ(s.serialNumber, "0011223344556677");
  EXPECT_FALSE(s.batteryGood);
  EXPECT_EQ(s.slotCount, 4);
  EXPECT_EQ(s.slotBoards[0], "dio16 inverted");
  // The board of slot 7 is kept even though slots is 4; the count does not limit which boards may
  // be described.
  EXPECT_EQ(s.slotBoards[7], "counter");
  EXPECT_EQ(s.hmiProgram, "/opt/hmi/run");
  EXPECT_EQ(s.hmiInstance, "bench1");
  EXPECT_EQ(s.watchdogOverrideMs, 250);
  EXPECT_TRUE(s.hasTickStart);
  EXPECT_EQ(s.tickStart, 4294907295u);
}

TEST_F(HostSettingsTest, UnknownKeysAndBadValuesWarnAndKeepDefaults) {
  std::string warnings;
  // Slot 8 gives an unknown key rather than a bad value, since it is no slot the parser knows,
  // whereas 9 for slots is a known key with a value out of range.
  HostSettings s = HostSettings_Parse(
      "colour = blue\n"
      "rotary = twelve\n"
      "slots = 9\n"
      "serial_number = 12345\n"
      "battery = maybe\n"
      "slot8 = dio\n"
      "just a line\n",
      &warnings);
  EXPECT_EQ(warnings,
            "settings.txt:1: unknown key \"colour\" ignored\n"
            "settings.txt:2: bad value \"twelve\" for rotary ignored\n"
            "settings.txt:3: bad value \"9\" for slots ignored\n"
            "settings.txt:4: bad value \"12345\" for serial_number ignored\n"
            "settings.txt:5: bad value \"maybe\" for battery ignored\n"
            "settings.txt:6: unknown key \"slot8\" ignored\n"
            "settings.txt:7: not a \"key = value\" line: \"just a line\"\n");
  // A default object supplies the expected values, so a changed default does not break this test.
  HostSettings d;
  EXPECT_EQ(s.rotary, d.rotary);
  EXPECT_EQ(s.slotCount, d.slotCount);
  EXPECT_EQ(s.serialNumber, d.serialNumber);
  EXPECT_TRUE(s.batteryGood);
  // With no watchdog_ms line the override stays -1, which differs from every real timeout.
  EXPECT_EQ(s.watchdogOverrideMs, -1);
}

// Bytes of the file reach a warning escaped, quoted and cut: control
// characters, bytes that are not UTF-8 and overlong values never pass as they are.
TEST_F(HostSettingsTest, WarningsQuoteWhatTheFileHeld) {
  // Both lengths are well beyond the cuts, which fall after 80 characters for a value and 40 for a
  // key.
  const std::string longValue(500, 'v');
  const std::string longKey(300, 'k');
  // One literal below is split after \x01 because a hex escape takes all hex digits that follow,
  // and the e of "equals" is one.
  struct Case {
    std::string line;
    std::string warning;
  } cases[] = {
      {"rotary = 1\x1B[2J", "bad value \"1\\x1B[2J\" for rotary ignored"},
      {"battery = \xFF\xFEgood", "bad value \"\\xFF\\xFEgood\" for battery ignored"},
      {"colour\r = blue", "unknown key \"colour\" ignored"},  // trimmed white space
      {"col\x07our = blue", "unknown key \"col\\x07our\" ignored"},
      {"slots = " + longValue, "bad value \"" + std::string(80, 'v') + "\"... for slots ignored"},
      {longKey + " = 1", "unknown key \"" + std::string(40, 'k') + "\"... ignored"},
      {"no\x01" "equals\xC3", "not a \"key = value\" line: \"no\\x01equals\\xC3\""},
  };
  for (const Case& c : cases) {
    std::string warnings;
    HostSettings_Parse(c.line + "\n", &warnings);
    EXPECT_EQ(warnings, "settings.txt:1: " + c.warning + "\n") << c.line;
    // The only newline is the one at the end, so nothing from the file can start a line of its
    // own.
    EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << c.line;
  }
}

TEST_F(HostSettingsTest, LoadWarnsInTheDiagnosticForm) {
  // The capture has to start before WriteSettings, as that call loads the file and so logs the
  // warning.
  testing::internal::CaptureStderr();
  WriteSettings("rotary = x\x1B\nslots = 1\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "z9runtime: warning: settings.txt:1: bad value \"x\\x1B\" for rotary ignored\n");
  // The line after the bad one was still applied, and the load as a whole counted as a success.
  EXPECT_EQ(HostSettings_Get().slotCount, 1);
}

TEST_F(HostSettingsTest, LoadsFromTheHostFolderAndMapsSerialPorts) {
  EXPECT_TRUE(HostSettings_Load());  // no file: defaults
  // A port without an entry maps to a name below the dev folder of the root. COM10 shows the same
  // further down, after COM2 was given a device of its own.
  EXPECT_EQ(HostSettings_ComDevice(2), root.Dir() + "/dev/COM2");
  WriteSettings("COM2 = /dev/pts/7\nrotary = 3\n");
  EXPECT_EQ(HostSettings_Get().rotary, 3);
  EXPECT_EQ(HostSettings_ComDevice(2), "/dev/pts/7");
  EXPECT_EQ(HostSettings_ComDevice(10), root.Dir() + "/dev/COM10");
}

TEST_F(HostSettingsTest, SendFileKeyIsSevenHexBytesWithTheBuiltInDefault) {
  const std::array<uint8_t, 7> builtIn = {0x3C, 0xA5, 0x5E, 0x71, 0x92, 0x0D, 0xE8};
  EXPECT_EQ(HostSettings().sendFileKey, builtIn);
  std::string warnings;
  // Seven bytes take exactly 14 hex digits, in either case.
  HostSettings s = HostSettings_Parse("sendfile_key = 00112233445566\n", &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(s.sendFileKey, (std::array<uint8_t, 7>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  s = HostSettings_Parse("sendfile_key = aAbBcCdDeEfF01\n", &warnings);
  EXPECT_EQ(s.sendFileKey, (std::array<uint8_t, 7>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}));
  // The bad values have 13 digits, 15 digits, and 14 characters with one that is not hex.
  for (const char* bad : {"sendfile_key = 0011223344556\n", "sendfile_key = 001122334455667\n",
                          "sendfile_key = 00112233445g66\n"}) {
    // Cleared so that the text of an earlier case cannot pass as the warning of this one.
    warnings.clear();
    s = HostSettings_Parse(bad, &warnings);
    EXPECT_NE(warnings, "") << bad;
    EXPECT_EQ(s.sendFileKey, builtIn) << bad;
  }
}
