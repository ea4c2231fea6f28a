// The task list: registered tasks in startup order, running tasks and their clean-up against
// real processes, deleting the listed keys, and the description.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

const char kChild[] = VYR_TEST_CHILD;

class RegListTest : public MachineTest {
 protected:
  void TearDown() override {
    for (HANDLE h : processes_) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }

  // A registered task with an "order" text (none when order is null).
  static void Register(const std::string& name, const char* order,
                       const std::string& version = "17.0") {
    const std::string path =
        std::string(kProductKey) + "\\" + version + "\\G1\\RegisteredTasks\\" + name;
    ASSERT_TRUE(CreateKeyPath(path));
    if (order != nullptr) {
      ASSERT_TRUE(WriteText(path, "order", order));
    }
  }

  // The registry example: A "3", B "1", C "0", D without an order, E "300".
  static void RegisterExample() {
    Register("A", "3");
    Register("B", "1");
    Register("C", "0");
    Register("D", nullptr);
    Register("E", "300");
  }

  // Launches the test child as an external task of G1; gives its process handle.
  HANDLE Launch(const std::string& name, const std::string& params,
                const std::string& version = std::string()) {
    // A launch records the task below an existing RunningTasks key.
    const std::string group = vyr_tree::GroupKeyPath(version.empty() ? "17.0" : version, kGroup);
    EXPECT_TRUE(CreateKeyPath(vyr_tree::RegisteredTasksPath(group)));
    EXPECT_TRUE(CreateKeyPath(vyr_tree::RunningTasksPath(group)));
    CVyrTaskReg reg(kGroup, version);
    EXPECT_EQ(
        1, reg.SetTaskParams3(kChild, name, "", Scratch(name + ".out"), "", Scratch(name + ".err"),
                              params, machine_.scratch(), 1, 1, 0, 0, 0, 5, 10, -1, 1));
    EXPECT_EQ(1, reg.Run()) << reg.GetErrorMessage();
    CVyrTaskRun run(kGroup, version);
    EXPECT_EQ(1, run.UseTaskName(name.c_str(), 1, 0));
    run.ReadReg(0);
    EXPECT_NE(0u, run.GetPid());
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                           run.GetPid());
    if (h != nullptr) processes_.push_back(h);
    return h;
  }

  // A task that has already ended, its running-task entry left behind. The process may be
  // gone before it can be opened; otherwise it is waited for.
  void LaunchEnded(const std::string& name, const std::string& version = std::string()) {
    HANDLE h = Launch(name, "--exit 0", version);
    if (h != nullptr) {
      ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h, 10000));
    }
  }

  static std::vector<std::string> Items(const CVyrRegList& list) {
    std::vector<std::string> items;
    for (DWORD i = 1; i <= list.GetItemCount(); ++i) items.emplace_back(list.GetItem(i));
    return items;
  }

  static std::vector<std::string> ByStartupOrder(const CVyrRegList& list) {
    std::vector<std::string> items;
    for (DWORD n = 1; n <= list.GetItemCount(); ++n) {
      items.emplace_back(list.GetItemByStartupOrder(n));
    }
    return items;
  }

  std::vector<HANDLE> processes_;
};

TEST_F(RegListTest, RegisteredTasksWithAnOrderFrom1To256InStartupOrder) {
  RegisterExample();
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), Items(list));
  EXPECT_EQ(3u, list.GetMaxStartupNum());
  EXPECT_STREQ("B", list.GetItemByStartupOrder(1));
  EXPECT_STREQ("A", list.GetItemByStartupOrder(2));
  EXPECT_STREQ("", list.GetItemByStartupOrder(3));
  EXPECT_STREQ("", list.GetItemByStartupOrder(0));
  // The task record reports the task without an order.
  EXPECT_TRUE(Reported({"2", "RegQueryValueEx", "order"}));

  // Reading again starts from an empty list.
  ASSERT_EQ(1, list.GetList(0));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), Items(list));
}

