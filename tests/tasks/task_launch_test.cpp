// Task launch: real launches of vyr_test_child, waited for and external, with their redirect
// files, environment, processor binding, running-task entry, watch-list entry and event.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

// Path of the child program, set when the tests are built. The launches also expect it back
// unchanged, as the child's argv[0], in the \EXE value and in the status messages.
const char kChild[] = VYR_TEST_CHILD;

// The child's report: each key with its values in order.
std::map<std::string, std::vector<std::string>> ReadReport(const std::string& path) {
  // Values are kept in a vector because a key such as argv or env is repeated, one line per value,
  // and the tests compare them in that order.
  std::map<std::string, std::vector<std::string>> report;
  std::istringstream in(vyrtest::ReadFileText(path));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' alone, so "env=QM40_PROCESS_PRIORITY_ENV=7" becomes key "env" with
    // value "QM40_PROCESS_PRIORITY_ENV=7". A line without '=' is dropped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    report[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return report;
}

// Matches a complete NAME=value entry, so asking for "X=7" does not accept "X=70". To test for a
// name whatever its value, use HasEnvName.
bool HasEnv(const std::map<std::string, std::vector<std::string>>& report, const std::string& var) {
  auto it = report.find("env");
  if (it == report.end()) return false;
  for (const std::string& e : it->second) {
    if (e == var) return true;
  }
  return false;
}

bool HasEnvName(const std::map<std::string, std::vector<std::string>>& report,
                const std::string& name) {
  auto it = report.find("env");
  if (it == report.end()) return false;
  for (const std::string& e : it->second) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The added
    // '=' keeps a longer name that begins with the same letters from matching.
    if (e.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

// Waits until the process with this id has ended (at most about ten seconds).
bool WaitForExit(DWORD pid) {
  // An id that can no longer be opened counts as ended, so a child that finished before this call
  // does not fail the test. SYNCHRONIZE is the right the wait below needs.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == nullptr) return true;
  const DWORD result = WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return result == WAIT_OBJECT_0;
}

// Probes by opening the named event. A named event exists as long as some process has a handle to
// it, so the handle is closed at once; otherwise the probe itself would keep the event alive and
// falsify later checks.
bool EventExists(const std::string& name) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

// Turns a \PID value into a number: "PID=1234" gives 1234. Text without the prefix gives 0, as
// does "PID=0", so callers that need a real process check for a result other than 0.
DWORD PidOf(const std::string& pidText) {
  return pidText.rfind("PID=", 0) == 0 ? static_cast<DWORD>(std::atol(pidText.c_str() + 4)) : 0;
}

// A task is bound to its processor just after it has been created, so the children whose
// binding is looked at wait a moment before they report or end.
class TaskLaunchTest : public TaskMachine {
 protected:
  // A task running the test child with these parameters.
  void Setup(CVyrTaskReg& reg, const std::string& name, const std::string& params, int external,
             LONG affinity = -1) {
    // The redirect files are named after the task, so tasks set up under different names do not
    // mix their output. No input file, no wait-for-init time and no auto restart are set; the
    // final 4 is the priority.
    ASSERT_EQ(1, reg.SetTaskParams3(kChild, name, "", Scratch(name + ".out"), "",
                                    Scratch(name + ".err"), params, machine_.scratch(), external, 1,
                                    0, 0, 0, 5, 10, affinity, 4));
  }
};

TEST_F(TaskLaunchTest, WaitedTaskGetsItsFilesParametersDirectoryAndEnvironment) {
  const std::string in = Scratch("input.txt");
  ASSERT_TRUE(vyrtest::WriteFileText(in, "from the input file\n"));
  // Both files exist with content before the launch, so the comparisons after it tell appending
  // from truncating: the earlier line must come first.
  ASSERT_TRUE(vyrtest::WriteFileText(Scratch("W.out"), "earlier output\n"));
  ASSERT_TRUE(vyrtest::WriteFileText(Scratch("W.err"), "earlier error\n"));
  CVyrTaskReg reg(kGroup);
  // The third-last zero-based settings matter here: external is 0, so Run waits for the child,
  // affinity 0 asks for a real processor rather than for no binding, and 7 is the priority looked
  // for in the environment.
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "W", "", Scratch("W.out"), in, Scratch("W.err"),
                                  "--sleep 200 --report " + Scratch("W.rep") +
                                      " --cat --stderr \"two words\" --stdout done",
                                  machine_.scratch(), 0, 1, 0, 0, 0, 5, 10, 0, 7));
  EXPECT_EQ(1, reg.Run());
  EXPECT_EQ(0u, reg.LastSysError());
  // Shows three things at once: the old content is kept, --cat could read the redirected input
  // file, and the child's own text follows it.
  EXPECT_EQ("earlier output\nfrom the input file\ndone\n", vyrtest::ReadFileText(Scratch("W.out")));
  EXPECT_EQ("earlier error\ntwo words\n", vyrtest::ReadFileText(Scratch("W.err")));

  auto report = ReadReport(Scratch("W.rep"));
  // The quotes in the parameters group words and are gone on arrival: \"two words\" reaches the
  // child as one argument, which is why it is a single element here.
  const std::vector<std::string> argv = {kChild,           "--sleep", "200",      "--report",
                                         Scratch("W.rep"), "--cat",   "--stderr", "two words",
                                         "--stdout",       "done"};
  EXPECT_EQ(argv, report["argv"]);
  ASSERT_EQ(1u, report["cwd"].size());
  // The child's directory is compared with the resolved form of the scratch path, not with the
  // text that was passed to the launch.
  const std::string here = FullPath(machine_.scratch());
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(here, report["cwd"][0]);
  EXPECT_TRUE(HasEnv(report, "QM40_PROCESS_PRIORITY_ENV=7"));
  EXPECT_FALSE(HasEnvName(report, "HARVEL_PROCESS_NAME")) << "only external tasks get their name";
  // Comparing the whole vector also requires that the child reported its affinity exactly once,
  // with processor 0 alone in it.
  EXPECT_EQ(std::vector<std::string>{"0"}, report["affinity"]) << "affinity 0 binds to processor 0";
  // The priority variable stays set in the launcher; nothing is recorded for a waited task.
  ASSERT_TRUE(vyrtest::HasEnv("QM40_PROCESS_PRIORITY_ENV"));
  EXPECT_EQ("7", vyrtest::GetEnv("QM40_PROCESS_PRIORITY_ENV"));
  EXPECT_FALSE(KeyExists(Running("W")));
}

