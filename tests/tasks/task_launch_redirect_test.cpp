// Task launch and running tasks: redirect files past the 32-bit sizes, and a record whose
// rebinding failed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

const char kChild[] = VYR_TEST_CHILD;

class TaskLaunchReviewTest : public TaskMachine {};

// Long-lived tasks keep appending to their redirect files; one that has grown past 2 GiB or
// 4 GiB is still appended to, and what it holds is never overwritten.
TEST_F(TaskLaunchReviewTest, LargeRedirectFilesAreAppendedToAtTheirEnd) {
  const uint64_t kGiB = 1ull << 30;
  for (const uint64_t size : {3 * kGiB, 4 * kGiB + 16, 6 * kGiB + 8}) {
    const std::string out = Scratch("big.out");
    const std::string err = Scratch("big.err");
    for (const std::string& path : {out, err}) {
      ASSERT_TRUE(vyrtest::WriteFileText(path, "old\n"));
      std::error_code ec;
      std::filesystem::resize_file(path, size, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.SetTaskParams3(kChild, "Big", "", out, "", err, "--stdout new --stderr bad",
                                    machine_.scratch(), 0, 1, 0, 0, 0, 5, 10, -1, 1));
    EXPECT_EQ(1, reg.Run()) << size << ": " << reg.GetErrorMessage();
    EXPECT_EQ(0u, reg.LastSysError()) << size;
    EXPECT_EQ(size + 4, static_cast<uint64_t>(FileSize(out))) << size;
    EXPECT_EQ("old\n", ReadFileAt(out, 0, 4)) << size;
    EXPECT_EQ("new\n", ReadFileAt(out, size, 4)) << size;
    EXPECT_EQ(size + 4, static_cast<uint64_t>(FileSize(err))) << size;
    EXPECT_EQ("old\n", ReadFileAt(err, 0, 4)) << size;
    EXPECT_EQ("bad\n", ReadFileAt(err, size, 4)) << size;
    std::filesystem::remove(out);
    std::filesystem::remove(err);
  }
}

// After a failed rebind the record keeps its former name and fields but has no entry key
// open; reading and testing it then is safe and changes nothing.
TEST_F(TaskLaunchReviewTest, RecordWhoseRebindFailedKeepsItsFields) {
  ASSERT_TRUE(WriteText(Running("One"), "\\PID", "PID=0"));
  ASSERT_TRUE(WriteText(Running("One"), "\\EXE", "/bin/one"));
  CVyrTaskRun run(kGroup);
  ASSERT_EQ(1, run.UseTaskName("One", 1, 1));
  ASSERT_EQ(1, run.ReadReg(0));
  EXPECT_EQ(0, run.UseTaskName("Missing", 1, 0));
  EXPECT_EQ(1, run.ReadReg(0));
  EXPECT_STREQ("/bin/one", run.GetExecPath());
  EXPECT_STREQ("PID=0", run.GetPidA());
  EXPECT_EQ(0, run.IsRunning());
  EXPECT_EQ(1, run.StopTask()) << "nothing to stop";
  EXPECT_TRUE(KeyExists(Running("One")));
}

}  // namespace
