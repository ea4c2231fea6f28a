// vyrctl task, start, status and stop end to end: the real tool on a fresh machine, launching
// real shell scripts.
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

// Every registry path checked below starts here: the registered tasks, the running entries and the
// watch list are subkeys of this one group.
const std::string kGroupKey = kVersionKey + "\\G";

// Keeper's script uses exec, so sleep takes over the shell's process. The pid the tool records is
// then the sleeping process itself, and killing that pid leaves no child behind.
class VyrctlTasks : public VyrctlGroupTest {
 protected:
  // Runs after a test that stopped at a failed ASSERT too, so sleepers it launched do not linger
  // for their two minutes. The result is ignored because a test may have left nothing to stop.
  void TearDown() override { Ctl({"stop", "G"}); }

  // A script that keeps running until it is stopped (at most two minutes).
  std::string Keeper(const std::string& name) { return Script(name, "exec sleep 120"); }
};

// Signal 0 delivers nothing and just asks whether the process can be signalled. The test for a
// positive pid comes first because kill treats 0 and negative numbers as process groups. A process
// that has ended but has not been waited for still counts as alive here.
bool Alive(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0; }

TEST_F(VyrctlTasks, AddCreatesTheGroupKeysAndShowReadsTheTaskBack) {
  const std::string exe = Keeper("server");
  // The numeric options all have different values (7, 250, 4, 30, 2, 3), so a number stored under
  // the wrong field makes a check below fail.
  Add({"SRV",
       "--exe",
       exe,
       "--params",
       "-p 1",
       "--order",
       "7",
       "--subsystem",
       "Hub",
       "--external",
       "--wait-init",
       "250",
       "--auto-restart",
       "--max-retries",
       "4",
       "--restart-interval",
       "30",
       "--cpu",
       "2",
       "--priority",
       "3",
       "--stdout",
       "/x/out",
       "--stdin",
       "/x/in",
       "--stderr",
       "/x/err",
       "--cwd",
       "/x"});
  EXPECT_TRUE(KeyExists(kGroupKey + "\\RegisteredTasks\\SRV"));
  // The key for running entries exists as soon as a task is added, before anything has been
  // started.
  EXPECT_TRUE(KeyExists(kGroupKey + "\\RunningTasks"));

  ToolRun json = Ctl({"task", "show", "G", "SRV", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Each fragment is searched for on its own, so the order of the fields in the object is left
  // open. The form of a value does matter: external is a JSON boolean, while auto_restart is the
  // number 1.
  for (const char* field :
       {"\"name\":\"SRV\"", "\"parameters\":\"-p 1\"", "\"stdout\":\"/x/out\"",
        "\"stderr\":\"/x/err\"", "\"stdin\":\"/x/in\"", "\"workdir\":\"/x\"", "\"external\":true",
        "\"subsystem\":\"Hub\"", "\"order\":7", "\"disabled\":false", "\"wait_for_init\":250",
        "\"auto_restart\":1", "\"max_retries\":4", "\"restart_interval\":30",
        "\"processor_affinity\":2", "\"process_priority\":3"})
    EXPECT_NE(json.out.find(field), std::string::npos) << field << " in " << json.out;
  EXPECT_NE(json.out.find("\"executable\":\"" + exe + "\""), std::string::npos);

  ToolRun text = Ctl({"task", "show", "G", "SRV"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.Has("Entry Type       = Registered Task\n"));
  EXPECT_TRUE(text.Has("Executable Path  = " + exe + "\n"));
  EXPECT_TRUE(text.Has("Processor Affinity   = 2\n"));
}

TEST_F(VyrctlTasks, AddDerivesNamesAndOrdersAfterTheLastTask) {
  const std::string exe = Script("prog", "exit 0");
  // With no name given, the task is named after its program: the file prog becomes TSK_prog.
  Add({"--exe", exe, "--order", "5"});
  Add({"SECOND", "--exe", exe});
  ToolRun r = Ctl({"task", "list", "G", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Name and order are matched as one fragment, which ties each number to its task. SECOND was
  // added without --order and gets 5 + 1 = 6.
  const size_t first = r.out.find("\"name\":\"TSK_prog\",\"order\":5");
  const size_t second = r.out.find("\"name\":\"SECOND\",\"order\":6");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  // The list follows the startup order, so the task with order 5 is printed before the one with
  // order 6.
  EXPECT_LT(first, second);
  // A task registered without --cpu is not bound to a processor.
  ToolRun show = Ctl({"task", "show", "G", "SECOND", "--json"});
  EXPECT_NE(show.out.find("\"processor_affinity\":-1"), std::string::npos) << show.out;
}

TEST_F(VyrctlTasks, MisuseIsRefusedWithAMessageNamingTheProblem) {
  const std::string exe = Script("prog", "exit 0");
  Add({"A", "--exe", exe});
  // Two cases sit just past a limit: a name of 64 characters where 63 are allowed, and the order
  // 257. The first case depends on task A having been added above.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // in standard error
  } cases[] = {
      {{"task", "add", "G", "A", "--exe", exe}, "already registered"},
      {{"task", "add", "G", "B"}, "--exe"},
      {{"task", "add", "G", "a\\b", "--exe", exe}, "backslash"},
      {{"task", "add", "G", std::string(64, 'n'), "--exe", exe}, "longer than 63"},
      {{"task", "add", "G", "B", "--exe", exe, "--order", "257"}, "--order"},
      {{"task", "show", "G", "NOPE"}, "no task NOPE is registered in group G"},
      {{"task", "remove", "G", "NOPE"}, "no task NOPE"},
      {{"task", "disable", "G", "NOPE"}, "no task NOPE"},
      {{"task", "list", "MISSING"}, "no group MISSING"},
      {{"start", "MISSING"}, "no group MISSING"},
      {{"status", "MISSING"}, "no group MISSING"},
      {{"stop", "G", "NOPE"}, "NOPE: no running-task entry in group G"},
      {{"start"}, "GROUP"},
  };
  for (const Case& c : cases) {
    ToolRun r = Ctl(c.args);
    // Any non-zero status will do here; what is pinned is the wording in standard error that tells
    // the user which argument or name was wrong.
    EXPECT_NE(r.status, 0) << c.args[0] << " " << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << "expected \"" << c.message << "\" in: " << r.err;
  }
  // --replace overwrites; a refused add changed nothing.
  Add({"A", "--exe", exe, "--order", "9", "--replace"});
  // Order 9 can come only from the --replace call, since A was first added without an order and
  // the second add of A was refused.
  ToolRun show = Ctl({"task", "show", "G", "A", "--json"});
  EXPECT_NE(show.out.find("\"order\":9"), std::string::npos) << show.out;
  // B was named in two refused adds, one without --exe and one with order 257. Neither may leave a
  // half-made key.
  EXPECT_FALSE(KeyExists(kGroupKey + "\\RegisteredTasks\\B"));
}

TEST_F(VyrctlTasks, StartLaunchesInStartupOrderSkipsDisabledAndStatusShowsTheRunningTasks) {
  // Each script appends its own line to this file, so the file records which scripts really ran
  // and in what sequence, independently of what the tool prints.
  const std::string log = machine.scratch() + "/order.log";
  // The tasks are registered in the order 30, 10, 20, 25, so a start that followed registration
  // instead of the startup order would give a different log.
  Add({"LAST", "--exe", Script("last", "echo last >> " + log + "; exec sleep 120"), "--order", "30",
       "--external", "--subsystem", "Hub"});
  Add({"FIRST", "--exe", Script("first", "echo first >> " + log), "--order", "10"});
  Add({"OFF", "--exe", Script("off", "echo off >> " + log), "--order", "20", "--disabled"});
  Add({"MID", "--exe", Script("mid", "echo mid $HARVEL_GROUP_NAME >> " + log), "--order", "25"});

  // Taken before the start, as the lower bound for the start time that status reports further
  // down.
  const time_t testStart = time(nullptr);
  ToolRun r = Ctl({"start", "G"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // MID's line also shows that the group's name reaches the script through its environment.
  EXPECT_EQ(vyrtest::ReadFileText(log), "first\nmid G\nlast\n");
  std::vector<std::string> lines = r.lines();
  // One line for each of the four tasks and one summary line. The disabled task keeps its place in
  // the numbering, as [2/4].
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "[1/4] FIRST (order 10): running... done");
  EXPECT_EQ(lines[1], "[2/4] OFF (order 20): skipped (disabled)");
  EXPECT_EQ(lines[2], "[3/4] MID (order 25): running... done");
  // LAST is external, so it is left running and its line ends in a pid that differs from run to
  // run. Searching backwards from position 0 is a test for a prefix.
  EXPECT_EQ(lines[3].rfind("[4/4] LAST (order 30): starting... started, pid ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4],
            "group G: 1 started, 2 ran to completion, 0 already running, 1 skipped, 0 failed");

  ToolRun status = Ctl({"status", "G", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(JsonNumber(status.out, "running"), 1);
  EXPECT_NE(status.out.find("\"name\":\"LAST\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"running\":true,\"executable\":\"" + bin +
                            "/last\","
                            "\"subsystem\":\"Hub\",\"affinity\":\"All Processors\""),
            std::string::npos)
      << status.out;
  // The pid has to agree in three places: the status output, the live process, and the line that
  // start printed for LAST.
  const long pid = JsonNumber(status.out, "pid");
  EXPECT_TRUE(Alive(pid));
  EXPECT_NE(lines[3].find(std::to_string(pid)), std::string::npos);
  // The start time is the process's own (not the machine's boot, read from the wrong field).
  const long started = JsonNumber(status.out, "started");
  // Both bounds allow two seconds of slack, since the times are whole seconds and the two clocks
  // readings may round differently.
  EXPECT_GE(started, static_cast<long>(testStart) - 2) << status.out;
  EXPECT_LE(started, static_cast<long>(time(nullptr)) + 2) << status.out;

  // Started again: the running task is left alone, the others run again.
  ToolRun again = Ctl({"start", "G"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(
      again.Has("[4/4] LAST (order 30): already running (pid " + std::to_string(pid) + ")"));

  // A disabled task named on the command line is started.
  ToolRun named = Ctl({"start", "G", "OFF"});
  EXPECT_EQ(named.status, 0) << named.err;
  // The log has grown over three runs: first, mid and last from the first start; first and mid
  // from the second, where LAST was already running and OFF was skipped; then off alone, because
  // naming a task runs just that one.
  EXPECT_EQ(vyrtest::ReadFileText(log), "first\nmid G\nlast\nfirst\nmid G\noff\n");
}

TEST_F(VyrctlTasks, FailedTasksAreNamedWithTheirErrorsAndTheOthersStillStart) {
  // The three tasks fail in different ways or not at all: one has no program file, one runs and
  // returns 3, one starts normally. GOOD has the last order, so it is reached only if start
  // carries on after both failures.
  Add({"MISSING", "--exe", bin + "/not-there", "--order", "1", "--external"});
  Add({"BAD", "--exe", Script("bad", "exit 3"), "--order", "2"});
  Add({"GOOD", "--exe", Keeper("good"), "--order", "3", "--external"});
  ToolRun r = Ctl({"start", "G"});
  // One failed task is enough for status 1, even though GOOD was started.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.Has("[1/3] MISSING (order 1): FAILED: the executable " + bin + "/not-there does not exist"))
      << r.out;
  EXPECT_TRUE(
      r.Has("[2/3] BAD (order 2): running... FAILED: " + bin + "/bad exited with error code = 3"))
      << r.out;
  EXPECT_TRUE(r.Has("[3/3] GOOD (order 3): starting... started, pid ")) << r.out;
  // The failures are repeated together on standard error, so that someone who discards the
  // progress lines still sees each task with its reason.
  EXPECT_NE(r.err.find("2 task(s) of group G failed:\n  MISSING: the executable"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  BAD: " + bin + "/bad exited with error code = 3"), std::string::npos)
      << r.err;
}

TEST_F(VyrctlTasks, StartWithoutAGroupFolderRefusesTasksThatNeedOne) {
  // Removed from this process's environment, so that the tool it runs next finds no folder there.
  unsetenv("HARVEL_GROUP_FOLDER_NAME");
  Add({"T", "--exe", Script("t", "exit 0")});
  ToolRun r = Ctl({"start", "G"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HARVEL_GROUP_FOLDER_NAME is not set and task T"), std::string::npos)
      << r.err;
  // --folder gives it: the task's default output file lands there.
  ToolRun ok = Ctl({"start", "G", "--folder", folder});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The script prints nothing, so the file is empty. The stat below is what proves that it exists.
  EXPECT_TRUE(vyrtest::ReadFileText(folder + "/T.OUT").empty());
  struct stat st;
  EXPECT_EQ(stat((folder + "/T.OUT").c_str(), &st), 0);
}

TEST_F(VyrctlTasks, StopEndsTasksInReverseStartupOrderAndTakesThemOffTheWatchList) {
  // ONE is the one task with --auto-restart, which is why its watch list entry is the one checked
  // after the start and again after the stop.
  Add({"ONE", "--exe", Keeper("one"), "--order", "1", "--external", "--auto-restart"});
  Add({"TWO", "--exe", Keeper("two"), "--order", "2", "--external"});
  Add({"THREE", "--exe", Keeper("three"), "--order", "3", "--external"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  EXPECT_TRUE(KeyExists(kGroupKey + "\\WatchList\\ONE"));
  ToolRun status = Ctl({"status", "G", "--json"});
  // The search for the pid begins at ONE's name; without that offset it could return the pid of
  // another task's row.
  const long onePid = JsonNumber(status.out, "pid", status.out.find("\"name\":\"ONE\""));
  ASSERT_TRUE(Alive(onePid));

  // One named task only.
  ToolRun two = Ctl({"stop", "G", "TWO"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.lines()[0].rfind("[1/1] TWO: stopped (pid ", 0), 0u) << two.out;
  // Stopping one task removes its running entry and leaves the others' entries alone.
  EXPECT_FALSE(KeyExists(kGroupKey + "\\RunningTasks\\TWO"));
  EXPECT_TRUE(KeyExists(kGroupKey + "\\RunningTasks\\ONE"));

  ToolRun all = Ctl({"stop", "G"});
  EXPECT_EQ(all.status, 0) << all.err;
  std::vector<std::string> lines = all.lines();
  // TWO was stopped before and has no running entry, so two tasks and the summary remain. THREE
  // (order 3) goes first and ONE (order 1) last.
  ASSERT_EQ(lines.size(), 3u) << all.out;
  EXPECT_EQ(lines[0].rfind("[1/2] THREE: stopped", 0), 0u) << all.out;
  EXPECT_EQ(lines[1], "[2/2] ONE: stopped (pid " + std::to_string(onePid) + ")");
  EXPECT_EQ(lines[2], "group G: 2 stopped, 0 not running, 0 failed");
  // An entry left here would keep a deliberately stopped task listed as one to be watched.
  EXPECT_FALSE(KeyExists(kGroupKey + "\\WatchList\\ONE"));
  // Each stopped task keeps its row, in the state "stopped".
  ToolRun after = Ctl({"status", "G"});
  EXPECT_TRUE(after.Has("group G (version 17.0): 0 task(s) running\n")) << after.out;
  // The leading line break makes the name match at the start of a row, not somewhere inside one.
  for (const char* task : {"ONE", "TWO", "THREE"})
    EXPECT_NE(after.out.find(std::string("\n") + task), std::string::npos) << after.out;
  // The trailing blank matters: the heading ends in "running" followed by a line break and does
  // not match, while a row in that state would.
  EXPECT_EQ(after.out.find("running "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("stopped"), std::string::npos) << after.out;
}

TEST_F(VyrctlTasks, StatusRemovesTheEntriesOfTasksThatHaveEnded) {
  Add({"GONE", "--exe", Keeper("gone"), "--external", "--order", "1"});
  Add({"STAYS", "--exe", Keeper("stays"), "--external", "--order", "2"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  ToolRun before = Ctl({"status", "G", "--json"});
  const long gone = JsonNumber(before.out, "pid", before.out.find("\"name\":\"GONE\""));
  ASSERT_TRUE(Alive(gone));
  // SIGKILL cannot be caught, so the process has no chance to tidy up and its running entry stays
  // behind for status to find.
  ASSERT_EQ(kill(static_cast<pid_t>(gone), SIGKILL), 0);
  // Its process ends and releases the task's event; status then sees it has ended.
  ToolRun r;
  // At most 100 tries, 50 ms apart: about five seconds plus the time of the calls. The result that
  // ends the loop has to be kept, because the call that finds the task ended also removes its
  // entry and is the one that reports the removal.
  for (int i = 0; i < 100; ++i) {
    r = Ctl({"status", "G", "--json"});
    if (r.out.find("\"running\":1,") != std::string::npos) break;
    usleep(50 * 1000);
  }
  EXPECT_NE(r.out.find("\"name\":\"GONE\",\"pid\":" + std::to_string(gone) + ",\"running\":false"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"entry_removed\":true"), std::string::npos) << r.out;
  EXPECT_FALSE(KeyExists(kGroupKey + "\\RunningTasks\\GONE"));
  // The clean-up is limited to the dead task; the entry of the one still running stays.
  EXPECT_TRUE(KeyExists(kGroupKey + "\\RunningTasks\\STAYS"));
  // The ended task keeps its row: it exited, and nothing watched how.
  ToolRun text = Ctl({"status", "G"});
  EXPECT_TRUE(text.Has("group G (version 17.0): 1 task(s) running\n")) << text.out;
  EXPECT_NE(text.out.find("\nGONE"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("exited"), std::string::npos) << text.out;
}

TEST_F(VyrctlTasks, StatusCountsAProcessAsTheTasksOnlyWhileItHoldsTheTasksEvent) {
  Add({"UP", "--exe", Keeper("up"), "--external", "--order", "1"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  // A live process that is not the task's (its id given to another program), and one that
  // has ended and been collected.
  const pid_t stranger = fork();
  // If execl fails, _exit ends the child at once, so the copy of the test program does not go on
  // running tests or exit handlers.
  if (stranger == 0) {
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(stranger, 0);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Waiting for the child removes it from the process table. Without this it would remain as a
  // zombie, which still answers signal 0.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const struct {
    const char* task;
    pid_t pid;
  } cases[] = {{"STRANGER", stranger}, {"ENDED", ended}};
  // The entries are forged in the form the tool reads: a value whose name begins with a backslash,
  // holding text such as PID=1234.
  for (const auto& c : cases)
    ASSERT_TRUE(SetString(kGroupKey + "\\RunningTasks\\" + c.task, "\\PID",
                          "PID=" + std::to_string(c.pid)));

  ToolRun r = Ctl({"status", "G", "--json"});
  // Three entries exist, but only UP counts. STRANGER has a live pid, so a check for a living
  // process alone would give 2.
  EXPECT_EQ(JsonNumber(r.out, "running"), 1) << r.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_NE(r.out.find(std::string("\"name\":\"") + c.task +
                         "\",\"pid\":" + std::to_string(c.pid) + ",\"running\":false"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(KeyExists(kGroupKey + "\\RunningTasks\\" + c.task));
  }
  EXPECT_NE(r.out.find("\"name\":\"UP\",\"pid\":"), std::string::npos) << r.out;
  EXPECT_TRUE(KeyExists(kGroupKey + "\\RunningTasks\\UP"));
  // Status drops the false entry but must not touch the process, which belongs to someone else.
  EXPECT_TRUE(Alive(stranger));
  // The stranger is no task of the group, so the stop in TearDown would not end it; it is killed
  // and collected here.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

TEST_F(VyrctlTasks, StatusShowsEachTasksRestartCountFromItsRecord) {
  Add({"LISTED", "--exe", Keeper("listed"), "--external", "--order", "1"});
  Add({"UNLISTED", "--exe", Keeper("unlisted"), "--external", "--order", "2"});
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  // A task outside the startup range is not among the registered tasks listed, and its
  // entry's count is read from its record all the same.
  const std::string registered = kGroupKey + "\\RegisteredTasks\\";
  // The order is changed in the registry while the task runs. That takes it out of the list of
  // registered tasks and leaves its running entry in place.
  ASSERT_TRUE(SetString(registered + "UNLISTED", "order", "0"));
  const struct {
    const char* task;
    DWORD restarts;
  } cases[] = {{"LISTED", 3}, {"UNLISTED", 5}};
  // The counts differ, 3 and 5, so a row that showed the other task's count would be noticed.
  for (const auto& c : cases) ASSERT_TRUE(SetDword(registered + c.task, "RetryCount", c.restarts));
  ToolRun r = Ctl({"status", "G", "--json"});
  for (const auto& c : cases) {
    const size_t at = r.out.find(std::string("\"name\":\"") + c.task + "\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(JsonNumber(r.out, "restarts", at), static_cast<long>(c.restarts)) << c.task;
  }
}

TEST_F(VyrctlTasks, DisableEnableAndRemove) {
  // No order is given, and the first task of an empty group gets order 1, as the messages below
  // show.
  Add({"T", "--exe", Keeper("t"), "--external"});
  ToolRun d = Ctl({"task", "disable", "G", "T"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(Ctl({"start", "G"}).Has("T (order 1): skipped (disabled)"));
  EXPECT_EQ(Ctl({"task", "enable", "G", "T"}).status, 0);
  EXPECT_TRUE(Ctl({"start", "G"}).Has("T (order 1): starting... started, pid"));

  ToolRun running = Ctl({"task", "remove", "G", "T"});
  EXPECT_EQ(running.status, 1);
  // Removal is refused while the task runs, which is why the stop below has to succeed before the
  // second attempt.
  EXPECT_NE(running.err.find("task T is running"), std::string::npos) << running.err;
  ASSERT_EQ(Ctl({"stop", "G"}).status, 0);
  ToolRun removed = Ctl({"task", "remove", "G", "T"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(KeyExists(kGroupKey + "\\RegisteredTasks\\T"));
  EXPECT_EQ(Ctl({"task", "list", "G"}).out, "group G has no registered tasks\n");
}

}  // namespace
