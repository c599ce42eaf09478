// Event listener: its frame parser on malformed frames, and a listener
// against the event server in process.
#include "tools/wbclient/evtlistener.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/evtsrv.h"
#include "support/loopback.h"

namespace {

using wb::Bytes;

// The two bytes after "Z9" give the length of the rest, high byte first: 2 covers just the kind 18
// and the record count, and 0x11 adds a record of 15 bytes. In the case with a record past the end
// the frame length is right, but the record announces three data bytes that do not follow.
TEST(EvtListenerParse, FrameTable) {
  struct Case {
    const char* what;
    Bytes raw;
    bool ok;
    size_t records;
  } cases[] = {
      {"empty frame", {'Z', '9', 0, 2, 18, 0}, true, 0},
      {"hello", {'Z', '9', 0, 0x11, 18, 1, 8, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 6}, true, 1},
      {"too short", {'Z', '9', 0, 1, 18}, false, 0},
      {"length differs", {'Z', '9', 0, 3, 18, 0}, false, 0},
      {"wrong kind", {'Z', '9', 0, 2, 17, 0}, false, 0},
      {"record past the end", {'Z', '9', 0, 0x0E, 18, 1, 8, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"count beyond records", {'Z', '9', 0, 2, 18, 2}, false, 0},
  };
  for (const Case& c : cases) {
    wb::EventFrame f;
    EXPECT_EQ(wb::ParseEventFrame(c.raw, &f), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(f.records.size(), c.records) << c.what;
    }
  }
  // A last argument of -1 leaves its field out, so the length is 6; with 100 four more bytes
  // follow and it is 10.
  EXPECT_EQ(wb::SubscriptionFrame(0x05, 0, -1), (Bytes{'Z', '9', 0, 6, 18, 5, 0, 0, 0, 0}));
  EXPECT_EQ(wb::SubscriptionFrame(0x05, 1, 100), (Bytes{'Z', '9', 0, 10, 18, 5, 0, 0, 0, 1, 0, 0, 0, 100}));
}

TEST(EvtListener, HelloThenAcknowledgedEvents) {
  std::string addr = z9test::LoopbackForTest(46);
  ASSERT_EQ(Z9Sock_SetBindAddress(addr.c_str()), 0);
  Z9EventServerConfig cfg{{1024, 32000, 32000, 32000}, {0, 0, 0, 0}, 9000};
  // The server lives in a block that the test owns, sized from the same configuration, so it is
  // closed before the block is freed.
  void* block = std::calloc(1, Z9EvtSrv_GetMemSize(&cfg));
  auto* srv = static_cast<Z9EventServer*>(block);
  ASSERT_EQ(Z9EvtSrv_Open(srv, &cfg), 0);
  wb::EventListener l;
  ASSERT_TRUE(l.Connect(addr));
  l.Subscribe(0x09);
  // Server and listener share this thread, so the server advances only when polled. Each round
  // polls once and then tries to receive; 0 after 500 rounds means that no frame came.
  auto next = [&](wb::EventFrame* f) {
    for (int i = 0; i < 500; ++i) {
      Z9EvtSrv_Poll(srv, 1000);
      int r = l.Receive(f, 10);
      if (r != 0) return r;
    }
    return 0;
  };
  wb::EventFrame f;
  ASSERT_EQ(next(&f), 1);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(wb::FormatEvent(f.records[0]).find("event slot=1 class=8 sub=0 "), 0u);
  EXPECT_NE(wb::FormatEvent(f.records[0]).find(" hex=080606"), std::string::npos);
  ASSERT_TRUE(l.Acknowledge());
  // These polls give the server turns to read the acknowledgement before the next event is posted.
  for (int i = 0; i < 50; ++i) Z9EvtSrv_Poll(srv, 1000);
  Z9EvtSrv_PostAppStarted(srv, "COUNTER");
  ASSERT_EQ(next(&f), 1);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_NE(wb::FormatEvent(f.records[0]).find("class=1 sub=5 "), std::string::npos);
  EXPECT_NE(wb::FormatEvent(f.records[0]).find(" text=COUNTER"), std::string::npos);
  Z9EvtSrv_Close(srv);
  std::free(block);
  // A closed connection gives -1, distinct from the 0 for no frame yet.
  EXPECT_EQ(l.Receive(&f, 500), -1);
  Z9Sock_SetBindAddress(nullptr);
}

}  // namespace
