// A system crash at any point of an event-log workload, as the crash harness (tests/crash)
// builds the states a file system may leave from the workload's recorded writes and syncs:
// every state opens and holds a prefix of the reported records, with every synced one.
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

TEST(EventLogCrashStates, EveryStateOpensAndHoldsAPrefixOfTheReportedRecords) {
  vyrtest::TempMachine m;
  const std::string dir = m.scratch();
  const std::string machine = dir + "/machine", log = dir + "/log";
  std::filesystem::create_directories(machine + "/eventlog");
  ASSERT_EQ(RunProgram({VYR_EVENTLOG_CRASH, "workload"},
                       {"LD_PRELOAD=" VYR_CRASH_RECORDER, "CRASH_DIR=" + machine,
                        "CRASH_LOG=" + log, "VYRWIN32_ROOT=" + machine,
                        "VYRWIN32_BOOT_ID=before-the-crash", "VYRWIN32_EVENTLOG_MAX_BYTES=64K",
                        // Under AddressSanitizer the preloaded recorder comes before its runtime.
                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}),
            0);
  ASSERT_TRUE(std::filesystem::file_size(log) > 0) << "the recorder logged nothing";
  EXPECT_EQ(RunProgram({VYR_CRASH_STATES, "--log", log, "--work", dir + "/work", "--max-states",
                        "600", "--", VYR_EVENTLOG_CRASH, "check"},
                       {"VYRWIN32_EVENTLOG_MAX_BYTES=64K"}),
            0);
}

}  // namespace
