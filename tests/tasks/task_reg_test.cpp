// Registered tasks: binding, reading, the getters, the descriptions, registration and update,
// restart bookkeeping and the watch list, against the real store and event log.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

// Takes CVyrTaskReg through its life against a temporary registry and event log: bind by name,
// read, change in memory, write back, remove, and enter or leave the watch list. Many tests
// register T1 through the library, bind a second object to it and call ReadReg, then compare
// getters with the raw stored values, which shows where memory and registry differ. Failures are
// judged by the return value together with the system-error reports, since some misses are quiet.
// Tests that do without the fixture's keys make their own TempMachine.
class TaskRegTest : public TaskMachine {
 protected:
  // Registers a task through the library: every value of the layout written.
  void Register(const std::string& name, const std::string& exec) {
    CVyrTaskReg reg(kGroup);
    // The executable comes before the name, and output before input. The numbers are external 1,
    // order 12, skip 0, wait 250, auto restart 1, 4 retries, interval 30, affinity 2 and priority
    // 3; later tests expect them, so a change here must be carried there. A failing ASSERT ends
    // this helper, not the calling test.
    ASSERT_EQ(1, reg.SetTaskParams3(exec, name, "SubA", "out.txt", "in.txt", "err.txt", "-v",
                                    "/work/dir", 1, 12, 0, 250, 1, 4, 30, 2, 3));
    ASSERT_EQ(1, reg.UpdateTask());
  }
};

// A failed bind keeps the old name but not the old key: after the miss GetTaskName still says T1
// while nothing can be read. A caller must bind successfully again before the next ReadReg.
TEST_F(TaskRegTest, UseTaskNameFailsWithoutChangingTheBinding) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  EXPECT_EQ(0, reg.UseTaskName("", 1));
  EXPECT_STREQ("", reg.GetTaskName());

  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  EXPECT_EQ(0, reg.UseTaskName("Missing", 1));
  EXPECT_TRUE(SysErrorReports().empty()) << "a reader's miss is quiet";
  EXPECT_STREQ("T1", reg.GetTaskName());
  // The old task key was closed: reading now gives nothing and reports the failed reads.
  reg.ReadReg(1);
  EXPECT_STREQ("", reg.GetExecPath());
  EXPECT_TRUE(Reported("RegQueryValueEx", "\\EXE"));

  CVyrTaskReg writer(kGroup);
  // A second argument of 0 opens the key for writing, and then a miss is reported with the full
  // path of the task key.
  EXPECT_EQ(0, writer.UseTaskName("Missing", 0));
  EXPECT_TRUE(Reported("RegOpenKeyEx", Registered("Missing")));
}

// A missing group is reported even to a reader, unlike a missing task, and the detail names the
// group key rather than the task key.
TEST_F(TaskRegTest, UseTaskNameReportsAMissingGroup) {
  CVyrTaskReg reg("NoSuchGroup");
  EXPECT_EQ(0, reg.UseTaskName("T1", 1));
  EXPECT_TRUE(Reported("RegOpenKeyEx", vyr_tree::GroupKeyPath("17.0", "NoSuchGroup")));
}

TEST_F(TaskRegTest, ReadRegReadsEveryValueWritten) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  EXPECT_EQ(1, reg.ReadReg(1));
  EXPECT_STREQ("T1", reg.GetTaskName());
  EXPECT_STREQ("/bin/one", reg.GetExecPath());
  EXPECT_STREQ("in.txt", reg.GetStdinFile());
  EXPECT_STREQ("out.txt", reg.GetStdoutFile());
  EXPECT_STREQ("err.txt", reg.GetStderrFile());
  EXPECT_STREQ("-v", reg.GetTaskParam());
  EXPECT_STREQ("/work/dir", reg.GetWorkDir());
  EXPECT_STREQ("TRUE", reg.GetExtTaskStat());
  EXPECT_STREQ("12", reg.GetStartupOrderA());
  EXPECT_EQ(12u, reg.GetStartupOrder());
  EXPECT_STREQ("SubA", reg.SubSystemType());
  EXPECT_EQ(0, reg.IsDisabled());
  EXPECT_EQ(250u, reg.GetWaitForInitTime());
  EXPECT_EQ(1, reg.GetAutoRestart());
  EXPECT_EQ(4, reg.GetMaxRetries());
  EXPECT_EQ(30, reg.GetRestartInterval());
  EXPECT_EQ(0, reg.GetRetryCount());
  EXPECT_EQ(0, reg.GetLastRestartTime());
  EXPECT_EQ(0, reg.GetFirstRestartTime());
  EXPECT_EQ(2, reg.GetProcessorAffinity());
  EXPECT_EQ(3, reg.GetProcessPriority());
  EXPECT_EQ(1, reg.IsExternalTask());
  EXPECT_TRUE(SysErrorReports().empty());
}

