// File transfer (kind 19) through the communication server's request path,
// and the discovery answer on a loopback UDP socket.
#include "kernel/commfile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/codestore.h"
#include "kernel/commsrv.h"
#include "support/dataroot.h"
#include "support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kUploadRel = "System_Disk/Orvane/z9.upl";

// The trailing NUL is on by default because names in a request need it; file contents pass false.
Bytes Text(const std::string& s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

struct Answer {
  // 0xFFFF remains when the slot held no answer at all, so that case cannot be mistaken for status
  // 0.
  uint16_t status = 0xFFFF;
  uint8_t sub = 0;
  Bytes data;
};

class CommFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Z9CommServer>();
    // Zeroing comes first, then the sockets are set to kZ9NoSocket, because 0 is itself a valid
    // descriptor and would look like an open connection.
    std::memset(server_.get(), 0, sizeof *server_);
    for (Z9CommSlot& s : server_->slots) s.socket = kZ9NoSocket;
    server_->listenSocket = server_->discoverySocket = kZ9NoSocket;
    Use(0);
    Use(1);
  }
  void TearDown() override { Z9Comm_CloseFileTransfer(server_.get()); }

  void Use(int index) {
    Z9CommSlot& s = server_->slots[index];
    s.flags = kZ9SlotInUse | kZ9SlotTcp;
    s.number = static_cast<uint16_t>(index + 1);
  }

  // Sends one kind-19 frame with this data (sub-command first) through slot
  // index and takes its answer off the slot, as if it had been sent.
  Answer Call(const Bytes& data, int index = 0) {
    // The length word counts the kind byte and the data but not the four bytes before it.
    // Call({3}) therefore sends 'Z' '9' 0 2 19 3.
    const uint16_t len = static_cast<uint16_t>(data.size() + 1);
    Bytes frame = Cat({'Z', '9', static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 19},
                      data);
    EXPECT_EQ(Z9Comm_CollectBytes(server_.get(), index, frame.data(),
                                  static_cast<uint16_t>(frame.size())),
              frame.size());
    uint16_t slot = 0;
    // A result of 0 means no request is left for the caller: the file service has already run
    // inside this call, and any answer is waiting on the slot.
    EXPECT_EQ(Z9Comm_NextRequest(server_.get(), &slot), 0) << "kind 19 is served inside";
    Z9CommSlot& s = server_->slots[index];
    EXPECT_EQ(s.flags & kZ9SlotRequest, 0) << "released";
    Answer a;
    if (!(s.flags & kZ9SlotAnswer)) return a;
    const uint8_t* p = s.answer;
    EXPECT_GE(s.answerLength, 8);
    EXPECT_EQ(p[0], 'Z');
    EXPECT_EQ(p[1], '9');
    EXPECT_EQ((p[2] << 8 | p[3]) + 4, s.answerLength) << "length word counts from byte 4";
    EXPECT_EQ(p[4], 19);
    a.status = static_cast<uint16_t>(p[5] << 8 | p[6]);
    a.sub = p[7];
    a.data.assign(p + 8, p + s.answerLength);
    // Clearing the flag and the lengths plays the part of the sender. While a slot still holds an
    // answer the next one is dropped, and later calls would read stale bytes.
    s.flags &= static_cast<uint16_t>(~kZ9SlotAnswer);
    s.answerLength = s.answerLeft = 0;
    return a;
  }

  // The size field goes out as 0 and the writes that follow still succeed, so the announced size
  // does not limit the transfer.
  Answer Create(const std::string& name) { return Call(Cat(Cat({1}, Be32(0)), Text(name))); }
  Answer Write(const Bytes& bytes) { return Call(Cat(Cat({2}, Be16(static_cast<uint16_t>(bytes.size()))), bytes)); }
  Answer OpenRead(const std::string& name) { return Call(Cat({4}, Text(name))); }

  z9test::TempDataRoot root_;
  std::unique_ptr<Z9CommServer> server_;
};

