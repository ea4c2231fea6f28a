// child_cgroup_env.cpp: with VYRTEST_CHILD_CGROUP=1 the process tests run with a control
// group for new processes set on the main thread (a cgroup v2 folder made for the run), so
// that every CreateProcessA of theirs takes the clone3 start and must behave as the posix_spawn
// one does. Without a cgroup v2 folder to be had, the tests run as usual.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/cgroup.h"
#include "vyrwin32_spawn.h"

namespace {

class ChildCgroupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* on = getenv("VYRTEST_CHILD_CGROUP");
    if (on == nullptr || std::string(on) != "1") return;
    folder_ = vyrtest::MakeTestCgroup("process-test");
    if (!folder_.empty()) VyrWin32SetChildControlGroup(folder_.c_str());
  }
  void TearDown() override {
    if (folder_.empty()) return;
    VyrWin32SetChildControlGroup(nullptr);
    // Children still in it end with it.
    vyrtest::RemoveTestCgroup(folder_);
  }

 private:
  std::string folder_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ChildCgroupEnvironment);

}  // namespace