// For a waited task that ran, LastSysError carries the child's exit code: --exit 3 makes RunEx
// return 0 and the code read 3. It is not a system error, so no report may be made.
TEST_F(TaskLaunchTest, WaitedTaskFailsWithItsExitCode) {
  CVyrTaskReg reg(kGroup);
  Setup(reg, "X", "--exit 3", 0);
  EXPECT_EQ(0, reg.RunEx(1));
  EXPECT_EQ(3u, reg.LastSysError());
  EXPECT_EQ(std::string(kChild) + " exited with error code = 3", reg.GetErrorMessage());
  EXPECT_TRUE(SysErrorReports().empty()) << "an exit code is not reported";
}

TEST_F(TaskLaunchTest, CommandLineIsTheQuotedPathAndOneBlank) {
  CVyrTaskReg reg(kGroup);
  Setup(reg, "Q", "", 0);
  EXPECT_EQ(1, reg.Run());
  // Without parameters the child gets its path alone; with them, exactly as given.
  CVyrTaskReg withParams(kGroup);
  // The doubled blanks are deliberate. They reach the child's command line but only separate
  // arguments, so no empty argument may appear in the list below; the backslash stays literal
  // because no quote follows it.
  Setup(withParams, "P", "--report " + Scratch("P.rep") + "  --stdout  a\\b", 0);
  EXPECT_EQ(1, withParams.Run());
  auto report = ReadReport(Scratch("P.rep"));
  const std::vector<std::string> argv = {kChild, "--report", Scratch("P.rep"), "--stdout", "a\\b"};
  EXPECT_EQ(argv, report["argv"]);
}

