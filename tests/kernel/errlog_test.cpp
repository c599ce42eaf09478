/*
 * Drives the error queue, the name list and the event reports of the log through their public
 * calls. LogDb lays out a small database by hand, so a test can read the state word and the
 * counters straight from the status table while it pushes and pops. The report tests need no
 * database: they install PostProbe, which records into static members, and set both the server and
 * the post function back to null at the end because those settings outlive a test.
 */
#include "kernel/errlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

// A database block with the tables the log uses: 0 status, 1 events, 22 names.
class LogDb {
 public:
  LogDb() {
    // Descriptors take 16 bytes each, so number 22 sits at offset 352, inside the first 640 bytes.
    // Behind them lie 248 bytes of status, 128 of events and 16 names of 16 bytes.
    block_ = VmMem_Alloc(640 + 248 + 128 + 256);
    Desc(0, block_ + 640, 248, 1);
    Desc(1, block_ + 640 + 248, 1, 128);
    Desc(22, block_ + 640 + 248 + 128, 16, 16);
  }
  ~LogDb() { VmMem_Free(block_); }
  Z9Database* db() { return VmMem_As<Z9Database>(block_); }
  uint16_t State() { return z9::LoadLE16(base() + 640 + 60); }
  uint16_t Count() { return z9::LoadLE16(base() + 640 + 68); }
  uint16_t Names() { return z9::LoadLE16(base() + 640 + 70); }

 private:
  uint8_t* base() { return VmMem_As<uint8_t>(block_); }
  void Desc(int n, VmAddr data, uint16_t item, uint16_t cap) {
    uint8_t* d = base() + 16 * n;
    z9::StoreLE32(d, data);
    z9::StoreLE16(d + 8, item);
    z9::StoreLE16(d + 14, cap);
  }
  VmAddr block_;
};

TEST(ErrLog, BurstKeepsFirstSixteenInOrder) {
  LogDb d;
  // The 17th push finds the queue full and is dropped, so the oldest events survive. From i = 1 on
  // the values use both 16-bit halves, for example 65539, so a cut to 16 bits would show.
  for (int i = 0; i < 17; i++) Z9Log_PushError(d.db(), 100 + i, -i, i * 65536 + 3);
  EXPECT_EQ(d.Count(), 16);
  EXPECT_EQ(d.State() & 0x10, 0x10);
  int16_t code, arg;
  int32_t value;
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(Z9Log_PopError(d.db(), &code, &arg, &value), 1);
    EXPECT_EQ(code, 100 + i);
    EXPECT_EQ(arg, -i);
    EXPECT_EQ(value, i * 65536 + 3);
    EXPECT_EQ(d.State() & 0x10, i == 15 ? 0 : 0x10);
  }
  EXPECT_EQ(Z9Log_PopError(d.db(), &code, &arg, &value), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(arg, 0);
  EXPECT_EQ(value, 0);
}

TEST(ErrLog, NoDatabase) {
  Z9Log_PushError(nullptr, 8, 0, 0);
  // Starting from 1 makes the zeros visible as writes by the failed pop.
  int16_t code = 1, arg = 1;
  int32_t value = 1;
  EXPECT_EQ(Z9Log_PopError(nullptr, &code, &arg, &value), 0);
  EXPECT_EQ(code, 0);
  Z9Log_AddName(nullptr, "X");
  EXPECT_EQ(Z9Log_GetName(nullptr, 0), nullptr);
}

TEST(ErrLog, MessageCodeQueueIsEmpty) {
  uint16_t code = 7;
  EXPECT_EQ(Z9Log_PopCode(&code), 0);
  EXPECT_EQ(code, 0);
}

TEST(ErrLog, UnresolvedNames) {
  LogDb d;
  Z9Log_AddName(d.db(), "TON");
  Z9Log_AddName(d.db(), "ABCDEFGHIJKLMNO");       // 15: whole
  Z9Log_AddName(d.db(), "ABCDEFGHIJKLMNOPQRST");  // 20: 13 + ".."
  EXPECT_STREQ(Z9Log_GetName(d.db(), 0), "TON");
  EXPECT_STREQ(Z9Log_GetName(d.db(), 1), "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(Z9Log_GetName(d.db(), 2), "ABCDEFGHIJKLM..");
  EXPECT_EQ(Z9Log_GetName(d.db(), 3), nullptr);
  EXPECT_EQ(Z9Log_GetName(d.db(), -1), nullptr);
  // Three names are in already, so only N0 to N12 find room and index 15 holds N12.
  for (int i = 0; i < 20; i++) Z9Log_AddName(d.db(), ("N" + std::to_string(i)).c_str());
  EXPECT_EQ(d.Names(), 16);
  EXPECT_STREQ(Z9Log_GetName(d.db(), 15), "N12");
}

TEST(ErrLog, ReportWithoutServerDoesNothing) {
  Z9Log_SetEventServer(nullptr);
  EXPECT_EQ(Z9Log_Report("Invalid FB index encoutered: %u", 7u), 0);
}

// A stand-in for the event server's post: records the texts and whether two
// posts ever overlapped.
struct PostProbe {
  static inline std::atomic<int> inFlight{0};
  static inline std::atomic<bool> overlapped{false};
  static inline std::vector<std::string> texts;
  static int Post(Z9EventServer*, const char* text) {
    // A previous count other than 0 means another thread is inside Post at this moment.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    texts.push_back(text);  // unguarded: safe only while posts are serialised
    std::this_thread::yield();
    inFlight.fetch_sub(1);
    return 7;
  }
};

TEST(ErrLog, ReportsGoOutOneAtATimeAndAreCut) {
  static char server;  // never dereferenced by the probe
  PostProbe::texts.clear();
  Z9Log_SetPostFunction(PostProbe::Post);
  Z9Log_SetEventServer(reinterpret_cast<Z9EventServer*>(&server));
  EXPECT_EQ(Z9Log_Report("%s", std::string(600, 'x').c_str()), 7);
  ASSERT_EQ(PostProbe::texts.size(), 1u);
  EXPECT_EQ(PostProbe::texts[0].size(), 511u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Z9Log_Report("thread %d report %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Z9Log_SetEventServer(nullptr);
  Z9Log_SetPostFunction(nullptr);
  EXPECT_FALSE(PostProbe::overlapped);
  // One long report plus 4 times 200 from the threads.
  EXPECT_EQ(PostProbe::texts.size(), 801u);
  EXPECT_EQ(Z9Log_Report("after"), 0);  // no server again
  EXPECT_EQ(PostProbe::texts.size(), 801u);
}

}  // namespace
