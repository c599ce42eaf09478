#include "kernel/commserial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "kernel/commsrv.h"
#include "platform/comport.h"
#include "platform/crc16.h"
#include "platform/host/hostsettings.h"
#include "platform/host/hosttime.h"
#include "support/dataroot.h"
#include "support/ptypair.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithCrc(Bytes b, bool highFirst) {
  uint16_t crc = Crc16_Compute(b.data(), b.size());
  uint8_t hi = static_cast<uint8_t>(crc >> 8), lo = static_cast<uint8_t>(crc);
  b.push_back(highFirst ? hi : lo);
  b.push_back(highFirst ? lo : hi);
  return b;
}

Bytes Workbench(uint8_t kind, const Bytes& data) {
  Bytes f{'Z', '9', 0, static_cast<uint8_t>(data.size() + 1), kind};
  for (uint8_t b : data) f.push_back(b);
  return f;
}

// The serial slot of a server over a socat pty pair (COM7 at its default
// place ROOT/dev/COM7), on the fake tick. The line itself runs in real time,
// so the passes are repeated until the bytes have crossed it.
class CommSerialTest : public ::testing::Test {
 protected:
  CommSerialTest() : pair(root.HostPath("dev/COM7"), root.HostPath("dev/peer")) {
    HostSettings_Set(HostSettings());
    HostFakeClock_Install();
    HostFakeClock_AdvanceMs(1000);
    std::memset(&server, 0, sizeof server);
    for (Z9CommSlot& s : server.slots) s.socket = kZ9NoSocket;
    server.listenSocket = server.discoverySocket = kZ9NoSocket;
  }
  ~CommSerialTest() override {
    ComPort_HoldTransmit(false);
    Z9Comm_CloseSerial(&server);
    HostFakeClock_Remove();
  }

  void Open() {
    ASSERT_TRUE(pair.ok());
    ASSERT_NE(Z9Comm_OpenSerial(&server, "com7:115200,N,8,1"), 0);
    ASSERT_EQ(slot().flags, kZ9SlotSerial | kZ9SlotInUse);
    ASSERT_EQ(slot().number, 1);
  }

  Z9CommSlot& slot() { return server.slots[0]; }

  // Polls until cond holds or ten seconds of real time have passed.
  bool PollUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
      Z9Comm_PollSerial(&server);
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool Received(uint16_t n) {
    return PollUntil([&] { return slot().received >= n; });
  }
  // The kind of the next request (0 when none arrives).
  uint8_t NextKind() {
    uint8_t kind = 0;
    uint16_t number = 0;
    PollUntil([&] { return (kind = Z9Comm_NextRequest(&server, &number)) != 0; });
    if (kind != 0) {
      EXPECT_EQ(number, 1);
    }
    return kind;
  }
  // Serves the requests the server answers itself while n bytes come back.
  Bytes Answer(size_t n) {
    Bytes got;
    PollUntil([&] {
      uint16_t number = 0;
      EXPECT_EQ(Z9Comm_NextRequest(&server, &number), 0);
      for (uint8_t b : pair.Receive(n - got.size(), 1)) got.push_back(b);
      return got.size() == n;
    });
    return got;
  }
  // Sends bytes that the slot must drop, and waits until it has.
  void SendDropped(const Bytes& bad) {
    slot().idleStamp = 0;
    ASSERT_TRUE(pair.Send(bad));
    ASSERT_TRUE(PollUntil([&] { return slot().idleStamp != 0 && slot().received == 0; }));
    EXPECT_EQ(slot().flags & (kZ9SlotRequest | kZ9SlotReceiving), 0);
  }

  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  Z9CommServer server;
};

