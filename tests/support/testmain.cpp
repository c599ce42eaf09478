// The test programs' main: the runtime wired as at start, then GoogleTest.
#include <gtest/gtest.h>

#include "shell/wiring.h"

int main(int argc, char** argv) {
  Shell_WireSubsystems();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
