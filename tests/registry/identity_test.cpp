// Installation identity: base keys, group number and name, and the environment taken from the
// registry's environment keys.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "support/event_log_reader.h"
#include "support/temp_machine.h"
#include "registry/product_tree.h"

namespace {

using vyrtest::LoggedEvent;

using vyr_tree::kMachineEnvironmentKey;
const char* const kMachineEnvironment = kMachineEnvironmentKey;

// Gives the process variable's value or "<unset>". A result of 0 can also mean a variable that is
// set but empty, so the last error decides, and it is cleared first to rule out an older
// ERROR_ENVVAR_NOT_FOUND. Values must fit the 8192 bytes: for a longer one n would be the size
// needed, not the length copied.
std::string Variable(const char* name) {
  char value[8192];
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "<unset>";
  return std::string(value, n);
}

// Creates the key and its missing levels if need be. A failed ASSERT leaves just this helper; the
// calling test goes on.
void PutValue(HKEY root, const char* path, const char* name, DWORD type, const void* data,
              DWORD size) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
  RegCloseKey(key);
}

void PutText(HKEY root, const char* path, const char* name, DWORD type, const std::string& text) {
  PutValue(root, path, name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void DeleteValue(HKEY root, const char* path, const char* name) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, name));
  RegCloseKey(key);
}

class Identity : public ::testing::Test {
 protected:
  // A null value removes the variable. A group or version inherited from the shell would otherwise
  // decide which key is looked up.
  void SetUp() override {
    SetEnvironmentVariableA("HARVEL_GROUP_NAME", nullptr);
    SetEnvironmentVariableA("QUILLMAR40_VERSION", nullptr);
  }
  vyrtest::TempMachine machine_;
};

TEST_F(Identity, BaseKeysAreStaticTexts) {
  // The exported names are spelled out here, once, so that the tree's names are pinned.
  EXPECT_STREQ("Software\\OrvekSoft\\Quillmar.40", GetHarvelBaseKey());
  EXPECT_STREQ("Software\\OrvekSoft", GetCompanyBaseKey());
  // Compares addresses, not characters: both calls must hand out the same pointer.
  EXPECT_EQ(GetHarvelBaseKey(), GetHarvelBaseKey());
  CVyrRegistry view;
  EXPECT_EQ(GetHarvelBaseKey(), view.HarvelKeyName());
}

// The -1 of the first call is not kept, so naming the group is enough for the next call to find
// 12. From then on neither the stored 13 nor the removed variable changes the answer. An id kept
// from elsewhere would break the first expectation.
TEST_F(Identity, GroupIdIsLookedUpUntilKnownThenKept) {
  // With no version variable the id is looked up under 17.0.0.266.
  const std::string groupPath = vyr_tree::GroupKeyPath("17.0.0.266", "G1");
  const char* group = groupPath.c_str();
  PutText(HKEY_LOCAL_MACHINE, group, "GroupID", REG_SZ, "12");
  EXPECT_EQ(-1, GetQuillmar40GroupId());  // no group named

  ASSERT_TRUE(SetEnvironmentVariableA("HARVEL_GROUP_NAME", "G1"));
  EXPECT_EQ(12, GetQuillmar40GroupId());
  PutText(HKEY_LOCAL_MACHINE, group, "GroupID", REG_SZ, "13");
  EXPECT_EQ(12, GetQuillmar40GroupId());
  SetEnvironmentVariableA("HARVEL_GROUP_NAME", nullptr);
  EXPECT_EQ(12, GetQuillmar40GroupId());
  EXPECT_TRUE(vyrtest::ReadLoggedEvents().empty());
}

// The variable replaces the default version, hence the path with 18.1. The rejected values come
// first and 7 last, because a found id is kept and later values would no longer be read.
TEST_F(Identity, GroupIdUnderTheGivenVersionAndOnlyFromADecimalText) {
  ASSERT_TRUE(SetEnvironmentVariableA("HARVEL_GROUP_NAME", "G1"));
  ASSERT_TRUE(SetEnvironmentVariableA("QUILLMAR40_VERSION", "18.1"));
  const std::string groupPath = vyr_tree::GroupKeyPath("18.1", "G1");
  const char* group = groupPath.c_str();
  const DWORD stored = 12;
  PutValue(HKEY_LOCAL_MACHINE, group, "GroupID", REG_DWORD, &stored, sizeof stored);
  EXPECT_EQ(-1, GetQuillmar40GroupId());  // the bytes 12 0 0 0 are no decimal text
  PutText(HKEY_LOCAL_MACHINE, group, "GroupID", REG_SZ, "group seven");
  EXPECT_EQ(-1, GetQuillmar40GroupId());
  PutText(HKEY_LOCAL_MACHINE, group, "GroupID", REG_SZ, "99999999999");
  EXPECT_EQ(-1, GetQuillmar40GroupId());  // does not fit an int
  PutText(HKEY_LOCAL_MACHINE, group, "GroupID", REG_SZ, " 7 (test)");
  EXPECT_EQ(7, GetQuillmar40GroupId());
}