TEST_F(TaskRegTest, MissingValuesKeepInitialValuesAndOnlySomeAreReported) {
  const std::string key = Registered("Bare");
  ASSERT_TRUE(WriteText(key, "\\EXE", "/bin/bare", REG_EXPAND_SZ));
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("Bare", 1));
  // ReadReg returns 1 although \EXE is the sole value present, so its result does not show that
  // the layout was complete.
  EXPECT_EQ(1, reg.ReadReg(1));
  EXPECT_STREQ("/bin/bare", reg.GetExecPath());
  EXPECT_EQ(1, reg.GetProcessPriority());
  EXPECT_STREQ("", reg.SubSystemType());
  EXPECT_EQ(0u, reg.GetStartupOrder());
  // The text values of the layout are reported when missing, the subsystem and the numbers not.
  EXPECT_TRUE(Reported("RegQueryValueEx", "order"));
  EXPECT_TRUE(Reported("RegQueryValueEx", "external"));
  EXPECT_TRUE(Reported("RegQueryValueEx", "\\CWD"));
  EXPECT_FALSE(Reported("RegQueryValueEx", "SubSystem"));
  EXPECT_FALSE(Reported("RegQueryValueEx", "ProcessPriority"));
  // Seven is the eight reported texts less \EXE: \INP, \OUT, \ERR, \PAR, \CWD, external and order.
  EXPECT_EQ(7u, SysErrorReports().size());
}

// The argument of ReadReg decides whether to expand, and the stored type decides whether a value
// takes part. With 1, the REG_EXPAND_SZ text %VYRTASK_BIN%\prog becomes /opt/bin\prog, while the
// same variable in a REG_SZ value stays as text; with 0 the path stays raw too.
TEST_F(TaskRegTest, ReadRegExpandsPathsOnlyWhenAsked) {
  vyrtest::SetEnv("VYRTASK_BIN", "/opt/bin");
  const std::string key = Registered("Exp");
  ASSERT_TRUE(WriteText(key, "\\EXE", "%VYRTASK_BIN%\\prog", REG_EXPAND_SZ));
  ASSERT_TRUE(WriteText(key, "\\PAR", "%VYRTASK_BIN%", REG_SZ));
  // All 32 bits set reads back as -1, because the getter's value is signed.
  ASSERT_TRUE(WriteDword(key, "ProcessorAffinity", 0xFFFFFFFFu));
  CVyrTaskReg expanded(kGroup);
  ASSERT_EQ(1, expanded.UseTaskName("Exp", 1));
  expanded.ReadReg(1);
  EXPECT_STREQ("/opt/bin\\prog", expanded.GetExecPath());
  EXPECT_STREQ("%VYRTASK_BIN%", expanded.GetTaskParam()) << "REG_SZ stays as stored";
  EXPECT_EQ(-1, expanded.GetProcessorAffinity());

  CVyrTaskReg raw(kGroup);
  ASSERT_EQ(1, raw.UseTaskName("Exp", 1));
  raw.ReadReg(0);
  EXPECT_STREQ("%VYRTASK_BIN%\\prog", raw.GetExecPath());
}

// Queries fail on a key opened for writing, so the fields keep their initial values: priority is
// 1, not the 3 that Register stored. The numbers and the subsystem fail without a report, which is
// why the count is eight.
TEST_F(TaskRegTest, ReadRegOnAKeyOpenForWritingReadsNothing) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 0));
  reg.ReadReg(1);
  EXPECT_STREQ("", reg.GetExecPath());
  EXPECT_EQ(1, reg.GetProcessPriority());
  EXPECT_EQ(8u, SysErrorReports().size());
}