TEST(CommFileChecksum, ReflectedCrcWithoutFinalInversion) {
  uint32_t c = kZ9FileChecksumStart;
  Z9Comm_UpdateFileChecksum(3, reinterpret_cast<const uint8_t*>("abc"), &c);
  EXPECT_EQ(c, 0x1709BF76u);
  // The value after one piece is the start value of the next, with no closing step in between, so
  // a checksum can be carried from frame to frame. A count of 0 leaves it unchanged and permits a
  // null pointer.
  uint32_t split = kZ9FileChecksumStart;
  Z9Comm_UpdateFileChecksum(1, reinterpret_cast<const uint8_t*>("a"), &split);
  Z9Comm_UpdateFileChecksum(2, reinterpret_cast<const uint8_t*>("bc"), &split);
  EXPECT_EQ(split, c) << "pieces chain";
  uint32_t none = kZ9FileChecksumStart;
  Z9Comm_UpdateFileChecksum(0, nullptr, &none);
  EXPECT_EQ(none, kZ9FileChecksumStart);
}

// Sub-commands 1 to 3 create, write and close; 4 to 6 open, read and close. Both closes answer the
// checksum of the bytes that passed through, so equal values show that the read gave back what was
// written.
TEST_F(CommFileTest, StoreReadBackAndChecksum) {
  EXPECT_EQ(Create("z9.upl").status, 0);
  Answer w = Write(Text("abc", false));
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.sub, 2);
  EXPECT_TRUE(w.data.empty());
  Answer closed = Call({3});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.data, Be32(0x1709BF76));
  EXPECT_EQ(root_.ReadFile(kUploadRel), "abc");

  Answer opened = OpenRead("z9.upl");
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.sub, 4);
  EXPECT_EQ(opened.data, Be32(3));
  Answer r = Call({5});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Cat(Be16(3), Text("abc", false)));
  EXPECT_EQ(Call({5}).data, Be16(0)) << "count 0 at the end";
  Answer again = Call({6});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.sub, 6);
  EXPECT_EQ(again.data, Be32(0x1709BF76));
}

TEST_F(CommFileTest, LargeFileInPiecesAcrossClients) {
  // Written in 1000-byte frames from slot 1, read back in 800-byte pieces
  // from slot 2: the transfer belongs to the server.
  Bytes all;
  for (int i = 0; i < 2500; ++i) all.push_back(static_cast<uint8_t>(i * 7 + i / 256));
  uint32_t expect = kZ9FileChecksumStart;
  Z9Comm_UpdateFileChecksum(static_cast<uint32_t>(all.size()), all.data(), &expect);
  ASSERT_EQ(Create("z9.upl").status, 0);
  // 2500 bytes go out as 1000, 1000 and 500; the min keeps the last piece from running past the
  // end.
  for (size_t at = 0; at < all.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, all.size() - at);
    ASSERT_EQ(Write(Bytes(all.begin() + at, all.begin() + at + n)).status, 0);
  }
  EXPECT_EQ(Call({3}, 1).data, Be32(expect));
  ASSERT_EQ(OpenRead("z9.upl").data, Be32(2500));
  Bytes back;
  for (;;) {
    Answer r = Call({5}, 1);
    ASSERT_EQ(r.status, 0);
    ASSERT_GE(r.data.size(), 2u);
    // A read answer starts with its own count, and count 0 is what ends the loop. At 800 bytes or
    // fewer per answer, 2500 bytes need at least four answers before the empty one.
    const uint16_t count = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
    ASSERT_EQ(count + 2u, r.data.size());
    ASSERT_LE(count, 800);
    if (count == 0) break;
    back.insert(back.end(), r.data.begin() + 2, r.data.end());
  }
  EXPECT_EQ(back, all);
  EXPECT_EQ(Call({6}).data, Be32(expect));
}

