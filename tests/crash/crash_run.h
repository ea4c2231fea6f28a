// crash_run.h: what a test of the crash harness needs to run a workload under the recorder and
// the state builder over its log.
#ifndef VYR_TESTS_CRASH_CRASH_RUN_H
#define VYR_TESTS_CRASH_CRASH_RUN_H

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vyrtest {

// Runs argv with extra environment settings; its exit status, or -signal.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1001;
}

// The ASAN_OPTIONS setting for a workload the recorder is preloaded into: under
// AddressSanitizer the recorder comes before the sanitizer's runtime, which is allowed here.
inline std::string RecorderAsanOptions() {
  std::string options = "ASAN_OPTIONS=";
  if (const char* asan = getenv("ASAN_OPTIONS"); asan != nullptr && *asan != '\0')
    options += std::string(asan) + ":";
  return options + "verify_asan_link_order=0";
}

}  // namespace vyrtest

#endif
