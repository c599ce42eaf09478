// A pty pair made by socat for serial tests: one end is linked where a test
// points a COM port (ROOT/dev/COMn), the other is the peer the test talks
// through. socat runs as a child for the life of the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace z9test {

class PtyPair {
 public:
  // Links `portLink` and `peerLink` (absolute paths; folders are made).
  PtyPair(const std::string& portLink, const std::string& peerLink);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return peer_ >= 0; }
  int peer() const { return peer_; }  // raw, non-blocking

  // Writes every byte to the peer end (waits for room).
  bool Send(const std::vector<uint8_t>& bytes);
  bool SendText(const std::string& bytes) { return Send(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
  // Reads from the peer end until n bytes came or timeoutMs passed without any.
  std::vector<uint8_t> Receive(size_t n, int timeoutMs = 5000);
  // Reads whatever arrives until quietMs pass without a byte.
  std::vector<uint8_t> Drain(int quietMs = 100);

 private:
  pid_t socat_ = -1;
  int peer_ = -1;
};

}  // namespace z9test
