// scripts/demo.sh end to end (without its install and build steps): the demo configuration is
// imported into a fresh machine folder, the demo group started, shown, stopped and shut down.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

class VyrctlDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BUILD_DIR", VYR_BUILD_DIR, 1);
    demo = machine.scratch() + "/demo";
  }
  ToolRun Demo(const std::string& folder) {
    return RunProgram("/bin/bash",
                      {VYR_SOURCE_DIR "/scripts/demo.sh", "--no-setup", "--machine", folder},
                      machine.scratch());
  }
  vyrtest::TempMachine machine;
  std::string demo;
};

TEST_F(VyrctlDemo, RunsFromImportToShutdownAndLeavesNothingRunning) {
  ToolRun r = Demo(demo);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // In this order: the group started, its status, the checks, the log, the stop, the shutdown.
  const std::vector<std::string> expected = {
      "[1/4] TSK_PREP (order 1): running... done",
      "[2/4] TSK_HUB (order 2): starting... started, pid",
      "[4/4] TSK_REPORT (order 4): skipped (disabled)",
      "group DEMO: 2 started, 1 ran to completion, 0 already running, 1 skipped, 0 failed",
      "group DEMO (version 17.0): 2 task(s) running",
      "CPU 0",
      "record-load file demo_main: all 2 dependencies present",
      "Running task:",
      "[1/2] TSK_POLL: stopped",
      "[2/2] TSK_HUB: stopped",
      "[1/2] Poll40: running 1 shutdown command(s)... done",
      "2 of 2 subsystem(s) shut down",
      "hub: TSK_HUB up",
      "poller: TSK_POLL up, pid",
      "Poll40: shut down",
      "Hub: shut down",
  };
  size_t at = 0;
  for (const std::string& text : expected) {
    const size_t found = r.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "\"" << text << "\" after offset " << at << " in:\n"
                                        << r.out;
    at = found + text.size();
  }
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;

  // The demo's own machine holds no running task afterwards.
  setenv("VYRWIN32_ROOT", (demo + "/root").c_str(), 1);
  ToolRun status = RunProgram(VYRCTL_PATH, {"status", "DEMO", "--json"}, machine.scratch());
  EXPECT_EQ(JsonNumber(status.out, "running"), 0) << status.out << status.err;
  setenv("VYRWIN32_ROOT", machine.root().c_str(), 1);

  // A second run starts again from a fresh machine in the same folder.
  ToolRun again = Demo(demo);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.Has("group DEMO: 2 started,")) << again.out;
}

TEST_F(VyrctlDemo, RefusesAFolderItDidNotMake) {
  const std::string other = machine.scratch() + "/mine";
  mkdir(other.c_str(), 0755);
  ASSERT_TRUE(vyrtest::WriteFileText(other + "/keep.txt", "data"));
  ToolRun r = Demo(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a demo machine folder"), std::string::npos) << r.err;
  EXPECT_EQ(vyrtest::ReadFileText(other + "/keep.txt"), "data");
}

}  // namespace
