// The test programs' main: the runtime wired as at start, then GoogleTest.
#include <gtest/gtest.h>

#include "platform/sockets.h"
#include "shell/wiring.h"

int main(int argc, char** argv) {
  Shell_WireSubsystems();
  // Listeners that a test does not place itself (services the wired runtime
  // starts, on fixed ports) stay on 127.0.0.1: on the wildcard address they
  // would take the port from the tests that run beside them on addresses of
  // their own.
  Z9Sock_SetBindAddress("127.0.0.1");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