TEST_F(RegListTest, ReadersCountFromOneAndCompareWithoutCase) {
  RegisterExample();
  CVyrRegList list(kGroup);
  EXPECT_EQ(0, list.IsInList("A")) << "a fresh list is empty";
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_STREQ("", list.GetItem(0));
  EXPECT_STREQ("A", list.GetItem(1));
  EXPECT_STREQ("", list.GetItem(list.GetItemCount() + 1));
  EXPECT_EQ(1, list.IsInList("a"));
  EXPECT_EQ(1, list.IsInList("B"));
  EXPECT_EQ(0, list.IsInList("C"));
  EXPECT_EQ(0, list.IsInList(""));
}

TEST_F(RegListTest, EqualStartupOrdersTakeConsecutivePlacesInListOrder) {
  Register("T1", "5");
  Register("T2", "7");
  Register("T3", "5");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  // Walking the places gives every task exactly once.
  EXPECT_EQ((std::vector<std::string>{"T1", "T3", "T2"}), ByStartupOrder(list));
}

TEST_F(RegListTest, StartupOrder256IsListedAndStartsLast) {
  // Enumerated first, yet started after the task with order 255.
  Register("P", "256");
  Register("Q", "255");
  Register("R", "1");
  Register("S", "257");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{"P", "Q", "R"}), Items(list));
  EXPECT_EQ(256u, list.GetMaxStartupNum());
  EXPECT_EQ((std::vector<std::string>{"R", "Q", "P"}), ByStartupOrder(list));

  DumpLines().clear();
  list.Dump(CollectLine);
  ASSERT_EQ(6u, DumpLines().size());
  EXPECT_EQ("  1)                    P StartOrder=256", DumpLines()[3]);

  // The block's one-byte start order holds 255 for it.
  void* block = nullptr;
  int size = 0;
  ASSERT_EQ(1, list.PackList(block, size));
  EXPECT_EQ((std::vector<BYTE>{3, 0, 0, 0, 255, 2, 'P', 0, 255, 2, 'Q', 0, 1, 2, 'R', 0}),
            BlockBytes(block, size));
  list.FreeMemory(block);
}

TEST_F(RegListTest, NegativeOrderTextIsOutOfRange) {
  Register("N", "-1");
  Register("O", "2");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{"O"}), Items(list));
}

TEST_F(RegListTest, OverlongTaskNameEndsTheEnumerationWithAReport) {
  Register("A", "1");
  Register(std::string(70, 'M'), "2");
  Register("N", "3");  // enumerated after the long name, so never reached
  CVyrRegList list(kGroup);
  EXPECT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{"A"}), Items(list));
  EXPECT_TRUE(Reported({"234", "RegEnumKeyEx"}));
}

TEST_F(RegListTest, NameBufferHoldsSixtyThreeCharacters) {
  // 63 characters and the zero fill the 64-character buffer; one more ends the enumeration.
  Register(std::string(63, 'K'), "1");
  Register(std::string(64, 'L'), "2");
  Register("N", "3");
  CVyrRegList list(kGroup);
  EXPECT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{std::string(63, 'K')}), Items(list));
  EXPECT_TRUE(Reported({"234", "RegEnumKeyEx"}));
}

TEST_F(RegListTest, MissingListKeyGivesAnEmptyListAndAReport) {
  ASSERT_TRUE(CreateKeyPath(RegisteredTasksKey()));
  CVyrRegList list(kGroup);
  EXPECT_EQ(0, list.CheckList()) << "a fresh list is no running-task list";
  EXPECT_EQ(0, list.DelEntriesFromReg()) << "a fresh list holds no key";
  EXPECT_EQ(0, list.GetRunList());
  EXPECT_TRUE(Reported({"2", "RegOpenKeyEx", RunningTasksKey()}));
  EXPECT_EQ(0u, list.GetItemCount());
  EXPECT_EQ(1, list.CheckList()) << "the run-list flag is set even though the key is missing";
  EXPECT_EQ(0, list.DelEntriesFromReg());
}

