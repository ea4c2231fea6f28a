// Registered tasks, second look: which fields each parameter setter sets, the key handles that
// UpdateTask and UpdateAutoRestartSettings leave behind (also when the task key cannot be made),
// rebinding after a write, and the description of a fresh object.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"
#include "registry/product_tree.h"

using namespace vyrtest;

namespace {

// Follows CVyrTaskReg through three stages: setters fill fields in memory, UpdateTask or
// UpdateAutoRestartSettings writes them below RegisteredTasks, and UseTaskName followed by ReadReg
// loads them back. One test compares whole field snapshots to show what each setter touches and
// what it leaves. The others watch the key handle the object holds between calls, since whether a
// later ReadReg works depends on how that key was last opened. The last pins the state of an
// object on which no setter has run.
class TaskRegReviewTest : public TaskMachine {};

// Every field a setter may set, as the getters show it.
struct Fields {
  std::string name, exec, sub, out, in, err, par, cwd, ext, order;
  int skip;
  DWORD wait;
  int autoRestart;
  LONG maxRetries, interval, affinity, priority;
  // The comparison covers all members, so a setter that touches a field outside its own run fails
  // just like one that misses a field. Snapshot and the lists in the test fill the struct by
  // position, so the member order must match theirs.
  bool operator==(const Fields&) const = default;
};

Fields Snapshot(const CVyrTaskReg& r) {
  return Fields{r.GetTaskName(),          r.GetExecPath(),       r.SubSystemType(),
                r.GetStdoutFile(),        r.GetStdinFile(),      r.GetStderrFile(),
                r.GetTaskParam(),         r.GetWorkDir(),        r.GetExtTaskStat(),
                r.GetStartupOrderA(),     r.IsDisabled(),        r.GetWaitForInitTime(),
                r.GetAutoRestart(),       r.GetMaxRetries(),     r.GetRestartInterval(),
                r.GetProcessorAffinity(), r.GetProcessPriority()};
}

// Each case starts from before, makes one call and compares everything. The 12-argument call
// leaves auto restart 1, retries 8, interval 9, affinity 4 and priority 5 as they were; the longer
// calls overwrite more of these.
TEST_F(TaskRegReviewTest, EachSetterSetsItsOwnRunOfFields) {
  // Before: every field distinct from what the calls below pass.
  const Fields before{"A", "/bin/a", "S", "o", "i", "e", "p", "w", "TRUE",
                      "2", 1,        7,   1,   8,   9,   4,   5};
  // The new texts, external 0 and order 3, then skip 0 and wait-for-init time 11.
  const Fields texts{"B", "/bin/b", "S2", "o2", "i2", "e2", "p2", "w2", "FALSE",
                     "3", 0,        11,   1,    8,    9,    4,    5};
  struct Case {
    const char* what;
    int (*call)(CVyrTaskReg&);
    Fields after;
  };
  Fields twelve = texts;
  Fields fifteen = texts;
  fifteen.autoRestart = 0;
  fifteen.maxRetries = 21;
  fifteen.interval = 22;
  Fields sixteen = fifteen;
  sixteen.affinity = 23;
  Fields seventeen = sixteen;
  seventeen.priority = 24;
  // SetTaskParam: no subsystem, skip 0, wait 0, no auto restart, 5 retries every 10, processor 0.
  Fields nine = texts;
  // SetTaskParam takes no subsystem and resets it to empty rather than keeping S. Priority is the
  // one number it leaves alone, so it stays 5 from before.
  nine.sub = "";
  nine.wait = 0;
  nine.autoRestart = 0;
  nine.maxRetries = 5;
  nine.interval = 10;
  nine.affinity = 0;
  const Case cases[] = {
      {"SetTaskParams/12",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams("/bin/b", "B", "S2", "o2", "i2", "e2", "p2", "w2", 0, 3, 0, 11);
       },
       twelve},
      {"SetTaskParams/15",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams("/bin/b", "B", "S2", "o2", "i2", "e2", "p2", "w2", 0, 3, 0, 11, 0,
                                21, 22);
       },
       fifteen},
      {"SetTaskParams2",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams2("/bin/b", "B", "S2", "o2", "i2", "e2", "p2", "w2", 0, 3, 0, 11, 0,
                                 21, 22, 23);
       },
       sixteen},
      {"SetTaskParams3",
       [](CVyrTaskReg& r) {
         return r.SetTaskParams3("/bin/b", "B", "S2", "o2", "i2", "e2", "p2", "w2", 0, 3, 0, 11, 0,
                                 21, 22, 23, 24);
       },
       seventeen},
      {"SetTaskParam",
       [](CVyrTaskReg& r) {
         return r.SetTaskParam("/bin/b", "B", "o2", "i2", "e2", "p2", "w2", 0, 3);
       },
       nine},
  };
  for (const Case& c : cases) {
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.SetTaskParams3("/bin/a", "A", "S", "o", "i", "e", "p", "w", 1, 2, 1, 7, 1, 8,
                                    9, 4, 5));
    ASSERT_TRUE(before == Snapshot(reg));
    ASSERT_EQ(1, c.call(reg)) << c.what;
    EXPECT_TRUE(c.after == Snapshot(reg)) << c.what;
    EXPECT_EQ(0, reg.GetRetryCount()) << c.what;
  }
}

