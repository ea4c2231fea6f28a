// What vyrctl refuses before anything is written, and what it says: numbers out of range or not
// numbers, empty names, an unusable VYRWIN32_ROOT, read-only commands on a machine folder that
// does not exist, a task file that is not a regular file; and `logs --follow` across a rotation.
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

class VyrctlInput : public VyrctlGroupTest {
 protected:
  void SetUp() override {
    VyrctlGroupTest::SetUp();
    ASSERT_EQ(Ctl({"group", "add", "G"}).status, 0);
    Add({"T", "--exe", "/bin/true"});
  }
  // The group's task table as `task list` shows it: what a refused command must leave alone.
  std::string Tasks() { return Ctl({"task", "list", "G"}).out; }
};

struct Case {
  std::vector<std::string> args;
  const char* root;  // VYRWIN32_ROOT for the case; null: the test's machine
  int status;
  const char* message;  // in standard error
};

TEST_F(VyrctlInput, RefusedWithTheRightWordsAndNothingWritten) {
  const std::vector<Case> cases = {
      {{"task", "add", "G", "x", "--exe", "/bin/true", "--max-retries", "-3"},
       nullptr,
       2,
       "--max-retries: -3 is out of range: 0 to 2147483647"},
      {{"task", "add", "G", "x", "--exe", "/bin/true", "--restart-interval", "-10"},
       nullptr,
       2,
       "--restart-interval: -10 is out of range: 0 to 2147483647"},
      {{"task", "add", "G", "x", "--exe", "/bin/true", "--max-retries", "3x"},
       nullptr,
       2,
       "'3x' is not a whole number"},
      {{"task", "set", "G", "T", "--max-retries", "-3"},
       nullptr,
       2,
       "--max-retries: -3 is out of range: 0 to 2147483647"},
      {{"task", "set", "G", "T", "--restart-interval", "1.5"},
       nullptr,
       2,
       "'1.5' is not a whole number"},
      {{"task", "set", "G", "T", "--restart", "sometimes"},
       nullptr,
       2,
       "--restart takes always, on-failure, never"},
      {{"task", "add", "G", "x", "--exe", "/bin/true", "--order", "257"},
       nullptr,
       2,
       "--order: 257 is out of range: 1 to 256"},
      {{"task", "add", "G", "", "--exe", "/bin/true"}, nullptr, 2, "the task name is empty"},
      {{"logs", "G", ""}, nullptr, 2, "the task name is empty"},
      {{"logs", "G", "T", "-n", "abc"},
       nullptr,
       2,
       "--lines: 'abc' is not a whole number (0 to 100000000)"},
      {{"events", "--last", "-1"}, nullptr, 2, "--last: -1 is out of range: 0 to 1000000000"},
      {{"status", "G", "--version"},
       nullptr,
       2,
       "after a command it takes the product version (--version 17.0)"},
      {{"logs", "G", "nosuch"}, nullptr, 1, "group G has no task nosuch"},
      {{"task", "add", "G", "x", "--exe", "/bin/true"}, "", 2, "VYRWIN32_ROOT is set but empty"},
      {{"groups"}, "", 2, "VYRWIN32_ROOT is set but empty"},
      {{"task", "add", "G", "x", "--exe", "/bin/true"},
       "relative/root",
       2,
       "VYRWIN32_ROOT is the relative path 'relative/root'"},
  };
  const std::string before = Tasks();
  ASSERT_NE(before.find("T "), std::string::npos) << before;
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += "'" + a + "' ";
    if (c.root != nullptr) setenv("VYRWIN32_ROOT", c.root, 1);
    ToolRun run = Ctl(c.args);
    setenv("VYRWIN32_ROOT", machine.root().c_str(), 1);
    EXPECT_EQ(run.status, c.status) << what << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << what << run.err;
    EXPECT_EQ(Tasks(), before) << what;
  }
  // No folder was made from a relative root, in the folder the tool ran in.
  EXPECT_NE(access("relative", F_OK), 0);
}

TEST_F(VyrctlInput, ReadOnlyCommandsMakeNoMachineFolder) {
  const std::string absent = machine.scratch() + "/absent";
  const std::vector<std::vector<std::string>> commands = {{"groups"},
                                                          {"status", "G"},
                                                          {"events"},
                                                          {"logs", "G", "T"},
                                                          {"task", "list", "G"},
                                                          {"task", "show", "G", "T"},
                                                          {"group", "list"},
                                                          {"subsystems"},
                                                          {"rld", "list"},
                                                          {"env"},
                                                          {"metrics"}};
  setenv("VYRWIN32_ROOT", absent.c_str(), 1);
  std::vector<ToolRun> runs;
  for (const auto& c : commands) runs.push_back(Ctl(c));
  ToolRun help = Ctl({"groups", "--help"});
  setenv("VYRWIN32_ROOT", machine.root().c_str(), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, 1) << commands[i][0] << ": " << runs[i].err;
    EXPECT_NE(runs[i].err.find("there is no machine folder " + absent), std::string::npos)
        << commands[i][0] << ": " << runs[i].err;
  }
  EXPECT_EQ(help.status, 0);
  struct stat st;
  EXPECT_NE(stat(absent.c_str(), &st), 0) << "a read-only command made the machine folder";
}

TEST_F(VyrctlInput, LogsRefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string fifo = folder + "/T.OUT";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that opened the FIFO and waited for a writer would never end: timeout ends it.
  ToolRun run =
      RunProgram("/usr/bin/timeout", {"20", VYRCTL_PATH, "logs", "G", "T"}, machine.scratch());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(fifo + " is not a regular file (a FIFO)"), std::string::npos) << run.err;
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
  run = Ctl({"logs", "G", "T"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a regular file (a folder)"), std::string::npos) << run.err;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

TEST_F(VyrctlInput, LogsFollowsAcrossRenameAndTruncation) {
  const std::string file = folder + "/T.OUT";
  const std::string shown = folder + "/follow.txt";
  Append(file, "old 1\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen(shown.c_str(), "w", stdout);
    execl(VYRCTL_PATH, VYRCTL_PATH, "logs", "G", "T", "-f", "-n", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Each step waits past the follower's poll (200 ms), so that it sees each state.
  auto step = [] { vyrtest::SleepMs(600); };
  step();
  Append(file, "old 2\n");
  step();
  // Renamed away, a last line into the old file, then a new file under the name.
  ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0);
  Append(file + ".1", "old 3\n");
  step();
  Append(file, "new 1\n");
  step();
  Append(file, "new 2\n");
  step();
  // Truncated in place, then written again.
  { std::ofstream truncate(file, std::ios::trunc); }
  step();
  Append(file, "after truncation\n");
  step();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(vyrtest::ReadFileText(shown), "old 1\nold 2\nold 3\nnew 1\nnew 2\nafter truncation\n");
}

}  // namespace
