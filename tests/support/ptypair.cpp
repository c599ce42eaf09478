/*
 * Runs socat as a child that joins two linked ptys, then moves bytes through the peer end. The
 * constructor forks, waits for both links and opens the peer; a failure there leaves peer_ at -1,
 * which ok() reports. Send and Receive share that non-blocking descriptor and use poll to wait.
 */
#include "support/ptypair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace z9test {

PtyPair::PtyPair(const std::string& portLink, const std::string& peerLink) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(portLink).parent_path(), ec);
  std::filesystem::create_directories(std::filesystem::path(peerLink).parent_path(), ec);
  // Stale links must go first: the wait below takes their existence as the sign that socat is
  // ready.
  std::filesystem::remove(portLink, ec);
  std::filesystem::remove(peerLink, ec);
  std::string a = "pty,raw,echo=0,link=" + portLink;
  std::string b = "pty,raw,echo=0,link=" + peerLink;
  socat_ = fork();
  if (socat_ == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execlp("socat", "socat", "-d", "-d", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    // _exit keeps the child from running the exit handlers it inherited from the test process.
    _exit(127);
  }
  if (socat_ < 0) return;
  // Waits at most about 5 s (500 x 10 ms).
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(portLink, ec) && std::filesystem::exists(peerLink, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  peer_ = open(peerLink.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer_ >= 0) {
    termios t{};
    tcgetattr(peer_, &t);
    cfmakeraw(&t);
    tcsetattr(peer_, TCSANOW, &t);
  }
}

PtyPair::~PtyPair() {
  if (peer_ >= 0) close(peer_);
  if (socat_ > 0) {
    kill(socat_, SIGTERM);
    waitpid(socat_, nullptr, 0);
  }
}

bool PtyPair::Send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = write(peer_, bytes.data() + done, bytes.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    pollfd q{peer_, POLLOUT, 0};
    if (poll(&q, 1, 2000) != 1) return false;
  }
  return true;
}

std::vector<uint8_t> PtyPair::Receive(size_t n, int timeoutMs) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  while (got.size() < n) {
    pollfd q{peer_, POLLIN, 0};
    // The timeout restarts each round, so it bounds the gap between bytes, not the total.
    if (poll(&q, 1, timeoutMs) != 1) break;
    // For n = 5000, a full first read of 4096 leaves 904.
    size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    ssize_t r = read(peer_, buf, want);
    if (r > 0) got.insert(got.end(), buf, buf + r);
  }
  return got;
}

std::vector<uint8_t> PtyPair::Drain(int quietMs) { return Receive(SIZE_MAX, quietMs); }

}  // namespace z9test