// UpdateTask leaves the object holding a key it can write but not query, so a caller that wants
// the stored values must bind again with UseTaskName and a second argument of 1.
TEST_F(TaskRegReviewTest, AfterAWriteTheTaskKeySetsValuesOnlyAndARebindReadsAgain) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParams3("/bin/one", "T1", "SubA", "", "", "", "", "", 1, 4, 0, 0, 1, 2, 3,
                                  1, 6));
  ASSERT_EQ(1, reg.UpdateTask());
  // The key left open by the write cannot be read: every field stays as the setter left it.
  ASSERT_TRUE(WriteText(Registered("T1"), "\\EXE", "/bin/changed", REG_EXPAND_SZ));
  reg.ReadReg(1);
  EXPECT_STREQ("/bin/one", reg.GetExecPath());
  // Eight texts are reported when they cannot be read: the six with backslash names, such as \EXE
  // and \CWD, plus external and order. The subsystem and the numbers add no report.
  EXPECT_EQ(8u, SysErrorReports().size());

  // A write-side binding and then a read-side one on the same object.
  CVyrTaskReg again(kGroup);
  ASSERT_EQ(1, again.UseTaskName("T1", 0));
  ASSERT_EQ(1, again.UseTaskName("T1", 1));
  again.ReadReg(1);
  EXPECT_STREQ("/bin/changed", again.GetExecPath());
  EXPECT_EQ(6, again.GetProcessPriority());
  // The write-side binding leaves a key that sets values.
  ASSERT_EQ(1, again.UseTaskName("T1", 0));
  again.SetMaxRetries(44);
  again.UpdateAutoRestartSettings();
  EXPECT_EQ(44u, ReadValue(Registered("T1"), "MaxRetries").Dword());
}

// The overlong name is already in the object when the update fails, so name and bound key differ
// afterwards: the name is the new one, the key is still T1's.
TEST_F(TaskRegReviewTest, ATaskKeyThatCannotBeMadeLeavesTheBoundKeyInPlace) {
  CVyrTaskReg writer(kGroup);
  ASSERT_EQ(1, writer.SetTaskParam("/bin/one", "T1", "", "", "", "", "", 0, 1));
  ASSERT_EQ(1, writer.UpdateTask());

  // A key name longer than the registry allows cannot be created.
  const std::string tooLong(300, 'n');
  struct Case {
    const char* what;
    int (*update)(CVyrTaskReg&);
  };
  const Case cases[] = {
      {"UpdateTask", [](CVyrTaskReg& r) { return r.UpdateTask(); }},
      {"UpdateAutoRestartSettings",
       [](CVyrTaskReg& r) {
         r.UpdateAutoRestartSettings();
         // This 0 just fits the shared check; for this case the evidence is the quiet log, the old
         // key that still reads and the new key that does not exist.
         return 0;
       }},
  };
  for (const Case& c : cases) {
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.UseTaskName("T1", 1));
    // Putting /bin/other in memory makes the later ReadReg conclusive: /bin/one can then come back
    // from T1's key and from nowhere else.
    ASSERT_EQ(1, reg.SetTaskParam("/bin/other", tooLong, "", "", "", "", "", 0, 1));
    EXPECT_EQ(0, c.update(reg)) << c.what;
    EXPECT_TRUE(SysErrorReports().empty()) << c.what << ": the failed create is quiet";
    // The task key bound before is still the object's and still reads.
    reg.ReadReg(1);
    EXPECT_STREQ("/bin/one", reg.GetExecPath()) << c.what;
    EXPECT_FALSE(KeyExists(Registered(tooLong))) << c.what;
  }
}

