// Value events of table 32 into the event server's queues of one client slot
// (its socket is one end of a socket pair: connected, never polled).
#include "kernel/pubvars.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "kernel/evtsrv.h"
#include "platform/bytes.h"
#include "support/loopback.h"
#include "support/smalldb.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Queued {
  uint8_t cls, sub;
  Bytes data;
};

class PubVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = z9test::LoopbackForTest(49);
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
    Z9EventServerConfig cfg{{1024, 1024, 200, 1024}, {0, 0, 0, 0}, 9000};
    block_ = std::calloc(1, Z9EvtSrv_GetMemSize(&cfg));
    srv_ = static_cast<Z9EventServer*>(block_);
    ASSERT_EQ(Z9EvtSrv_Open(srv_, &cfg), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    client_ = Z9EvtSrv_Client(srv_, 2);  // slot 3
    client_->socket = static_cast<Z9Socket>(fds[0]);
    client_->mask = 0x04;
    db_ = z9test::NewSmallDb(64);
  }
  void TearDown() override {
    Z9EvtSrv_Close(srv_);
    std::free(block_);
    close(peer_);
    VmMem_Free(Z9Db_Addr(db_));
    Z9Sock_SetBindAddress(nullptr);
  }
  // Takes the records of the slot's value queue.
  std::vector<Queued> Take() {
    std::vector<Queued> out;
    Z9EventQueue& q = client_->queue[2];
    for (uint32_t p = 0; p + 12 <= q.fill; p += 12 + q.buffer[p + 2]) {
      out.push_back({q.buffer[p], q.buffer[p + 1], Bytes(q.buffer + p + 12, q.buffer + p + 12 + q.buffer[p + 2])});
    }
    q.fill = 0;
    q.empty = 1;
    return out;
  }
  int32_t* Dint(uint16_t i) { return static_cast<int32_t*>(Z9Db_GetVarPtr(db_, Z9TYPE_DINT, i, nullptr, nullptr)); }

  std::string addr_;
  void* block_ = nullptr;
  Z9EventServer* srv_ = nullptr;
  Z9EventClient* client_ = nullptr;
  int peer_ = -1;
  Z9Database* db_ = nullptr;
};

TEST_F(PubVarsTest, SubscriptionSendsChangesOnly) {
  *Dint(1) = 0x01020304;
  ASSERT_EQ(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 1, 0, 0), 1);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cls, 4);
  EXPECT_EQ(got[0].sub, 2);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 2, 0, 1, 1, 2, 3, 4}));
  Z9Pub_Cycle(db_, srv_);
  EXPECT_TRUE(Take().empty());
  *Dint(1) = 5;
  Z9Pub_Cycle(db_, srv_);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 2, 0, 1, 0, 0, 0, 5}));
}

TEST_F(PubVarsTest, LongStringGoesAsTwoEvents) {
  VmAddr buf = VmMem_Alloc(260);
  uint8_t* s = VmMem_As<uint8_t>(buf);
  s[0] = 255, s[1] = 230;
  std::memset(s + 2, 'q', 230);
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_STRPTRS) + 4, buf);
  client_->queue[2].capacity = 1024;
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_STRING, 1, 0, 0), 0);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cls, 132);
  EXPECT_EQ(got[0].data, Bytes(230, 'q'));
  EXPECT_EQ(got[1].cls, 4);
  EXPECT_EQ(got[1].data, (Bytes{0, 1, 5, 0, 1, 0}));
  s[10] = 'r';  // same length, other characters: changed by its CRC
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Take().size(), 2u);
  VmMem_Free(buf);
}

TEST_F(PubVarsTest, InstanceOffsetIsAppended) {
  uint8_t* im = Z9Db_Table(db_, Z9DB_INSTMEM);
  z9::StoreLE16(im + 8, 0xBEEF);
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_UINT, 0, 0, 8), 0);
  Z9Pub_Cycle(db_, srv_);
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0, 1, 15, 0, 0, 0xBE, 0xEF, 0, 0, 0, 8}));
}

// A full queue keeps the value due and sends it the next cycle; a slot whose
// client went loses the subscription before a new client could inherit it.
TEST_F(PubVarsTest, RefusedValueIsRetriedAndAGoneClientLosesItsEntries) {
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 2, 0, 0), 0);
  client_->queue[2].fill = client_->queue[2].capacity;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Z9Pub_ClientState(Z9Db_Table<Z9PubVar>(db_, Z9DB_PUBVARS), 3), 2);
  client_->queue[2].fill = 0;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(Take().size(), 1u);
  srv_->goneClients = 1u << 2;
  Z9Pub_Cycle(db_, srv_);
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 0);
  EXPECT_TRUE(Take().empty());
}

TEST_F(PubVarsTest, OpenAndCloseEmptyTheTable) {
  client_->mask = 0x05;
  ASSERT_NE(Z9Pub_Subscribe(db_, 3, Z9TYPE_DINT, 2, 0, 0), 0);
  Z9Pub_Cycle(db_, srv_);
  Z9Pub_Close(db_, srv_);
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 0);
  EXPECT_EQ(client_->queue[2].fill, 0u);
  Z9Pub_Open(nullptr, db_, srv_);
  Z9EventQueue& q = client_->queue[0];
  ASSERT_EQ(q.fill, 24u);
  EXPECT_EQ(q.buffer[1], 9);
  EXPECT_EQ(q.buffer[13], 8);
}

}  // namespace