TEST_F(CommSerialTest, ModbusRequestsCompleteAtTheLengthTheirCrcConfirms) {
  Open();
  Bytes fc16{0x01, 0x10, 0x00, 0x00, 0x00, 0x0A, 0x14};
  for (int i = 0; i < 20; ++i) fc16.push_back(static_cast<uint8_t>(i));

  struct Case {
    const char* what;
    Bytes frame;
    size_t length;
  } cases[] = {
      {"read registers", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}, 8},
      {"write 10 registers", WithCrc(fc16, false), 29},
      {"write coil", WithCrc({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}, false), 8},
      {"write register", WithCrc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03}, false), 8},
      {"device identification", WithCrc({0x01, 0x2B, 0x0E, 0x01, 0x00}, false), 7},
      {"short read form", WithCrc({0x01, 0x04, 0x00, 0x01}, false), 6},
      {"seven-byte read form", WithCrc({0x01, 0x02, 0x00, 0x01, 0x02}, false), 7},
      {"byte-count read form", WithCrc({0x01, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}, false), 9},
      {"write coils, 8 bytes", WithCrc({0x01, 0x0F, 0x00, 0x01, 0x00, 0x08}, false), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.frame.size(), c.length);
    ASSERT_TRUE(pair.Send(c.frame));
    ASSERT_EQ(NextKind(), kZ9KindModbusRtu);
    uint16_t n = 0;
    const uint8_t* r = Z9Comm_GetRequest(&server, 1, &n);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Bytes(r, r + n), c.frame);  // the CRC stays on a Modbus request
    Z9Comm_ReleaseRequest(&server, 1);
  }
}

TEST_F(CommSerialTest, AnswersLeaveWithTheirCrc) {
  Open();
  // A workbench frame of L = 3 with its CRC high byte first is served here
  // (kind 21); the status answer leaves with its CRC high byte first.
  ASSERT_TRUE(pair.Send(WithCrc(Workbench(21, {0, 1}), true)));
  EXPECT_EQ(Answer(9), WithCrc({'Z', '9', 0, 3, 21, 0, 0}, true));
  // A Modbus answer leaves with its CRC low byte first.
  ASSERT_TRUE(pair.Send({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  ASSERT_EQ(NextKind(), kZ9KindModbusRtu);
  uint8_t* a = Z9Comm_GetAnswer(&server, 1);
  ASSERT_NE(a, nullptr);
  Bytes answer{0x01, 0x03, 0x02, 0x12, 0x34};
  std::memcpy(a, answer.data(), answer.size());
  Z9Comm_QueueAnswer(&server, 1, static_cast<uint16_t>(answer.size()));
  Z9Comm_ReleaseRequest(&server, 1);
  EXPECT_EQ(Answer(7), WithCrc(answer, false));
}

TEST_F(CommSerialTest, WorkbenchFramesAreHandedOutWithoutTheirCrc) {
  Open();
  Bytes frame = Workbench(6, {1, 0, 'a', 'b'});
  ASSERT_TRUE(pair.Send(WithCrc(frame, true)));
  ASSERT_EQ(NextKind(), kZ9KindColdStart);
  uint16_t n = 0;
  const uint8_t* r = Z9Comm_GetRequest(&server, 1, &n);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r, r + n), frame);
  Z9StartRequest start{};
  ASSERT_EQ(Z9Comm_GetStartRequest(&server, 1, &start), 1);
  EXPECT_STREQ(start.name, "ab");
  Z9Comm_ReleaseRequest(&server, 1);
}

TEST_F(CommSerialTest, BadFramesAreDropped) {
  Open();
  Bytes good = WithCrc(Workbench(21, {0, 1}), true);
  Bytes lowFirst = WithCrc(Workbench(21, {0, 1}), false);
  Bytes badCrc = {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00};
  Bytes readBadCrc = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00};  // gives up at 8
  Bytes unknownFunction = {0x01, 0x07, 0x00, 0x00};
  Bytes emptyWorkbench = {'Z', '9', 0, 0};
  Bytes longWorkbench = {'Z', '9', 0x04, 0x01};
  for (const Bytes* bad : {&lowFirst, &badCrc, &readBadCrc, &unknownFunction, &emptyWorkbench,
                           &longWorkbench}) {
    SCOPED_TRACE(testing::PrintToString(*bad));
    SendDropped(*bad);
    // The line is clean again: a good frame is served (and nothing else).
    ASSERT_TRUE(pair.Send(good));
    EXPECT_EQ(Answer(9), WithCrc({'Z', '9', 0, 3, 21, 0, 0}, true));
  }
  EXPECT_TRUE(pair.Drain().empty());
}

