// Workbench client against the communication server in process: the
// client's frames decode as the server reads them, and its answers parse.
#include "tools/wbclient/wbclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/commsrv.h"
#include "support/loopback.h"
#include "platform/bytes.h"

namespace {

constexpr uint16_t kPort = 15023;

// A main loop of its own: downloads are collected, starts recorded, kind 1
// answered with a canned reply that echoes the request.
class Loop {
 public:
  explicit Loop(const std::string& addr) {
    // The address is set before the server opens, and the thread starts last, so Run never sees an
    // unopened server.
    Z9Sock_SetBindAddress(addr.c_str());
    Z9CommSettings st{kPort, 0, nullptr};
    Z9Comm_Open(&server_, &st);
    thread_ = std::thread([this] { Run(); });
  }
  ~Loop() {
    // The thread has to be joined before the close, since Run keeps polling server_ until it sees
    // stop_.
    stop_ = true;
    thread_.join();
    Z9Comm_Close(&server_);
    Z9Sock_SetBindAddress(nullptr);
  }
  // Guards the recorded fields below: Serve fills them on the loop's thread while the tests read
  // them on their own.
  std::mutex mu;
  std::vector<uint8_t> file;
  std::vector<std::vector<uint8_t>> kernelRequests;
  std::string closeName, startName;
  int pieces = 0;
  uint8_t startOption = 0;

