/*
 * Covers the emulated registry: an in-memory set of keys and values backed by host/registry.txt
 * under the data root. Loading fills in defaults and writes the file, and each change goes back to
 * it, so tests clear the memory and load again to see what was really stored. Parsing reports bad
 * lines as numbered warnings and carries on with the rest. A rewrite must keep what a person wrote
 * in the file, including lines the parser rejects.
 */
#include "platform/host/hostregistry.h"

#include "hosttest.h"

class HostRegistryTest : public HostTest {};

TEST_F(HostRegistryTest, FreshRootGetsLoopbackLan1Settings) {
  ASSERT_TRUE(HostReg_Load());
  EXPECT_TRUE(root.Exists("host/registry.txt"));
  std::string ip, mask;
  EXPECT_TRUE(HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &ip));
  // Key and value names match without regard to case.
  EXPECT_TRUE(HostReg_GetText("comm\\lan1\\parms\\tcpip", "SUBNETMASK", &mask));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(mask, "255.0.0.0");
  HostRegValue v;
  // The same value is reached with or without the HKEY_LOCAL_MACHINE prefix. GetText above read it
  // as plain text although it is stored as a multi-string.
  ASSERT_TRUE(HostReg_Get("HKEY_LOCAL_MACHINE\\Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &v));
  EXPECT_EQ(v.type, HostRegType::MultiString);
  // Starts at 7 so that a call that reports success without storing anything cannot pass for the
  // expected 0.
  uint32_t dhcp = 7;
  EXPECT_TRUE(HostReg_GetNumber("Comm\\LAN1\\Parms\\TcpIp", "EnableDHCP", &dhcp));
  EXPECT_EQ(dhcp, 0u);
  // The types are not converted: an address held as text does not answer a request for a number.
  EXPECT_FALSE(HostReg_GetNumber("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &dhcp));
  EXPECT_FALSE(HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "Missing", &ip));
}

TEST_F(HostRegistryTest, ChangesAreWrittenAndReadBack) {
  ASSERT_TRUE(HostReg_Load());
  // The lower-case name changes the existing IpAddress value instead of adding a second one, which
  // the search of the file at the end confirms.
  ASSERT_TRUE(HostReg_SetText("Comm\\LAN1\\Parms\\TcpIp", "ipaddress", "127.0.0.9"));
  ASSERT_TRUE(HostReg_SetNumber("Comm\\NDIS\\NdisPower", "LAN1", 4));
  // Quotes, a backslash and an empty last string are what the text format could lose, so they have
  // to survive writing and reading.
  ASSERT_TRUE(HostReg_Set("Test", "Multi", {HostRegType::MultiString, {"a \"q\"", "b\\c", ""}, 0}));
  ASSERT_TRUE(HostReg_DeleteValue("comm\\ndis\\ndispower", "lan1"));
  // The second delete finds nothing and says so.
  EXPECT_FALSE(HostReg_DeleteValue("comm\\ndis\\ndispower", "lan1"));
  // Empties the memory; without this the load could pass on values that never reached the file.
  HostReg_Clear();
  ASSERT_TRUE(HostReg_Load());  // from the file
  std::string ip;
  EXPECT_TRUE(HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &ip));
  EXPECT_EQ(ip, "127.0.0.9");
  uint32_t n;
  EXPECT_FALSE(HostReg_GetNumber("Comm\\NDIS\\NdisPower", "LAN1", &n));
  HostRegValue v;
  ASSERT_TRUE(HostReg_Get("HKEY_LOCAL_MACHINE\\Test", "multi", &v));
  EXPECT_EQ(v.texts, (std::vector<std::string>{"a \"q\"", "b\\c", ""}));
  // The spelling first given is kept in the file.
  EXPECT_NE(root.ReadFile("host/registry.txt").find("IpAddress = string \"127.0.0.9\""),
            std::string::npos);
}

TEST_F(HostRegistryTest, BadLinesAreSkippedWithWarnings) {
  std::string warnings;
  // One bad line makes the result false, but the good lines still count: 0x10 is stored as 16. The
  // number 4294967296 is 2 to the 32nd, one more than a 32-bit value can hold, and -1 lies below
  // the range.
  EXPECT_FALSE(HostReg_ParseText(
      "orphan = number 1\n"
      "[Key]\n"
      "Good = number 0x10\n"
      "Neg = number -1\n"
      "Big = number 4294967296\n"
      "Str = string \"unterminated\n"
      "Two = string \"a\" \"b\"\n"
      "Kind = blob 00\n",
      &warnings));
  EXPECT_EQ(warnings,
            "registry.txt:1: value outside a key or without '=': \"orphan = number 1\"\n"
            "registry.txt:4: bad value \"number -1\" for \"Neg\" ignored\n"
            "registry.txt:5: bad value \"number 4294967296\" for \"Big\" ignored\n"
            "registry.txt:6: bad value \"string \\\"unterminated\" for \"Str\" ignored\n"
            "registry.txt:7: bad value \"string \\\"a\\\" \\\"b\\\"\" for \"Two\" ignored\n"
            "registry.txt:8: bad value \"blob 00\" for \"Kind\" ignored\n");
  uint32_t n = 0;
  EXPECT_TRUE(HostReg_GetNumber("Key", "Good", &n));
  EXPECT_EQ(n, 16u);
}

// What the file held reaches a warning escaped, quoted and cut.
TEST_F(HostRegistryTest, WarningsQuoteWhatTheFileHeld) {
  const std::string longLine(400, 'x');
  // Each text gives exactly one warning. Names are cut after 40 characters and values or whole
  // lines after 80, with dots after the closing quote. A carriage return at the end of a line is
  // shown as \x0D.
  struct Case {
    std::string text;
    std::string warning;
  } cases[] = {
      {"[Key\x1B[31m", "registry.txt:1: bad key line \"[Key\\x1B[31m\""},
      {"[Key]\nN\xFF\x01 = blob", "registry.txt:2: bad value \"blob\" for \"N\\xFF\\x01\" ignored"},
      {"[Key]\n" + std::string(100, 'n') + " = blob",
       "registry.txt:2: bad value \"blob\" for \"" + std::string(40, 'n') + "\"... ignored"},
      {longLine, "registry.txt:1: value outside a key or without '=': \"" + std::string(80, 'x') +
                     "\"..."},
      {"\x7F\x80 line\r", "registry.txt:1: value outside a key or without '=': \"\\x7F\\x80 line\\x0D\""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty registry, so the result depends on its own text alone.
    HostReg_Clear();
    std::string warnings;
    EXPECT_FALSE(HostReg_ParseText(c.text + "\n", &warnings));
    EXPECT_EQ(warnings, c.warning + "\n") << c.text;
  }
  HostReg_Clear();
}

TEST_F(HostRegistryTest, SplitsFullValuePaths) {
  std::string key, name;
  // The path is split at its last backslash. A path without one has no key, and one that ends in a
  // backslash has no name; both are refused.
  EXPECT_TRUE(HostReg_SplitPath("HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\HWID", &key, &name));
  EXPECT_EQ(key, "HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE");
  EXPECT_EQ(name, "HWID");
  EXPECT_FALSE(HostReg_SplitPath("HWID", &key, &name));
  EXPECT_FALSE(HostReg_SplitPath("Key\\", &key, &name));
}

// Comments and lines that do not parse survive a rewrite as they were read,
// under the key they stood in; values missing from the file get their
// defaults.
TEST_F(HostRegistryTest, ARewriteKeepsCommentsAndBadLinesAndFillsDefaults) {
  root.MakeDir("host");
  // The stray line stands before the first key, and the mask line has text after its closing
  // quote, so neither parses. EnableDHCP is left out on purpose, to be filled with its default.
  root.WriteFile("host/registry.txt",
                 "# written by hand\n"
                 "stray line\n"
                 "[HKEY_LOCAL_MACHINE\\Comm\\LAN1\\Parms\\TcpIp]\n"
                 "IpAddress = multi \"127.0.0.5\"\n"
                 "# the mask follows\n"
                 "Subnetmask = multi \"255.255.0.0\" garbage\n");
  ASSERT_TRUE(HostReg_Load());
  std::string ip;
  EXPECT_TRUE(HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &ip));
  EXPECT_EQ(ip, "127.0.0.5") << "a value given is kept";
  uint32_t dhcp = 7;
  EXPECT_TRUE(HostReg_GetNumber("Comm\\LAN1\\Parms\\TcpIp", "EnableDHCP", &dhcp)) << "a missing default is filled";
  // Changing an unrelated value is enough to write the whole file again.
  ASSERT_TRUE(HostReg_SetNumber("Comm\\NDIS\\NdisPower", "LAN1", 4));  // a rewrite
  std::string text = root.ReadFile("host/registry.txt");
  for (const char* kept : {"# written by hand\n", "stray line\n", "# the mask follows\n",
                           "Subnetmask = multi \"255.255.0.0\" garbage\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  EXPECT_NE(text.find("EnableDHCP = number 0"), std::string::npos);
  // Read again and rewritten: nothing is doubled.
  HostReg_Clear();
  ASSERT_TRUE(HostReg_Load());
  ASSERT_TRUE(HostReg_SetNumber("Comm\\NDIS\\NdisPower", "LAN1", 5));
  std::string again = root.ReadFile("host/registry.txt");
  // Searching from the front and from the back gives the same place only when there is no second
  // copy. A rewrite that added its kept lines or its heading again would fail here.
  EXPECT_EQ(again.find("stray line"), again.rfind("stray line"));
  EXPECT_EQ(again.find("# Registry of this data root"), again.rfind("# Registry of this data root"));
}
