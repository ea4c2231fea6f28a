// `vyrctl rotate-logs` while a real task writes: every line the task wrote is in the rotated
// copies and the live file, once and in order, and the live file takes no more space than the
// bound (plus the lines written since the last rotation).
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "vyrctl_run.h"

using namespace vyrtest;

namespace {

class VyrctlRotate : public VyrctlGroupTest {
 protected:
  void TearDown() override { Ctl({"stop", "G"}); }
};

std::string FileText(const std::string& path) {
  std::string text = vyrtest::ReadFileText(path);
  // The released start of the live file reads as zero bytes.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

TEST_F(VyrctlRotate, RotationWhileTheTaskWritesLosesNoLine) {
  const int kLines = 4000;
  const std::string script = Script("writer.sh", "i=0; while [ $i -lt " + std::to_string(kLines) +
                                                     " ]; do echo \"line $i\"; i=$((i+1)); done");
  ASSERT_EQ(Ctl({"group", "add", "G"}).status, 0);
  ASSERT_EQ(Ctl({"task", "add", "G", "W", "--exe", script, "--external"}).status, 0);
  ASSERT_EQ(Ctl({"start", "G"}).status, 0);
  int rotations = 0;
  for (;;) {
    // status exits 0 while the task runs, 3 once it has ended.
    const bool running = Ctl({"status", "G"}).status == 0;
    ToolRun r = Ctl({"rotate-logs", "--max-size", "4K", "--keep", "1000"});
    if (r.err.find("FALLOC_FL_PUNCH_HOLE") != std::string::npos)
      GTEST_SKIP() << "the file system cannot release a file's start: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out.find("rotated to") != std::string::npos) ++rotations;
    if (!running) break;
  }
  EXPECT_GT(rotations, 1) << "the task ended before a second rotation";

  const std::string live = folder + "/W.OUT";
  std::string all;
  for (int n = 1000; n >= 1; --n) all += FileText(live + "." + std::to_string(n));
  all += FileText(live);
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(all, want);
  struct stat st;
  ASSERT_EQ(stat(live.c_str(), &st), 0);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "the live file keeps the rotated lines' space";
  // `logs` shows what follows the released start (a rotation may have taken every line).
  {
    std::ofstream out(live, std::ios::app);
    out << "written after the rotations\n";
  }
  EXPECT_EQ(Ctl({"logs", "G", "W", "-n", "1"}).out, "written after the rotations\n");
}

TEST_F(VyrctlRotate, RefusesWhatItMustNotRelease) {
  ASSERT_EQ(Ctl({"group", "add", "G"}).status, 0);
  ASSERT_EQ(Ctl({"task", "add", "G", "W", "--exe", "/bin/true"}).status, 0);
  const std::string other = machine.scratch() + "/precious";
  ASSERT_TRUE(vyrtest::WriteFileText(other, std::string(8192, 'x') + "\n"));
  // A link planted at the task's file name: the file it names is left as it is.
  ASSERT_EQ(symlink(other.c_str(), (folder + "/W.OUT").c_str()), 0);
  ToolRun r = Ctl({"rotate-logs", "--max-size", "4K"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(vyrtest::ReadFileText(other), std::string(8192, 'x') + "\n");
  for (const char* size : {"1K", "12Q", "", "-5M"}) {
    ToolRun bad = Ctl({"rotate-logs", "--max-size", size});
    EXPECT_EQ(bad.status, 2) << size << ": " << bad.err;
  }
}

}  // namespace
