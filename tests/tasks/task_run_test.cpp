// Running tasks: reading the entry a launch wrote, the running test (process and event),
// stopping, removing and the two descriptions.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"
#ifndef _WIN32
#include "platform/access/accounts.h"
#endif

using namespace vyrtest;

namespace {

// These tests take running-task entries through their whole life. A launch by CVyrTaskReg, or a
// test writing registry values by hand, makes an entry under Running(name); a CVyrTaskRun is then
// bound to it with UseTaskName and loads its values with ReadReg. IsRunning, StopTask, RemoveTask
// and the dumps work on what was loaded, so the order is bind, read, act. Real child processes
// stand behind the entries where liveness matters, and the fixture keeps their handles until the
// test ends.
const char kChild[] = VYR_TEST_CHILD;

class TaskRunTest : public TaskMachine {
 protected:
  // Children may have ended by now, so the result of TerminateProcess is ignored. The exit code 1
  // differs from the one StopTask gives, which keeps the two ways of ending apart.
  void TearDown() override {
    for (HANDLE h : processes_) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }

  // Launches the test child as external task name; gives its process id.
  DWORD LaunchExternal(const std::string& name, const std::string& params) {
    CVyrTaskReg reg(kGroup);
    EXPECT_EQ(
        1, reg.SetTaskParams3(kChild, name, "", Scratch(name + ".out"), "", Scratch(name + ".err"),
                              params, machine_.scratch(), 1, 1, 0, 0, 0, 5, 10, -1, 1));
    EXPECT_EQ(1, reg.Run()) << reg.GetErrorMessage();
    const std::string pidText = ReadValue(Running(name), "\\PID").Text();
    // The text has the form "PID=4711": skipping four characters leaves "4711" for atol.
    const DWORD pid = static_cast<DWORD>(std::atol(pidText.c_str() + 4));
    // Each right has a user: SYNCHRONIZE for WaitForSingleObject, PROCESS_QUERY_INFORMATION for
    // GetExitCodeProcess and PROCESS_TERMINATE for TearDown.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    if (h != nullptr) processes_.push_back(h);
    return pid;
  }

  // Starts the test child directly (no event, no entry) and keeps its handle.
  HANDLE StartPlain(const std::string& params, DWORD* pid) {
    std::string commandLine = std::string("\"") + kChild + "\" " + params;
    // CreateProcessA takes the command line as a non-const pointer, so it gets a buffer of its
    // own, ended by the zero pushed below.
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(kChild, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return nullptr;
    }
    CloseHandle(info.hThread);
    // The fixture owns the process handle from here on; callers use the returned copy but must not
    // close it, since TearDown does.
    processes_.push_back(info.hProcess);
    *pid = info.dwProcessId;
    return info.hProcess;
  }