TEST_F(TaskLaunchTest, MissingInputFileStartsNothing) {
  CVyrTaskReg reg(kGroup);
  // External and auto restart are both on, so a launch that got further would leave a running
  // entry, a watch-list entry, an environment variable and an event. The checks below look for
  // each of these.
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "I", "", Scratch("I.out"), Scratch("nowhere.txt"),
                                  Scratch("I.err"), "--touch " + Scratch("started"),
                                  machine_.scratch(), 1, 1, 0, 0, 1, 5, 10, -1, 1));
  EXPECT_EQ(0, reg.Run());
  EXPECT_EQ(2u, reg.LastSysError());
  EXPECT_STREQ("Error creating input file, error code=2\n", reg.GetErrorMessage());
  EXPECT_TRUE(Reported("CreateFile", Scratch("nowhere.txt")));
  // Gives a child started by mistake time to create its file; without the pause the next check
  // could pass merely because it came too early.
  vyrtest::SleepMs(200);
  EXPECT_EQ("", vyrtest::ReadFileText(Scratch("started")));
  EXPECT_FALSE(KeyExists(Running("I")));
  EXPECT_FALSE(KeyExists(WatchListKey()));
  EXPECT_FALSE(vyrtest::HasEnv("HARVEL_PROCESS_NAME"));
  // The event was released: a new launch can create it.
  EXPECT_FALSE(EventExists("Global\\I.G1"));
}

TEST_F(TaskLaunchTest, UnopenableOutputFileIsReported) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(
      1, reg.SetTaskParams3(kChild, "O", "", Scratch("no/such/dir/O.out"), "", Scratch("O.err"), "",
                            machine_.scratch(), 0, 1, 0, 0, 0, 5, 10, -1, 1));
  EXPECT_EQ(0, reg.Run());
  // The exact code for a missing directory is left open. What must hold is that the message
  // carries the same number as LastSysError.
  EXPECT_NE(0u, reg.LastSysError());
  EXPECT_EQ("Error creating output file, error code=" + std::to_string(reg.LastSysError()) + "\n",
            reg.GetErrorMessage());
  EXPECT_TRUE(Reported("CreateFile", Scratch("no/such/dir/O.out")));
}

TEST_F(TaskLaunchTest, ExternalTaskIsRecordedAndHoldsItsEvent) {
  CVyrTaskReg reg(kGroup);
  // The sleep of 1500 ms keeps the child, and with it its event, alive while the entry is
  // examined. The error file is left empty to show that a default one is not recorded.
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "E", "SubE", Scratch("E.out"), "", "",
                                  "--report " + Scratch("E.rep") + " --sleep 1500",
                                  machine_.scratch(), 1, 1, 0, 0, 0, 5, 10, 0, 2));
  ASSERT_EQ(1, reg.Run()) << reg.GetErrorMessage();
  const std::string entry = Running("E");
  const std::string pidText = ReadValue(entry, "\\PID").Text();
  const DWORD pid = PidOf(pidText);
  ASSERT_NE(0u, pid) << pidText;
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), ReadValue(entry, "\\PID").type);
  const std::string status = reg.GetErrorMessage();
  // Only the beginning is compared, because the handle value after "Phandle=" differs from run to
  // run. The process id is known from the entry and is looked for separately.
  EXPECT_EQ(0u, status.rfind("Process creation status is SUCCESS(err=0) for '" +
                                 std::string(kChild) + "' ::Phandle=",
                             0))
      << status;
  EXPECT_NE(std::string::npos, status.find(" PID=" + std::to_string(pid))) << status;

  EXPECT_EQ(kChild, ReadValue(entry, "\\EXE").Text());
  EXPECT_EQ("CPU 0", ReadValue(entry, "ProcessorAffinity").Text());
  EXPECT_EQ(Scratch("E.out"), ReadValue(entry, "\\OUT").Text());
  EXPECT_FALSE(ReadValue(entry, "\\ERR").found) << "a default error file is not recorded";
  EXPECT_FALSE(ReadValue(entry, "\\INP").found);
  EXPECT_EQ(machine_.scratch(), ReadValue(entry, "\\CWD").Text());
  EXPECT_EQ("SubE", ReadValue(entry, "SubSystem").Text());
  EXPECT_FALSE(KeyExists(WatchListKey())) << "no auto restart, no watch list";

  // Must come before WaitForExit, since it relies on the child still sleeping.
  EXPECT_TRUE(EventExists("Global\\E.G1")) << "the task holds its event";
  EXPECT_FALSE(vyrtest::HasEnv("HARVEL_PROCESS_NAME")) << "removed from the launcher";
  // The report is read only after the child has ended, so that it is complete.
  ASSERT_TRUE(WaitForExit(pid));
  auto report = ReadReport(Scratch("E.rep"));
  // The id the child sees for itself must equal the one recorded in the entry, which ties the \PID
  // value to the process really started.
  EXPECT_EQ(std::vector<std::string>{std::to_string(pid)}, report["pid"]);
  EXPECT_TRUE(HasEnv(report, "HARVEL_PROCESS_NAME=E"));
  EXPECT_TRUE(HasEnv(report, "QM40_PROCESS_PRIORITY_ENV=2"));
  // reg is still in scope here, so this also shows that the launcher keeps no handle to the event;
  // one left open would make the event outlive the child.
  EXPECT_FALSE(EventExists("Global\\E.G1")) << "the event ends with the task";
}