// Without the fixture RegisteredTasks does not exist up front, so WriteText has to make the path.
// Each round rewrites one value on the same key and reads it through a new object, which keeps an
// earlier result from showing through.
TEST(TaskRegWords, StartupOrderExternalAndPdServer) {
  vyrtest::TempMachine machine;
  struct OrderCase {
    const char* text;
    DWORD order;
  };
  // The number comes from the leading digits: 7x gives 7, and text with none, such as abc or the
  // empty string, gives 0.
  for (const OrderCase& c : {OrderCase{"", 0}, {"12", 12}, {"7x", 7}, {"abc", 0}}) {
    const std::string key = std::string(kGroupKey) + "\\RegisteredTasks\\O";
    ASSERT_TRUE(WriteText(key, "order", c.text));
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.UseTaskName("O", 1));
    reg.ReadReg(0);
    EXPECT_EQ(c.order, reg.GetStartupOrder()) << c.text;
  }
  struct ExternalCase {
    const char* text;
    int external;
  };
  // The whole word must match, with case ignored: TrUe is external, while TRUEX and TRU are not.
  for (const ExternalCase& c : {ExternalCase{"TRUE", 1},
                                {"true", 1},
                                {"TrUe", 1},
                                {"FALSE", 0},
                                {"", 0},
                                {"yes", 0},
                                {"TRUEX", 0},
                                {"TRU", 0}}) {
    const std::string key = std::string(kGroupKey) + "\\RegisteredTasks\\E";
    ASSERT_TRUE(WriteText(key, "external", c.text));
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.UseTaskName("E", 1));
    reg.ReadReg(0);
    EXPECT_EQ(c.external, reg.IsExternalTask()) << c.text;
  }
  CVyrTaskReg reg(kGroup);
  // The name passed in is judged, not the object's own, which is still empty here. Case is
  // ignored, and a trailing 2 is enough to fail the match.
  EXPECT_EQ(1, reg.IsTaskPDServer("TSK_PD_SERVER"));
  EXPECT_EQ(1, reg.IsTaskPDServer("tsk_pd_server"));
  EXPECT_EQ(0, reg.IsTaskPDServer("TSK_PD_SERVER2"));
  EXPECT_EQ(0, reg.IsSubsystemRegistered());
}

// Dump hands over nineteen lines one at a time. Some begin with a newline inside the text, which
// sets the sections apart. The skip flag and the wait time are not among the lines, although
// Register sets both.
TEST_F(TaskRegTest, DumpWritesTheRegistryLinesAndTheTask) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  reg.ReadReg(1);
  DumpLines().clear();
  reg.Dump(CollectLine);
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\G1",
      "\nEntry Type       = Registered Task",
      "Task Name        = T1",
      "Subsystem Type   = SubA",
      "Executable Path  = /bin/one",
      "Command line     = -v",
      "Output File      = out.txt",
      "Error File       = err.txt",
      "Input File       = in.txt",
      "Work directory   = /work/dir",
      "Is external task = TRUE",
      "Startup Order    = 12",
      "Auto restart     = 1",
      "Max retries      = 4",
      "Retry count      = 0",
      "Restart interval   = 30",
      "Processor Affinity   = 2",
      "Process Priority   = 3",
  };
  EXPECT_EQ(expected, DumpLines());
}

// A null callback sends the lines to standard output, each ended by a newline; the searches
// include the newline on both sides so that they match whole lines. The name TSK_x is derived from
// /bin/x because the name passed is empty.
TEST_F(TaskRegTest, DumpWithoutCallbackPrintsPlaceholders) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParam("/bin/x", "", "", "", "", "", "", 0, 1));
  testing::internal::CaptureStdout();
  reg.Dump(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\nRegistry path for the current group = 17.0\\G1\n"));
  EXPECT_NE(std::string::npos, out.find("\nTask Name        = TSK_x\n"));
  EXPECT_NE(std::string::npos, out.find("\nCommand line     = <none>\n"));
  EXPECT_NE(std::string::npos, out.find("\nOutput File      = <default>\n"));
  EXPECT_NE(std::string::npos, out.find("\nError File       = <default>\n"));
  EXPECT_NE(std::string::npos, out.find("\nInput File       = <none>\n"));
  EXPECT_NE(std::string::npos, out.find("\nWork directory   = <default>\n"));
  EXPECT_NE(std::string::npos, out.find("\nProcess Priority   = 1\n"));
}