// RegisteredTasks exists from SetUp, so the call has just the task key to create. SetTaskParam
// supplies 5 retries and an interval of 10; the first restart time is not set and is written as 0.
TEST_F(TaskRegReviewTest, UpdateAutoRestartSettingsCreatesAMissingTaskKeyWithTheFiveValues) {
  CVyrTaskReg reg(kGroup);
  ASSERT_EQ(1, reg.SetTaskParam("/bin/one", "Fresh", "", "", "", "", "", 1, 1));
  reg.SetRetryCount(2);
  // A negative time is stored as its 32-bit pattern: -3 becomes 0xFFFFFFFD.
  reg.SetLastRestartTime(-3);
  reg.UpdateAutoRestartSettings();
  const std::string key = Registered("Fresh");
  struct Number {
    const char* name;
    DWORD value;
  };
  for (const Number& n : {Number{"MaxRetries", 5},
                          {"RestartInterval", 10},
                          {"RetryCount", 2},
                          {"LastRestart", 0xFFFFFFFDu},
                          {"FirstRestart", 0}}) {
    const Value v = ReadValue(key, n.name);
    ASSERT_TRUE(v.found) << n.name;
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), v.type) << n.name;
    EXPECT_EQ(4u, v.data.size()) << n.name;
    EXPECT_EQ(n.value, v.Dword()) << n.name;
  }
  for (const char* absent : {"\\EXE", "external", "order", "AutoRestart", "ProcessorAffinity",
                             "ProcessPriority", "SkipDuringStartup"}) {
    EXPECT_FALSE(ReadValue(key, absent).found) << absent;
  }
}

TEST_F(TaskRegReviewTest, AFreshObjectDescribesItsInitialValues) {
  CVyrTaskReg reg(kGroup);
  // DumpLines is one static list for the whole test program, so lines from an earlier test must go
  // first.
  DumpLines().clear();
  reg.Dump(CollectLine);
  const std::vector<std::string> expected = {
      "\nRegistry path for Quillmar.40 Root  = " + std::string(vyr_tree::kProductKey),
      "Registry path for the current group = 17.0\\G1",
      "\nEntry Type       = Registered Task",
      "Task Name        = ",
      "Subsystem Type   = ",
      "Executable Path  = ",
      "Command line     = <none>",
      "Output File      = <default>",
      "Error File       = <default>",
      "Input File       = <none>",
      "Work directory   = <default>",
      "Is external task = ",
      "Startup Order    = ",
      "Auto restart     = 0",
      "Max retries      = 0",
      "Retry count      = 0",
      "Restart interval   = 0",
      "Processor Affinity   = 0",
      "Process Priority   = 1",
  };
  EXPECT_EQ(expected, DumpLines());
  EXPECT_EQ(0u, reg.LastSysError());
  EXPECT_STREQ("", reg.GetErrorMessage());
  // With no setter run, external and order are empty texts rather than FALSE and 0, yet both read
  // as 0 through these getters.
  EXPECT_EQ(0, reg.IsExternalTask());
  EXPECT_EQ(0u, reg.GetStartupOrder());
  EXPECT_EQ(0, reg.IsExecPathValid());
  EXPECT_TRUE(ReadEvents().empty());
}

}  // namespace
