// CVyrRegistry: which group and version an object means, its keys and its key wrappers.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "VyrWin32Util.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"
#include "registry/key_transaction.h"
#include "registry/product_tree.h"

namespace {

using vyrtest::LoggedEvent;

using vyr_tree::kProductKey;

void SetVariable(const char* name, const char* value) {
  ASSERT_TRUE(SetEnvironmentVariableA(name, value));
}

class RegistryView : public ::testing::Test {
 protected:
  // Views read these variables, so values inherited from the shell must go before a test builds
  // one.
  void SetUp() override {
    SetEnvironmentVariableA("HARVEL_GROUP_NAME", nullptr);
    SetEnvironmentVariableA("QUILLMAR40_VERSION", nullptr);
    SetEnvironmentVariableA("HARVEL_GROUP_FOLDER_NAME", nullptr);
  }

  static std::vector<LoggedEvent> Reports() { return vyrtest::ReadEventsWithId(0xC0001110); }

  // Also succeeds when the key exists. It returns a bool and does not assert, so that the caller's
  // own ASSERT can stop the test.
  static bool CreateMachineKey(const std::string& path) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  vyrtest::TempMachine machine_;
};

// An argument wins over the variable, but an empty one counts as none: with G1 set, "" gives G1.
// The version falls back to 17.0 when its variable is unset; one that is set but empty stays
// empty. These views open no keys, so both are VYR_NO_KEY and nothing is reported.
TEST_F(RegistryView, GroupAndVersionComeFromArgumentsThenEnvironmentThenDefault) {
  struct Case {
    const char* groupVariable;    // null: unset
    const char* versionVariable;  // null: unset
    const char* groupArgument;    // null: the default constructor
    std::string version;
    std::string group;
  } cases[] = {
      {"G1", nullptr, nullptr, "17.0", "G1"},
      {"G1", "18.2", nullptr, "18.2", "G1"},
      {"G1", "", nullptr, "", "G1"},
      {nullptr, nullptr, nullptr, "17.0", ""},
      {"G1", nullptr, "G2", "17.0", "G2"},
      {"G1", nullptr, "", "17.0", "G1"},
      {nullptr, nullptr, "Default\\Registered recload files", "17.0",
       "Default\\Registered recload files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.groupVariable ? c.groupVariable : "-") + "/" +
                 (c.versionVariable ? c.versionVariable : "-") + "/" +
                 (c.groupArgument ? c.groupArgument : "-"));
    SetEnvironmentVariableA("HARVEL_GROUP_NAME", c.groupVariable);
    SetEnvironmentVariableA("QUILLMAR40_VERSION", c.versionVariable);
    CVyrRegistry defaultView;
    // Both views are built after the variables are set, since a view takes them at construction.
    // The reference then picks the one the case is about.
    CVyrRegistry namedView(c.groupArgument ? c.groupArgument : "", 0);
    CVyrRegistry& view = c.groupArgument ? namedView : defaultView;
    EXPECT_EQ(c.version, view.HarvelVersion());
    EXPECT_EQ(c.group, view.GroupName());
    EXPECT_EQ(kProductKey, view.HarvelKeyName());
    EXPECT_EQ(vyr_tree::GroupKeyPath(c.version, c.group), view.GroupKeyName());
    EXPECT_EQ(VYR_NO_KEY, view.HarvelKey());
    EXPECT_EQ(VYR_NO_KEY, view.GroupKey());
  }
  EXPECT_TRUE(Reports().empty());
}

// ResolveGroup sets version, group name and group path together from its arguments. G9 is set
// afterwards to show that the environment is not read again.
TEST_F(RegistryView, ResolveGroupReplacesEverythingAndLaterEnvironmentChangesAreNotSeen) {
  SetVariable("HARVEL_GROUP_NAME", "G1");
  CVyrRegistry view;
  view.ResolveGroup("SubSystems", "16.1");
  EXPECT_EQ("16.1", view.HarvelVersion());
  EXPECT_EQ("SubSystems", view.GroupName());
  EXPECT_EQ(vyr_tree::SubSystemsPath("16.1"), view.GroupKeyName());
  SetVariable("HARVEL_GROUP_NAME", "G9");
  EXPECT_EQ("SubSystems", view.GroupName());
}

// The missing product key gives error 2. The group key is opened by its path below the product
// key, 17.0\G1, and with no product key to start from that open fails with 6 instead. The view is
// gone before the reports are read, so destroying one without keys must add none.
TEST_F(RegistryView, OpeningOnAnEmptyMachineReportsBothKeysAndHoldsNone) {
  SetVariable("HARVEL_GROUP_NAME", "G1");
  {
    CVyrRegistry view(1);
    EXPECT_EQ(VYR_NO_KEY, view.HarvelKey());
    EXPECT_EQ(VYR_NO_KEY, view.GroupKey());
  }
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"2", "RegOpenKeyEx", kProductKey}), reports[0].strings);
  EXPECT_EQ((std::vector<std::string>{"6", "RegOpenKeyEx", "17.0\\G1"}), reports[1].strings);
}