// All fifteen lines go into one event as its strings. The path has 401 characters and its label
// 19, so the cut at 255 leaves 236 characters of the path. SubB is set but has no line here, and
// the last three labels are spaced differently from those of Dump.
TEST_F(TaskRegTest, Dump2EventLogReportsFifteenLinesCutTo255) {
  CVyrTaskReg reg(kGroup);
  const std::string longPath = "/" + std::string(400, 'p');
  ASSERT_EQ(1, reg.SetTaskParams(longPath, "T9", "SubB", "", "", "", "", "", 0, 3, 0, 0, 1, 5, 10));
  reg.Dump2EventLog();
  std::vector<Event> events = ReadEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
  EXPECT_EQ(0x40001071UL, events[0].id);
  const std::vector<std::string> expected = {
      "Task Name        = T9",        ("Executable Path  = " + longPath).substr(0, 255),
      "Command line     = <none>",    "Output File      = <default>",
      "Error File       = <default>", "Input File       = <none>",
      "Work directory   = <default>", "Is external task = FALSE",
      "Startup Order    = 3",         "Auto restart     = 1",
      "Max retries      = 5",         "Retry count      = 0",
      "Restart interval = 10",        "Processor Affinity = 0",
      "Process Priority = 1",
  };
  EXPECT_EQ(expected, events[0].strings);
}

TEST_F(TaskRegTest, SettersRefuseAnEmptyExecutable) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3("/bin/a", "A", "S", "o", "i", "e", "p", "w", 1, 2, 1, 7, 1, 8, 9,
                                  4, 5));
  struct Case {
    const char* message;
    int (*call)(CVyrTaskReg&);
  };
  const Case cases[] = {
      {"SetTaskName requires an Executable Name\n",
       [](CVyrTaskReg& r) { return r.SetTaskParams("", "B", "", "", "", "", "", "", 0, 0, 0, 0); }},
      {"SetTaskParams requires an Executable Name\n",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams("", "B", "", "", "", "", "", "", 0, 0, 0, 0, 0, 0, 0);
       }},
      {"SetTaskParams requires an Executable Name\n",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams2("", "B", "", "", "", "", "", "", 0, 0, 0, 0, 0, 0, 0, 0);
       }},
      {"SetTaskParams requires an Executable Name\n",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams3("", "B", "", "", "", "", "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0);
       }},
      {"SetTaskParams requires an Executable Name\n",
       [](CVyrTaskReg& r) { return r.SetTaskParam("", "B", "", "", "", "", "", 0, 0); }},
  };
  // The cases share one object, so a field changed by a refused call would still show in the
  // checks after the loop. Refusal has to come before the name B or any of the zeros is stored.
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, c.call(reg));
    EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
  }
  EXPECT_STREQ("A", reg.GetTaskName());
  EXPECT_STREQ("/bin/a", reg.GetExecPath());
  EXPECT_STREQ("TRUE", reg.GetExtTaskStat());
  EXPECT_EQ(7u, reg.GetWaitForInitTime());
  EXPECT_EQ(5, reg.GetProcessPriority());
  EXPECT_TRUE(ReadEvents().empty());
}

// An empty name is replaced by TSK_ and up to four characters following the last slash or
// backslash. The extension is not removed as such: prog.exe gives prog because that is four
// characters, while db.exe gives db.e. A path ending in a separator leaves TSK_ alone.
TEST(TaskRegNames, DerivedFromTheExecutablesFileName) {
  vyrtest::TempMachine machine;
  struct Case {
    const char* exec;
    const char* name;
  };
  for (const Case& c : {Case{"C:\\bin\\prog.exe", "TSK_prog"},
                        {"prog.exe", "TSK_prog"},
                        {"db.exe", "TSK_db.e"},
                        {"C:\\x\\ab", "TSK_ab"},
                        {"/opt/app/bin/server", "TSK_serv"},
                        {"C:\\dir\\", "TSK_"}}) {
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.SetTaskParam(c.exec, "", "", "", "", "", "", 0, 1));
    EXPECT_STREQ(c.name, reg.GetTaskName()) << c.exec;
  }
  CVyrTaskReg given(kGroup);
  ASSERT_EQ(1, given.SetTaskParam("C:\\bin\\prog.exe", "MyTask", "", "", "", "", "", 0, 1));
  EXPECT_STREQ("MyTask", given.GetTaskName());
}

