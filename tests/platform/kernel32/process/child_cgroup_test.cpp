// VyrWin32SetChildControlGroup: a child is born in the thread's control group, with what it
// forks at its first instruction; a group that cannot be used leaves the child where it would
// start, counted; the errors of a start are the same as without a group. Skipped where no
// cgroup v2 folder can be made.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "support/cgroup.h"
#include "vyrwin32_spawn.h"

namespace {

using vyrtest::CgroupOfProcess;

class ChildCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = vyrtest::MakeTestCgroup("child");
    if (folder.empty()) GTEST_SKIP() << "no cgroup v2 folder can be made here";
    relative = folder.substr(vyrtest::Cgroup2MountPoint().size());
  }
  void TearDown() override {
    VyrWin32SetChildControlGroup(nullptr);
    if (!folder.empty()) vyrtest::RemoveTestCgroup(folder);
  }

  vyrtest::TempMachine machine;
  std::string folder, relative;
};

TEST_F(ChildCgroupTest, ChildAndWhatItForksAtOnceAreBornInTheGroup) {
  ASSERT_TRUE(VyrWin32SetChildControlGroup(folder.c_str()));
  // The shell forks its background child before anything else.
  const std::string pidFile = machine.scratch() + "/bg";
  std::string line = "/bin/sh -c \"sleep 30 & echo $! > " + pidFile + "; exec sleep 30\"";
  vyrtest::Started s;
  vyrtest::Start(&s, &line);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(CgroupOfProcess(s.pi.dwProcessId), relative);
  ASSERT_TRUE(vyrtest::WaitUntil([&] { return !vyrtest::ReadFileText(pidFile).empty(); }));
  EXPECT_EQ(CgroupOfProcess(std::stol(vyrtest::ReadFileText(pidFile))), relative);
  EXPECT_EQ(VyrWin32ChildControlGroupMisses(), 0u);
  // None set again: the next child starts where this process runs.
  ASSERT_TRUE(VyrWin32SetChildControlGroup(nullptr));
  std::string other = "/bin/sleep 30";
  vyrtest::Started t;
  vyrtest::Start(&t, &other);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(CgroupOfProcess(t.pi.dwProcessId), CgroupOfProcess(getpid()));
  TerminateProcess(s.pi.hProcess, 1);
  TerminateProcess(t.pi.hProcess, 1);
}

TEST_F(ChildCgroupTest, AGroupThatCannotBeUsedLeavesTheChildWhereItStartsAndIsCounted) {
  const std::string missing = folder + "/missing";
  ASSERT_TRUE(VyrWin32SetChildControlGroup(missing.c_str()));
  const DWORD before = VyrWin32ChildControlGroupMisses();
  std::string line = "/bin/sleep 30";
  vyrtest::Started s;
  vyrtest::Start(&s, &line);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(CgroupOfProcess(s.pi.dwProcessId), CgroupOfProcess(getpid()));
  EXPECT_EQ(VyrWin32ChildControlGroupMisses(), before + 1);
  TerminateProcess(s.pi.hProcess, 1);
}

TEST_F(ChildCgroupTest, ARelativeFolderIsRefused) {
  EXPECT_FALSE(VyrWin32SetChildControlGroup("relative/folder"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ChildCgroupTest, StartsThatFailGiveTheErrorsOfAStartWithoutAGroup) {
  // A missing program, one in a missing folder, a file that may not be run, a folder.
  for (const char* program : {"/nonexistent", "/nonexistent/program", "/etc/passwd", "/etc"}) {
    DWORD errors[2] = {};
    for (int withGroup = 0; withGroup < 2; ++withGroup) {
      ASSERT_TRUE(VyrWin32SetChildControlGroup(withGroup != 0 ? folder.c_str() : nullptr));
      std::string line = program;
      vyrtest::Started s;
      vyrtest::Start(&s, &line);
      EXPECT_FALSE(s.ok) << program;
      errors[withGroup] = s.error;
    }
    EXPECT_EQ(errors[1], errors[0]) << program;
  }
}

}  // namespace
