/*
 * Checks how the LAN1 settings pass through the registry and how a periodic UDP beacon follows
 * them. The first tests run tables of cases through plain text and number functions. The settings
 * tests write to a registry in a temporary data root and call Net_ReadLan1Config before they ask
 * the getters. The beacon tests drive Main_SystemTurn from a fake tick, one turn per simulated
 * second, and note when a real socket on the loopback destination receives a datagram.
 */
#include "shell/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/hostregistry.h"
#include "platform/host/hosttime.h"
#include "platform/sockets.h"
#include "shell/threads.h"
#include "support/dataroot.h"

namespace {

TEST(BeaconDestinationTest, BroadcastFromAddressAndMask) {
  struct Case {
    const char *address, *mask, *to;
  } cases[] = {
      {"192.168.1.5", "255.255.255.0", "192.168.1.255"},
      {"192.168.1.5", "255.255.0.0", "192.168.255.255"},
      {"192.168.1.5", "255.0.0.0", "192.168.1.255"},
      {"127.0.0.1", "255.0.0.0", "127.0.0.255"},
      {"10..2.3", "255.255.0.0", "10.0.255.255"},
      {"", "255.0.0.0", ""},
      {"not-an-address", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Net_BeaconDestination(c.address, c.mask), c.to) << c.address;
}

// Three dots are required and an octet has at most three digits with a value up to 255, but an
// empty octet passes.
TEST(IPv4TextTest, DigitsDotsAndOctetRange) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},       {"255.255.255.255", true}, {"10..2.3", true},
      {"1.2.3.256", false},    {"10.20.30", false},       {"1.2.3.4.5", false},
      {"1234.1.1.1", false},   {"1.2.3.a", false},        {"1.2.3", false},
      {"100.100.100.1000", false /* 16 characters */},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Net_IsIPv4Text(c.text), c.ok) << c.text;
  EXPECT_FALSE(Net_IsIPv4Text(nullptr));
}

TEST(StandbyAddressTest, OctetsFromTheTick) {
  // The octets after 218 take the tick's bytes from the second lowest upwards: 0x56 is 86, 0x34 is
  // 52, and the top byte 0x12 is merged into the last octet.
  EXPECT_EQ(Net_StandbyAddressFor(0x12345678u, 0), "218.86.52.115");  // 0x12 | 115 = 115
  EXPECT_EQ(Net_StandbyAddressFor(0x80000000u, 7), "218.0.0.245");
  // The tick's top byte is 0 here, so 119 is what the second argument 9 puts into the last octet,
  // where 0 puts 115.
  EXPECT_EQ(Net_StandbyAddressFor(0x0000FF00u, 9), "218.255.0.119");
}

class Lan1SettingsTest : public ::testing::Test {
 protected:
  // The root_ member is constructed before SetUp runs, so the registry is loaded with the
  // temporary data root already in place.
  void SetUp() override { ASSERT_TRUE(HostReg_Load()); }
  z9test::TempDataRoot root_;
};

TEST_F(Lan1SettingsTest, WriteThenReadBackThroughTheRegistryFile) {
  EXPECT_EQ(Net_WriteLan1Config(1, "127.44.0.9", "255.255.0.0", true, "127.44.0.1"), 0u);
  // Emptying the registry in memory makes sure that the values checked below come from the file.
  HostReg_Clear();
  ASSERT_TRUE(HostReg_Load());  // from the file just written
  Net_ReadLan1Config();
  EXPECT_EQ(Net_GetLan1Address(), "127.44.0.9");
  EXPECT_EQ(Net_GetLan1Mask(), "255.255.0.0");
  std::string gateway;
  uint32_t dhcp = 0;
  EXPECT_TRUE(HostReg_GetText(kNetLan1Key, "DefaultGateway", &gateway));
  EXPECT_EQ(gateway, "127.44.0.1");
  EXPECT_TRUE(HostReg_GetNumber(kNetLan1Key, "EnableDHCP", &dhcp));
  EXPECT_EQ(dhcp, 1u);

  // Texts not given stay; the DHCP flag is always written.
  EXPECT_EQ(Net_WriteLan1Config(1, "127.44.0.10", nullptr, false, nullptr), 0u);
  Net_ReadLan1Config();
  EXPECT_EQ(Net_GetLan1Address(), "127.44.0.10");
  EXPECT_EQ(Net_GetLan1Mask(), "255.255.0.0");
  EXPECT_TRUE(HostReg_GetNumber(kNetLan1Key, "EnableDHCP", &dhcp));
  EXPECT_EQ(dhcp, 0u);
  Net_WriteLan1Config(1, "127.0.0.1", "255.0.0.0", false, nullptr);
}

