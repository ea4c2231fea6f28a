// vyrctl stop of a task whose descendant left the task's session (setsid), in both ways a stop
// finds a task's processes: a look through /proc (no delegated control group: the descendant
// is found by the task's event it still holds) and the task's own control group (a delegated
// cgroup v2 subtree, here a folder made by the test under the cgroup v2 mount: the descendant
// is found even after it closed every inherited descriptor), and the group's kill of what
// outlives the stop timeout. The control-group cases are skipped where no cgroup v2 folder can
// be made (no cgroup v2 file system, no right to make a folder in it).
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cgroup.h"
#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The cgroup v2 folder of a process relative to the mount.
std::string CgroupOf(long pid) { return vyrtest::CgroupOfProcess(pid); }

enum class Mode { kScan, kCgroup };

class VyrctlCgroupStop : public VyrctlGroupTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    VyrctlGroupTest::SetUp();
    unsetenv("VYRWIN32_CGROUP");
    if (GetParam() != Mode::kCgroup) return;
    subtree = vyrtest::MakeTestCgroup("vyrctl");
    if (subtree.empty()) GTEST_SKIP() << "no cgroup v2 folder can be made here";
    setenv("VYRWIN32_CGROUP", subtree.c_str(), 1);
  }
  void TearDown() override {
    Ctl({"stop", "G", "--timeout", "0"});
    for (long pid : Pids()) kill(static_cast<pid_t>(pid), SIGKILL);
    unsetenv("VYRWIN32_CGROUP");
    if (!subtree.empty()) {
      SleepMs(50);
      vyrtest::RemoveTestCgroup(subtree);
    }
  }

  std::string subtree;  // the delegated subtree (cgroup mode)
};

// The task's script: a descendant that starts a session of its own (closing every descriptor
// beyond 0-2 when closeAll, so that it no longer holds the task's event), then the task waits.
std::string EscapingTask(const std::string& folder, bool closeAll, const std::string& onTerm) {
  const std::string closes = closeAll ? " 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-" : "";
  return "P=" + folder + "/pids\n" + onTerm + "\nsetsid sh -c 'echo $$ >> '$P'; exec sleep 600'" +
         closes + " </dev/null >/dev/null 2>&1 &\necho $$ >> $P\nwhile :; do sleep 0.05; done\n";
}

TEST_P(VyrctlCgroupStop, StopEndsADescendantThatLeftTheSession) {
  const bool cgroup = GetParam() == Mode::kCgroup;
  // Through /proc, a descendant in a session of its own is the task's while it holds the
  // event; in the task's control group it is the task's whatever it closed.
  Add({"E", "--exe", Script("e", EscapingTask(folder, cgroup, "")), "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(2);
  const std::vector<long> pids = Pids();
  for (long pid : pids) {
    ASSERT_TRUE(ProcessRuns(pid)) << pid;
    if (cgroup) {
      EXPECT_NE(CgroupOf(pid).find("/g-G/t-E"), std::string::npos) << CgroupOf(pid);
    }
  }
  ToolRun r = Ctl({"stop", "G"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("E: stopped")) << r.out;
  for (long pid : pids) EXPECT_FALSE(ProcessRuns(pid)) << pid;
  if (cgroup) {
    // The emptied group is removed, and the next start makes it again.
    std::error_code ec;
    bool left = false;
    for (auto it = std::filesystem::recursive_directory_iterator(subtree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      left = left || it->path().filename() == "t-E";
    EXPECT_FALSE(left);
  }
}

TEST_P(VyrctlCgroupStop, WhatOutlivesTheTimeoutIsKilledWithEveryNewcomer) {
  // The task ignores SIGTERM and keeps forking children that leave its session.
  Add({"K", "--exe",
       Script("k", "P=" + folder +
                       "/pids\ntrap '' TERM\necho $$ >> $P\nwhile :; do setsid sh -c 'trap \"\" "
                       "TERM; echo $$ >> '$P'; exec sleep 600' </dev/null >/dev/null 2>&1 & "
                       "sleep 0.05; done\n"),
       "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(3);
  ToolRun r = Ctl({"stop", "G", "--timeout", "0.3"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("K: killed after the stop timeout")) << r.out;
  SleepMs(100);
  for (long pid : Pids()) EXPECT_FALSE(ProcessRuns(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Modes, VyrctlCgroupStop, ::testing::Values(Mode::kScan, Mode::kCgroup),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::kScan ? "Scan" : "Cgroup";
                         });

// A VYRWIN32_CGROUP that is no control group leaves the tasks where they start: they run and
// stop as without one.
TEST_F(VyrctlGroupTest, ANamedSubtreeThatIsNoControlGroupIsNotUsed) {
  setenv("VYRWIN32_CGROUP", machine.scratch().c_str(), 1);
  Add({"N", "--exe", Script("n", "echo $$ >> " + folder + "/pids\nexec sleep 600"), "--external"});
  ToolRun s = Ctl({"start", "G"});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  ToolRun r = Ctl({"stop", "G"});
  unsetenv("VYRWIN32_CGROUP");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("N: stopped")) << r.out;
  const long pid = std::stol(ReadFileText(folder + "/pids"));
  EXPECT_FALSE(ProcessRuns(pid));
}

}  // namespace