// The pointer leads to storage that the next call overwrites: first, taken while the name was G1,
// then reads Second. A caller that needs the old name must copy it.
TEST_F(Identity, GroupNameIsTheVariableInASharedBuffer) {
  ASSERT_TRUE(SetEnvironmentVariableA("HARVEL_GROUP_NAME", "G1"));
  const char* first = GetQuillmar40GroupName();
  EXPECT_STREQ("G1", first);
  ASSERT_TRUE(SetEnvironmentVariableA("HARVEL_GROUP_NAME", "Second"));
  EXPECT_EQ(first, GetQuillmar40GroupName());
  EXPECT_STREQ("Second", first);
  const std::string longName(300, 'g');
  ASSERT_TRUE(SetEnvironmentVariableA("HARVEL_GROUP_NAME", longName.c_str()));
  EXPECT_EQ(longName, GetQuillmar40GroupName());
}

// EXPECT_EXIT makes the call in a child process, as the exit would otherwise end the test run. The
// threadsafe style runs the test anew there, so SetUp removes the variable in the child too.
TEST_F(Identity, GroupNameWithoutTheVariableEndsTheProcessWith203) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetQuillmar40GroupName(), ::testing::ExitedWithCode(203), "");
}

// ---- The environment from the registry ----

class EnvironmentScan : public Identity {
 protected:
  // Storing one value in a key is also what creates it. Without the user key the scan returns 0.
  void SetUp() override {
    Identity::SetUp();
    // Both keys exist unless a test removes one.
    PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_MACHINE_MARK", REG_SZ, "m");
    PutText(HKEY_CURRENT_USER, vyr_tree::kUserEnvironmentKey, "VYR_USER_MARK", REG_SZ, "u");
  }
};

TEST_F(EnvironmentScan, SetsTextsExpandsInTwoRoundsAndSkipsOtherTypes) {
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_A", REG_EXPAND_SZ, "%VYR_B%/a");
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_B", REG_SZ, "/base");
  const DWORD number = 7;
  PutValue(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_NUMBER", REG_DWORD, &number, 4);
  PutText(HKEY_CURRENT_USER, vyr_tree::kUserEnvironmentKey, "VYR_C", REG_EXPAND_SZ, "%VYR_A%/c");
  // 127 characters and the zero fill the name buffer exactly.
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, std::string(127, 'K').c_str(), REG_SZ, "k");

  // An expansion longer than the usual 4096 characters is set whole.
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_LONG_PART", std::string(3000, 'p').c_str()));
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_LONG", REG_EXPAND_SZ,
          "%VYR_LONG_PART%%VYR_LONG_PART%");

  EXPECT_EQ(1, ScanEnvironmentFromRegistry(nullptr));
  EXPECT_EQ(std::string(6000, 'p'), Variable("VYR_LONG"));
  EXPECT_EQ("/base/a", Variable("VYR_A"));
  EXPECT_EQ("/base", Variable("VYR_B"));
  EXPECT_EQ("<unset>", Variable("VYR_NUMBER"));
  EXPECT_EQ("/base/a/c", Variable("VYR_C"));
  EXPECT_EQ("k", Variable(std::string(127, 'K').c_str()));
  EXPECT_TRUE(vyrtest::ReadLoggedEvents().empty());
}

TEST_F(EnvironmentScan, ANameTooLongForAVariableEndsTheScanOfItsKey) {
  // The names sort and were made in the same order, so every registry enumerates them so:
  // the value before the long name is set, the long one and the one after it are not, and
  // the user key is still scanned. Nothing is reported.
  for (const int length : {128, 140}) {
    SCOPED_TRACE(length);
    SetEnvironmentVariableA("A_VYR_BEFORE", nullptr);
    SetEnvironmentVariableA("VYR_USER_MARK", nullptr);
    const std::string longName(static_cast<size_t>(length), 'M');
    const char* const names[] = {"A_VYR_BEFORE", longName.c_str(), "Z_VYR_AFTER"};
    for (const char* name : names) {
      PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, name, REG_SZ, name);
    }

    EXPECT_EQ(1, ScanEnvironmentFromRegistry(nullptr));
    EXPECT_EQ("A_VYR_BEFORE", Variable("A_VYR_BEFORE"));
    EXPECT_EQ("<unset>", Variable(longName.c_str()));
    EXPECT_EQ("<unset>", Variable("Z_VYR_AFTER"));
    EXPECT_EQ("u", Variable("VYR_USER_MARK"));
    EXPECT_TRUE(vyrtest::ReadLoggedEvents().empty());
    for (const char* name : names) {
      DeleteValue(HKEY_LOCAL_MACHINE, kMachineEnvironment, name);
    }
  }
}

