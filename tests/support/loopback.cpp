#include "support/loopback.h"

#include <gtest/gtest.h>

#include <functional>

namespace z9test {

std::string LoopbackForTest(int net) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr
                         ? std::string(info->test_suite_name()) + "." + info->name()
                         : std::string("none");
  size_t h = std::hash<std::string>{}(name);
  unsigned x = static_cast<unsigned>(h % 250) + 1;
  unsigned y = static_cast<unsigned>((h / 250) % 250) + 2;
  return "127." + std::to_string(net) + "." + std::to_string(x) + "." + std::to_string(y);
}

}  // namespace z9test
