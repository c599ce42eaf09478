// Resource table: indexed blocks, files and sockets held by an application,
// the full table, stale handles, the release at stop and the hot start over
// an image saved while entries were held.
#include "kernel/resources.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kernel/onlinechange.h"
#include "tests/kernel/life_fixture.h"
#include "tests/support/dataroot.h"
#include "tests/support/loopback.h"

using lifetest::App;

namespace {

// A counter program and a DINT in which the application keeps a handle.
struct Sample {
  z9img::ImageBuilder b;
  uint16_t counter, one, handle;
  Sample() {
    counter = b.AddDint(0);
    one = b.AddDint(1);
    handle = b.AddDint(0);
    b.AddProgram(lifetest::Cat({lifetest::Add(counter, one), {lifetest::op::kRet}}));
  }
};

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = sample_.b.Build();
    ASSERT_EQ(app_.Cold(image_), 0);
  }
  Z9Database* Db() { return app_.Db(); }
  uint32_t HoldFile(const std::string& name) {
    Z9Resource* e = Z9Res_FindFree(Db());
    if (e == nullptr) return 0;
    return Z9Res_HoldFile(e, File_Open(name.c_str(), true));
  }

  z9test::TempDataRoot root_;
  Sample sample_;
  std::vector<uint8_t> image_;
  App app_;
};

TEST_F(Resources, ColdStartLeavesTheTableFree) {
  const Z9DbTable& t = Db()->table[Z9DB_RESOURCES];
  EXPECT_EQ(t.capacity, 128);
  EXPECT_EQ(t.used, 128);
  EXPECT_EQ(t.firstNew, 128);
  EXPECT_FALSE(Z9Res_AnyInUse(Db()));
  EXPECT_EQ(Z9Res_FindFree(Db()), Z9Db_Table<Z9Resource>(Db(), Z9DB_RESOURCES));
}

TEST_F(Resources, IndexedBlockWithKeyZero) {
  uint64_t before = VmMem_InUse();
  ASSERT_EQ(Z9Res_AllocBlock(Db(), 0, 4, 4), 1);
  const Z9Resource* e = Z9Res_FindBlock(Db(), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->handle, 0u);
  EXPECT_EQ(e->size, 16u);
  EXPECT_EQ(e->key, 0);
  EXPECT_EQ(e->kind, Z9RES_INDEXED);
  EXPECT_EQ(Z9Res_FindHandle(Db(), e->handle), e);
  EXPECT_TRUE(Z9Res_AnyInUse(Db()));
  EXPECT_EQ(Z9VM_CanChangeOnLine(app_.Code(), Db()), 23);

  app_.Stop();
  EXPECT_FALSE(Z9Res_AnyInUse(Db()));
  EXPECT_EQ(VmMem_InUse(), before);
  EXPECT_NE(Z9VM_CanChangeOnLine(app_.Code(), Db()), 23);
}

TEST_F(Resources, AllocationAnswers) {
  struct Case {
    int32_t key, count;
    uint32_t elemSize;
    uint16_t want;
  };
  ASSERT_EQ(Z9Res_AllocBlock(Db(), 5, 2, 4), 1);
  const Case cases[] = {
      {5, 2, 4, 2},              // key in use
      {-1, 2, 4, 2},             // key below 0
      {128, 2, 4, 2},            // key above 127
      {6, 0, 4, 3},              // count 0
      {6, -3, 4, 3},             // negative count
      {6, 0x7FFFFFFF, 4, 4},     // more than 32 bits of bytes
      {6, 2, 0, 4},              // no bytes
      {127, 1, 4, 1},            // the last key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " count " << c.count);
    EXPECT_EQ(Z9Res_AllocBlock(Db(), c.key, c.count, c.elemSize), c.want);
  }
  EXPECT_EQ(Z9Res_FindBlock(Db(), 6), nullptr);  // refusals leave no entry
  Z9Resource* entries = Z9Db_Table<Z9Resource>(Db(), Z9DB_RESOURCES);
  EXPECT_EQ(Z9Res_FindFree(Db()), entries + 2);
}

TEST_F(Resources, BlockElements) {
  ASSERT_EQ(Z9Res_AllocBlock(Db(), 1, 4, 4), 1);
  int32_t v = 0x12345678, got = -1;
  EXPECT_EQ(Z9Res_ReadBlock(Db(), 1, 3, 4, &got), 1);
  EXPECT_EQ(got, 0);  // allocated zeroed
  EXPECT_EQ(Z9Res_WriteBlock(Db(), 1, 3, 4, &v), 1);
  EXPECT_EQ(Z9Res_ReadBlock(Db(), 1, 3, 4, &got), 1);
  EXPECT_EQ(got, v);
  got = -1;
  EXPECT_EQ(Z9Res_ReadBlock(Db(), 1, 4, 4, &got), 0);
  EXPECT_EQ(Z9Res_ReadBlock(Db(), 1, -1, 4, &got), 0);
  EXPECT_EQ(Z9Res_ReadBlock(Db(), 2, 0, 4, &got), 0);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(Z9Res_WriteBlock(Db(), 1, 4, 4, &v), 3);
  EXPECT_EQ(Z9Res_WriteBlock(Db(), 1, -1, 4, &v), 3);
  EXPECT_EQ(Z9Res_WriteBlock(Db(), 1, 0x40000000, 4, &v), 3);  // end beyond 32 bits
  EXPECT_EQ(Z9Res_WriteBlock(Db(), 2, 0, 4, &v), 2);
}