TEST_F(CommFileTest, RefusedNamesAndMissingFile) {
  // Path parts, other case, a trailing space and the empty name are refused. For reading, a
  // refused name gets the same status 5 as an absent file, so the answer does not tell the two
  // apart.
  for (const char* name : {"..\\z9.upl", "Z9.UPL", "other.txt", "a/z9.upl", "", "z9.upl "}) {
    Answer a = Create(name);
    EXPECT_EQ(a.status, 2) << name;
    EXPECT_EQ(a.sub, 1);
    EXPECT_EQ(OpenRead(name).status, 5) << name;
  }
  EXPECT_FALSE(root_.Exists("z9.upl"));
  EXPECT_FALSE(root_.Exists(kUploadRel));
  EXPECT_EQ(OpenRead("z9.upl").status, 5) << "absent";
  EXPECT_EQ(OpenRead(std::string(300, 'z')).status, 5) << "longer than 255";
}

TEST_F(CommFileTest, NoFileOpen) {
  // With nothing open, a write answers 3, a read 6, and both closes share 4.
  EXPECT_EQ(Write(Text("abc", false)).status, 3);
  EXPECT_EQ(Call({5}).status, 6);
  EXPECT_EQ(Call({3}).status, 4);
  EXPECT_EQ(Call({6}).status, 4);
  // A refused create leaves nothing open either.
  EXPECT_EQ(Create("other.txt").status, 2);
  EXPECT_EQ(Write(Text("x", false)).status, 3);
}

TEST_F(CommFileTest, FixedStatuses) {
  struct Row {
    uint8_t sub;
    uint16_t status;
  };
  for (Row row : {Row{7, 8}, Row{8, 10}, Row{9, 9}, Row{10, 7}, Row{0, 1}, Row{11, 1}, Row{255, 1}}) {
    Answer a = Call({row.sub});
    EXPECT_EQ(a.status, row.status) << int(row.sub);
    EXPECT_EQ(a.sub, row.sub);
    EXPECT_TRUE(a.data.empty());
  }
  EXPECT_EQ(Call({}).status, 1) << "no sub-command at all";
}

// Status 7 comes back with or without an open file, but an open one is closed as a side effect, so
// the write then finds none.
TEST_F(CommFileTest, SubCommandTenClosesTheOpenFile) {
  ASSERT_EQ(Create("z9.upl").status, 0);
  EXPECT_EQ(Call({10}).status, 7);
  EXPECT_EQ(Write(Text("abc", false)).status, 3);
}

TEST_F(CommFileTest, MalformedRequestsRefusedAndFileKept) {
  ASSERT_EQ(Create("z9.upl").status, 0);
  ASSERT_EQ(Write(Text("ab", false)).status, 0);
  const Bytes malformed[] = {
      {2},                                // write without its count
      {2, 0},                             // half a count
      Cat(Cat({2}, Be16(5)), {'x', 'y'}),  // count beyond the frame
      Cat(Cat({2}, Be16(0xFFFF)), {}),     // count far beyond the frame
      {1, 0, 0, 0},                       // create without a whole size
      Cat(Cat({1}, Be32(3)), Text("z9.upl", false)),  // name without its NUL
      Cat({4}, Text("z9.upl", false)),     // read name without its NUL
      {4},                                // no name at all
  };
  for (const Bytes& m : malformed) {
    Answer a = Call(m);
    EXPECT_EQ(a.status, 1) << "sub " << int(m[0]) << ", " << m.size() << " bytes";
    EXPECT_TRUE(a.data.empty());
  }
  // The open file took none of it and is still open.
  ASSERT_EQ(Write(Text("c", false)).status, 0);
  // The checksum of "abc" shows that neither the file nor the running checksum took a byte from
  // the refused frames. A malformed create or open has to be rejected before it closes the current
  // transfer, as a well-formed one does.
  EXPECT_EQ(Call({3}).data, Be32(0x1709BF76));
  EXPECT_EQ(root_.ReadFile(kUploadRel), "abc");
}

