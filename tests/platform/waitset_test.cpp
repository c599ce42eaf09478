/*
 * Fills a wait set from a connected pair of Unix sockets, runs the wait and checks the number of
 * ready entries it returns. A timeout of 0 just looks, while 60000 stands where the answer is
 * already due, so a missed event shows as a long stall. A set keeps its entries after a wait and
 * is cleared before it is filled anew.
 */
#include "platform/waitset.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class WaitSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    Z9Wait_Clear(&set_);
  }
  void TearDown() override {
    close(pair_[0]);
    close(pair_[1]);
  }
  int pair_[2] = {-1, -1};
  Z9WaitSet set_{};
};

TEST_F(WaitSetTest, ReadableAndWritableEntriesEndTheWait) {
  Z9Wait_AddSocket(&set_, static_cast<Z9Socket>(pair_[0]), true, false);
  EXPECT_EQ(Z9Wait_Run(&set_, 0), 0);  // nothing to read yet
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  EXPECT_EQ(Z9Wait_Run(&set_, 60000), 1);
  EXPECT_TRUE(set_.entry[0].revents & POLLIN);
  Z9Wait_Clear(&set_);
  // An idle stream socket has room in its send buffer, so it is writable straight away.
  Z9Wait_AddSocket(&set_, static_cast<Z9Socket>(pair_[1]), false, true);
  EXPECT_EQ(Z9Wait_Run(&set_, 60000), 1);
  EXPECT_TRUE(set_.entry[0].revents & POLLOUT);
}

TEST_F(WaitSetTest, NoSocketNothingToWaitForAndAFullSetAddNothing) {
  Z9Wait_AddSocket(&set_, kZ9NoSocket, true, true);
  Z9Wait_AddSocket(&set_, static_cast<Z9Socket>(pair_[0]), false, false);
  EXPECT_EQ(set_.count, 0);
  // The five surplus calls are dropped without an error. Entries for the same socket are not
  // merged, so the wait below counts it once per entry.
  for (int i = 0; i < kZ9WaitCapacity + 5; ++i)
    Z9Wait_AddSocket(&set_, static_cast<Z9Socket>(pair_[1]), false, true);
  EXPECT_EQ(set_.count, kZ9WaitCapacity);
  EXPECT_EQ(Z9Wait_Run(&set_, 60000), kZ9WaitCapacity);
}

TEST_F(WaitSetTest, AMarkedSetReturnsAtOnce) {
  Z9Wait_AddSocket(&set_, static_cast<Z9Socket>(pair_[0]), true, false);
  // Nothing was written to the pair, so the 1 comes from the mark alone.
  Z9Wait_MarkReady(&set_);
  EXPECT_EQ(Z9Wait_Run(&set_, 60000), 1);
  Z9Wait_Clear(&set_);
  EXPECT_FALSE(set_.readyNow);
}

TEST_F(WaitSetTest, AClosedSerialPortAddsNothing) {
  ComPort p;
  ComPort_Init(&p);
  Z9Wait_AddComPortInput(&set_, &p);
  EXPECT_EQ(set_.count, 0);
  EXPECT_EQ(ComPort_InputFd(&p), -1);
}

}  // namespace
