// child_wait.h: waiting for a forked child with a time limit, for the registry's process tests.
#ifndef VYR_TESTS_PLATFORM_REGISTRY_CHILD_WAIT_H
#define VYR_TESTS_PLATFORM_REGISTRY_CHILD_WAIT_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace vyrtest {

// The child's exit status (128 + signal for a killed one), or -1 when it has not ended within
// the time given: it is killed then, so that a hang (a deadlock) fails the test instead of
// holding up the run.
inline int WaitAtMost(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vyrtest

#endif
