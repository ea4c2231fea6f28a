// A system crash at any point of a registry workload leaves a store that opens and holds a
// prefix of the committed calls, with everything flushed or committed in a transaction.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_machine.h"

namespace {

// Runs argv with extra environment settings; its exit status, or -signal.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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

TEST(RegistryCrash, EveryCrashStateOpensAndHoldsAPrefixOfTheCommittedCalls) {
  vyrtest::TempMachine m;
  const std::string dir = m.scratch();
  std::filesystem::create_directories(dir);
  const std::string machine = dir + "/machine", log = dir + "/log", model = dir + "/model";
  std::filesystem::create_directories(machine);
  ASSERT_EQ(
      RunProgram({VYR_REGISTRY_CRASH, "workload", model},
                 {"LD_PRELOAD=" VYR_CRASH_RECORDER, "CRASH_DIR=" + machine, "CRASH_LOG=" + log,
                  "VYRWIN32_ROOT=" + machine, "VYRWIN32_BOOT_ID=crash-test"}),
      0);
  ASSERT_TRUE(std::filesystem::file_size(log) > 0) << "the recorder logged nothing";
  EXPECT_EQ(RunProgram({VYR_CRASH_STATES, "--log", log, "--work", dir + "/work", "--max-states",
                        "1500", "--", VYR_REGISTRY_CRASH, "check", model},
                       {"VYRWIN32_BOOT_ID=crash-test"}),
            0);
}

}  // namespace
