// Fixtures of the shell's tests: the fake clock with a sleep that advances it,
// and a small database block with the status record and the error queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "kernel/database.h"
#include "platform/host/hosttime.h"
#include "platform/host/vmmem.h"
#include "shell/threads.h"

namespace shelltest {

// Nanoseconds slept through Main_Sleep while the fake sleep is installed.
inline uint64_t g_sleptNs = 0;
// Wake-up latency added to every fake sleep.
inline uint64_t g_lateNs = 0;

inline void FakeSleepNs(uint64_t ns) {
  g_sleptNs += ns;
  HostFakeClock_AdvanceNs(ns + g_lateNs);
}
// Waits sleep their whole bound; a yield lets no time pass.
inline const MainSleepOps kFakeSleep = {FakeSleepNs, nullptr, nullptr};

// The fake clock and the fake sleep for one test.
class FakeTime : public ::testing::Test {
 protected:
  void SetUp() override {
    HostFakeClock_Install();
    g_sleptNs = 0;
    g_lateNs = 0;
    Main_SetSleepOps(&kFakeSleep);
  }
  void TearDown() override {
    Main_SetSleepOps(nullptr);
    HostFakeClock_Remove();
  }
};

// Another thread holding the cycle mutex from construction until Release()
// (or the end of the scope).
class CycleHolder {
 public:
  CycleHolder()
      : thread_([this] {
          locked_ = Main_LockCycle();
          held_ = true;
          while (!release_) std::this_thread::yield();
          if (locked_) Main_UnlockCycle();
        }) {
    while (!held_) std::this_thread::yield();
  }
  ~CycleHolder() { Release(); }
  CycleHolder(const CycleHolder&) = delete;
  CycleHolder& operator=(const CycleHolder&) = delete;
  bool Locked() const { return locked_; }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false}, locked_{false};
  std::thread thread_;
};

// A database block holding the status record (table 0) and the error queue
// (table 1), enough for the cycle timing and the shell's status lines.
class TestDb {
 public:
  explicit TestDb(uint32_t cycleTimeUs, const char* name = "app") {
    addr_ = VmMem_Alloc(640 + 248 + 16 * 8);
    db_ = VmMem_As<Z9Database>(addr_);
    db_->table[0] = {addr_ + 640, 248, 0, 0, 1, 1};
    db_->table[1] = {addr_ + 640 + 248, 0, 8, 0, 0, 16};
    Z9Status* s = Z9Db_Status(db_);
    std::strncpy(s->appName, name, 15);
    s->cycleTime = cycleTimeUs;
  }
  ~TestDb() { VmMem_Free(addr_); }
  Z9Database* db() const { return db_; }
  Z9Status* status() const { return Z9Db_Status(db_); }

 private:
  VmAddr addr_;
  Z9Database* db_;
};

}  // namespace shelltest
