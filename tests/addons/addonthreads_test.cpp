// The add-on services across threads (run under ThreadSanitizer too): the
// send-file thread with a real receiver, the schedule server polled by one
// thread while another starts and closes it, and evaluations racing the
// schedule service's stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "addons/peerproc.h"
#include "addons/schedfile.h"
#include "addons/scheduleserver.h"
#include "addons/sendfile.h"
#include "addons/timeschedule.h"
#include "platform/host/usershare.h"
#include "platform/sockets.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

TEST(AddonThreads, TheSendFileThreadCarriesATransferToTheEnd) {
  z9test::TempDataRoot root;
  root.MakeDir("data");
  root.MakeDir("recv");
  std::string data(3000, 'q');
  root.WriteFile("data/a.bin", data);
  std::string addr = z9test::LoopbackForTest(32);
  Z9Sock_Startup();
  std::string ready = root.HostPath("ready");
  z9test::PeerProc peer("filereceiver.py",
                        {"--host", addr, "--port", "4790", "--root", root.HostPath("recv"), "--user", "u",
                         "--password", "p", "--ready", ready},
                        root.HostPath("recv.json"));
  struct stat st;
  // Waits at most about 10 s (5000 rounds of 2 ms) for the receiver's ready file, so that the
  // request does not reach a peer that is still starting. A timeout is not reported here; it shows
  // up in the state check further down.
  for (int k = 0; k < 5000 && stat(ready.c_str(), &st) != 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  SendFile_Start();
  // The last two paths are target and source: data/a.bin under the root has to arrive as x/a.bin
  // under recv, a directory the test does not create itself.
  ASSERT_TRUE(SendFile_Request(SendFileArgs{addr, 4790, "u", "p", 3, "\\x\\a.bin", "\\data\\a.bin"}));
  // Only states 0 to 99 keep the loop waiting. A negative state ends it as well, so a failed
  // transfer reaches the check below at once and not after the full wait.
  for (int k = 0; k < 20000 && SendFile_State() >= 0 && SendFile_State() < 100; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(SendFile_State(), kSendFileDone) << peer.Output();
  // The receiver is a separate process, so the sender being done does not yet mean that the file
  // can be read. The test therefore waits for the peer too.
  for (int k = 0; k < 5000 && !peer.Done(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(root.ReadFile("recv/x/a.bin") == data);
  // An application start resets the job while the thread runs.
  SendFile_Start();
  EXPECT_EQ(SendFile_State(), kSendFileIdle);
  SendFile_EndThread();
  Z9Sock_Cleanup();
}

TEST(AddonThreads, TheScheduleServerClosesWhilePolled) {
  z9test::TempDataRoot root;
  std::string addr = z9test::LoopbackForTest(33);
  Z9Sock_Startup();
  Z9Sock_SetBindAddress(addr.c_str());
  std::atomic<bool> end{false};
  // The poller runs across all 200 rounds. Its 100 µs pause is shorter than the 300 µs between
  // start and close, so polls can fall before, between and during both calls.
  std::thread poller([&] {
    while (!end.load()) {
      ScheduleServer_Poll();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int k = 0; k < 200; ++k) {
    ScheduleServer_SetKey(static_cast<uint32_t>(k));
    ScheduleServer_Start();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ScheduleServer_Close();
    EXPECT_FALSE(ScheduleServer_Running());
  }
  // The poller has to be joined before the bind address is reset and the sockets are cleaned up,
  // otherwise a last poll could still use them.
  end.store(true);
  poller.join();
  Z9Sock_SetBindAddress("");
  Z9Sock_Cleanup();
}

std::mutex g_cycle;  // stands in for the cycle mutex
bool LockCycle() {
  g_cycle.lock();
  return true;
}
void UnlockCycle() { g_cycle.unlock(); }

// Answers the same moment on every call, so the evaluations do not depend on when the test runs.
bool Clock(ScheduleClock* out) {
  *out = ScheduleClock{2014, 6, 10, 2, 10, 0, 1};
  return true;
}

TEST(AddonThreads, EvaluationsRaceTheServiceStop) {
  z9test::TempDataRoot root;
  root.MakeDir("system_disk/Orvane");
  z9test::SchedFile f;
  f.enable[0] = 1;
  // 9 is the one non-zero value the test puts into the schedule, which is what lets the final
  // check tell a proper write from a stray one.
  f.s[0].defDint = 9;
  root.WriteFile("system_disk/Orvane/schedule_in_neb.txt", f.Text());
  UserShare_UseInProcess();
  Schedule_SetHostOps(ScheduleHostOps{&LockCycle, &UnlockCycle, &Clock, nullptr});
  ASSERT_TRUE(Schedule_Load());
  VmAddr mem = VmMem_Alloc(16);
  std::memset(VmMem_As<uint8_t>(mem), 0, 16);
  std::atomic<bool> end{false};
  std::thread evaluator([&] {
    while (!end.load()) {
      Schedule_Evaluate();
      std::this_thread::yield();
    }
  });
  for (int k = 0; k < 300; ++k) {
    {
      // The public variables bind the outputs in a cycle, under the mutex.
      std::lock_guard<std::mutex> hold(g_cycle);
      // Each round has to bind the output again, because the stop at the end of the round must
      // leave the address 0.
      ScheduleOutputs.dintOut[0] = mem;
    }
    Schedule_ServiceStart();
    Schedule_Load();
    Schedule_ServiceStop();  // no write through the outputs after this
    EXPECT_EQ(ScheduleOutputs.dintOut[0], 0u);
  }
  end.store(true);
  evaluator.join();
  int32_t v = 0;
  std::memcpy(&v, VmMem_As<uint8_t>(mem), 4);
  // Both values are right: 9 when an evaluation fell between a binding and the stop, 0 when none
  // did.
  EXPECT_TRUE(v == 0 || v == 9);
  // Freed only after the evaluator has been joined, as an evaluation could otherwise write into
  // released memory.
  VmMem_Free(mem);
  Schedule_SetHostOps(ScheduleHostOps{});
}

}  // namespace