// The event doubles as the lock against starting a task twice: its name is built from task and
// group, and creating it while the first child holds it gives 183, ERROR_ALREADY_EXISTS.
TEST_F(TaskLaunchTest, SecondLaunchWhileTheFirstRunsFailsWith183) {
  CVyrTaskReg reg(kGroup);
  Setup(reg, "S", "--sleep 1500", 1);
  ASSERT_EQ(1, reg.Run());
  // Remembered before the second launch, so that it can be shown afterwards that the refused
  // launch did not overwrite the entry.
  const DWORD pid = PidOf(ReadValue(Running("S"), "\\PID").Text());
  CVyrTaskReg again(kGroup);
  Setup(again, "S", "--touch " + Scratch("second"), 1);
  EXPECT_EQ(0, again.Run());
  EXPECT_EQ(183u, again.LastSysError());
  EXPECT_STREQ("Error creating event object, error code=183\n", again.GetErrorMessage());
  bool reported = false;
  // Looks through all reports instead of expecting a fixed position, since other calls may have
  // reported too. The size is tested first because r[0] and r[1] are read without a bounds check.
  for (const auto& r : SysErrorReports())
    reported |= r.size() == 2 && r[0] == "183" && r[1] == "CreateEvent";
  EXPECT_TRUE(reported);
  EXPECT_EQ(pid, PidOf(ReadValue(Running("S"), "\\PID").Text())) << "entry untouched";
  ASSERT_TRUE(WaitForExit(pid));
  // Checked after the first child has ended, which gave a wrongly started second one ample time to
  // create its file.
  EXPECT_EQ("", vyrtest::ReadFileText(Scratch("second")));
  // Once the first has ended its event is gone and the task starts again.
  EXPECT_EQ(1, again.Run());
  WaitForExit(PidOf(ReadValue(Running("S"), "\\PID").Text()));
}

// The child gets no parameters and may end at once. The entries can still be read then, because a
// child's ending does not remove them; both must hold the same process id text.
TEST_F(TaskLaunchTest, AutoRestartPutsTheTaskOnTheWatchList) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "A", "", Scratch("A.out"), "", Scratch("A.err"), "",
                                  machine_.scratch(), 1, 1, 0, 0, 1, 5, 10, -1, 1));
  ASSERT_EQ(1, reg.Run());
  const std::string pidText = ReadValue(Running("A"), "\\PID").Text();
  ASSERT_NE(0u, PidOf(pidText));
  EXPECT_EQ(pidText, ReadValue(Watched("A"), "\\PID").Text());
  EXPECT_EQ(kChild, ReadValue(Watched("A"), "\\EXE").Text());
  EXPECT_EQ("All Processors", ReadValue(Running("A"), "ProcessorAffinity").Text());
  WaitForExit(PidOf(pidText));
}