TEST_F(Lan1SettingsTest, OtherAdaptersWriteNothing) {
  EXPECT_EQ(Net_WriteLan1Config(2, "127.44.0.9", nullptr, true, nullptr), 2u);
  EXPECT_EQ(Net_WriteLan1Config(0, "127.44.0.9", nullptr, true, nullptr), 87u);  // not "success"
  std::string ip;
  EXPECT_TRUE(HostReg_GetText(kNetLan1Key, "IpAddress", &ip));
  // This test has written nothing that succeeded, so this is the address a fresh data root starts
  // with.
  EXPECT_EQ(ip, "127.0.0.1");
}

TEST_F(Lan1SettingsTest, OverlongValuesAreNotTakenAsAddresses) {
  ASSERT_TRUE(HostReg_SetText(kNetLan1Key, "IpAddress", std::string(96, '1')));
  Net_ReadLan1Config();
  // An overlong text leaves the address empty instead of cutting it to fit, and the next valid
  // value is read normally.
  EXPECT_EQ(Net_GetLan1Address(), "");
  ASSERT_TRUE(HostReg_SetText(kNetLan1Key, "IpAddress", "127.0.0.1"));
  Net_ReadLan1Config();
  EXPECT_EQ(Net_GetLan1Address(), "127.0.0.1");
}

TEST_F(Lan1SettingsTest, NdisPowerValue) {
  uint32_t v = 0;
  // Switching the power option off stores 4, and switching it on removes the value, so a missing
  // value means on.
  Net_SetNdisPower(1, false);
  EXPECT_TRUE(HostReg_GetNumber(kNetNdisPowerKey, "LAN1", &v));
  EXPECT_EQ(v, 4u);
  Net_SetNdisPower(1, true);
  EXPECT_FALSE(HostReg_GetNumber(kNetNdisPowerKey, "LAN1", &v));
}

// The beacon on the fake tick, received by a UDP socket on the destination
// address of a loopback LAN1 of its own.
class BeaconTest : public ::testing::Test {
 protected:
  // 127.41.N.host, N from the test's name: tests may run side by side.
  static std::string Addr(int host) {
    // Hashes the test's name into the third octet; unsigned arithmetic wraps on overflow, and 1 +
    // n % 250 keeps the octet within 1 to 250.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unsigned n = 0;
    for (char c : name) n = n * 31u + static_cast<unsigned char>(c);
    return "127.41." + std::to_string(1u + n % 250u) + "." + std::to_string(host);
  }
  void SetUp() override {
    Z9Sock_SetBindAddress("");  // the sockets go where the LAN1 address says
    lan1_ = Addr(7);
    // The fake clock has to be in place before a test starts the beacon, so that its first period
    // counts from the fake tick.
    HostFakeClock_Install();
    Z9Sock_Startup();
    ASSERT_TRUE(HostReg_Load());
    SetLan1(lan1_.c_str(), "255.255.255.0");
    Z9SockAddr to{};
    Z9Sock_ParseAddress(&to, Addr(255).c_str(), kNetBeaconPort);
    ASSERT_EQ(Z9Sock_OpenUdpAt(to.address, kNetBeaconPort, &rx_), 0);
  }
  void TearDown() override {
    Net_StopBeacon();
    Z9Sock_SetBindAddress("");
    Z9Sock_Close(rx_);
    Z9Sock_Cleanup();
    HostFakeClock_Remove();
  }
  static void SetLan1(const char* address, const char* mask) {
    // The write goes to the registry only; the read after it makes the new values current.
    ASSERT_EQ(Net_WriteLan1Config(1, address, mask, false, nullptr), 0u);
    Net_ReadLan1Config();
  }
  // Advances the tick by 1 s per system turn for `seconds`; answers the
  // seconds (from the start) at which a datagram arrived.
  std::vector<uint32_t> Run(uint32_t seconds) {
    std::vector<uint32_t> at;
    for (uint32_t s = 1; s <= seconds; ++s) {
      HostFakeClock_AdvanceMs(1000);
      // Runs on across several calls of Run, so the reported seconds count from the start of the
      // test, not of the call.
      ++elapsed_;
      uint32_t now = Main_TickCount();
      Main_SystemTurn(now);  // the system thread's turn sends when the period is over
      uint8_t buf[64];
      Z9SockAddr from{};
      // Empties the socket after each turn, so a datagram is booked to the second it was sent in,
      // and two in one second would show up twice.
      while (uint16_t n = Z9Sock_ReceiveFrom(rx_, buf, sizeof buf, &from)) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "1111111111");
        from_ = from;
        at.push_back(elapsed_);
      }
    }
    return at;
  }
  std::string lan1_;
  Z9Socket rx_ = kZ9NoSocket;
  Z9SockAddr from_{};
  uint32_t elapsed_ = 0;
  z9test::TempDataRoot root_;
};

