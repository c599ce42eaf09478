// A scripted Modbus peer for the master tests: a TCP listener or a UDP
// socket on a loopback address of the test's own. The test reads each
// request as it arrives and writes whatever reply (or fault) the case needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mbtest {

using Frame = std::vector<uint8_t>;

inline sockaddr_in SockAddr(const std::string& addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

class Peer {
 public:
  ~Peer() { Close(); }
  bool ListenTcp(const std::string& addr, uint16_t port) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = SockAddr(addr, port);
    return bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
  }
  bool OpenUdp(const std::string& addr, uint16_t port) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = SockAddr(addr, port);
    return bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Accepts a pending connection (waits up to timeoutMs).
  bool Accept(int timeoutMs = 2000) {
    if (!Wait(listen_, timeoutMs)) return false;
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // One MBAP frame from the connection, empty when none came in time.
  Frame ReadTcp(int timeoutMs = 2000) {
    Frame head = ReadN(6, timeoutMs);
    if (head.size() < 6) return {};
    uint16_t len = static_cast<uint16_t>(head[4] << 8 | head[5]);
    Frame rest = ReadN(len, timeoutMs);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  void WriteTcp(const Frame& f) {
    if (conn_ >= 0 && !f.empty()) (void)!send(conn_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void CloseConn() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  Frame ReadUdp(int timeoutMs = 2000) {
    if (!Wait(udp_, timeoutMs)) return {};
    uint8_t buf[512];
    socklen_t n = sizeof from_;
    ssize_t got = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &n);
    return got > 0 ? Frame(buf, buf + got) : Frame{};
  }
  void WriteUdp(const Frame& f) {
    (void)!sendto(udp_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }
  // A datagram to the master's socket from another address.
  void WriteUdpFrom(const std::string& addr, const Frame& f) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = SockAddr(addr, 0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
    close(s);
  }
  void Close() {
    CloseConn();
    if (listen_ >= 0) close(listen_);
    if (udp_ >= 0) close(udp_);
    listen_ = udp_ = -1;
  }

 private:
  static bool Wait(int fd, int timeoutMs) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  Frame ReadN(size_t n, int timeoutMs) {
    Frame out;
    while (out.size() < n) {
      if (!Wait(conn_, timeoutMs)) break;
      uint8_t buf[300];
      ssize_t got = recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  int listen_ = -1, conn_ = -1, udp_ = -1;
  sockaddr_in from_{};
};

// A reply to an MBAP request: its id and unit, then the PDU after the unit.
inline Frame MbapReply(const Frame& req, const Frame& pduAfterUnit, int unit = -1, int idDelta = 0) {
  uint16_t id = static_cast<uint16_t>((req[0] << 8 | req[1]) + idDelta);
  uint16_t len = static_cast<uint16_t>(pduAfterUnit.size() + 1);
  Frame f;
  f.reserve(7 + pduAfterUnit.size());
  for (uint8_t b : {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), uint8_t{0}, uint8_t{0},
                    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                    static_cast<uint8_t>(unit < 0 ? req[6] : unit)}) {
    f.push_back(b);
  }
  for (uint8_t b : pduAfterUnit) f.push_back(b);
  return f;
}

}  // namespace mbtest