TEST_F(CommFileTest, NewOpenClosesTheOneLeftOpen) {
  ASSERT_EQ(Create("z9.upl").status, 0);
  ASSERT_EQ(Write(Text("first", false)).status, 0);
  // An open for reading closes the file left open (flushing it) first.
  EXPECT_EQ(OpenRead("z9.upl").data, Be32(5));
  ASSERT_EQ(Create("z9.upl").status, 0) << "a create empties the file";
  EXPECT_EQ(Call({3}).data, Be32(kZ9FileChecksumStart));
  EXPECT_EQ(root_.ReadFile(kUploadRel), "");
}

// A write the file system refuses (here: past the process's file size
// limit) ends the transfer; the close then answers no file, never a
// checksum over bytes that are not in the file.
TEST_F(CommFileTest, FailedWriteEndsTheTransfer) {
  ASSERT_EQ(Create("z9.upl").status, 0);
  ASSERT_EQ(Write(Text("abcd", false)).status, 0);
  struct sigaction ignore{}, old{};
  // With the signal ignored, a write past the limit fails with EFBIG; by default it would end the
  // whole test process.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  // Lowering just the soft limit lets the process raise it again afterwards. Four bytes are
  // already in the file and six more would make ten, past the limit of 6.
  small.rlim_cur = 6;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Answer w = Write(Text("efghij", false));
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(w.status, kZ9FileNoWriteFile);
  // The limit is lifted by now, so this refusal shows that the failed write ended the transfer for
  // good.
  EXPECT_EQ(Write(Text("k", false)).status, kZ9FileNoWriteFile);
  Answer closed = Call({3});
  EXPECT_EQ(closed.status, kZ9FileNoFileToClose);
  EXPECT_TRUE(closed.data.empty());
}

// A code download deletes the upload file: a transfer that has it open is
// ended first, for writing and for reading alike.
TEST_F(CommFileTest, CodeDownloadEndsTheUploadTransfer) {
  Z9AppMemory mem;
  Z9Mem_Init(&mem, nullptr);
  Z9DownloadRequest r{};
  r.file = 1;
  r.name = "app";
  ASSERT_EQ(Create("z9.upl").status, 0);
  ASSERT_EQ(Write(Text("abc", false)).status, 0);
  // The code store is handed no pointer to the server, yet its open step ends the server's
  // transfer, so the two are linked through state outside these arguments.
  ASSERT_EQ(Z9Mem_WriteCodeFile(&mem, 2, &r), 0);
  EXPECT_FALSE(root_.Exists(kUploadRel));
  EXPECT_EQ(Write(Text("def", false)).status, kZ9FileNoWriteFile);
  EXPECT_EQ(Call({3}).status, kZ9FileNoFileToClose);
  EXPECT_FALSE(root_.Exists(kUploadRel)) << "nothing wrote into a deleted file";

  ASSERT_EQ(Create("z9.upl").status, 0);
  ASSERT_EQ(Write(Text("abc", false)).status, 0);
  ASSERT_EQ(Call({3}).status, 0);
  ASSERT_EQ(OpenRead("z9.upl").status, 0);
  // The first download was not closed; opening again starts over. The read transfer must end as
  // well, or reads would go on in a file that has been deleted.
  ASSERT_EQ(Z9Mem_WriteCodeFile(&mem, 2, &r), 0);
  EXPECT_EQ(Call({5}).status, kZ9FileNoReadFile);
  EXPECT_EQ(Call({6}).status, kZ9FileNoFileToClose);
  Z9Mem_Exit(&mem);
}

