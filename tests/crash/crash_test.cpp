// A system crash at any point of a registry workload leaves a store that opens and holds a
// prefix of the committed calls, with everything flushed or committed in a transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/crash_run.h"
#include "support/temp_machine.h"

namespace {

TEST(RegistryCrash, EveryCrashStateOpensAndHoldsAPrefixOfTheCommittedCalls) {
  vyrtest::TempMachine m;
  const std::string dir = m.scratch();
  std::filesystem::create_directories(dir);
  const std::string machine = dir + "/machine", log = dir + "/log", model = dir + "/model";
  std::filesystem::create_directories(machine);
  const std::string asan_options = vyrtest::RecorderAsanOptions();
  ASSERT_EQ(vyrtest::RunProgram(
                {VYR_REGISTRY_CRASH, "workload", model},
                {asan_options, "LD_PRELOAD=" VYR_CRASH_RECORDER, "CRASH_DIR=" + machine,
                 "CRASH_LOG=" + log, "VYRWIN32_ROOT=" + machine, "VYRWIN32_BOOT_ID=crash-test"}),
            0);
  ASSERT_TRUE(std::filesystem::file_size(log) > 0) << "the recorder logged nothing";
  EXPECT_EQ(vyrtest::RunProgram({VYR_CRASH_STATES, "--log", log, "--work", dir + "/work",
                                 "--max-states", "1500", "--", VYR_REGISTRY_CRASH, "check", model},
                                {"VYRWIN32_BOOT_ID=crash-test"}),
            0);
}

}  // namespace
