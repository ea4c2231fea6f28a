// run_self.cpp: running this program again as a child.
#include "run_self.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "commands.h"
#include "common.h"

namespace vyrctl {

int RunSelf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  static char name[] = "vyrctl";
  argv.push_back(name);
  // The pointers aim into copy, since execv wants writable strings and args is const; copy must
  // stay unchanged until the exec.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw CommandFailed("cannot run vyrctl again: " + ErrorText(GetLastError()));
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    // Reached only when the exec fails: _exit leaves the parent's inherited exit handlers alone,
    // and RunSelf returns 127.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vyrctl