 private:
  void Run() {
    while (!stop_) {
      Z9Comm_Poll(&server_);
      uint16_t slot = 0;
      // Takes requests until kind 0 says none is waiting. Each slot is released only after Serve
      // has answered it, as Serve still reads the request through that slot.
      for (uint8_t kind; (kind = Z9Comm_NextRequest(&server_, &slot)) != 0;) {
        Serve(kind, slot);
        Z9Comm_ReleaseRequest(&server_, slot);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void Serve(uint8_t kind, uint16_t slot) {
    std::lock_guard<std::mutex> lock(mu);
    Z9DownloadRequest d;
    Z9StartRequest s;
    // A request whose details cannot be fetched falls through to the last branch and gets status
    // 1.
    if (kind >= 2 && kind <= 4 && Z9Comm_GetDownload(&server_, slot, &d)) {
      if (kind == 3) {
        file.insert(file.end(), d.data, d.data + d.length);
        ++pieces;
      }
      if (kind == 4) closeName = d.name;
      Z9Comm_AnswerStatus(&server_, slot, 0);
    } else if (kind >= 5 && kind <= 8 && Z9Comm_GetStartRequest(&server_, slot, &s)) {
      startName = s.name;
      startOption = s.option;
      // Kind 8 gets a number of its own, so that the test of Change shows the status reaching the
      // caller unaltered.
      Z9Comm_AnswerStatus(&server_, slot, kind == 8 ? 44 : 0);
    } else if (kind == 1) {
      uint16_t len = 0;
      const uint8_t* r = Z9Comm_GetKernelRequest(&server_, slot, &len);
      uint8_t* a = Z9Comm_GetKernelAnswer(&server_, slot);
      kernelRequests.emplace_back(r, r + len);
      // Sub 2 gets a variable item answer: count 1, echo, lock 1, BE32 value.
      const uint8_t item[] = {1, r[5], r[6], r[7], 1, 0x00, 0x01, 0x02, 0x03};
      // The answer is the request's first byte, a zero, a big-endian length and the body. For sub
      // 2 the body is 9 bytes, which makes 13 in all; for other subs it is empty.
      a[0] = r[0];
      a[1] = 0;
      uint16_t n = r[1] == 2 ? sizeof item : 0;
      z9::StoreBE16(a + 2, n);
      std::memcpy(a + 4, item, n);
      Z9Comm_AnswerKernel(&server_, slot, static_cast<uint16_t>(n + 4));
    } else {
      Z9Comm_AnswerStatus(&server_, slot, 1);
    }
  }
  Z9CommServer server_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr = z9test::LoopbackForTest(43);
    loop_ = std::make_unique<Loop>(addr);
    // The loop must exist before the client connects. A failure here keeps the test body from
    // running.
    ASSERT_TRUE(client_.Connect(addr, kPort, 3000)) << client_.error();
  }
  // Declared before client_, so it is destroyed after it and the server outlives the client.
  std::unique_ptr<Loop> loop_;
  wb::Client client_;
};

TEST_F(WbClientTest, DownloadInPieces) {
  wb::Bytes image(4321);
  // The pattern repeats every 256 bytes, and 1000 is no multiple of that, so swapped or repeated
  // pieces would show.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  // The progress is told after every piece.
  std::vector<std::pair<uint64_t, uint64_t>> told;
  // The lambda captures nothing and reaches `told` through the context pointer passed beside it.
  client_.set_progress([](void* to, uint64_t done, uint64_t total) {
    static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(to)->push_back({done, total});
  }, &told);
  EXPECT_EQ(client_.Download(1, image, 1000, "myapp"), 0) << client_.error();
  EXPECT_EQ(told, (std::vector<std::pair<uint64_t, uint64_t>>{
                      {1000, 4321}, {2000, 4321}, {3000, 4321}, {4000, 4321}, {4321, 4321}}));
  std::lock_guard<std::mutex> lock(loop_->mu);
  EXPECT_EQ(loop_->file, image);
  // 4321 bytes in pieces of 1000 make four full ones and a last one of 321.
  EXPECT_EQ(loop_->pieces, 5);
  EXPECT_EQ(loop_->closeName, "myapp");
}

TEST_F(WbClientTest, StartsAndStatus) {
  EXPECT_EQ(client_.Check(), 0);
  EXPECT_EQ(client_.Check(2), 1);
  EXPECT_EQ(client_.ColdStart("abc", true), 0);
  {
    std::lock_guard<std::mutex> lock(loop_->mu);
    EXPECT_EQ(loop_->startName, "abc");
    EXPECT_EQ(loop_->startOption, 1);
  }
  EXPECT_EQ(client_.Change("x"), 44);
  EXPECT_EQ(client_.StatusRequest(42, {}), 1);
}

TEST_F(WbClientTest, OneShotCodeAndVariableRead) {
  ASSERT_TRUE(client_.RunCode(wb::Code().Write(wb::VarClass::Bit32, 5, 0x11223344).Lock(
      wb::VarClass::Bit32, 5)))
      << client_.error();
  wb::VarValue v;
  ASSERT_TRUE(client_.ReadVar(wb::VarClass::Bit32, 9, &v)) << client_.error();
  EXPECT_TRUE(v.locked);
  // The canned bytes 00 01 02 03 are read high byte first, and the 1 before them is the lock flag.
  EXPECT_EQ(v.raw, 0x00010203u);
  std::lock_guard<std::mutex> lock(loop_->mu);
  ASSERT_EQ(loop_->kernelRequests.size(), 2u);
  // Sub 3: immediate 32-bit load (271, index, high, low), then lock (273).
  const auto& code = loop_->kernelRequests[0];
  EXPECT_EQ(code[1], 3);
  // The leading 0, 12 is the code length in bytes: a four-word load and a two-word lock make 6
  // words. 0x010F is 271 and 0x0111 is 273.
  EXPECT_EQ(std::vector<uint8_t>(code.begin() + 2, code.end()),
            (std::vector<uint8_t>{0, 12, 0x01, 0x0F, 0, 5, 0x11, 0x22, 0x33, 0x44, 0x01, 0x11, 0, 5}));
  // Sub 2: one item, code 11 with the index.
  const auto& q = loop_->kernelRequests[1];
  // Compared from the sub code on: sub 2, length 4, one item, then code 11 and index 9, the three
  // bytes Serve echoes.
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 1, q.end()),
            (std::vector<uint8_t>{2, 0, 4, 1, 11, 0, 9}));
}

TEST(WbCode, EncodingsPerClass) {
  using wb::VarClass;
  // The value is cut to the class's width, so 0x1FF leaves 0xFF.
  EXPECT_EQ(wb::Code().Write(VarClass::Bit8, 1, 0x1FF).words(), (std::vector<uint16_t>{404, 1, 0xFF}));
  EXPECT_EQ(wb::Code().Write(VarClass::Bit16, 2, 0xABCD).words(),
            (std::vector<uint16_t>{267, 2, 0xABCD}));
  // Wide values go out high word first: 90000 = 1 * 65536 + 24464.
  EXPECT_EQ(wb::Code().Write(VarClass::Time, 3, 90000).words(),
            (std::vector<uint16_t>{279, 3, 1, 24464}));
  EXPECT_EQ(wb::Code().Write(VarClass::Bit64, 4, 0x0102030405060708ull).words(),
            (std::vector<uint16_t>{316, 4, 0x0102, 0x0304, 0x0506, 0x0708}));
  // A text is sent as its length and then one word per character.
  EXPECT_EQ(wb::Code().Write(VarClass::String, 5, 0, "hi").words(),
            (std::vector<uint16_t>{408, 5, 2, 'h', 'i'}));
  // The -1 becomes 0xFFFF in a 16-bit word.
  EXPECT_EQ(wb::Code().SetBreakpoint(-1, 7, wb::BreakKind::Once).words(),
            (std::vector<uint16_t>{527, 0xFFFF, 7, 2}));
  EXPECT_EQ(wb::Code().Unlock(VarClass::String, 6).UnlockAll().words(),
            (std::vector<uint16_t>{411, 6, 554}));
  wb::VarClass c;
  EXPECT_TRUE(wb::ParseVarClass("DINT", &c));
  EXPECT_EQ(c, VarClass::Bit32);
  EXPECT_FALSE(wb::ParseVarClass("word", &c));
}

}  // namespace