  // Owned handles in launch order: back() is the process started last, which the tests use to wait
  // for the child they just launched.
  std::vector<HANDLE> processes_;
};

TEST_F(TaskRunTest, GetPidSkipsFourCharactersAndReadsADecimalNumber) {
  struct Case {
    const char* text;
    DWORD pid;
  };
  // The first four characters are skipped unchecked, so "XXXX12" gives 12, and a text with nothing
  // after them gives 0. The rest is read as atol would: "PID= 42x" drops the blank and stops at
  // the x, and "PID=-1" becomes -1, which wraps to 0xFFFFFFFF as a DWORD.
  for (const Case& c : {Case{"PID=4711", 4711},
                        {"PID=", 0},
                        {"PID", 0},
                        {"XXXX12", 12},
                        {"PID= 42x", 42},
                        {"PID=-1", 0xFFFFFFFFu},
                        {"PID=+7", 7},
                        {"PID=abc", 0}}) {
    ASSERT_TRUE(WriteText(Running("P"), "\\PID", c.text));
    CVyrTaskRun run(kGroup);
    ASSERT_EQ(1, run.UseTaskName("P", 1, 1));
    ASSERT_EQ(1, run.ReadReg(1));
    EXPECT_STREQ(c.text, run.GetPidA());
    EXPECT_EQ(c.pid, run.GetPid()) << c.text;
  }
  // Without a bound name or a read there is no text at all, and the id is still 0.
  CVyrTaskRun fresh(kGroup);
  EXPECT_EQ(0u, fresh.GetPid());
}

TEST_F(TaskRunTest, FreshRecordDoesNothing) {
  CVyrTaskRun run(kGroup);
  // No name is bound yet, so each call returns 0. They also leave no event and no system error
  // behind, which the end of the test checks.
  EXPECT_EQ(0, run.ReadReg(1));
  EXPECT_EQ(0, run.IsRunning());
  EXPECT_EQ(0, run.StopTask());
  EXPECT_EQ(0, run.RemoveTask());
  EXPECT_EQ(0, run.UseTaskName("", 1, 1));
  EXPECT_STREQ("", run.GetExecPath());
  EXPECT_EQ(0u, run.LastSysError());
  EXPECT_STREQ("", run.GetErrorMessage());
  EXPECT_TRUE(ReadEvents().empty());
}

TEST_F(TaskRunTest, UseTaskNameReportsOnlyWhatItIsAskedTo) {
  CVyrTaskRun run(kGroup);
  EXPECT_EQ(0, run.UseTaskName("Missing", 1, 0));
  EXPECT_TRUE(ReadEvents().empty());
  EXPECT_EQ(0, run.UseTaskName("Missing", 1, 1));
  EXPECT_TRUE(Reported("RegOpenKeyEx", Running("Missing")));

  // The last argument governs only the report about the task's own key. A missing group is
  // reported although 0 is passed, and the report names the group's key.
  CVyrTaskRun noGroup("NoSuchGroup");
  EXPECT_EQ(0, noGroup.UseTaskName("T", 1, 0));
  EXPECT_TRUE(Reported("RegOpenKeyEx", vyr_tree::GroupKeyPath("17.0", "NoSuchGroup")));
}

TEST_F(TaskRunTest, ReadsTheEntryALaunchWrote) {
  CVyrTaskReg reg(kGroup);
  // Output and error get different file names, so that mixing up the two values in the entry would
  // show in the getters below.
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "R", "SubR", Scratch("R.out"), "", Scratch("R.err"),
                                  "--sleep 5000", machine_.scratch(), 1, 1, 0, 0, 0, 5, 10, 0, 1));
  ASSERT_EQ(1, reg.Run());
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("R", 1, 1));
  ASSERT_EQ(1, run.ReadReg(1));
  EXPECT_STREQ(kChild, run.GetExecPath());
  EXPECT_STREQ(Scratch("R.out").c_str(), run.GetStdoutFile());
  EXPECT_STREQ(Scratch("R.err").c_str(), run.GetStderrFile());
  EXPECT_STREQ("", run.GetStdinFile());
  EXPECT_STREQ("--sleep 5000", run.GetTaskParam());
  EXPECT_STREQ(machine_.scratch().c_str(), run.GetWorkDir());
  EXPECT_STREQ("SubR", run.SubSystemType());
  EXPECT_STREQ("CPU 0", run.GetProcessorAffinityA());
  EXPECT_NE(0u, run.GetPid());
  EXPECT_EQ(1, run.IsRunning());
  // This launch does not go through LaunchExternal, so TearDown has no handle for the child;
  // stopping it here keeps it from living on after the test.
  EXPECT_EQ(1, run.StopTask());
}

TEST_F(TaskRunTest, IsRunningNeedsTheProcessAndTheEvent) {
  const DWORD pid = LaunchExternal("L", "--sleep 600");
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("L", 1, 0));
  run.ReadReg(0);
  EXPECT_EQ(pid, run.GetPid());
  EXPECT_EQ(1, run.IsRunning());
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(processes_.back(), 10000));
  // There is no second ReadReg: the loaded id is the same as before, so the answer has to come
  // from the state of the process at the time of the call.
  EXPECT_EQ(0, run.IsRunning()) << "the process has ended";

  // A live process without the task's event does not count.
  DWORD livePid = 0;
  ASSERT_NE(nullptr, StartPlain("--sleep 5000", &livePid));
  ASSERT_TRUE(WriteText(Running("NoEvent"), "\\PID", "PID=" + std::to_string(livePid)));
  CVyrTaskRun noEvent(kGroup);
  ASSERT_EQ(1, noEvent.UseTaskName("NoEvent", 1, 0));
  // Read with 0, because this entry has no "\\EXE" value: with 1 that would be reported, and the
  // check for no reports at the end would fail.
  noEvent.ReadReg(0);
  EXPECT_EQ(0, noEvent.IsRunning());

  // An ended process whose event is still held by someone else does not count either.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Global\\Ended.G1");
  ASSERT_NE(nullptr, event);
  // The id is that of task L's ended child. Its handle is still open in processes_, and Windows
  // does not give an id to a new process while a handle to the old one is open.
  ASSERT_TRUE(WriteText(Running("Ended"), "\\PID", "PID=" + std::to_string(pid)));
  CVyrTaskRun ended(kGroup);
  ASSERT_EQ(1, ended.UseTaskName("Ended", 1, 0));
  ended.ReadReg(0);
  EXPECT_EQ(0, ended.IsRunning());
  CloseHandle(event);
  EXPECT_TRUE(SysErrorReports().empty()) << "IsRunning reports nothing";
}