// A negative wait time means keep the current one, so 300 survives the -1. Zero is an ordinary
// value and replaces it.
TEST_F(TaskRegTest, NegativeWaitForInitTimeKeepsTheOldOne) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams("/bin/a", "A", "", "", "", "", "", "", 0, 1, 0, 300));
  ASSERT_EQ(1, reg.SetTaskParams("/bin/a", "A", "", "", "", "", "", "", 0, 1, 0, -1));
  EXPECT_EQ(300u, reg.GetWaitForInitTime());
  ASSERT_EQ(1, reg.SetTaskParams("/bin/a", "A", "", "", "", "", "", "", 0, 1, 0, 0));
  EXPECT_EQ(0u, reg.GetWaitForInitTime());
  EXPECT_STREQ("FALSE", reg.GetExtTaskStat());
}

// Checks the stored type as well as the content. The six backslash-named texts are REG_EXPAND_SZ,
// the type that lets ReadReg expand variables in them; external, SubSystem and order are REG_SZ,
// so even the startup order is kept as text.
TEST_F(TaskRegTest, SetTaskParamThenUpdateTaskWritesTheWholeLayout) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParam("C:\\bin\\prog.exe", "", "o", "", "", "", "", 1, 6));
  ASSERT_EQ(1, reg.UpdateTask());
  const std::string key = Registered("TSK_prog");
  struct Text {
    const char* name;
    DWORD type;
    const char* text;
  };
  for (const Text& t : {Text{"\\EXE", REG_EXPAND_SZ, "C:\\bin\\prog.exe"},
                        {"\\INP", REG_EXPAND_SZ, ""},
                        {"\\OUT", REG_EXPAND_SZ, "o"},
                        {"\\ERR", REG_EXPAND_SZ, ""},
                        {"\\PAR", REG_EXPAND_SZ, ""},
                        {"\\CWD", REG_EXPAND_SZ, ""},
                        {"external", REG_SZ, "TRUE"},
                        {"SubSystem", REG_SZ, ""},
                        {"order", REG_SZ, "6"}}) {
    const Value v = ReadValue(key, t.name);
    ASSERT_TRUE(v.found) << t.name;
    EXPECT_EQ(t.type, v.type) << t.name;
    EXPECT_EQ(t.text, v.Text()) << t.name;
    // The stored size counts the terminating zero: the order 6 takes two bytes and an empty text
    // one.
    EXPECT_EQ(std::string(t.text).size() + 1, v.data.size()) << t.name << " with its zero";
  }
  struct Number {
    const char* name;
    DWORD value;
  };
  // SetTaskParam supplies the 5 retries and the interval of 10; the priority of 1 is the object's
  // initial value.
  for (const Number& n : {Number{"SkipDuringStartup", 0},
                          {"WaitForInitTime", 0},
                          {"AutoRestart", 0},
                          {"MaxRetries", 5},
                          {"RestartInterval", 10},
                          {"RetryCount", 0},
                          {"LastRestart", 0},
                          {"FirstRestart", 0},
                          {"ProcessorAffinity", 0},
                          {"ProcessPriority", 1}}) {
    const Value v = ReadValue(key, n.name);
    ASSERT_TRUE(v.found) << n.name;
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), v.type) << n.name;
    EXPECT_EQ(n.value, v.Dword()) << n.name;
  }
}

