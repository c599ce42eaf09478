// Running a piece of a test in a child process (crash, kill and exit-code
// tests, and a second process beside the test).
#pragma once

#include <sys/types.h>

#include <functional>

namespace z9test {

// Forks; the child runs body and ends with _exit(0) when body returns. The
// parent waits and answers the child's wait status (as from waitpid).
int RunInChild(const std::function<void()>& body);

// Forks and answers the child's pid at once; the child runs body and ends
// with _exit(0). The parent signals or waits for it itself.
pid_t StartChild(const std::function<void()>& body);

// Waits for pid and answers its wait status.
int WaitChild(pid_t pid);

// Exit code of a wait status, or -1 when the child did not exit normally.
int ExitCode(int status);

}  // namespace z9test