TEST_F(TaskLaunchTest, ProcessorBindingFollowsTheAffinity) {
  // One affinity setting with the text expected in the entry and the processor the child should
  // report. A null bound means the child must not be tied to a single processor.
  struct Case {
    LONG affinity;
    const char* entry;
    const char* bound;
  };
  const unsigned processors = std::thread::hardware_concurrency();
  // Covers a processor number, the value for no binding (-1) and a number past the last of 32 (0
  // to 31), which is treated as no binding.
  for (const Case& c :
       {Case{3, "CPU 3", "3"}, {-1, "All Processors", nullptr}, {32, "All Processors", nullptr}}) {
    // Processor 3 exists only with at least four processors. hardware_concurrency may return 0
    // when the count is unknown, and then the case is left out as well.
    if (c.affinity == 3 && processors < 4) continue;
    // Adding 1 keeps the minus sign out of the task and file names: 3, -1 and 32 give B4, B0 and
    // B33.
    const std::string name = "B" + std::to_string(c.affinity + 1);
    CVyrTaskReg reg(kGroup);
    Setup(reg, name, "--sleep 200 --report " + Scratch(name + ".rep"), 1, c.affinity);
    ASSERT_EQ(1, reg.Run());
    const std::string entry = Running(name);
    EXPECT_EQ(c.entry, ReadValue(entry, "ProcessorAffinity").Text()) << c.affinity;
    ASSERT_TRUE(WaitForExit(PidOf(ReadValue(entry, "\\PID").Text())));
    auto report = ReadReport(Scratch(name + ".rep"));
    ASSERT_EQ(1u, report["affinity"].size());
    if (c.bound != nullptr) {
      EXPECT_EQ(c.bound, report["affinity"][0]);
    } else {
      // The child lists its processors separated by commas, so a comma means that at least two are
      // open to it.
      EXPECT_NE(std::string::npos, report["affinity"][0].find(',')) << "not bound";
    }
  }
}

TEST_F(TaskLaunchTest, RelaunchWithoutBindingDoesNotRecordTheEarlierProcessor) {
  CVyrTaskReg reg(kGroup);
  Setup(reg, "R", "--sleep 300", 1, 0);
  ASSERT_EQ(1, reg.Run());
  const std::string entry = Running("R");
  EXPECT_EQ("CPU 0", ReadValue(entry, "ProcessorAffinity").Text());
  // The first child must be gone before the same task is launched again; while it holds the event,
  // the second Run would fail with 183.
  ASSERT_TRUE(WaitForExit(PidOf(ReadValue(entry, "\\PID").Text())));
  reg.SetProcessorAffinity(-1);
  ASSERT_EQ(1, reg.Run());
  EXPECT_EQ("All Processors", ReadValue(entry, "ProcessorAffinity").Text());
  WaitForExit(PidOf(ReadValue(entry, "\\PID").Text()));
}

