// A system crash at any point of an event-log workload, as the crash harness (tests/crash)
// builds the states a file system may leave from the workload's recorded writes and syncs:
// every state opens and holds a prefix of the reported records, with every synced one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/crash_run.h"
#include "support/temp_machine.h"

namespace {

TEST(EventLogCrashStates, EveryStateOpensAndHoldsAPrefixOfTheReportedRecords) {
  vyrtest::TempMachine m;
  const std::string dir = m.scratch();
  const std::string machine = dir + "/machine", log = dir + "/log";
  std::filesystem::create_directories(machine + "/eventlog");
  ASSERT_EQ(
      vyrtest::RunProgram(
          {VYR_EVENTLOG_CRASH, "workload"},
          {"LD_PRELOAD=" VYR_CRASH_RECORDER, "CRASH_DIR=" + machine, "CRASH_LOG=" + log,
           "VYRWIN32_ROOT=" + machine, "VYRWIN32_BOOT_ID=before-the-crash",
           "VYRWIN32_EVENTLOG_MAX_BYTES=64K", vyrtest::RecorderAsanOptions() + ":detect_leaks=0"}),
      0);
  ASSERT_TRUE(std::filesystem::file_size(log) > 0) << "the recorder logged nothing";
  EXPECT_EQ(vyrtest::RunProgram({VYR_CRASH_STATES, "--log", log, "--work", dir + "/work",
                                 "--max-states", "600", "--", VYR_EVENTLOG_CRASH, "check"},
                                {"VYRWIN32_EVENTLOG_MAX_BYTES=64K"}),
            0);
}

}  // namespace
