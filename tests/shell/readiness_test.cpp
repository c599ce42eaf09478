/*
 * Checks the texts that tell a user how the start went, and the ready message to a service
 * manager. The line and reason tests call functions that turn listener rows, errno values and
 * refusal codes into text. The notify test plays the manager itself: it binds a Unix datagram
 * socket, names it in NOTIFY_SOCKET and reads what Shell_NotifyReady sent.
 */
#include "shell/readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/dataroot.h"

namespace {

// Gives the address in network byte order, as the readiness line expects it, while the ports in
// the rows are plain numbers.
uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(ReadinessLineTest, NamesTheOpenListenersOnly) {
  ShellListener rows[] = {
      {"workbench and Modbus TCP", "tcp", 1502, true, 0, nullptr},
      {"events", "tcp", 9000, false, EADDRINUSE, nullptr},
      {"discovery", "udp", 11173, true, 0, nullptr},
  };
  EXPECT_EQ(Shell_ReadinessLine(Addr("127.0.0.5"), rows, 3),
            "ready: workbench and Modbus TCP on tcp 127.0.0.5:1502, discovery on udp "
            "127.0.0.5:11173");
  // The row at rows + 1 is the closed one, so nothing is left to name.
  EXPECT_EQ(Shell_ReadinessLine(0, rows + 1, 1), "ready: no listener is open");
  EXPECT_EQ(Shell_ReadinessLine(0, rows, 1), "ready: workbench and Modbus TCP on tcp 0.0.0.0:1502");
}

TEST(ReadinessLineTest, ReasonsInTheUsersWords) {
  // Only a key phrase is looked for, so the rest of the wording may change.
  EXPECT_NE(Shell_ListenReason(EADDRINUSE).find("in use"), std::string::npos);
  EXPECT_NE(Shell_ListenReason(EACCES).find("permission"), std::string::npos);
  EXPECT_NE(Shell_ListenReason(EADDRNOTAVAIL).find("not one of this machine's"),
            std::string::npos);
}

TEST(ReadinessLineTest, StartRefusalCarriesCodeAndMeaning) {
  EXPECT_EQ(Shell_StartRefusalText(false, 80), "code file refused: 80, the code image is invalid");
  // A code without a known meaning is shown as the bare number.
  EXPECT_EQ(Shell_StartRefusalText(false, 9999), "code file refused: 9999");
  EXPECT_EQ(Shell_StartRefusalText(false, 80, "the class list runs past the end of the image"),
            "code file refused: 80, the code image is invalid (the class list runs past the end "
            "of the image)");
  // Code 1 only says "refused": the detail takes the place of its meaning.
  EXPECT_EQ(Shell_StartRefusalText(true, 1, "the hot-restart image cannot be read"),
            "hot restart image or code file refused: 1 (the hot-restart image cannot be read)");
  // An empty detail counts as none, so code 1 falls back to its general meaning.
  EXPECT_EQ(Shell_StartRefusalText(false, 1, ""),
            "code file refused: 1, refused (an application runs already, none is stored, or the "
            "request does not fit)");
}

TEST(NotifyReadyTest, SendsReadyToThePathAndIgnoresAbsence) {
  // Without the variable there is nobody to tell, which counts as success.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Shell_NotifyReady(), 0);
  z9test::TempDataRoot root;
  std::string path = root.Dir() + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: copy adds no terminator, and the zeroed structure
  // supplies it.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  path.copy(a.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_EQ(Shell_NotifyReady(), 0);
  char got[16] = {};
  // The message is 7 bytes without a terminator; the zero-filled buffer ends the string for the
  // comparison below. MSG_DONTWAIT makes a missing message fail the test instead of hanging it.
  EXPECT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), 7);
  EXPECT_STREQ(got, "READY=1");
  close(fd);
  // Closing the socket leaves its file behind; removing it too makes path the gone socket of the
  // loop below.
  unlink(path.c_str());
  // Gone socket, relative name, overlong name: refused, said, not fatal.
  for (std::string bad : {path, std::string("relative"), "/" + std::string(200, 'x')}) {
    setenv("NOTIFY_SOCKET", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Shell_NotifyReady(), 1) << bad;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("warning"), std::string::npos);
  }
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
