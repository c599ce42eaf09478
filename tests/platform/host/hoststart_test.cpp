/*
 * Runs the complete start of the host layer on a new root and checks what it leaves: chosen root,
 * tick start from the settings, registry defaults and a usable user share.
 */
#include "platform/host/hoststart.h"

#include "hosttest.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttime.h"
#include "platform/host/usershare.h"

class HostStartTest : public HostTest {};

TEST_F(HostStartTest, PreparesAFreshRoot) {
  std::string dir = root.Dir() + "/fresh";
  ASSERT_TRUE(HostPath_SetRoot(dir));
  root.WriteFile("fresh/host/settings.txt", "tick_start = 4294967000\nhmi_instance = start-test\n");
  // Installed before the start, so no time passes and the tick equals tick_start exactly.
  HostFakeClock_Install();
  ASSERT_TRUE(Host_Start(dir.c_str()));
  EXPECT_EQ(HostPath_Root(), dir);
  EXPECT_EQ(HostTime_TickMs(), 4294967000u);
  EXPECT_TRUE(root.Exists("fresh/host/registry.txt"));
  std::string ip;
  EXPECT_TRUE(HostReg_GetText("Comm\\LAN1\\Parms\\TcpIp", "IpAddress", &ip));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_TRUE(UserShare_Set_Short(8203, 1));
  UserShare_UseInProcess();
  UserShare_Unlink("start-test");
  HostFakeClock_Remove();
}