TEST_F(TaskRegTest, UpdateTaskOverwritesTheLayoutAndKeepsOtherValues) {
  Register("T1", "/bin/one");
  const std::string key = Registered("T1");
  ASSERT_TRUE(WriteText(key, "Comment", "kept"));
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  reg.ReadReg(1);
  // The -1 keeps the 250 that ReadReg loaded just before; without that read the object would write
  // its own initial wait time over the stored one. This overload leaves auto restart, retries,
  // interval, affinity and priority alone as well.
  ASSERT_EQ(1, reg.SetTaskParams("/bin/two", "T1", "", "", "", "", "", "", 0, 3, 1, -1));
  reg.SetProcessorAffinity(-1);
  ASSERT_EQ(1, reg.UpdateTask());
  EXPECT_EQ("/bin/two", ReadValue(key, "\\EXE").Text());
  EXPECT_EQ("", ReadValue(key, "\\OUT").Text());
  EXPECT_EQ("FALSE", ReadValue(key, "external").Text());
  EXPECT_EQ(1u, ReadValue(key, "SkipDuringStartup").Dword());
  EXPECT_EQ(250u, ReadValue(key, "WaitForInitTime").Dword());
  EXPECT_EQ(0xFFFFFFFFu, ReadValue(key, "ProcessorAffinity").Dword());
  EXPECT_EQ("kept", ReadValue(key, "Comment").Text());

  CVyrTaskReg back(kGroup);
  ASSERT_EQ(1, back.UseTaskName("T1", 1));
  back.ReadReg(1);
  EXPECT_EQ(-1, back.GetProcessorAffinity());
  EXPECT_EQ(1, back.IsDisabled());
}

// UpdateTask opens RegisteredTasks and does not create it, so a group lacking that key gets a
// report and no registration.
TEST_F(TaskRegTest, UpdateTaskNeedsTheRegisteredTasksKey) {
  CVyrTaskReg reg("G2");
  ASSERT_TRUE(CreateKeyPath(vyr_tree::GroupKeyPath("17.0", "G2")));
  ASSERT_EQ(1, reg.SetTaskParam("/bin/a", "A", "", "", "", "", "", 0, 1));
  EXPECT_EQ(0, reg.UpdateTask());
  EXPECT_TRUE(Reported("RegOpenKeyEx",
                       vyr_tree::RegisteredTasksPath(vyr_tree::GroupKeyPath("17.0", "G2"))));
  EXPECT_FALSE(KeyExists(vyr_tree::RegisteredTasksPath(vyr_tree::GroupKeyPath("17.0", "G2"))));
}

TEST_F(TaskRegTest, UpdateTaskThatCannotWriteEveryValueFails) {
  // A full store stops the chain at the parameters, long enough not to fit; the values before
  // them are written, the ones after them are not, and the registration is not reported done.
  VYR_ONLY_ON_POSIX("VYRWIN32_REGISTRY_MAP_LIMIT bounds the platform's registry store");
  vyrtest::SetEnv("VYRWIN32_REGISTRY_MAP_LIMIT", "2097152");
  CVyrTaskReg reg(kGroup);
  // 3 << 20 is 3145728 characters, more than the 2097152 set as the limit above.
  const std::string huge(3 << 20, 'p');
  ASSERT_EQ(1, reg.SetTaskParams("/bin/a", "T1", "", "", "", "", huge, "", 0, 3, 0, -1));
  EXPECT_EQ(0, reg.UpdateTask());
  const std::string key = Registered("T1");
  // These checks pin the write order, \EXE before \PAR before order. A failure halfway leaves the
  // earlier values in place; nothing is rolled back.
  EXPECT_EQ("/bin/a", ReadValue(key, "\\EXE").Text());
  EXPECT_FALSE(ReadValue(key, "\\PAR").found);
  EXPECT_FALSE(ReadValue(key, "order").found);
}

// An empty subkey name refers to the parent key itself, so each call must refuse before it writes.
// The checks therefore look for stray values directly in RegisteredTasks, and for a WatchList key
// made too early.
TEST_F(TaskRegTest, UpdateTaskWithoutANameWritesNothing) {
  CVyrTaskReg reg(kGroup);
  EXPECT_EQ(0, reg.UpdateTask());
  EXPECT_FALSE(ReadValue(RegisteredTasksKey(), "\\EXE").found);
  reg.UpdateAutoRestartSettings();
  EXPECT_FALSE(ReadValue(RegisteredTasksKey(), "MaxRetries").found);
  EXPECT_EQ(0, reg.SetSkipDuringStartup(1));
  EXPECT_FALSE(ReadValue(RegisteredTasksKey(), "SkipDuringStartup").found);
  EXPECT_EQ(0, reg.UpdateWatchList(5));
  EXPECT_FALSE(KeyExists(WatchListKey()));
}

