// Task launch and running tasks: redirect files past the 32-bit sizes, and a record whose
// rebinding failed.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "VyrWin32Util.h"
#include "support/machine.h"

using namespace vyrtest;

namespace {

const char kChild[] = VYR_TEST_CHILD;

class TaskLaunchReviewTest : public TaskMachine {};

// Reads n bytes at offset (an empty text when the file cannot be read there).
std::string ReadAt(const std::string& path, uint64_t offset, size_t n) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  std::string text(n, '\0');
  const ssize_t got = pread(fd, &text[0], n, static_cast<off_t>(offset));
  close(fd);
  return got < 0 ? std::string() : text.substr(0, static_cast<size_t>(got));
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Long-lived tasks keep appending to their redirect files; one that has grown past 2 GiB or
// 4 GiB is still appended to, and what it holds is never overwritten.
TEST_F(TaskLaunchReviewTest, LargeRedirectFilesAreAppendedToAtTheirEnd) {
  const uint64_t kGiB = 1ull << 30;
  for (const uint64_t size : {3 * kGiB, 4 * kGiB + 16, 6 * kGiB + 8}) {
    const std::string out = Scratch("big.out");
    const std::string err = Scratch("big.err");
    for (const std::string& path : {out, err}) {
      ASSERT_TRUE(vyrtest::WriteFileText(path, "old\n"));
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size)));
    }
    CVyrTaskReg reg(kGroup);
    ASSERT_EQ(1, reg.SetTaskParams3(kChild, "Big", "", out, "", err, "--stdout new --stderr bad",
                                    machine_.scratch(), 0, 1, 0, 0, 0, 5, 10, -1, 1));
    EXPECT_EQ(1, reg.Run()) << size << ": " << reg.GetErrorMessage();
    EXPECT_EQ(0u, reg.LastSysError()) << size;
    EXPECT_EQ(size + 4, SizeOf(out)) << size;
    EXPECT_EQ("old\n", ReadAt(out, 0, 4)) << size;
    EXPECT_EQ("new\n", ReadAt(out, size, 4)) << size;
    EXPECT_EQ(size + 4, SizeOf(err)) << size;
    EXPECT_EQ("old\n", ReadAt(err, 0, 4)) << size;
    EXPECT_EQ("bad\n", ReadAt(err, size, 4)) << size;
    unlink(out.c_str());
    unlink(err.c_str());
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