uint32_t Dotted(const std::string& text) {
  Z9SockAddr a{};
  Z9Sock_ParseAddress(&a, text.c_str(), 0);
  return a.address;
}

TEST_F(BeaconTest, TenOnesEveryTwentySecondsFromTheLan1Address) {
  Net_StartBeacon();
  ASSERT_TRUE(Net_IsBeaconOpen());
  // First about 15 s after opening, then each time more than 20 s passed.
  EXPECT_EQ(Run(80), (std::vector<uint32_t>{16, 37, 58, 79}));
  EXPECT_EQ(from_.address, Dotted(lan1_));
  EXPECT_EQ(from_.port, htons(kNetBeaconLocalPort));
}

TEST_F(BeaconTest, BindAddressOption) {
  // The bind address takes precedence over LAN1: the beacon leaves from host 9 although LAN1 is
  // host 7.
  ASSERT_EQ(Z9Sock_SetBindAddress(Addr(9).c_str()), 0);
  Net_StartBeacon();
  EXPECT_EQ(Run(20), (std::vector<uint32_t>{16}));
  EXPECT_EQ(from_.address, Dotted(Addr(9)));
}

TEST_F(BeaconTest, ReopenedByTheNextTurnAfterTheShutDownClosedIt) {
  Net_StartBeacon();
  EXPECT_EQ(Run(16).size(), 1u);
  Net_StopBeacon();  // the exit chord's shut-down
  EXPECT_FALSE(Net_IsBeaconOpen());
  // The last datagram went out at 16 s and this run covers 17 to 37 s, so only its final turn
  // finds the period over.
  EXPECT_TRUE(Run(21).empty());  // the turn at 37 s reopens, nothing is sent
  EXPECT_TRUE(Net_IsBeaconOpen());
  // The reopening at 37 s starts the first delay afresh, and 37 + 16 = 53.
  EXPECT_EQ(Run(20), (std::vector<uint32_t>{53}));  // 15 s after the reopening
}

TEST_F(BeaconTest, NoLan1AddressStaysClosedAndIsRetried) {
  SetLan1("", "");
  Net_StartBeacon();
  EXPECT_FALSE(Net_IsBeaconOpen());
  EXPECT_TRUE(Run(40).empty());
  SetLan1(lan1_.c_str(), "255.255.255.0");
  // The result is dropped because this run only has to reach the retry; the next 20 s must then
  // bring exactly one datagram.
  Run(20);  // the next turn opens it
  EXPECT_TRUE(Net_IsBeaconOpen());
  EXPECT_EQ(Run(20).size(), 1u);
}

TEST_F(BeaconTest, RebindMovesTheBeaconToTheNewAddress) {
  Net_StartBeacon();
  ASSERT_EQ(Net_WriteLan1Config(1, Addr(8).c_str(), nullptr, false, nullptr), 0u);
  Net_RebindLan1();
  EXPECT_EQ(Net_GetLan1Address(), Addr(8));
  EXPECT_EQ(Run(20).size(), 1u);
  EXPECT_EQ(from_.address, Dotted(Addr(8)));
}

}  // namespace