// The user's Path is joined with a semicolon unless PATH already holds it. In the second case the
// semicolon at the end is not doubled; in the third C:\B is found in the middle and nothing is
// added.
TEST_F(EnvironmentScan, UserPathIsAppendedOnceAndMachinePathReplaces) {
  struct Case {
    const char* current;
    const char* user;
    const char* expected;
  } cases[] = {
      {"C:\\A", "C:\\B", "C:\\A;C:\\B"},
      {"C:\\A;", "C:\\B", "C:\\A;C:\\B"},
      {"C:\\A;C:\\B;C:\\C", "C:\\B", "C:\\A;C:\\B;C:\\C"},
      {"", "C:\\B", "C:\\B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    SetEnvironmentVariableA("PATH", c.current);
    PutText(HKEY_CURRENT_USER, vyr_tree::kUserEnvironmentKey, "Path", REG_SZ, c.user);
    // As root, -1 means the current user, as null does. LONG_PTR widens it with its sign to the
    // size of a handle.
    EXPECT_EQ(1, ScanEnvironmentFromRegistry(reinterpret_cast<HKEY>(static_cast<LONG_PTR>(-1))));
    EXPECT_EQ(c.expected, Variable("PATH"));
  }

  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "PATH", REG_SZ, "/usr/bin");
  // Value names ignore case, so this overwrites the Path left by the loop. The machine's /usr/bin
  // replaces /old first, then the user's part is appended.
  PutText(HKEY_CURRENT_USER, vyr_tree::kUserEnvironmentKey, "path", REG_SZ, "/home/u/bin");
  SetEnvironmentVariableA("PATH", "/old");
  EXPECT_EQ(1, ScanEnvironmentFromRegistry(HKEY_CURRENT_USER));
  EXPECT_EQ("/usr/bin;/home/u/bin", Variable("PATH"));
}

// The machine key is finished before the user key is opened, and its variables stay set although
// the result is 0.
TEST_F(EnvironmentScan, MissingUserKeyStopsAfterTheMachineKeyWithOneReport) {
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, vyr_tree::kUserEnvironmentKey));
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_FROM_MACHINE", REG_SZ, "yes");
  EXPECT_EQ(0, ScanEnvironmentFromRegistry(nullptr));
  EXPECT_EQ("yes", Variable("VYR_FROM_MACHINE"));
  const std::vector<LoggedEvent> reports = vyrtest::ReadEventsWithId(0xC0001110);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ((std::vector<std::string>{"2", "RegOpenKeyEx", "QueryRegAndSetEnv"}),
            reports[0].strings);
}

// A registry value name may contain an equals sign, a variable's name may not. The result is still
// 1, so the loss shows in the reports alone.
TEST_F(EnvironmentScan, AVariableThatCannotBeSetIsReportedAndTheScanGoesOn) {
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR=BAD", REG_SZ, "x");
  PutText(HKEY_LOCAL_MACHINE, kMachineEnvironment, "VYR_GOOD", REG_SZ, "good");
  EXPECT_EQ(1, ScanEnvironmentFromRegistry(nullptr));
  EXPECT_EQ("good", Variable("VYR_GOOD"));
  const std::vector<LoggedEvent> reports = vyrtest::ReadEventsWithId(0xC0001110);
  ASSERT_EQ(2u, reports.size());  // once per scan of the machine key
  for (const LoggedEvent& report : reports) {
    EXPECT_NE("0", report.strings.at(0));
    EXPECT_EQ("SetEnvironmentVariable", report.strings.at(1));
    EXPECT_EQ("QueryRegAndSetEnv", report.strings.at(2));
  }
}

// An ordinary open key serves as user root, with kUserEnvironmentKey looked up beneath it. The
// unset VYR_USER_MARK shows that the current user is left out. The caller keeps the handle and
// closes it.
TEST_F(EnvironmentScan, AnotherUserRootIsScannedInsteadOfTheCurrentUser) {
  HKEY other;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\OtherHive", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &other, nullptr));
  PutText(other, vyr_tree::kUserEnvironmentKey, "VYR_OTHER", REG_SZ, "other");
  EXPECT_EQ(1, ScanEnvironmentFromRegistry(other));
  RegCloseKey(other);
  EXPECT_EQ("other", Variable("VYR_OTHER"));
  EXPECT_EQ("<unset>", Variable("VYR_USER_MARK"));
}

}  // namespace
