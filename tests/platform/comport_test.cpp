/*
 * Drives the serial port layer against a pseudo terminal pair: the tests open one end through a
 * COM number and use the other end as the peer. The fixture maps COM0 to COM40 to that same
 * device, so one opening has to be closed before another can succeed. Written bytes go into a ring
 * that a transmit thread empties; holding that thread makes the fill level exact. Host settings
 * and the hold belong to no single port record, so the fixture resets them after each test.
 */
#include "platform/comport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/host/hostsettings.h"
#include "support/dataroot.h"
#include "support/ptypair.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  // The shifted index makes neighbouring blocks of 256 bytes differ, so data lost or moved by a
  // whole block shows up. With seed 7, byte 0 is 7 and byte 256 is 6.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 8));
  return b;
}

// The descriptor of this process open on `path` (the layer keeps it to itself).
int DescriptorOf(const std::string& path) {
  char real[PATH_MAX];
  // The path is a link to the terminal device, while /proc names the device itself, so the link is
  // resolved before comparing.
  if (realpath(path.c_str(), real) == nullptr) return -1;
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[PATH_MAX];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    // The entries "." and ".." are no links and drop out here. readlink adds no NUL, which is why
    // one byte of the buffer was kept back.
    if (n <= 0) continue;
    link[n] = 0;
    if (std::string(link) == real) found = std::atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// Every COM number maps to one socat pty pair of the test's data root.
class ComPortTest : public ::testing::Test {
 protected:
  ComPortTest() : pair(root.HostPath("dev/line"), root.HostPath("dev/peer")) {
    HostSettings s;
    for (int n = 0; n <= 40; ++n) s.comPorts[n] = root.HostPath("dev/line");
    HostSettings_Set(s);
    ComPort_Init(&port);
  }
  ~ComPortTest() override {
    // Released first, so that a test that ended while holding does not leave later tests with a
    // stopped transmitter.
    ComPort_HoldTransmit(false);
    ComPort_Close(&port);
    HostSettings_Set(HostSettings());
  }

  // Writes all bytes, retrying while the ring is full.
  void WriteAll(ComPort* p, const std::vector<uint8_t>& b, size_t piece) {
    for (size_t at = 0; at < b.size();) {
      int n = static_cast<int>(std::min(piece, b.size() - at));
      int r = ComPort_Write(p, n, b.data() + at);
      if (r == 0) continue;
      ASSERT_EQ(r, n);
      at += static_cast<size_t>(n);
    }
  }

  // Order matters: the pair gets its paths from root, so root is built first and destroyed last.
  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  ComPort port;
};

TEST_F(ComPortTest, SettingsTextsAreParsedAndApplied) {
  ASSERT_TRUE(pair.ok());
  // Parity N, O, E, M, S is code 0 to 4. Stop bits 1, 2 and 1.5 are codes 1, 2 and 3, and 1.5 goes
  // to the line as two.
  struct Case {
    const char* text;
    int port;
    uint8_t baud, parity, data, stop;
    speed_t speed;
    tcflag_t size, parityFlags;
    bool twoStops;
  } cases[] = {
      {"COM5:38400,N,8,1", 5, 8, 0, 8, 1, B38400, CS8, 0, false},
      {"COM0:115200,N,8,1", 0, 10, 0, 8, 1, B115200, CS8, 0, false},
      {"com2:9600,n,8,1", 2, 6, 0, 8, 1, B9600, CS8, 0, false},
      {"Com3:300,o,7,2", 3, 1, 1, 7, 2, B300, CS7, PARENB | PARODD, true},
      {"COM40:9600,E,7,2", 40, 6, 2, 7, 2, B9600, CS7, PARENB, true},
      {"COM7:1200,M,6,1.5", 7, 3, 3, 6, 3, B1200, CS6, PARENB | CMSPAR | PARODD, true},
      {"COM8:57600,s,5,1", 8, 9, 4, 5, 1, B57600, CS5, PARENB | CMSPAR, false},
      {"COM9:19200,N,4,2", 9, 7, 0, 4, 2, B19200, CS5, 0, true},  // 4 bits run as 5
  };
  // Parsing and opening must both refuse these texts, and the record stays closed. Among them are
  // port 41, above the limit of 40, a rate that is not supported and a text without stop bits.
  for (const char* text : {"COM41:9600,N,8,1",
                           "COM1:1000,N,8,1",
                           "COM1:9600,X,8,1",
                           "COM1:9600,N,9,1",
                           "COM1:9600,N,3,1",
                           "COM1:9600,N,8,3",
                           "COM1:9600,N,8,1.2",
                           "COM1:9600,N,8",
                           "COM1 9600,N,8,1",
                           "COM123:9600,N,8,1",
                           "COM:9600,N,8,1",
                           "TTY1:9600,N,8,1",
                           ""}) {
    SCOPED_TRACE(text);
    ComPort p;
    ComPort_Init(&p);
    int n = -1;
    ComPortSettings s{};
    EXPECT_FALSE(ComPort_ParseSettings(text, &n, &s));
    EXPECT_EQ(ComPort_Open(&p, text), 0);
    EXPECT_FALSE(ComPort_IsOpen(&p));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComPort p;
    ComPort_Init(&p);
    int n = -1;
    ComPortSettings s{};
    bool parsed = ComPort_ParseSettings(c.text, &n, &s);
    ASSERT_EQ(ComPort_Open(&p, c.text), 1);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(n, c.port);
    EXPECT_TRUE(ComPort_IsOpen(&p));
    EXPECT_EQ(p.port, c.port);
    EXPECT_TRUE(ComPort_IsInUse(c.port));
    ComPortSettings last{};
    ASSERT_TRUE(ComPort_LastSettings(c.port, &last));
    EXPECT_EQ(last.baudCode, c.baud);
    EXPECT_EQ(last.parityCode, c.parity);
    EXPECT_EQ(last.dataBits, c.data);
    EXPECT_EQ(last.stopCode, c.stop);
    termios want{};
    // Size and parity can be checked only in these computed settings; the ones read back from the
    // device below show the rest.
    ASSERT_TRUE(ComPort_LineSettings(last, &want));
    EXPECT_EQ(cfgetospeed(&want), c.speed);
    EXPECT_EQ(want.c_cflag & CSIZE, c.size);
    EXPECT_EQ(want.c_cflag & (PARENB | PARODD | CMSPAR), c.parityFlags);
    EXPECT_EQ((want.c_cflag & CSTOPB) != 0, c.twoStops);
    // On the pty: speed, stop bits and the raw line apply (a pty keeps
    // 8 data bits without parity whatever it is asked).
    int fd = DescriptorOf(root.HostPath("dev/line"));
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // With VMIN and VTIME both 0 a read returns at once with what is there, even if that is
    // nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // The next text opens the same device, so this opening must end first.
    ComPort_Close(&p);
    EXPECT_FALSE(ComPort_IsOpen(&p));
    EXPECT_FALSE(ComPort_IsInUse(c.port));
  }
}

TEST_F(ComPortTest, PortHeldByAnotherRecordOrDeviceIsRefused) {
  ASSERT_EQ(ComPort_Open(&port, "COM1:9600,N,8,1"), 1);
  // The copy keeps the state of this opening and is used again after the port has been closed and
  // opened by another record.
  ComPort copy = port;
  EXPECT_EQ(ComPort_Open(&port, "COM2:9600,N,8,1"), 1);  // already open: nothing changes
  EXPECT_EQ(port.port, 1);
  ComPort other;
  ComPort_Init(&other);
  EXPECT_EQ(ComPort_Open(&other, "COM1:9600,N,8,1"), 0);
  // COM4 maps to the same device, which stays exclusive.
  EXPECT_EQ(ComPort_Open(&other, "COM4:9600,N,8,1"), 0);
  EXPECT_FALSE(ComPort_IsOpen(&other));
  ComPort_Close(&port);
  ASSERT_EQ(ComPort_Open(&other, "COM1:9600,N,8,1"), 1);
  // A copy of the earlier opening no longer reaches the port.
  uint8_t b = 'x';
  EXPECT_EQ(ComPort_Write(&copy, 1, &b), 0);
  EXPECT_EQ(ComPort_Read(&copy, 1, &b), 0);
  // Closing through the stale copy must leave the opening held by other alone.
  ComPort_Close(&copy);
  EXPECT_TRUE(ComPort_IsInUse(1));
  ComPort_Close(&other);
  // No device behind the map: refused, the record stays closed.
  HostSettings s;
  HostSettings_Set(s);
  EXPECT_EQ(ComPort_Open(&other, "COM6:9600,N,8,1"), 0);
  EXPECT_FALSE(ComPort_IsOpen(&other));
  EXPECT_FALSE(ComPort_IsInUse(6));
}

TEST_F(ComPortTest, ARefusedOpenSaysWhy) {
  root.WriteFile("dev/plain", "not a terminal");
  HostSettings s;
  for (int n = 0; n <= 40; ++n) s.comPorts[n] = root.HostPath("dev/line");
  s.comPorts[8] = root.HostPath("dev/plain");
  s.comPorts[9] = root.HostPath("dev/missing");
  HostSettings_Set(s);
  ASSERT_EQ(ComPort_Open(&port, "COM1:9600,N,8,1"), 1);
  EXPECT_STREQ(ComPort_OpenFailure(), "");
  const struct {
    const char* text;
    std::string why;
  } cases[] = {
      {"COM1:1234,N,8,1", "not a port setting"},
      {"LPT1:9600,N,8,1", "not a port setting"},
      {"COM1:9600,N,8,1", "COM1 is open already"},
      {"COM2:9600,N,8,1", "\"" + root.HostPath("dev/line") + "\" is in use"},
      {"COM8:9600,N,8,1", "\"" + root.HostPath("dev/plain") + "\" is not a serial device"},
      {"COM9:9600,N,8,1", "\"" + root.HostPath("dev/missing") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    ComPort other;
    ComPort_Init(&other);
    EXPECT_EQ(ComPort_Open(&other, c.text), 0) << c.text;
    // rfind from position 0 finds only a match at the start, so the message may go on after why.
    EXPECT_EQ(std::string(ComPort_OpenFailure()).rfind(c.why, 0), 0u)
        << c.text << ": " << ComPort_OpenFailure();
  }
}

TEST_F(ComPortTest, PortOnDescriptorZeroIsOpen) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With 0 closed it is the lowest free descriptor, so the port gets it. Code that took 0 for "no
  // port" would fail here.
  close(0);
  int opened = ComPort_Open(&port, "COM3:9600,N,8,1");
  int fd = DescriptorOf(root.HostPath("dev/line"));
  bool isOpen = ComPort_IsOpen(&port);
  int wrote = ComPort_Write(&port, 2, "ok");
  std::vector<uint8_t> got = pair.Receive(2);
  ComPort_Close(&port);
  // The port is closed before this, since dup2 would replace its descriptor underneath it. The
  // checks wait until standard input is back.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(fd, 0);
  EXPECT_TRUE(isOpen);
  EXPECT_EQ(wrote, 2);
  EXPECT_EQ(got, (std::vector<uint8_t>{'o', 'k'}));
}

TEST_F(ComPortTest, ReadsNeverWaitAndPurgeDiscards) {
  ASSERT_EQ(ComPort_Open(&port, "COM3:115200,N,8,1"), 1);
  uint8_t buf[64];
  auto t0 = Clock::now();
  EXPECT_EQ(ComPort_Read(&port, sizeof buf, buf), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(ComPort_HasInput(&port));
  ASSERT_TRUE(pair.SendText("hello"));
  std::string got;
  // The bytes can arrive late and in pieces, so reading goes on for about two seconds at most (400
  // times 5 ms).
  for (int i = 0; i < 400 && got.size() < 5; ++i) {
    int n = ComPort_Read(&port, sizeof buf, buf);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(pair.SendText("stale"));
  for (int i = 0; i < 400 && !ComPort_HasInput(&port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ComPort_HasInput(&port));
  ComPort_PurgeInput(&port);
  EXPECT_FALSE(ComPort_HasInput(&port));
  EXPECT_EQ(ComPort_Read(&port, sizeof buf, buf), 0);
}

TEST_F(ComPortTest, RingTakesAllOrNothing) {
  ASSERT_EQ(ComPort_Open(&port, "COM3:115200,N,8,1"), 1);
  // Nothing leaves the ring while it is held, so its fill level depends on the writes alone.
  ComPort_HoldTransmit(true);
  std::vector<uint8_t> full = Pattern(kComPortRingSize, 7);
  EXPECT_EQ(ComPort_Write(&port, 0, full.data()), 0);
  EXPECT_EQ(ComPort_Write(&port, 2049, Pattern(2049, 1).data()), 0);
  EXPECT_EQ(ComPort_Write(&port, 2048, full.data()), 2048);
  EXPECT_EQ(ComPort_Queued(3), 2048u);
  uint8_t more = 0xAA;
  auto t0 = Clock::now();
  EXPECT_EQ(ComPort_Write(&port, 1, &more), 0);
  // A write to a full ring waits for room before it gives up, here at least 11 ms.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(11));
  ComPort_HoldTransmit(false);
  EXPECT_EQ(pair.Receive(2048), full);
  EXPECT_TRUE(pair.Drain().empty());

  // 2040 queued: 9 more bytes do not fit and none of them go.
  ComPort_HoldTransmit(true);
  std::vector<uint8_t> most = Pattern(2040, 3);
  EXPECT_EQ(ComPort_Write(&port, 1000, most.data()), 1000);
  EXPECT_EQ(ComPort_Write(&port, 1040, most.data() + 1000), 1040);
  // 2040 + 9 is 2049, one over the ring; 2040 + 8 fills it exactly.
  EXPECT_EQ(ComPort_Write(&port, 9, Pattern(9, 5).data()), 0);
  EXPECT_EQ(ComPort_Write(&port, 8, Pattern(8, 5).data()), 8);
  ComPort_HoldTransmit(false);
  std::vector<uint8_t> want = most;
  std::vector<uint8_t> tail = Pattern(8, 5);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(pair.Receive(want.size()), want);
  EXPECT_TRUE(pair.Drain().empty());
}

TEST_F(ComPortTest, SlowReaderReceivesEverythingInOrder) {
  ASSERT_EQ(ComPort_Open(&port, "COM3:115200,N,8,1"), 1);
  std::vector<uint8_t> sent = Pattern(64 * 1024, 11);
  std::vector<uint8_t> got;
  // 64 KiB is 32 times the ring, and the reader pauses after at most 97 bytes, so the writer has
  // to wait for it. An empty Receive ends the loop, so the join returns even when bytes are
  // missing.
  std::thread reader([&] {
    uint8_t buf[97];
    while (got.size() < sent.size()) {
      std::vector<uint8_t> b = pair.Receive(sizeof buf, 3000);
      if (b.empty()) break;
      got.insert(got.end(), b.begin(), b.end());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  WriteAll(&port, sent, 700);
  // Until the join got belongs to the reader thread; only after it can this thread compare the
  // bytes.
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(ComPortTest, CloseUnderWriteLoadSendsNothingToLaterDescriptors) {
  ASSERT_TRUE(pair.ok());
  std::vector<uint8_t> load = Pattern(kComPortRingSize, 9);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ComPort_Open(&port, "COM3:115200,N,8,1"), 1);
    int fd = DescriptorOf(root.HostPath("dev/line"));
    // The peer reads nothing: the line backs up until the transmit thread
    // waits in the device with a full ring behind it.
    for (int i = 0; i < 400 && ComPort_Queued(3) < kComPortRingSize; ++i) {
      ComPort_Write(&port, 512, load.data());
    }
    EXPECT_EQ(ComPort_Queued(3), kComPortRingSize);
    ComPort_Close(&port);
    EXPECT_EQ(ComPort_Queued(3), 0u);
    // The lowest free descriptor is the one the port had: a file takes it.
    std::string file = root.HostPath("reused" + std::to_string(round));
    int reused = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(reused, fd);
    // This gives a transmit thread still using the old number time to write; such bytes would land
    // in the file and give it a size.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    close(reused);
  }
  // Reopened, the port sends what is written now and nothing queued before
  // a close follows (what the line had taken before drains first).
  pair.Drain(200);
  ASSERT_EQ(ComPort_Open(&port, "COM3:115200,N,8,1"), 1);
  std::vector<uint8_t> fresh = Pattern(300, 77);
  ASSERT_EQ(ComPort_Write(&port, 300, fresh.data()), 300);
  // The first bytes received must be the fresh ones, so nothing from the closed ring came before
  // them.
  EXPECT_EQ(pair.Receive(300), fresh);
  EXPECT_TRUE(pair.Drain().empty());
}

}  // namespace