TEST_F(CommSerialTest, StalledPartialRequestIsDropped) {
  Open();
  Bytes frame = WithCrc(Workbench(6, {1, 0, 'x'}), true);
  // Split over 400 ms (and over exactly 500 ms): kept.
  for (uint32_t pause : {400u, 500u}) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(pair.Send(Bytes(frame.begin(), frame.begin() + 3)));
    ASSERT_TRUE(Received(3));
    HostFakeClock_AdvanceMs(pause);
    Z9Comm_PollSerial(&server);
    EXPECT_EQ(slot().received, 3);
    ASSERT_TRUE(pair.Send(Bytes(frame.begin() + 3, frame.end())));
    ASSERT_EQ(NextKind(), kZ9KindColdStart);
    Z9Comm_ReleaseRequest(&server, 1);
  }
  // Stalled 501 or 600 ms: dropped, and the next byte starts a new frame.
  for (uint32_t pause : {501u, 600u}) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(pair.Send(Bytes(frame.begin(), frame.begin() + 3)));
    ASSERT_TRUE(Received(3));
    HostFakeClock_AdvanceMs(pause);
    Z9Comm_PollSerial(&server);
    EXPECT_EQ(slot().received, 0);
    EXPECT_EQ(slot().flags, kZ9SlotSerial | kZ9SlotInUse);
    ASSERT_TRUE(pair.Send(frame));
    ASSERT_EQ(NextKind(), kZ9KindColdStart);
    uint16_t n = 0;
    ASSERT_NE(Z9Comm_GetRequest(&server, 1, &n), nullptr);
    EXPECT_EQ(n, frame.size() - 2);
    Z9Comm_ReleaseRequest(&server, 1);
  }
  // A complete request that waits longer is not stale.
  ASSERT_TRUE(pair.Send(frame));
  ASSERT_EQ(NextKind(), kZ9KindColdStart);
  HostFakeClock_AdvanceMs(5000);
  Z9Comm_PollSerial(&server);
  EXPECT_NE(Z9Comm_GetRequest(&server, 1), nullptr);
}

TEST_F(CommSerialTest, DropKeepsAnAnswerWaitingForRoom) {
  Open();
  // The transmit ring is full and held: the answer waits for room.
  ComPort_HoldTransmit(true);
  Bytes filler(kComPortRingSize, 0x55);
  ASSERT_EQ(ComPort_Write(&slot().serialPort, static_cast<int>(filler.size()), filler.data()),
            static_cast<int>(filler.size()));
  ASSERT_TRUE(pair.Send({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  ASSERT_EQ(NextKind(), kZ9KindModbusRtu);
  Bytes answer{0x01, 0x03, 0x02, 0x00, 0x07};
  std::memcpy(Z9Comm_GetAnswer(&server, 1), answer.data(), answer.size());
  Z9Comm_QueueAnswer(&server, 1, static_cast<uint16_t>(answer.size()));
  Z9Comm_ReleaseRequest(&server, 1);
  Z9Comm_PollSerial(&server);
  EXPECT_TRUE(slot().flags & kZ9SlotPartSent);
  // Garbage, then a stalled partial frame: both drops keep the answer.
  SendDropped({0x01, 0x07, 0x00, 0x00});
  ASSERT_TRUE(pair.Send({0x01, 0x03}));
  ASSERT_TRUE(Received(2));
  HostFakeClock_AdvanceMs(600);
  Z9Comm_PollSerial(&server);
  EXPECT_EQ(slot().received, 0);
  EXPECT_TRUE(slot().flags & kZ9SlotAnswer);
  ComPort_HoldTransmit(false);
  ASSERT_TRUE(PollUntil([&] { return !(slot().flags & kZ9SlotAnswer); }));
  Bytes want = filler;
  for (uint8_t b : WithCrc(answer, false)) want.push_back(b);
  EXPECT_EQ(pair.Receive(want.size()), want);
}

TEST_F(CommSerialTest, CloseKeepsTheSlotSerial) {
  Open();
  Z9Comm_CloseSerial(&server);
  EXPECT_EQ(slot().flags, kZ9SlotSerial);
  EXPECT_EQ(slot().number, 1);
  EXPECT_FALSE(ComPort_IsInUse(7));
  Z9Comm_PollSerial(&server);  // does nothing on a closed port
  // No device: the server has no serial side.
  std::memset(&server, 0, sizeof server);
  EXPECT_EQ(Z9Comm_OpenSerial(&server, "COM8:9600,N,8,1"), 0);
  EXPECT_EQ(slot().flags, 0);
}

}  // namespace
