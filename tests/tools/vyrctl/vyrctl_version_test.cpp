// vyrctl subsystems, shutdown, rld, groups and env end to end: the real tool on a fresh machine
// whose registry this test fills.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Runs the real vyrctl program against a registry that each test fills first, then checks its exit
// status, standard output and standard error. Subsystems, record-load files and groups are read
// from keys below kVersionKey, while the env tests use the machine and user environment keys
// instead. The steps within a test build on one another: registry values, scripts and the log file
// left by one run are the starting point of the next. HARVELETC lives in the environment of the
// test process, so SetUp clears it and the test that needs it sets it at a chosen point.
const std::string kSubSystems = kVersionKey + "\\SubSystems";
const std::string kRlds = kVersionKey + "\\Default\\Registered recload files";

class VyrctlVersion : public VyrctlGroupTest {
 protected:
  void SetUp() override {
    VyrctlGroupTest::SetUp();
    // A value from the developer's shell, or one left by an earlier test in the same process,
    // would otherwise reach the tool and defeat the check for the unset variable.
    unsetenv("HARVELETC");
  }
};

// Hub is written first and has no ShutdownOrder, yet it must come last: the orders 20, 50 and the
// default 90 decide the positions, not the order of creation.
TEST_F(VyrctlVersion, SubsystemsAreListedInShutdownOrderWithTheirValidity) {
  const std::string cmd = Script("down", "exit 0");
  ASSERT_TRUE(SetString(kSubSystems + "\\Hub", "ShutdownCommand", cmd));  // default order 90
  ASSERT_TRUE(SetString(kSubSystems + "\\Poll40", "ShutdownCommand", cmd));
  ASSERT_TRUE(SetDword(kSubSystems + "\\Poll40", "ShutdownOrder", 20));
  ASSERT_TRUE(SetMulti(kSubSystems + "\\Poll40", "TaskList", {"TSK_POLL", "TSK_P2"}));
  // No file of this name is created under bin, so the command cannot be found and the subsystem
  // must be reported as not valid.
  ASSERT_TRUE(SetString(kSubSystems + "\\Broken", "ShutdownCommand", bin + "/missing"));
  ASSERT_TRUE(SetDword(kSubSystems + "\\Broken", "ShutdownOrder", 50));

  ToolRun r = Ctl({"subsystems", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Position, name, order and validity are matched as one piece of text, so a single find proves
  // all four belong to the same entry and no offsets need comparing.
  const size_t poll = r.out.find("{\"position\":1,\"name\":\"Poll40\",\"order\":20,\"valid\":true");
  const size_t broken =
      r.out.find("{\"position\":2,\"name\":\"Broken\",\"order\":50,\"valid\":false");
  const size_t hub = r.out.find("{\"position\":3,\"name\":\"Hub\",\"order\":90,\"valid\":true");
  EXPECT_NE(poll, std::string::npos) << r.out;
  EXPECT_NE(broken, std::string::npos) << r.out;
  EXPECT_NE(hub, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"tasks\":[\"TSK_POLL\",\"TSK_P2\"]"), std::string::npos) << r.out;

  // The filter drops Broken alone; the two subsystems whose script exists stay.
  ToolRun valid = Ctl({"subsystems", "--valid"});
  ASSERT_EQ(valid.status, 0) << valid.err;
  EXPECT_TRUE(valid.Has("Poll40")) << valid.out;
  EXPECT_TRUE(valid.Has("Hub")) << valid.out;
  EXPECT_FALSE(valid.Has("Broken")) << valid.out;

  // Another version has none.
  ToolRun other = Ctl({"subsystems", "--version", "18.0"});
  EXPECT_EQ(other.status, 0) << other.err;
  // An empty result is a plain message with status 0, not an error, and the whole output is
  // compared.
  EXPECT_EQ(other.out, "version 18.0 has no subsystems\n");
}

TEST_F(VyrctlVersion, ShutdownRunsTheCommandsInShutdownOrderAndNamesFailures) {
  // Each script appends its own name here, so the lines of the file show which commands ran and in
  // what order, across all the runs of this test.
  const std::string log = machine.scratch() + "/shutdown.log";
  ASSERT_TRUE(
      SetString(kSubSystems + "\\Hub", "ShutdownCommand", Script("hub", "echo hub >> " + log)));
  ASSERT_TRUE(SetString(kSubSystems + "\\Poll40", "ShutdownCommand",
                        Script("poll", "echo poll >> " + log)));
  ASSERT_TRUE(SetDword(kSubSystems + "\\Poll40", "ShutdownOrder", 20));

  ToolRun all = Ctl({"shutdown"});
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  // Hub was registered first, but order 20 comes before the default 90, so poll is logged first.
  EXPECT_EQ(vyrtest::ReadFileText(log), "poll\nhub\n");
  EXPECT_TRUE(all.Has("[1/2] Poll40: running 1 shutdown command(s)... done\n")) << all.out;
  EXPECT_TRUE(all.Has("2 of 2 subsystem(s) shut down\n")) << all.out;

  // The lower-case argument finds the key Hub, and only that subsystem runs: the log gains one hub
  // line and no second poll.
  ToolRun one = Ctl({"shutdown", "hub"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(vyrtest::ReadFileText(log), "poll\nhub\nhub\n");

  ToolRun unknown = Ctl({"shutdown", "Nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no subsystem Nope in version 17.0"), std::string::npos);

  // A command that exits with a non-zero code fails the shutdown; a missing one is a warning.
  const std::string bad = Script("bad", "exit 3");
  // Only the command is replaced. Poll40 keeps its ShutdownOrder of 20 and so is still the first
  // to run.
  ASSERT_TRUE(SetString(kSubSystems + "\\Poll40", "ShutdownCommand", bad));
  ASSERT_TRUE(SetString(kSubSystems + "\\Hub", "ShutdownCommand", bin + "/gone"));
  // Poll40 fails first, yet the warning about Hub's command must still appear, so one failure does
  // not end the shutdown.
  ToolRun failed = Ctl({"shutdown"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.Has("Poll40: running 1 shutdown command(s)... FAILED: " + bad +
                         " exited with error code = 3"))
      << failed.out;
  EXPECT_TRUE(failed.Has("warning: shutdown command not found: " + bin + "/gone")) << failed.out;
  // The summary counts 1, not 2: Hub's absent command gives a warning and is not added to the
  // failures.
  EXPECT_NE(failed.err.find("1 subsystem(s) failed to shut down:\n  Poll40: "), std::string::npos)
      << failed.err;
}

TEST_F(VyrctlVersion, RecordLoadFilesAreListedAndTheirDependenciesChecked) {
  const std::string etc = machine.scratch() + "/etc";
  mkdir(etc.c_str(), 0755);
  // Only base.rld exists at first. The file for codes is left out until later, so that the same
  // check can be seen to fail and then pass.
  ASSERT_TRUE(vyrtest::WriteFileText(etc + "/base.rld", "x"));
  ASSERT_TRUE(SetString(kRlds + "\\main", "Description", "Main records"));
  // The spaces around codes are deliberate. The JSON list must show the name as it is stored,
  // while the check must trim it to reach codes.rld.
  ASSERT_TRUE(SetMulti(kRlds + "\\main", "DependList", {"base", " codes "}));
  ASSERT_TRUE(SetDword(kRlds + "\\main", "Recommended", 1));
  ASSERT_TRUE(SetString(kRlds + "\\base", "Description", "Base"));

  // This has to run before setenv below, since it tests the message for a variable that is not
  // set.
  ToolRun unset = Ctl({"rld", "check", "main"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(unset.err.find("HARVELETC is not set"), std::string::npos) << unset.err;

  // The tool is a child process and takes the variable from this one. It stays set for the rest of
  // the test.
  setenv("HARVELETC", etc.c_str(), 1);
  ToolRun list = Ctl({"rld", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("{\"name\":\"main\",\"description\":\"Main records\","
                          "\"recommended\":true,\"dependencies\":[{\"name\":\"base\","
                          "\"present\":true},{\"name\":\" codes \",\"present\":false}]}"),
            std::string::npos)
      << list.out;

  ToolRun missing = Ctl({"rld", "check", "main"});
  EXPECT_EQ(missing.status, 1);
  // Each dependency gets a line in DependList order, with the full path built from the folder, the
  // trimmed name and .rld.
  EXPECT_TRUE(missing.Has("present  " + etc + "/base.rld\nMISSING  " + etc + "/codes.rld\n"))
      << missing.out;
  EXPECT_NE(missing.err.find("record-load file main lacks dependencies: " + etc + "/codes.rld"),
            std::string::npos)
      << missing.err;

  // Creating the one absent file is the only change, so the different result of the next check can
  // come from nothing else.
  ASSERT_TRUE(vyrtest::WriteFileText(etc + "/codes.rld", "x"));
  ToolRun ok = Ctl({"rld", "check", "main"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.Has("record-load file main: all 2 dependencies present in " + etc)) << ok.out;

  ToolRun unknown = Ctl({"rld", "check", "other"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no record-load file other is registered in version 17.0"),
            std::string::npos);
}

TEST_F(VyrctlVersion, GroupsListsTheKeysWithAGroupId) {
  ASSERT_TRUE(SetString(kVersionKey + "\\G1", "GroupID", "1"));
  ASSERT_TRUE(SetString(kVersionKey + "\\G2", "GroupID", "2"));
  // This makes the key SubSystems beside G1 and G2. It has no GroupID, so the exact comparison
  // below fails if the tool lists every subkey as a group.
  ASSERT_TRUE(SetString(kSubSystems + "\\Hub", "ShutdownCommand", "x"));

  ToolRun all = Ctl({"groups", "--all", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "{\"version\":\"17.0\",\"groups\":[{\"name\":\"G1\",\"id\":\"1\"},"
            "{\"name\":\"G2\",\"id\":\"2\"}]}\n");
  // Without the membership library only --all lists anything.
  ToolRun members = Ctl({"groups"});
  EXPECT_EQ(members.status, 0) << members.err;
  EXPECT_EQ(members.out, "version 17.0: no member groups\n");
  // The hint about --all goes to standard error, which leaves the one line on standard output
  // unchanged for scripts.
  EXPECT_NE(members.err.find("--all"), std::string::npos);

  ToolRun missing = Ctl({"groups", "--all", "--version", "9.9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("version 9.9 is not installed"), std::string::npos) << missing.err;
}

TEST_F(VyrctlVersion, EnvShowsWhatTheEnvironmentKeysSetAndApplyRunsACommandWithIt) {
  const std::string machineEnv = "System\\CurrentControlSet\\Control\\Session Manager\\Environment";
  ASSERT_TRUE(SetString(machineEnv, "VYR_BASE", "/opt/base"));
  // The value refers to VYR_BASE, set just above in the same key and not in the environment, so
  // expansion must use the values being applied: %VYR_BASE%/bin becomes /opt/base/bin.
  ASSERT_TRUE(SetString(machineEnv, "VYR_BIN", "%VYR_BASE%/bin", REG_EXPAND_SZ));
  ASSERT_TRUE(SetString("Environment", "VYR_USER", "me", REG_SZ, HKEY_CURRENT_USER));
  setenv("VYR_USER", "me", 1);  // unchanged: not shown

  ToolRun json = Ctl({"env", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // VYR_USER is left out because the key and the current environment both say me; only differences
  // are printed.
  EXPECT_EQ(json.out, "{\"VYR_BASE\":\"/opt/base\",\"VYR_BIN\":\"/opt/base/bin\"}\n");

  // The single quotes of a shell are not needed here: the argument goes to /bin/sh as it stands,
  // and that shell expands both variables from the environment vyrctl gave it.
  ToolRun apply = RunProgram(
      VYRCTL_PATH, {"env", "--apply", "--", "/bin/sh", "-c", "echo \"$VYR_BIN|$VYR_USER\""},
      machine.scratch());
  EXPECT_EQ(apply.status, 0) << apply.err;
  EXPECT_EQ(apply.out, "/opt/base/bin|me\n");

  ToolRun noCommand = Ctl({"env", "--apply"});
  // Status 2 marks wrong usage, unlike the 1 that the other tests expect for a failed operation.
  EXPECT_EQ(noCommand.status, 2);
  EXPECT_NE(noCommand.err.find("--apply needs a command"), std::string::npos);
  ToolRun cannot = Ctl({"env", "--apply", "--", bin + "/nothing"});
  // 127 is the status shells use for a command that cannot be found.
  EXPECT_EQ(cannot.status, 127);
  EXPECT_NE(cannot.err.find("cannot run " + bin + "/nothing"), std::string::npos);
}

// Nothing is written below HKEY_CURRENT_USER, so the user key does not exist. The tool must name
// it on standard error, still print the machine's variables, and end with status 0.
TEST_F(VyrctlVersion, EnvNamesAMissingUserEnvironmentKey) {
  const std::string machineEnv = "System\\CurrentControlSet\\Control\\Session Manager\\Environment";
  ASSERT_TRUE(SetString(machineEnv, "VYR_ONLY", "1"));
  ToolRun r = Ctl({"env"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VYR_ONLY=1\n");
  EXPECT_NE(r.err.find("no key HKEY_CURRENT_USER\\Environment"), std::string::npos) << r.err;
}

}  // namespace