TEST_F(RegistryView, OpeningAnExistingGroupHoldsBothKeysForReading) {
  ASSERT_TRUE(CreateMachineKey(vyr_tree::GroupKeyPath("17.0", "G1")));
  CVyrRegistry view("G1", 1);
  ASSERT_NE(VYR_NO_KEY, view.HarvelKey());
  ASSERT_NE(VYR_NO_KEY, view.GroupKey());
  EXPECT_NE(nullptr, view.GroupKey());
  // The group key is the group's: a subkey created there shows through it.
  ASSERT_TRUE(
      CreateMachineKey(vyr_tree::RegisteredTasksPath(vyr_tree::GroupKeyPath("17.0", "G1"))));
  HKEY tasks;
  // Opens the subkey by its relative path from the view's handle, which ties that handle to
  // 17.0\G1.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(view.GroupKey(), "RegisteredTasks", 0, KEY_READ, &tasks));
  RegCloseKey(tasks);
  // Read access only.
  EXPECT_NE(ERROR_SUCCESS,
            RegSetValueExA(view.GroupKey(), "X", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2));
  EXPECT_TRUE(Reports().empty());
}

// The product key exists here, so one report comes where the empty machine gives two.
TEST_F(RegistryView, WithoutAnyGroupTheGroupPathIsTheVersionAndABackslash) {
  ASSERT_TRUE(CreateMachineKey(kProductKey));
  CVyrRegistry view(1);
  EXPECT_EQ("", view.GroupName());
  EXPECT_EQ(vyr_tree::GroupKeyPath("17.0", ""), view.GroupKeyName());
  EXPECT_NE(VYR_NO_KEY, view.HarvelKey());
  // "17.0\" names the missing version key: the failed open is reported with that path.
  EXPECT_EQ(VYR_NO_KEY, view.GroupKey());
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("RegOpenKeyEx", reports[0].strings.at(1));
  EXPECT_EQ("17.0\\", reports[0].strings.at(2));
}

// The report argument has to be exactly 1; 2 and -1 are as silent as 0.
TEST_F(RegistryView, OpenRegKeyReportsOnlyForReportOne) {
  CVyrRegistry view;
  for (int report : {0, 2, -1}) {
    EXPECT_EQ(VYR_NO_KEY,
              view.OpenRegKey(HKEY_LOCAL_MACHINE, "Software\\Missing", KEY_READ, report));
  }
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(VYR_NO_KEY, view.OpenRegKey(HKEY_LOCAL_MACHINE, "Software\\Missing", KEY_READ, 1));
  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"2", "RegOpenKeyEx", "Software\\Missing"}),
            reports[0].strings);

  ASSERT_TRUE(CreateMachineKey("Software\\Present"));
  // A key opened this way belongs to the caller, who has to close it.
  const HKEY key = view.OpenRegKey(HKEY_LOCAL_MACHINE, "Software\\Present", KEY_READ, 1);
  ASSERT_NE(VYR_NO_KEY, key);
  RegCloseKey(key);
}

// The second call for Software\A\B\C finds the key in place and still returns 1, so the result
// does not tell a new key from an existing one.
TEST_F(RegistryView, CreateKeyMakesMissingLevelsAndVolatileForAnyNonZeroFlag) {
  CVyrRegistry view;
  HKEY key = nullptr;
  ASSERT_EQ(1, view.CreateKey(HKEY_LOCAL_MACHINE, "Software\\A\\B\\C", &key, KEY_ALL_ACCESS, 0));
  RegCloseKey(key);
  ASSERT_EQ(1, view.CreateKey(HKEY_LOCAL_MACHINE, "Software\\A\\B\\C", &key, KEY_ALL_ACCESS, 0));
  RegCloseKey(key);

  HKEY volatileKey = nullptr;
  ASSERT_EQ(1, view.CreateKey(HKEY_LOCAL_MACHINE, "Software\\A\\Running", &volatileKey,
                              KEY_ALL_ACCESS, 5));
  // Only a volatile key can hold no lasting subkeys: proof that the flag 5 made it volatile.
  HKEY child = nullptr;
  EXPECT_EQ(0, view.CreateKey(volatileKey, "Lasting", &child, KEY_ALL_ACCESS, 0));
  // Below the same volatile key a volatile subkey is accepted, so the flag is what made the call
  // before it fail.
  EXPECT_EQ(1, view.CreateKey(volatileKey, "Passing", &child, KEY_ALL_ACCESS, 1));
  RegCloseKey(child);
  RegCloseKey(volatileKey);

  // Failures are not reported.
  EXPECT_EQ(0, view.CreateKey(VYR_NO_KEY, "X", &key, KEY_ALL_ACCESS, 0));
  EXPECT_TRUE(Reports().empty());
}

