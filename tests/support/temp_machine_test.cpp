// The test machine itself: each starts without the product's keys of the machine around it and
// leaves that machine as it found it.
#include <gtest/gtest.h>

#include <string>

#include "support/machine.h"

namespace {

using namespace vyrtest;

// Both keys lie below a key that TempMachine clears, so the inner machine must hide the first and
// discard the second.
const char kProbe[] = "Software\\OrvekSoft\\Probe";
const char kInner[] = "Software\\OrvekSoft\\Inner";

TEST(TempMachine, StartsWithoutTheProductKeysAndPutsThemBack) {
  // Shields the real machine: the probe written next is itself removed when this one ends.
  TempMachine outer;
  ASSERT_TRUE(WriteText(kProbe, "v", "before"));
  {
    TempMachine inner;
    EXPECT_FALSE(KeyExists(kProbe));
    ASSERT_TRUE(WriteText(kInner, "v", "inside"));
    ASSERT_TRUE(WriteFileText(inner.scratch() + "/file", "x"));
  }
  // The inner machine has been destroyed by now, so this sees the result of its restore.
  EXPECT_EQ(ReadValue(kProbe, "v").Text(), "before");
  EXPECT_FALSE(KeyExists(kInner));
}

TEST(TempMachine, EnvironmentSetHereIsSeenThroughWin32) {
  TempMachine machine;
  SetEnv("VYR_T_FIXTURE", "one two");
  EXPECT_TRUE(HasEnv("VYR_T_FIXTURE"));
  EXPECT_EQ(GetEnv("VYR_T_FIXTURE"), "one two");
  // GetEnv returns an empty text for both an empty and an unset variable; only HasEnv tells them
  // apart.
  SetEnv("VYR_T_FIXTURE", "");
  EXPECT_TRUE(HasEnv("VYR_T_FIXTURE")) << "an empty value is still a variable";
  UnsetEnv("VYR_T_FIXTURE");
  EXPECT_FALSE(HasEnv("VYR_T_FIXTURE"));
  EXPECT_EQ(GetEnv("VYR_T_FIXTURE"), "");
}

TEST(TempMachine, FilesAreReadBackWholeOrFromAnOffset) {
  TempMachine machine;
  const std::string path = machine.scratch() + "/f";
  EXPECT_EQ(FileSize(path), -1);
  ASSERT_TRUE(WriteFileText(path, "0123456789"));
  EXPECT_EQ(FileSize(path), 10);
  EXPECT_EQ(ReadFileText(path), "0123456789");
  EXPECT_EQ(ReadFileAt(path, 7, 5), "789");
  // Offset 20 is past the end of the 10 bytes, which gives an empty text, not an error.
  EXPECT_EQ(ReadFileAt(path, 20, 5), "");
  EXPECT_TRUE(PathExists(path));
  RemoveTree(machine.scratch());
  EXPECT_FALSE(PathExists(path));
}

}  // namespace