TEST_F(TaskRegTest, RemoveTaskDeletesTheKeyAndUpdateTaskWritesItBack) {
  CVyrTaskReg unnamed(kGroup);
  EXPECT_EQ(0, unnamed.RemoveTask());
  EXPECT_TRUE(SysErrorReports().empty());

  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  // ReadReg has to fill the fields before the key goes, because the UpdateTask at the end rebuilds
  // the registration from memory.
  reg.ReadReg(1);
  EXPECT_EQ(1, reg.RemoveTask());
  EXPECT_FALSE(KeyExists(Registered("T1")));
  EXPECT_STREQ("/bin/one", reg.GetExecPath()) << "the fields stay";
  // A named task whose key is already gone is reported, whereas the object with no name failed
  // quietly.
  EXPECT_EQ(0, reg.RemoveTask());
  EXPECT_TRUE(Reported("RegDeleteKey", Registered("T1")));
  EXPECT_EQ(1, reg.UpdateTask());
  EXPECT_EQ("/bin/one", ReadValue(Registered("T1"), "\\EXE").Text());
}

TEST_F(TaskRegTest, SetSkipDuringStartupWritesOnlyTheRegistry) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  reg.ReadReg(1);
  EXPECT_EQ(1, reg.SetSkipDuringStartup(1));
  EXPECT_EQ(1u, ReadValue(Registered("T1"), "SkipDuringStartup").Dword());
  // Memory still holds the 0 that ReadReg loaded, so a caller that needs the new flag in this
  // object cannot rely on IsDisabled here.
  EXPECT_EQ(0, reg.IsDisabled());

  // A name with no key yet gets a key with this value alone, RegisteredTasks included.
  CVyrTaskReg other("G3");
  // Group G3 has no key at all, yet the call below succeeds, unlike UpdateTask, which needs
  // RegisteredTasks to exist.
  ASSERT_EQ(1, other.SetTaskParam("/bin/a", "New", "", "", "", "", "", 0, 1));
  EXPECT_EQ(1, other.SetSkipDuringStartup(1));
  const std::string key = vyr_tree::RegisteredTaskPath(vyr_tree::GroupKeyPath("17.0", "G3"), "New");
  EXPECT_EQ(1u, ReadValue(key, "SkipDuringStartup").Dword());
  EXPECT_FALSE(ReadValue(key, "\\EXE").found);
}

TEST_F(TaskRegTest, IsExecPathValidTestsTheExpandedPath) {
  ASSERT_TRUE(vyrtest::WriteFileText(Scratch("prog"), "x"));
  // This file name contains the percent signs literally. Expansion leaves an unset variable as
  // written, so the path is found unchanged.
  ASSERT_TRUE(vyrtest::WriteFileText(Scratch("%VYRTASK_UNSET%"), "x"));
  vyrtest::SetEnv("VYRTASK_DIR", machine_.scratch().c_str());
  vyrtest::UnsetEnv("VYRTASK_UNSET");
  struct Case {
    std::string exec;
    int valid;
  };
  // The scratch directory itself counts as valid, so the result shows that the path exists, not
  // that it is a program.
  for (const Case& c : {Case{Scratch("prog"), 1},
                        {Scratch("missing"), 0},
                        {"%VYRTASK_DIR%/prog", 1},
                        {"%VYRTASK_DIR%/missing", 0},
                        {Scratch("%VYRTASK_UNSET%"), 1},
                        {machine_.scratch(), 1}}) {
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.SetTaskParam(c.exec, "T", "", "", "", "", "", 0, 1));
    EXPECT_EQ(c.valid, reg.IsExecPathValid()) << c.exec;
  }
  EXPECT_TRUE(ReadEvents().empty());
}