TEST_F(RegListTest, RunningTasksListEveryEntryWithOrderZero) {
  ASSERT_TRUE(CreateKeyPath(Running("X")));
  ASSERT_TRUE(CreateKeyPath(Running("Y")));
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRunList());
  EXPECT_EQ((std::vector<std::string>{"X", "Y"}), Items(list));
  EXPECT_EQ(0u, list.GetMaxStartupNum());
  EXPECT_EQ((std::vector<std::string>{"X", "Y"}), ByStartupOrder(list));
}

TEST_F(RegListTest, ListHoldsAtMost1024Entries) {
  for (int i = 0; i < 1030; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%04d", i);
    ASSERT_TRUE(CreateKeyPath(Running(name)));
  }
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRunList());
  EXPECT_EQ(1024u, list.GetItemCount());
  EXPECT_STREQ("T1023", list.GetItem(1024));
  EXPECT_EQ(0, list.IsInList("T1024"));
}

TEST_F(RegListTest, CheckListDropsTheTasksThatEndedAndRemovesTheirEntries) {
  ASSERT_NE(nullptr, Launch("A", "--sleep 30000"));
  LaunchEnded("B");
  ASSERT_NE(nullptr, Launch("C", "--sleep 30000"));

  CVyrRegList registered(kGroup);
  ASSERT_EQ(1, registered.GetRegList());
  EXPECT_EQ(0, registered.CheckList()) << "only a running-task list is checked";

  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRunList());
  ASSERT_EQ((std::vector<std::string>{"A", "B", "C"}), Items(list));
  EXPECT_EQ(1, list.CheckList());
  EXPECT_EQ((std::vector<std::string>{"A", "", "C"}), Items(list));
  EXPECT_EQ(3u, list.GetItemCount());
  EXPECT_EQ(0, list.IsInList("B"));
  EXPECT_TRUE(KeyExists(Running("A")));
  EXPECT_FALSE(KeyExists(Running("B")));
  EXPECT_TRUE(KeyExists(Running("C")));

  DumpLines().clear();
  list.Dump(CollectLine);
  ASSERT_EQ(6u, DumpLines().size());
  EXPECT_EQ("  2)                      StartOrder=0", DumpLines()[4]);

  // The packed block leaves the dropped entry out.
  void* block = nullptr;
  int size = 0;
  ASSERT_EQ(1, list.PackList(block, size));
  EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0, 0, 2, 'A', 0, 0, 2, 'C', 0}), BlockBytes(block, size));
  list.FreeMemory(block);

  // A second check leaves the dropped entry alone and keeps the running ones.
  EXPECT_EQ(1, list.CheckList());
  EXPECT_EQ((std::vector<std::string>{"A", "", "C"}), Items(list));
}

TEST_F(RegListTest, CheckListRemovesAnEntryWithoutAProcessId) {
  // A launch writes its entry whole, so an entry without a process id (left by a launcher that
  // died between its writes before launches were transactions, or made by other means) names
  // no process: it is not running, and is removed.
  ASSERT_TRUE(CreateKeyPath(Running("NoPid")));
  ASSERT_NE(nullptr, Launch("Runs", "--sleep 30000"));
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRunList());
  EXPECT_EQ(1, list.CheckList());
  EXPECT_EQ((std::vector<std::string>{"", "Runs"}), Items(list));
  EXPECT_FALSE(KeyExists(Running("NoPid")));
  EXPECT_TRUE(KeyExists(Running("Runs")));
}

TEST_F(RegListTest, CheckListDropsEntriesThatCannotBeRead) {
  // Listed, then removed by someone else before the check.
  ASSERT_TRUE(CreateKeyPath(Running("Gone")));
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRunList());
  HKEY running = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, RunningTasksKey().c_str(), 0,
                                         KEY_ALL_ACCESS, &running));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(running, "Gone"));
  RegCloseKey(running);
  EXPECT_EQ(1, list.CheckList());
  EXPECT_STREQ("", list.GetItem(1));
  EXPECT_EQ(1u, list.GetItemCount());
}