TEST_F(Resources, FileEntryAndItsRelease) {
  uint32_t token = HoldFile("\\a.txt");
  ASSERT_NE(token, 0u);
  EXPECT_EQ(token & 1u, 1u);           // never a block address
  EXPECT_EQ(token >> 31, 0u);          // a positive DINT, never -1
  Z9Resource* e = Z9Res_FindHandle(Db(), token);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Z9RES_FILE);
  EXPECT_EQ(e->key, 1);
  EXPECT_EQ(Z9Res_FindSocket(Db(), token), nullptr);  // a file is no socket
  EXPECT_EQ(Z9Res_Socket(e), kZ9NoSocket);
  ASSERT_NE(Z9Res_File(e), nullptr);
  ASSERT_TRUE(File_WriteLine(Z9Res_File(e), "one"));
  Z9Res_Release(e);
  EXPECT_EQ(e->kind, Z9RES_FREE);
  EXPECT_EQ(e->handle, 0u);
  EXPECT_EQ(root_.ReadFile("a.txt"), "one\r\n");  // closed, so written out
  EXPECT_EQ(Z9Res_FindHandle(Db(), token), nullptr);
}

TEST_F(Resources, StaleHandleNamesNotTheNewerObject) {
  uint32_t first = HoldFile("\\a.txt");
  ASSERT_NE(first, 0u);
  Z9Resource* e = Z9Res_FindHandle(Db(), first);
  Z9Res_Release(e);
  uint32_t second = HoldFile("\\b.txt");
  ASSERT_NE(second, 0u);
  // The same host slot, a newer generation.
  EXPECT_EQ(second & 0xFFFFu, first & 0xFFFFu);
  EXPECT_NE(second, first);
  EXPECT_EQ(Z9Res_FindHandle(Db(), first), nullptr);

  // An entry still carrying the old handle reaches nothing and releases
  // nothing.
  Z9Resource* held = Z9Res_FindHandle(Db(), second);
  ASSERT_NE(held, nullptr);
  Z9Resource* forged = Z9Res_FindFree(Db());
  *forged = {first, 0, 1, Z9RES_FILE};
  EXPECT_EQ(Z9Res_File(forged), nullptr);
  Z9Res_Release(forged);
  ASSERT_NE(Z9Res_File(held), nullptr);
  EXPECT_TRUE(File_WriteLine(Z9Res_File(held), "still open"));
}

TEST_F(Resources, FullTable) {
  std::vector<uint32_t> tokens;
  for (int i = 0; i < 128; ++i) {
    uint32_t t = HoldFile("\\f" + std::to_string(i));
    ASSERT_NE(t, 0u) << i;
    ASSERT_TRUE(File_WriteLine(Z9Res_File(Z9Res_FindHandle(Db(), t)), "x"));
    tokens.push_back(t);
  }
  EXPECT_EQ(Z9Res_FindFree(Db()), nullptr);
  EXPECT_EQ(Z9Res_AllocBlock(Db(), 0, 1, 4), 2);
  EXPECT_EQ(Z9Res_AllocBlock(Db(), 0, 0, 4), 2);  // full before the count

  app_.Stop();
  EXPECT_FALSE(Z9Res_AnyInUse(Db()));
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(root_.ReadFile("f" + std::to_string(i)), "x\r\n") << i;
    EXPECT_EQ(Z9Res_FindHandle(Db(), tokens[i]), nullptr);
  }
}

// A TCP listener held by the application, bound to the test's own address.
class ResourceSockets : public Resources {
 protected:
  void SetUp() override {
    Resources::SetUp();
    addr_ = z9test::LoopbackForTest(57);
    ASSERT_EQ(Z9Sock_Startup(), 0);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
  }
  void TearDown() override {
    Z9Sock_SetBindAddress(nullptr);
    Z9Sock_Cleanup();
  }
  // Listens on a port the system picks; its port number in *port.
  uint32_t HoldListener(uint16_t* port) {
    Z9Socket s = kZ9NoSocket;
    if (Z9Sock_Listen(0, 4, &s) != 0) return kZ9NoSocket;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &len);
    *port = ntohs(local.sin_port);
    return Z9Res_HoldSocket(Z9Res_FindFree(Db()), s);
  }
  // errno of a blocking connect to the listener (0 when it connects).
  int ConnectError(uint16_t port) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, addr_.c_str(), &to.sin_addr);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    close(fd);
    return r;
  }
  std::string addr_;
};