TEST_F(TaskRunTest, StopTaskTerminatesAndRemovesTheEntryAtOnce) {
  LaunchExternal("K", "--sleep 30000");
  HANDLE process = processes_.back();
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("K", 1, 0));
  run.ReadReg(0);
  ASSERT_EQ(1, run.IsRunning());
  EXPECT_EQ(1, run.StopTask());
  // Checked before waiting for the process: the entry must be gone when StopTask returns, not only
  // once the process has ended.
  EXPECT_FALSE(KeyExists(Running("K")));
  // The wait has to come first, since GetExitCodeProcess gives STILL_ACTIVE for a process that has
  // not ended yet.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(process, 10000));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(1067u, code);
  EXPECT_EQ(0, run.IsRunning());
  // StopTask has deleted the key, so a second removal fails and, unlike IsRunning, reports its
  // failure.
  EXPECT_EQ(0, run.RemoveTask()) << "the entry is already gone";
  EXPECT_TRUE(Reported("RegDeleteKey", Running("K")));
}

TEST_F(TaskRunTest, StopTaskLeavesAProcessThatIsNotTheTaskAlone) {
  // The entry names a live process that does not hold the task's event, as when the task has
  // ended and its id was given to another program.
  DWORD livePid = 0;
  HANDLE live = StartPlain("--sleep 5000", &livePid);
  ASSERT_NE(nullptr, live);
  ASSERT_TRUE(WriteText(Running("Reused"), "\\PID", "PID=" + std::to_string(livePid)));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("Reused", 1, 0));
  run.ReadReg(0);
  // The result 1 does not prove that a process was ended; it also covers a task that was not
  // running. Callers that need the entry gone must look at the key or call RemoveTask.
  EXPECT_EQ(1, run.StopTask()) << "nothing needed stopping";
  EXPECT_TRUE(KeyExists(Running("Reused"))) << "the entry stays";
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(live, 200)) << "still alive";
}

TEST_F(TaskRunTest, RemoveTaskDeletesTheEntryAndKeepsTheFields) {
  ASSERT_TRUE(WriteText(Running("Gone"), "\\PID", "PID=5"));
  ASSERT_TRUE(WriteText(Running("Gone"), "\\EXE", "/bin/gone"));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("Gone", 1, 1));
  run.ReadReg(1);
  EXPECT_EQ(1, run.RemoveTask());
  EXPECT_FALSE(KeyExists(Running("Gone")));
  // Only the task's own key goes; the key that holds the running tasks must stay for the others.
  EXPECT_TRUE(KeyExists(RunningTasksKey()));
  EXPECT_EQ(5u, run.GetPid());
}

TEST_F(TaskRunTest, RebindingKeepsTextsTheNewEntryLacks) {
  ASSERT_TRUE(WriteText(Running("One"), "\\PID", "PID=5"));
  ASSERT_TRUE(WriteText(Running("One"), "\\OUT", "one.out"));
  ASSERT_TRUE(WriteText(Running("Two"), "\\PID", "PID=6"));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("One", 1, 1));
  run.ReadReg(1);
  ASSERT_EQ(1, run.UseTaskName("Two", 1, 1));
  // UseTaskName only binds; the texts change with the next ReadReg.
  EXPECT_STREQ("PID=5", run.GetPidA()) << "nothing read yet";
  run.ReadReg(0);
  EXPECT_STREQ("PID=6", run.GetPidA());
  // Entry Two has no "\\OUT" value, so the read leaves the text of entry One in place. A record
  // that is bound again can therefore mix values of two tasks.
  EXPECT_STREQ("one.out", run.GetStdoutFile());
  EXPECT_EQ(0, run.UseTaskName("Three", 1, 0));
  EXPECT_STREQ("PID=6", run.GetPidA());
}