TEST_F(RegListTest, CheckListLooksTheEntriesUpInTheListsVersion) {
  // Under 18.0: R runs, F has ended. Under the default version 17.0 an entry F that has no
  // process either, which a check of the 18.0 list must not touch.
  ASSERT_NE(nullptr, Launch("R", "--sleep 30000", "18.0"));
  LaunchEnded("F", "18.0");
  LaunchEnded("F");
  const std::string otherF = std::string(kProductKey) + "\\18.0\\G1\\RunningTasks\\F";
  ASSERT_TRUE(KeyExists(otherF));

  CVyrRegList list(kGroup, "18.0");
  ASSERT_EQ(1, list.GetRunList());
  ASSERT_EQ((std::vector<std::string>{"F", "R"}), Items(list));
  EXPECT_EQ(1, list.CheckList());
  EXPECT_EQ((std::vector<std::string>{"", "R"}), Items(list));
  EXPECT_FALSE(KeyExists(otherF));
  EXPECT_TRUE(KeyExists(std::string(kProductKey) + "\\18.0\\G1\\RunningTasks\\R"));
  EXPECT_TRUE(KeyExists(Running("F")));
}

TEST_F(RegListTest, DelEntriesFromRegDeletesTheListedKeysUntilOneFails) {
  RegisterExample();
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_EQ(1, list.DelEntriesFromReg());
  EXPECT_FALSE(KeyExists(Registered("A")));
  EXPECT_FALSE(KeyExists(Registered("B")));
  // Tasks that were not listed stay.
  EXPECT_TRUE(KeyExists(Registered("C")));
  EXPECT_TRUE(KeyExists(Registered("E")));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), Items(list)) << "the list itself is kept";
  EXPECT_EQ(0, list.DelEntriesFromReg()) << "the keys are gone";

  // A key with a subkey cannot be deleted; the deletions stop there.
  ASSERT_TRUE(CreateKeyPath(Running("K1")));
  ASSERT_TRUE(CreateKeyPath(Running("K2\\Sub")));
  ASSERT_TRUE(CreateKeyPath(Running("K3")));
  CVyrRegList running(kGroup);
  ASSERT_EQ(1, running.GetRunList());
  EXPECT_EQ(0, running.DelEntriesFromReg());
  EXPECT_FALSE(KeyExists(Running("K1")));
  EXPECT_TRUE(KeyExists(Running("K2")));
  EXPECT_TRUE(KeyExists(Running("K3")));

  // An empty list has nothing to fail on.
  ASSERT_TRUE(CreateKeyPath(std::string(kProductKey) + "\\17.0\\G2\\RunningTasks"));
  CVyrRegList empty("G2");
  ASSERT_EQ(1, empty.GetRunList());
  EXPECT_EQ(1, empty.DelEntriesFromReg());
}

TEST_F(RegListTest, DumpWithoutCallbackPrintsTheRegistryLinesCountAndEntries) {
  RegisterExample();
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  testing::internal::CaptureStdout();
  list.Dump(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("\nRegistry path for Quillmar.40 Root  = " + std::string(kProductKey) +
                "\nRegistry path for the current group = 17.0\\G1\n"
                "\nNumber of SubKeys read = 2\n"
                "  1)                    A StartOrder=3\n"
                "  2)                    B StartOrder=1\n",
            out);
}

TEST_F(RegListTest, DumpCutsLongNamesToTwentyColumns) {
  Register("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "9");
  CVyrRegList list(kGroup);
  ASSERT_EQ(1, list.GetRegList());
  DumpLines().clear();
  list.Dump(CollectLine);
  ASSERT_EQ(4u, DumpLines().size());
  EXPECT_EQ("\nNumber of SubKeys read = 1", DumpLines()[2]);
  EXPECT_EQ("  1) ABCDEFGHIJKLMNOPQRST StartOrder=9", DumpLines()[3]);
}

TEST_F(RegListTest, GroupAndVersionComeFromTheEnvironment) {
  vyrtest::SetEnv("HARVEL_GROUP_NAME", "G1");
  vyrtest::SetEnv("QUILLMAR40_VERSION", "18.0");
  Register("V", "4", "18.0");
  CVyrRegList list;
  ASSERT_EQ(1, list.GetRegList());
  EXPECT_EQ((std::vector<std::string>{"V"}), Items(list));
}

}  // namespace
