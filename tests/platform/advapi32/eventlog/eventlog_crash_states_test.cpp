// A system crash at any point of an event-log workload, as the crash harness (tests/crash)
// builds the states a file system may leave from the workload's recorded writes and syncs,
// including those where changes of names (a new segment, a stream folder, the head put in
// place) that their folder's sync had not yet made durable are lost: every state opens, holds
// every synced record, and no record that was not reported, each intact. Run as root, the
// owner and a member of the machine's group take turns, each into its own stream.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/crash_run.h"
#include "platform/access/accounts.h"
#include "support/temp_machine.h"

namespace {

void RunCrashStates(const std::vector<std::string>& extra_env) {
  vyrtest::TempMachine m;
  const std::string dir = m.scratch();
  const std::string machine = dir + "/machine", log = dir + "/log";
  std::filesystem::create_directories(machine + "/eventlog");
  // Where a member of the machine's group reaches the machine.
  chmod(m.root().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  std::vector<std::string> env = {"LD_PRELOAD=" VYR_CRASH_RECORDER,
                                  "CRASH_DIR=" + machine,
                                  "CRASH_LOG=" + log,
                                  "VYRWIN32_ROOT=" + machine,
                                  "VYRWIN32_BOOT_ID=before-the-crash",
                                  "VYRWIN32_EVENTLOG_MAX_BYTES=64K",
                                  vyrtest::RecorderAsanOptions() + ":detect_leaks=0"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  ASSERT_EQ(vyrtest::RunProgram({VYR_EVENTLOG_CRASH, "workload"}, env), 0);
  ASSERT_TRUE(std::filesystem::file_size(log) > 0) << "the recorder logged nothing";
  std::vector<std::string> check_env = {"VYRWIN32_EVENTLOG_MAX_BYTES=64K"};
  check_env.insert(check_env.end(), extra_env.begin(), extra_env.end());
  EXPECT_EQ(
      vyrtest::RunProgram({VYR_CRASH_STATES, "--log", log, "--work", dir + "/work", "--max-states",
                           "600", "--lose-unsynced-names", "--", VYR_EVENTLOG_CRASH, "check"},
                          check_env),
      0);
}

TEST(EventLogCrashStates, EveryStateOpensAndHoldsEverySyncedRecordIntact) { RunCrashStates({}); }

TEST(EventLogCrashStates, TwoAccountsStreamsSurviveEveryStateTogether) {
  std::string why = vyrtest::TestAccounts::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  vyrtest::TestAccounts accounts;
  const std::string group = accounts.AddGroup("g");
  ASSERT_FALSE(group.empty());
  vyrtest::TestAccount member = accounts.AddAccount("m", group);
  ASSERT_NE(member.uid, 0u);
  struct group* gr = getgrnam(group.c_str());
  ASSERT_NE(gr, nullptr);
  RunCrashStates({"VYRWIN32_GROUP=" + group, "CRASH_MEMBER=" + std::to_string(member.uid) + ":" +
                                                 std::to_string(member.gid) + ":" +
                                                 std::to_string(gr->gr_gid)});
}

}  // namespace