// What a reader outside the transaction finds of the entry: whether it exists, and its value.
std::string Seen(const std::string& path) {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status == ERROR_FILE_NOT_FOUND ? "<none>" : "<error>";
  char text[32] = "";
  DWORD size = sizeof text - 1;
  const LONG read =
      RegQueryValueExA(key, "\\PID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return read == ERROR_SUCCESS ? std::string(text) : "<no value>";
}

TEST_F(RegistryView, AnEntryWrittenInATransactionIsSeenWholeOrNotAtAll) {
  const std::string parent = "Software\\Entries";
  ASSERT_TRUE(CreateMachineKey(parent));
  HKEY parentKey = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS, &parentKey));
  const vyr_reg::Key owner(parentKey);
  CVyrRegistry view;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    vyr_reg::KeyTransaction transaction;
    vyr_reg::Key entry;
    ASSERT_EQ(ERROR_SUCCESS,
              transaction.CreateKey(parentKey, "Entry", KEY_SET_VALUE, true, &entry));
    ASSERT_EQ(1, view.WriteValue(entry.get(), "\\PID", std::string("PID=7"), REG_SZ));
    if (!transaction.IsActive()) {
      // A registry without transactions (Wine's): the calls went one by one, as before.
      EXPECT_EQ("PID=7", Seen(parent + "\\Entry"));
      return;
    }
    EXPECT_EQ("<none>", Seen(parent + "\\Entry")) << "nothing of it before the commit";
    entry.Close();
    if (commit) {
      EXPECT_EQ(ERROR_SUCCESS, transaction.Commit());
      EXPECT_EQ("PID=7", Seen(parent + "\\Entry"));
    }
  }
}

// A launch's entry is written while other writers come and go (the supervisor writes its
// rows, other launches theirs): a transaction that holds the writer for a while makes the
// entry wait, not fail with ERROR_TRANSACTIONAL_CONFLICT.
TEST_F(RegistryView, AnEntryWaitsForAnotherTransactionThatHoldsTheWriter) {
  const std::string parent = "Software\\Entries";
  ASSERT_TRUE(CreateMachineKey(parent));
  HKEY parentKey = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS, &parentKey));
  const vyr_reg::Key owner(parentKey);

  // The other writer: a transaction with a change of its own, committed a while later.
  const vyr_reg::Handle other(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr));
  HKEY otherKey = nullptr;
  const LONG made =
      RegCreateKeyTransactedA(parentKey, "Other", 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                              nullptr, &otherKey, nullptr, other.get(), nullptr);
  if (made == ERROR_CALL_NOT_IMPLEMENTED) GTEST_SKIP() << "a registry without transactions";
  ASSERT_EQ(ERROR_SUCCESS, made);
  RegCloseKey(otherKey);
  std::thread committer([&] {
    Sleep(100);
    CommitTransaction(other.get());
  });

  vyr_reg::KeyTransaction transaction;
  vyr_reg::Key entry;
  const LONG created = transaction.CreateKey(parentKey, "Entry", KEY_SET_VALUE, true, &entry);
  CVyrRegistry view;
  const int written = created == ERROR_SUCCESS
                          ? view.WriteValue(entry.get(), "\\PID", std::string("PID=7"), REG_SZ)
                          : 0;
  entry.Close();
  const LONG committed = transaction.Commit();
  committer.join();
  EXPECT_EQ(ERROR_SUCCESS, created);
  EXPECT_EQ(1, written);
  EXPECT_EQ(ERROR_SUCCESS, committed);
  EXPECT_EQ("PID=7", Seen(parent + "\\Entry"));
}

// DeleteKey is not recursive: Task cannot go while Sub is below it. Of the four calls the first
// and the last fail, and each leaves a report without a report argument to ask for it. The exact
// code is checked just for the missing key.
TEST_F(RegistryView, DeleteKeyRemovesALeafAndReportsEveryFailure) {
  ASSERT_TRUE(CreateMachineKey("Software\\T\\Task\\Sub"));
  CVyrRegistry view;
  EXPECT_EQ(0, view.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\T\\Task"));
  EXPECT_EQ(1, view.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\T\\Task\\Sub"));
  EXPECT_EQ(1, view.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\T\\Task"));
  EXPECT_EQ(0, view.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\T\\Task"));

  const std::vector<LoggedEvent> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_NE("0", reports[0].strings.at(0));
  EXPECT_EQ("RegDeleteKey", reports[0].strings.at(1));
  EXPECT_EQ("Software\\T\\Task", reports[0].strings.at(2));
  EXPECT_EQ((std::vector<std::string>{"2", "RegDeleteKey", "Software\\T\\Task"}),
            reports[1].strings);
}

// An empty answer is not kept, so the variable may still be set after the first calls. Once found,
// the folder stays with that view: G2 does not reach it, but a view built later reads G2.
TEST_F(RegistryView, GroupFolderIsLookedUpUntilFoundThenKept) {
  CVyrRegistry view;
  EXPECT_EQ("", view.GroupFolder());
  EXPECT_EQ("", view.GroupFolder());
  SetVariable("HARVEL_GROUP_FOLDER_NAME", "/srv/groups/G1");
  EXPECT_EQ("/srv/groups/G1", view.GroupFolder());
  SetVariable("HARVEL_GROUP_FOLDER_NAME", "/srv/groups/G2");
  EXPECT_EQ("/srv/groups/G1", view.GroupFolder());
  CVyrRegistry later;
  EXPECT_EQ("/srv/groups/G2", later.GroupFolder());
}

}  // namespace