// Five values reach the registry: retry count, both restart times, maximum retries and interval.
// The affinity 7 and priority 9 set here stay in memory, and the 2 and 3 stored by Register
// remain.
TEST_F(TaskRegTest, UpdateAutoRestartSettingsWritesTheBookkeepingAlone) {
  Register("T1", "/bin/one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.UseTaskName("T1", 1));
  reg.ReadReg(1);
  reg.SetRetryCount(3);
  reg.SetLastRestartTime(1000);
  reg.SetFirstRestartTime(900);
  reg.SetMaxRetries(-2);
  reg.SetRestartInterval(60);
  reg.SetProcessorAffinity(7);
  reg.SetProcessPriority(9);
  const std::string key = Registered("T1");
  EXPECT_EQ(0u, ReadValue(key, "RetryCount").Dword()) << "setters touch memory only";
  EXPECT_EQ(3, reg.GetRetryCount());
  reg.UpdateAutoRestartSettings();
  EXPECT_EQ(3u, ReadValue(key, "RetryCount").Dword());
  EXPECT_EQ(1000u, ReadValue(key, "LastRestart").Dword());
  EXPECT_EQ(900u, ReadValue(key, "FirstRestart").Dword());
  EXPECT_EQ(0xFFFFFFFEu, ReadValue(key, "MaxRetries").Dword());
  EXPECT_EQ(60u, ReadValue(key, "RestartInterval").Dword());
  EXPECT_EQ(2u, ReadValue(key, "ProcessorAffinity").Dword());
  EXPECT_EQ(3u, ReadValue(key, "ProcessPriority").Dword());
  EXPECT_EQ(1u, ReadValue(key, "AutoRestart").Dword());
  EXPECT_EQ("/bin/one", ReadValue(key, "\\EXE").Text());
}

// The call's outcome is visible here through the log alone: the report names the RegisteredTasks
// key that could not be opened.
TEST_F(TaskRegTest, UpdateAutoRestartSettingsReportsAMissingRegisteredTasksKey) {
  CVyrTaskReg reg("G4");
  ASSERT_TRUE(CreateKeyPath(vyr_tree::GroupKeyPath("17.0", "G4")));
  ASSERT_EQ(1, reg.SetTaskParam("/bin/a", "A", "", "", "", "", "", 0, 1));
  reg.UpdateAutoRestartSettings();
  EXPECT_TRUE(Reported("RegOpenKeyEx",
                       vyr_tree::RegisteredTasksPath(vyr_tree::GroupKeyPath("17.0", "G4"))));
}

// UpdateWatchList creates the WatchList key on demand and writes the number as text with a PID=
// prefix. A second call overwrites the entry, so the task keeps one entry with the latest number.
TEST_F(TaskRegTest, WatchListEntriesComeAndGo) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParam("/bin/watched", "W1", "", "", "", "", "", 1, 1));
  ASSERT_FALSE(KeyExists(WatchListKey()));
  EXPECT_EQ(1, reg.UpdateWatchList(1234));
  EXPECT_EQ("PID=1234", ReadValue(Watched("W1"), "\\PID").Text());
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), ReadValue(Watched("W1"), "\\PID").type);
  EXPECT_EQ("/bin/watched", ReadValue(Watched("W1"), "\\EXE").Text());
  EXPECT_EQ(1, reg.UpdateWatchList(99));
  EXPECT_EQ("PID=99", ReadValue(Watched("W1"), "\\PID").Text());

  // An unknown or empty name returns 0 without a report, unlike RemoveTask on a key that is gone.
  EXPECT_EQ(0, reg.RemoveFromWatchList("Nobody"));
  EXPECT_EQ(0, reg.RemoveFromWatchList(""));
  EXPECT_TRUE(ReadEvents().empty());
  EXPECT_EQ(1, reg.RemoveFromWatchList("W1"));
  EXPECT_FALSE(KeyExists(Watched("W1")));
  EXPECT_TRUE(KeyExists(WatchListKey()));
}

TEST_F(TaskRegTest, WatchListEntryIsVolatileAndTheListIsNot) {
  // The identity is set before the entry is written, so that the entry belongs to boot-one;
  // changing it later stands in for a restart.
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "boot-one");
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParam("/bin/watched", "W1", "", "", "", "", "", 1, 1));
  ASSERT_EQ(1, reg.UpdateWatchList(1234));
  ASSERT_TRUE(KeyExists(Watched("W1")));
  VYR_ONLY_ON_POSIX("VYRWIN32_BOOT_ID is the platform's boot identity; Windows needs a restart");
  vyrtest::SetEnv("VYRWIN32_BOOT_ID", "boot-two");
  // A volatile key does not outlast the boot it was made in, so the entry with its number
  // disappears while the list and the registrations stay.
  EXPECT_FALSE(KeyExists(Watched("W1")));
  EXPECT_TRUE(KeyExists(WatchListKey()));
  EXPECT_TRUE(KeyExists(RegisteredTasksKey()));
}

}  // namespace
