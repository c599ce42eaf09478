#include "support/loopback.h"

#include <gtest/gtest.h>

#include <functional>

namespace z9test {

std::string LoopbackForTest(int net) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr
                         ? std::string(info->test_suite_name()) + "." + info->name()
                         : std::string("none");
  // The checkout's path too: the same test run from two worktrees at once
  // (a landing beside a local run) gets two addresses.
  size_t h = std::hash<std::string>{}(name + "@" + Z9_SOURCE_DIR);
  unsigned x = static_cast<unsigned>(h % 250) + 1;
  unsigned y = static_cast<unsigned>((h / 250) % 250) + 2;
  return "127." + std::to_string(net) + "." + std::to_string(x) + "." + std::to_string(y);
}

}  // namespace z9test