TEST_F(CommFileTest, AnswerDroppedWhileTheSlotStillSends) {
  ASSERT_EQ(Create("z9.upl").status, 0);
  // Straight to the file service with an earlier answer still going out:
  // the sub-command runs, its answer is not written.
  const Bytes frame = {'Z', '9', 0, 2, 19, 3};
  ASSERT_EQ(Z9Comm_CollectBytes(server_.get(), 0, frame.data(), 6), 6);
  // Marks a 7-byte answer as still going out. The 0x55 below is a tracer in the status bytes,
  // which a new answer would overwrite.
  Z9Comm_SetAnswerReady(server_.get(), 0, 7);
  server_->slots[0].answer[5] = 0x55;
  // Called directly with slot number 1, which is index 0. A dropped answer does not mean a skipped
  // request: uploadFile is null afterwards.
  Z9Comm_ServeFileRequest(server_.get(), 1);
  EXPECT_EQ(server_->slots[0].answerLength, 7);
  EXPECT_EQ(server_->slots[0].answer[5], 0x55);
  EXPECT_EQ(server_->uploadFile, nullptr) << "closed all the same";
}

// ---- Discovery ---------------------------------------------------------

TEST(CommDiscoveryText, PortsAndTag) {
  char text[32];
  // The returned length delimits the text, not a terminating NUL. Port 65535 gives the longest
  // answer, 18 characters, which fits the 32-byte buffer.
  const uint16_t n = Z9Comm_DiscoveryAnswer(502, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "disc:502,9000,Z9");
  EXPECT_EQ(std::string(text, Z9Comm_DiscoveryAnswer(65535, text, sizeof text)),
            "disc:65535,9000,Z9");
}

class CommDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = z9test::LoopbackForTest(53);
    // The bind address has to be in place before the discovery socket opens, since the port is
    // fixed and the address is what keeps the test on loopback.
    ASSERT_EQ(Z9Sock_SetBindAddress(addr_.c_str()), 0);
    Z9Sock_Startup();
    ASSERT_EQ(Z9Sock_OpenUdp(kZ9CommDiscoveryPort, &disc_), 0);
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    inet_pton(AF_INET, addr_.c_str(), &any.sin_addr);
    // Port 0 lets the system pick a free port for the peer; the copy in to_ then gets the server's
    // discovery port.
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    to_ = any;
    to_.sin_port = htons(kZ9CommDiscoveryPort);
  }
  void TearDown() override {
    close(peer_);
    Z9Sock_Close(disc_);
    Z9Sock_Cleanup();
    Z9Sock_SetBindAddress(nullptr);
  }
  // Sends a datagram, lets the server answer once, and gives what came back
  // ("" when nothing did within a short wait).
  std::string Ask(const std::string& datagram) {
    EXPECT_EQ(sendto(peer_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(datagram.size()));
    // poll skips a descriptor of -1, so a missing socket shows as a failed expectation. Waiting
    // here keeps the single answer call below from running before the datagram has arrived.
    pollfd in{disc_ == kZ9NoSocket ? -1 : static_cast<int>(disc_), POLLIN, 0};
    EXPECT_EQ(poll(&in, 1, 2000), 1) << "datagram arrived";
    Z9Comm_AnswerDiscovery(disc_, 502);
    pollfd back{peer_, POLLIN, 0};
    // Silence can be seen only by waiting, so a datagram without an answer costs the full 200 ms.
    if (poll(&back, 1, 200) != 1) return "";
    char buf[300];
    ssize_t n = recv(peer_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string addr_;
  Z9Socket disc_ = kZ9NoSocket;
  int peer_ = -1;
  sockaddr_in to_{};
};

TEST_F(CommDiscoveryTest, AnswersExactlyDisc) {
  EXPECT_EQ(Ask("disc"), "disc:502,9000,Z9");
  for (const char* other : {"disc!", "dis", "DISC", "discdisc"}) EXPECT_EQ(Ask(other), "") << other;
  EXPECT_EQ(Ask(std::string(400, 'd')), "") << "longer than the receive buffer";
  // The ignored datagrams must also have been taken off the socket, or this call would meet one of
  // them instead of the new request.
  EXPECT_EQ(Ask("disc"), "disc:502,9000,Z9") << "still answering";
}

}  // namespace
