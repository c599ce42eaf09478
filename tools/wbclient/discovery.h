// Discovery of runtimes: the datagram "disc" to UDP port 11173 (of one
// address or a broadcast address); each runtime answers its sender with
// "disc:<tcp port>,<event port>,Z9".
#pragma once

#include <string>
#include <vector>

namespace wb {

inline constexpr unsigned short kDiscoveryPort = 11173;

struct DiscoveryAnswer {
  std::string from;   // the answering address
  std::string text;   // the answer as it came
};

// Sends one "disc" to address and collects the answers that arrive within
// waitMs. `local` (optional) is the local address to bind. False with *error
// when the datagram cannot be sent.
bool Discover(const std::string& address, const std::string& local, int waitMs,
              std::vector<DiscoveryAnswer>* answers, std::string* error);

}  // namespace wb