TEST_F(TaskLaunchTest, DefaultRedirectFilesLieInTheGroupFolderAndAreAppendedTo) {
  // With empty file names and work directory, the launch falls back to this folder: task D writes
  // to D.OUT and D.ERR there and starts in it.
  vyrtest::SetEnv("HARVEL_GROUP_FOLDER_NAME", machine_.scratch().c_str());
  ASSERT_TRUE(vyrtest::WriteFileText(Scratch("D.OUT"), "old out\n"));
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "D", "", "", "", "",
                                  "--report " + Scratch("D.rep") + " --stdout new --stderr err", "",
                                  0, 1, 0, 0, 0, 5, 10, -1, 1));
  ASSERT_EQ(1, reg.Run());
  EXPECT_EQ("old out\nnew\n", vyrtest::ReadFileText(Scratch("D.OUT")));
  EXPECT_EQ("err\n", vyrtest::ReadFileText(Scratch("D.ERR")));
  auto report = ReadReport(Scratch("D.rep"));
  const std::string here = FullPath(machine_.scratch());
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(std::vector<std::string>{here}, report["cwd"]) << "the group folder is the default";

  // An external task with default files records none of them.
  CVyrTaskReg ext(kGroup);
  ASSERT_EQ(1,
            ext.SetTaskParams3(kChild, "D2", "", "", "", "", "", "", 1, 1, 0, 0, 0, 5, 10, -1, 1));
  ASSERT_EQ(1, ext.Run());
  const std::string entry = Running("D2");
  EXPECT_FALSE(ReadValue(entry, "\\OUT").found);
  EXPECT_FALSE(ReadValue(entry, "\\ERR").found);
  EXPECT_FALSE(ReadValue(entry, "\\CWD").found);
  WaitForExit(PidOf(ReadValue(entry, "\\PID").Text()));
}

TEST_F(TaskLaunchTest, WithoutWorkDirectoryOrGroupFolderTheTaskStartsInTheCallersDirectory) {
  // The machine's folder goes with the test: later tests must not start in a removed folder.
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  // Restores the directory in its destructor, so it happens on every way out of the test,
  // including an ASSERT that returns early. It is set up before the chdir below for that reason.
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(0, chdir(to)); }
  } back{previous};
  ASSERT_EQ(0, chdir(machine_.scratch().c_str()));
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "C", "", Scratch("C.out"), "", Scratch("C.err"),
                                  "--report " + Scratch("C.rep"), "", 0, 1, 0, 0, 0, 5, 10, -1, 1));
  EXPECT_EQ(1, reg.Run()) << reg.GetErrorMessage() << " " << reg.LastSysError();
  auto report = ReadReport(Scratch("C.rep"));
  // Asked from inside the directory, the same way the child learns its own, so both spell the path
  // alike even if the scratch path runs through a link.
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  EXPECT_EQ(std::vector<std::string>{here}, report["cwd"]);
}

TEST_F(TaskLaunchTest, WaitForInitSleepsOnlyWhenAsked) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "F", "", Scratch("F.out"), "", Scratch("F.err"), "",
                                  machine_.scratch(), 1, 1, 0, 600, 0, 5, 10, -1, 1));
  // steady_clock is used because a change of the system time cannot shift it. Only a lower bound
  // is checked here: a slow machine may take longer than 600 ms, but not less.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(1, reg.RunEx(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  ASSERT_TRUE(WaitForExit(PidOf(ReadValue(Running("F"), "\\PID").Text())));

  // Without the request a very long wait-for-init time is not slept.
  CVyrTaskReg quick(kGroup);
  // The two minutes are far above the 60 second limit checked below, so a launch that slept them
  // fails clearly while a slow machine still passes.
  ASSERT_EQ(1, quick.SetTaskParams3(kChild, "F2", "", Scratch("F2.out"), "", Scratch("F2.err"), "",
                                    machine_.scratch(), 1, 1, 0, 120000, 0, 5, 10, -1, 1));
  const auto again = std::chrono::steady_clock::now();
  ASSERT_EQ(1, quick.RunEx(0));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(60));
  // F2 is launched a second time below, so its first child has to end and give up the event first.
  ASSERT_TRUE(WaitForExit(PidOf(ReadValue(Running("F2"), "\\PID").Text())));
  const auto third = std::chrono::steady_clock::now();
  // Run without an argument must behave like RunEx(0) and not sleep the wait-for-init time.
  ASSERT_EQ(1, quick.Run());
  EXPECT_LT(std::chrono::steady_clock::now() - third, std::chrono::seconds(60));
  WaitForExit(PidOf(ReadValue(Running("F2"), "\\PID").Text()));
}