TEST_F(TaskRunTest, ReadRegReportsOnlyTheExecutableAndThePid) {
  ASSERT_TRUE(CreateKeyPath(Running("Empty")));
  CVyrTaskRun quiet(kGroup);
  ASSERT_EQ(1, quiet.UseTaskName("Empty", 1, 1));
  // The read counts as done even when the entry holds no values.
  EXPECT_EQ(1, quiet.ReadReg(0));
  EXPECT_TRUE(ReadEvents().empty());
  CVyrTaskRun loud(kGroup);
  ASSERT_EQ(1, loud.UseTaskName("Empty", 1, 1));
  EXPECT_EQ(1, loud.ReadReg(1));
  const auto reports = SysErrorReports();
  // The other values are missing too but are optional, so just these two are reported, in the
  // order in which they are read.
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("\\EXE", reports[0][2]);
  EXPECT_EQ("\\PID", reports[1][2]);
}

TEST_F(TaskRunTest, DumpsShowDefaultsAndThePid) {
  ASSERT_TRUE(WriteText(Running("D"), "\\EXE", "/bin/d"));
  ASSERT_TRUE(WriteText(Running("D"), "SubSystem", "SubD"));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("D", 1, 0));
  run.ReadReg(0);
  // The collected lines are shared, so what was gathered earlier must go before the comparison.
  DumpLines().clear();
  run.Dump(CollectLine);
  // The entry has no PID value. The dump shows that as an empty text, while the event below says
  // "<not found>".
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\G1",
      "\nEntry Type     = Running Task \n",
      "Task Name        = D",
      "Subsystem Type   = SubD",
      "Executable Path  = /bin/d",
      "Command line     = <none>",
      "Output File      = <default>",
      "Error File       = <default>",
      "Input File       = <none>",
      "Work directory   = <default>",
      "PID              = ",
  };
  EXPECT_EQ(expected, DumpLines());

  testing::internal::CaptureStdout();
  run.Dump(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("\nRegistry path for Quillmar.40 Root  = "));
  // Without a callback the lines go to standard output, each with a line end added. This one ends
  // in a line end already, which gives two.
  EXPECT_NE(std::string::npos, out.find("\nEntry Type     = Running Task \n\n"));
  EXPECT_NE(std::string::npos, out.find("\nPID              = \n"));

  run.Dump2EventLog();
  const std::vector<Event> events = ReadEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
  EXPECT_EQ(0x40001070UL, events[0].id);
  const std::vector<std::string> lines = {
      "Task Name        = D",         "Executable Path  = /bin/d",      "Command line     = <none>",
      "Output File      = <default>", "Error File       = <default>",   "Input File       = <none>",
      "Work directory   = <default>", "PID              = <not found>",
  };
  EXPECT_EQ(lines, events[0].strings);
}

#ifndef _WIN32
// A machine shared by a group: a member sees the owner's task as running (its event is there,
// though the member may not signal it) and cannot stop it.
class SharedTaskRunTest : public TaskRunTest {
 protected:
  void SetUp() override {
    const std::string why = TestAccounts::Unavailable();
    // The skip leaves SetUp before the base part has run. TearDown still runs, and finds no
    // processes to end.
    if (!why.empty()) GTEST_SKIP() << why;
    group_ = accounts_.AddGroup("t");
    ASSERT_FALSE(group_.empty());
    member_ = accounts_.AddAccount("m", group_);
    // The user id 0 is root, who may signal any process, so the stop would not be refused.
    ASSERT_NE(member_.uid, 0u);
    // Named when the machine folder is made, by the first call below.
    SetEnv("VYRWIN32_GROUP", group_);
    TaskRunTest::SetUp();
  }
  void TearDown() override {
    UnsetEnv("VYRWIN32_GROUP");
    TaskRunTest::TearDown();
  }

  TestAccounts accounts_;
  std::string group_;
  TestAccount member_;
};

TEST_F(SharedTaskRunTest, AMemberSeesTheOwnersTaskRunningAndCannotStopIt) {
  LaunchExternal("S", "--sleep 30000");
  // The function's result tells which step went wrong: 1 for binding, 2 for not seeing the task
  // run, 3 for a stop that was not refused.
  EXPECT_EQ(RunAs(&member_,
                  [] {
                    CVyrTaskRun run(kGroup);
                    if (run.UseTaskName("S", 1, 0) != 1) return 1;
                    run.ReadReg(0);
                    if (run.IsRunning() != 1) return 2;
                    return run.StopTask() == 0 ? 0 : 3;
                  }),
            0);
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("S", 1, 0));
  run.ReadReg(0);
  EXPECT_EQ(1, run.IsRunning()) << "the member's stop left it running";
}
#endif

}  // namespace
