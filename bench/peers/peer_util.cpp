// peer_util.cpp: what the peers share (peer.h).
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "peer.h"

namespace vyrbench {

bool WriteRunScript(const std::string& dir, const Command& command) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string path = dir + "/run";
  {
    std::ofstream run(path);
    // exec replaces the shell, so the process the supervisor watches is the command itself:
    // {"/bin/sleep", "600"} becomes exec '/bin/sleep' '600'.
    run << "#!/bin/sh\nexec";
    for (const std::string& a : command) run << " '" << a << "'";
    run << "\n";
    if (!run.flush()) return false;
  }
  return chmod(path.c_str(), 0755) == 0;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void EndDaemon(pid_t pid, int sig) {
  // Teardown also follows a failed Setup, when the pid may still be -1, and kill takes 0 or -1 to
  // mean many processes.
  if (pid <= 0) return;
  kill(pid, sig);
  const bool ended = PollUntil(
      [&] {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means the child was already collected, so it counts as ended.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      10000);
  if (!ended) {
    // SIGKILL cannot be caught, so the wait after it needs no time limit.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace vyrbench