TEST_F(TaskLaunchTest, ProgramThatCannotBeStarted) {
  // External: the failure is the creation error, and the entry records process id 0.
  CVyrTaskReg ext(kGroup);
  ASSERT_EQ(
      1, ext.SetTaskParams3(Scratch("no-such-program"), "N", "", Scratch("N.out"), "",
                            Scratch("N.err"), "", machine_.scratch(), 1, 1, 0, 0, 1, 5, 10, -1, 1));
  // Run fails, yet the entries are written: with auto restart on, both the running entry and the
  // watch-list entry exist and say "PID=0", which PidOf reads as no process.
  EXPECT_EQ(0, ext.Run());
  EXPECT_EQ(2u, ext.LastSysError());
  EXPECT_EQ("Process creation status is FAILED(err=2) for '" + Scratch("no-such-program") +
                "' ::Phandle=0 PID=0",
            std::string(ext.GetErrorMessage()));
  EXPECT_EQ("PID=0", ReadValue(Running("N"), "\\PID").Text());
  EXPECT_EQ("PID=0", ReadValue(Watched("N"), "\\PID").Text());
  EXPECT_FALSE(EventExists("Global\\N.G1"));

  // Waited for: there is no process to wait for; the creation error is kept and reported.
  CVyrTaskReg waited(kGroup);
  ASSERT_EQ(1, waited.SetTaskParams3(Scratch("no-such-program"), "M", "", Scratch("M.out"), "",
                                     Scratch("M.err"), "", machine_.scratch(), 0, 1, 0, 0, 0, 5, 10,
                                     -1, 1));
  EXPECT_EQ(0, waited.Run());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), waited.LastSysError());
  EXPECT_TRUE(Reported("CreateProcess", Scratch("no-such-program")));
  // Shows that the launch stopped at the creation error; a wait on a missing process would add a
  // second report and could replace the error kept in LastSysError.
  EXPECT_FALSE(Reported("WaitForSingleObjectEx", "WaitForProcessTermination"));
}

TEST_F(TaskLaunchTest, WithoutARunningTasksKeyTheTaskRunsUnrecordedAndTheLaunchSucceeds) {
  // A group set up without the key keeps no record of its running tasks: the failed open is
  // reported, the key is not made, and the task runs (and is watched) all the same.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, RunningTasksKey().c_str()));
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3(kChild, "M", "", Scratch("M.out"), "", Scratch("M.err"),
                                  "--sleep 1500", machine_.scratch(), 1, 1, 0, 0, 1, 5, 10, -1, 1));
  EXPECT_EQ(1, reg.Run()) << reg.GetErrorMessage();
  EXPECT_EQ(0u, reg.LastSysError());
  EXPECT_EQ(0u, std::string(reg.GetErrorMessage()).rfind("Process creation status is SUCCESS", 0))
      << reg.GetErrorMessage();
  EXPECT_TRUE(Reported("RegOpenKeyEx", RunningTasksKey()));
  EXPECT_FALSE(KeyExists(RunningTasksKey()));
  EXPECT_TRUE(EventExists("Global\\M.G1")) << "the task runs";
  const DWORD pid = PidOf(ReadValue(Watched("M"), "\\PID").Text());
  ASSERT_NE(0u, pid);
  ASSERT_TRUE(WaitForExit(pid));
}