TEST_F(ResourceSockets, HeldUntilTheStop) {
  uint16_t port = 0;
  uint32_t token = HoldListener(&port);
  ASSERT_NE(token, kZ9NoSocket);
  EXPECT_EQ(token & 1u, 1u);
  Z9Resource* e = Z9Res_FindSocket(Db(), token);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Z9RES_SOCKET);
  EXPECT_EQ(e->key, 1);
  EXPECT_EQ(Z9Res_File(e), nullptr);  // a socket is no file
  EXPECT_NE(Z9Res_Socket(e), kZ9NoSocket);
  EXPECT_EQ(Z9Res_HoldSocket(Z9Res_FindFree(Db()), kZ9NoSocket), kZ9NoSocket);
  EXPECT_EQ(ConnectError(port), 0);

  app_.Stop();
  EXPECT_EQ(Z9Res_FindSocket(Db(), token), nullptr);
  EXPECT_EQ(ConnectError(port), ECONNREFUSED);
}

TEST_F(ResourceSockets, StopReleasesEveryKind) {
  uint64_t before = VmMem_InUse();
  uint16_t port = 0;
  ASSERT_NE(HoldListener(&port), kZ9NoSocket);
  ASSERT_NE(HoldFile("\\log.txt"), 0u);
  ASSERT_TRUE(File_WriteLine(Z9Res_File(Z9Res_FindHandle(Db(), HoldFile("\\log2.txt"))), "b"));
  ASSERT_EQ(Z9Res_AllocBlock(Db(), 3, 100, 4), 1);
  // A plain memory block as well.
  VmAddr block = VmMem_Alloc(64);
  *Z9Res_FindFree(Db()) = {block, 64, 1, Z9RES_BLOCK};

  app_.Stop();
  EXPECT_FALSE(Z9Res_AnyInUse(Db()));
  const Z9Resource* entries = Z9Db_Table<Z9Resource>(Db(), Z9DB_RESOURCES);
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(entries[i].handle | entries[i].size | entries[i].key | entries[i].kind, 0u) << i;
  EXPECT_EQ(VmMem_InUse(), before);
  EXPECT_EQ(root_.ReadFile("log2.txt"), "b\r\n");
  EXPECT_EQ(ConnectError(port), ECONNREFUSED);
}

// The stop saves the hot-restart image before it releases the resources, so
// the image still lists them; the objects they named are gone and the hot
// start must not be refused for them.
TEST_F(ResourceSockets, HotStartOverAnImageSavedWhileHolding) {
  uint16_t port = 0;
  ASSERT_NE(HoldListener(&port), kZ9NoSocket);
  uint32_t file = HoldFile("\\log.txt");
  ASSERT_NE(file, 0u);
  app_.SetDint(sample_.handle, static_cast<int32_t>(file));  // the application keeps it
  ASSERT_EQ(Z9Res_AllocBlock(Db(), 1, 4, 4), 1);
  app_.Cycles(3);
  std::vector<uint8_t> saved = app_.SaveImage();
  app_.Stop();

  App again;
  ASSERT_EQ(again.Hot(image_, saved), 0);
  EXPECT_FALSE(Z9Res_AnyInUse(again.Db()));
  EXPECT_EQ(again.Dint(sample_.counter), 3);
  // The handle kept in a variable names nothing now, not even a newer file
  // in the slot it once had.
  uint32_t kept = static_cast<uint32_t>(again.Dint(sample_.handle));
  Z9Resource* e = Z9Res_FindFree(again.Db());
  uint32_t newer = Z9Res_HoldFile(e, File_Open("\\other.txt", true));
  ASSERT_NE(newer, 0u);
  EXPECT_NE(newer, kept);
  EXPECT_EQ(Z9Res_FindHandle(again.Db(), kept), nullptr);
  EXPECT_EQ(Z9Res_FindBlock(again.Db(), 1), nullptr);
  EXPECT_EQ(Z9Res_AllocBlock(again.Db(), 1, 4, 4), 1);  // the key is free again
  again.Stop();
}

// Clearing a loaded image touches no object: an image taken while its run
// still holds a file leaves that run's file open.
TEST_F(Resources, LoadedImageEntriesAreForgottenNotReleased) {
  uint32_t file = HoldFile("\\live.txt");
  ASSERT_NE(file, 0u);
  std::vector<uint8_t> saved = app_.SaveImage();

  App other;
  ASSERT_EQ(other.Hot(image_, saved), 0);
  EXPECT_FALSE(Z9Res_AnyInUse(other.Db()));
  Z9Resource* mine = Z9Res_FindHandle(Db(), file);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(Z9Res_File(mine), nullptr);
  EXPECT_TRUE(File_WriteLine(Z9Res_File(mine), "live"));
  other.Stop();
  app_.Stop();
  EXPECT_EQ(root_.ReadFile("live.txt"), "live\r\n");
}

TEST_F(Resources, OnLineChangeRefusedWhileAFileIsHeld) {
  uint32_t file = HoldFile("\\x.txt");
  ASSERT_NE(file, 0u);
  EXPECT_EQ(Z9VM_CanChangeOnLine(app_.Code(), Db()), 23);
  Z9Res_Release(Z9Res_FindHandle(Db(), file));
  EXPECT_EQ(Z9VM_CanChangeOnLine(app_.Code(), Db()), 0);
}

}  // namespace
