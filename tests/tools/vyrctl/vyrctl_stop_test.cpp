// vyrctl stop and start end to end with real process trees: a graceful stop that reaches every
// descendant, a stop timeout, leftovers of a crash ended before the next start, a waited-for
// task's timeout, task names matched without regard to case, concurrent starts, and a process
// that only opened a task's event left alone.
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

const std::string kGroupKey = kVersionKey + "\\G";

bool Alive(long pid) { return ProcessRuns(pid); }

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class VyrctlStop : public VyrctlGroupTest {
 protected:
  void TearDown() override {
    Ctl({"stop", "G", "--timeout", "0"});
    for (long pid : Pids()) kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// A task with a background child and a grandchild that double-forks but stays in the session.
std::string TreeBody(const std::string& folder, const std::string& onTerm) {
  return "P=" + folder + "/pids\n" + onTerm +
         "\n"
         "sh -c 'echo $$ >> '$P'; exec sleep 600' &\n"
         "( sh -c 'sh -c \"echo \\$\\$ >> '$P'; exec sleep 601\" &' )\n"
         "echo $$ >> $P\n"
         "while :; do sleep 0.05; done\n";
}

TEST_F(VyrctlStop, TermTrappingTaskCleansUpAndNoDescendantSurvives) {
  Add({"A", "--exe",
       Script("a", TreeBody(folder, "trap 'echo cleaned >> " + folder + "/a.log; exit 0' TERM")),
       "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(3);
  ToolRun r = Ctl({"stop", "G"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("A: stopped")) << r.out;
  EXPECT_EQ(vyrtest::ReadFileText(folder + "/a.log"), "cleaned\n");
  for (long pid : Pids()) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(VyrctlStop, TaskIgnoringTermIsKilledAfterTheTimeoutFromCommandLineOrRegistry) {
  struct Case {
    std::vector<std::string> extra;  // stop's options
    DWORD stored;                    // StopTimeout value, 0: none
  };
  for (const Case& c : {Case{{"--timeout", "0.3"}, 0}, Case{{}, 1}}) {
    Add({"B", "--exe", Script("b", TreeBody(folder, "trap '' TERM")), "--external", "--replace"});
    if (c.stored != 0) {
      ASSERT_TRUE(SetDword(kGroupKey + "\\RegisteredTasks\\B", "StopTimeout", c.stored));
    }
    unlink((folder + "/pids").c_str());
    ASSERT_EQ(Ctl({"start", "G"}).status, 0);
    AwaitPids(3);
    std::vector<std::string> args = {"stop", "G"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolRun r = Ctl(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.Has("B: killed after the stop timeout")) << r.out;
    for (long pid : Pids()) EXPECT_FALSE(Alive(pid)) << pid;
  }
}

// Every process being ended is held through a descriptor: a stop that reaches more processes
// than its soft descriptor limit allows still ends them all, also those of the task it comes to
// after the limit was reached.
TEST_F(VyrctlStop, StopReachesMoreProcessesThanItsDescriptorLimit) {
  const std::string record = "echo $$ >> " + folder + "/pids\n";
  Add({"LAST", "--exe", Script("last", "trap '' TERM\n" + record + "exec sleep 600"), "--external",
       "--order", "1"});
  Add({"MANY", "--exe",
       Script("many", "trap '' TERM\nP=" + folder +
                          "/pids\nfor i in $(seq 48); do sh -c 'echo $$ >> '$P'; exec sleep 600' "
                          "& done\n" +
                          record + "wait"),
       "--external", "--order", "2"});
  // A soft limit that may be raised, and one that may not (the hard limit as low).
  for (const char* limit : {"-Sn 32", "-n 32"}) {
    unlink((folder + "/pids").c_str());
    ASSERT_EQ(Ctl({"start", "G"}).status, 0);
    AwaitPids(50);
    ToolRun r =
        RunProgram("/bin/sh",
                   {"-c", std::string("ulimit ") + limit + " && exec \"$0\" stop G --timeout 0.3",
                    VYRCTL_PATH},
                   machine.scratch());
    EXPECT_EQ(r.status, 0) << limit << r.out << r.err;
    EXPECT_TRUE(r.Has("MANY: killed after the stop timeout (pid ")) << limit << r.out;
    EXPECT_TRUE(r.Has("LAST: killed after the stop timeout (pid ")) << limit << r.out;
    for (long pid : Pids()) EXPECT_FALSE(Alive(pid)) << limit << pid;
  }
}

// A start holds nothing open for the tasks it has started: a group of more tasks than its
// descriptor limit starts whole.
TEST_F(VyrctlStop, StartOfMoreTasksThanTheDescriptorLimitStartsThemAll) {
  const std::string sleeper = Script("sleeper", "echo $$ >> " + folder + "/pids\nexec sleep 600");
  for (int i = 0; i < 40; ++i) Add({"S" + std::to_string(i), "--exe", sleeper, "--external"});
  ToolRun r = RunProgram("/bin/sh", {"-c", "ulimit -Sn 32 && exec \"$0\" start G", VYRCTL_PATH},
                         machine.scratch());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("group G: 40 started, ")) << r.out;
  AwaitPids(40);
}

TEST_F(VyrctlStop, StartAfterACrashThatLeftAnOrphanEndsTheOrphan) {
  Add({"P", "--exe", Script("p", "sh -c 'echo $$ >> " + folder + "/pids; exec sleep 600' &\nwait"),
       "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(1);
  const long orphan = Pids()[0];
  ToolRun s = Ctl({"status", "G", "--json"});
  const long pid = JsonNumber(s.out, "pid");
  ASSERT_GT(pid, 0) << s.out;
  kill(static_cast<pid_t>(pid), SIGKILL);
  SleepMs(100);
  ASSERT_TRUE(Alive(orphan));
  // The orphan still holds the task's event; the start ends it instead of failing with 183.
  ToolRun r = Ctl({"start", "G", "p"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("ended 1 leftover process(es)")) << r.out;
  EXPECT_FALSE(Alive(orphan));
}

TEST_F(VyrctlStop, StopFindsAnUnrecordedTaskByItsEvent) {
  Add({"U", "--exe", Script("u", "echo $$ >> " + folder + "/pids\nexec sleep 600"), "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(1);
  // As if the start had been killed before it recorded the task.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kGroupKey + "\\RunningTasks").c_str(), 0,
                          KEY_ALL_ACCESS, &key),
            0);
  ASSERT_EQ(RegDeleteKeyA(key, "U"), 0);
  RegCloseKey(key);
  ToolRun r = Ctl({"stop", "G"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("U: stopped (no recorded process, 1 process(es))")) << r.out;
  EXPECT_FALSE(Alive(Pids()[0]));
}

TEST_F(VyrctlStop, WaitedForTaskPastItsTimeoutIsStopped) {
  Add({"H", "--exe", Script("h", "echo $$ >> " + folder + "/pids\nsleep 600 &\nwait")});
  ToolRun r = Ctl({"start", "G", "--timeout", "0.3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.Has("still running after the --timeout of 0.3 s")) << r.out;
  for (long pid : Pids()) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(VyrctlStop, InterruptedStartStopsTheWaitedForTaskAndSaysSo) {
  Add({"H", "--exe", Script("h", "echo $$ >> " + folder + "/pids\nsleep 600 &\nwait")});
  const std::string out = machine.scratch() + "/int.out";
  pid_t ctl = fork();
  if (ctl == 0) {
    freopen(out.c_str(), "w", stdout);
    execl(VYRCTL_PATH, VYRCTL_PATH, "start", "G", static_cast<char*>(nullptr));
    _exit(127);
  }
  AwaitPids(1);
  kill(ctl, SIGINT);
  int st = 0;
  waitpid(ctl, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << st;
  const std::string text = vyrtest::ReadFileText(out);
  EXPECT_NE(text.find("interrupted: the task and everything it started were stopped"),
            std::string::npos)
      << text;
  for (long pid : Pids()) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(VyrctlStop, NamesMatchWithoutRegardToCase) {
  Add({"HUB", "--exe", Script("hub", "exec sleep 600"), "--external"});
  ToolRun r = Ctl({"start", "G", "hub"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("HUB (order")) << r.out;
  r = Ctl({"stop", "G", "Hub"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("HUB: stopped")) << r.out;
}

TEST_F(VyrctlStop, ConcurrentStartsOfAGroupStartEachTaskOnce) {
  for (int i = 0; i < 5; ++i)
    Add({"T" + std::to_string(i), "--exe", Script("t", "exec sleep 600"), "--external",
         "--replace"});
  ToolRun a, b;
  std::thread first([&] { a = Ctl({"start", "G"}); });
  std::thread second([&] { b = Ctl({"start", "G"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  auto count = [](const ToolRun& r, const std::string& what) {
    size_t n = 0;
    for (size_t at = r.out.find(what); at != std::string::npos; at = r.out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(a, "started, pid") + count(b, "started, pid"), 5u) << a.out << b.out;
  EXPECT_EQ(count(a, "): already running") + count(b, "): already running"), 5u) << a.out << b.out;
}

// A process older than the task that opened the task's event itself (as a look whether the task
// runs does) did not inherit it from the task: a stop ends the task and leaves that one alone.
TEST_F(VyrctlStop, StopLeavesAnOlderProcessThatOpenedTheTaskEvent) {
  Add({"W", "--exe", Script("w", "echo $$ >> " + folder + "/pids\nexec sleep 600"), "--external"});
  const std::string event = machine.root() + "/objects/Global-W.G";
  const std::string ready = folder + "/observer-ready";
  std::string script = "while [ ! -e '" + event + "' ]; do sleep 0.02; done; exec 7<'" + event +
                       "'; : > '" + ready + "'; exec sleep 600";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
  pid_t observer = -1;
  ASSERT_EQ(posix_spawn(&observer, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  SleepMs(100);  // its start comes clearly before the task's (start times count in ticks)
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(1);
  struct stat st;
  for (int i = 0; i < 300 && stat(ready.c_str(), &st) != 0; ++i) SleepMs(10);
  ASSERT_EQ(stat(ready.c_str(), &st), 0);
  ToolRun r = Ctl({"stop", "G"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("W: stopped (pid")) << r.out;
  EXPECT_FALSE(Alive(Pids()[0]));
  EXPECT_TRUE(Alive(observer));
  kill(observer, SIGKILL);
  waitpid(observer, nullptr, 0);
}

// A recorded process id that now belongs to a younger process (which does not hold the task's
// event) bounds nothing: the task's own, older processes are still found by their event.
TEST_F(VyrctlStop, StopFindsATaskWhoseRecordedIdWentToAYoungerProcess) {
  Add({"R", "--exe", Script("r", "echo $$ >> " + folder + "/pids\nexec sleep 600"), "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  AwaitPids(1);
  SleepMs(100);  // the other process starts clearly after the task (start times count in ticks)
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  pid_t younger = -1;
  ASSERT_EQ(posix_spawn(&younger, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(
      SetString(kGroupKey + "\\RunningTasks\\R", "\\PID", "PID=" + std::to_string(younger)));
  ToolRun r = Ctl({"stop", "G"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.Has("R: stopped")) << r.out;
  EXPECT_FALSE(Alive(Pids()[0]));
  kill(younger, SIGKILL);
  waitpid(younger, nullptr, 0);
}

}  // namespace