// A store made small through VYRWIN32_REGISTRY_MAP_LIMIT and filled until not even a short
// value fits, its volatile keys' store too; Free lets them grow again.
class FullStoreLaunchTest : public TaskLaunchTest {
 protected:
  // Skips the test where the registry has no size limit to reach (Windows).
  void Fill() {
#ifdef _WIN32
    // GTEST_SKIP returns from Fill alone, not from the test that called it, so a caller has to ask
    // IsSkipped() afterwards and return by itself.
    GTEST_SKIP() << "the registry's size limit is a setting of the POSIX platform layer";
#endif
    // 2097152 bytes are 2 MiB, small enough to be filled with a few dozen large values. It is set
    // before the writes below so that they meet the limit.
    vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", "2097152");
    ASSERT_TRUE(CreateKeyPath(Path("Filler")));
    HKEY filler = nullptr, volatileFiller = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, Path("Filler").c_str(), 0, KEY_SET_VALUE, &filler));
    // Volatile keys have a store of their own, so filling the ordinary one would leave room there.
    // This second key gives the loop a way to fill that one too.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(filler, "Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                                             KEY_SET_VALUE, nullptr, &volatileFiller, nullptr));
    int n = 0;
    for (HKEY key : {filler, volatileFiller}) {
      // Large values use up most of the space quickly, and the smaller sizes then fill the gap
      // that the previous size no longer fits into. After the one-byte round no short value can be
      // added.
      for (const size_t size : {size_t{65536}, size_t{4096}, size_t{256}, size_t{16}, size_t{1}}) {
        const std::string data(size, 'f');
        for (;;) {
          // n runs on across sizes and keys, so each write makes a new value. A repeated name
          // would replace a value instead of taking more space.
          const std::string name = "v" + std::to_string(n++);
          const LONG status =
              RegSetValueExA(key, name.c_str(), 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(size));
          // A full store is the expected end of a round and leads to the next smaller size. Any
          // other error fails the test.
          if (status == ERROR_DISK_FULL) break;
          ASSERT_EQ(ERROR_SUCCESS, status);
          // Stops a loop that would otherwise run on if the limit had no effect. 2 MiB holds at
          // most 32 values of 65536 bytes, so 2000 writes leave ample room for the small ones.
          ASSERT_LT(n, 2000) << "the store never filled";
        }
      }
    }
    RegCloseKey(volatileFiller);
    RegCloseKey(filler);
  }
  // Raises the limit to 16 MiB, eight times the small one. The filler values stay; the new space
  // comes from the higher limit.
  void Free() { vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", "16777216"); }
};

TEST_F(FullStoreLaunchTest, UnrecordedExternalTaskIsEndedAndTheLaunchFails) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1,
            reg.SetTaskParams3(kChild, "F", "", Scratch("F.out"), "", Scratch("F.err"),
                               "--sleep 30000", machine_.scratch(), 1, 1, 0, 0, 1, 5, 10, -1, 1));
  // An ASSERT that fails inside Fill leaves only Fill; this wrapper makes it end the test too. A
  // skip is not a failure and passes through, hence the check that follows.
  ASSERT_NO_FATAL_FAILURE(Fill());
  if (IsSkipped()) return;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, reg.Run());
  // The child would sleep for 30 seconds, so a return within 10 shows that the launch ended it
  // rather than waiting for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), reg.LastSysError());
  EXPECT_STREQ("Error recording the running task, error code=112\n", reg.GetErrorMessage());
  EXPECT_FALSE(EventExists("Global\\F.G1")) << "the unrecorded process was ended";
  EXPECT_FALSE(KeyExists(Running("F")));
  EXPECT_FALSE(KeyExists(Watched("F"))) << "an ended task is not watched";
  bool reported = false;
  for (const auto& r : SysErrorReports()) reported |= r.size() == 3 && r[0] == "112";
  EXPECT_TRUE(reported) << "the failed write is reported";
  EXPECT_FALSE(vyrtest::HasEnv("HARVEL_PROCESS_NAME"));

  // With room again the same task starts and is recorded.
  Free();
  // The same object is used again, so this also shows that the failed launch left nothing in it,
  // nor an event, that would block the next one.
  ASSERT_EQ(1, reg.Run()) << reg.GetErrorMessage();
  const DWORD pid = PidOf(ReadValue(Running("F"), "\\PID").Text());
  EXPECT_NE(0u, pid);
  EXPECT_TRUE(EventExists("Global\\F.G1"));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("F", 1, 1));
  ASSERT_EQ(1, run.ReadReg(1));
  EXPECT_EQ(pid, run.GetPid());
  ASSERT_EQ(1, run.IsRunning());
  // Ends the child, which would otherwise sleep on for most of its 30 seconds, and removes the
  // running entry with it.
  EXPECT_EQ(1, run.StopTask());
  EXPECT_FALSE(KeyExists(Running("F")));
}

}  // namespace
