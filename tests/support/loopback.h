// A loopback address of its own for the running test, so tests that listen
// on fixed ports can run in parallel (ctest -j starts each test as its own
// process): 127.<net>.x.y with x.y derived from the test's full name and the
// checkout it runs from.
#pragma once

#include <string>

namespace z9test {

std::string LoopbackForTest(int net);

}  // namespace z9test
