// Workbench client over a serial line (a socat pty pair), with the test
// playing the runtime's end: frames leave with their CRC high byte first, and
// an answer whose CRC does not match is refused.
#include <gtest/gtest.h>

#include <thread>

#include "platform/crc16.h"
#include "support/dataroot.h"
#include "support/ptypair.h"
#include "tools/wbclient/wbclient.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithCrc(Bytes b) {
  uint16_t crc = Crc16_Compute(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(crc >> 8));
  b.push_back(static_cast<uint8_t>(crc));
  return b;
}

TEST(WbClientSerial, FramesCarryTheirCrcAndBadAnswersAreRefused) {
  z9test::TempDataRoot root;
  // The client's end is the pair's "line"; the runtime's end is the peer.
  z9test::PtyPair pair(root.HostPath("dev/client"), root.HostPath("dev/runtime"));
  ASSERT_TRUE(pair.ok());
  wb::Client c;
  ASSERT_TRUE(c.OpenSerial(root.HostPath("dev/client"), 115200, 3000)) << c.error();
  EXPECT_EQ(wb::Crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x4B37);

  Bytes request = WithCrc({'Z', '9', 0, 3, 21, 0, 1});
  for (bool goodCrc : {true, false}) {
    SCOPED_TRACE(goodCrc);
    std::thread runtime([&] {
      EXPECT_EQ(pair.Receive(request.size()), request);
      Bytes answer = WithCrc({'Z', '9', 0, 3, 21, 0, 0});
      if (!goodCrc) answer.back() ^= 1;
      pair.Send(answer);
    });
    int status = c.Check();
    runtime.join();
    if (goodCrc) {
      EXPECT_EQ(status, 0) << c.error();
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(c.error(), "answer with a wrong CRC");
    }
  }
  EXPECT_FALSE(c.OpenSerial(root.HostPath("dev/none")));
  EXPECT_FALSE(c.OpenSerial(root.HostPath("dev/runtime"), 1000));
}

}  // namespace
