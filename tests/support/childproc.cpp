/*
 * Forks a test body and reports how the child ended.
 */
#include "support/childproc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace z9test {

pid_t StartChild(const std::function<void()>& body) {
  // Output still buffered at the fork would be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (pid <= 0) return -1;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int RunInChild(const std::function<void()>& body) { return WaitChild(StartChild(body)); }

int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace z9test
