// child_cgroup.h: a cgroup v2 folder of a test's own, for the tests of control groups for new
// processes.
#ifndef VYR_TESTS_PLATFORM_PROCESS_CHILD_CGROUP_H
#define VYR_TESTS_PLATFORM_PROCESS_CHILD_CGROUP_H

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vyrtest {

// The cgroup v2 mount point ("" when there is none).
inline std::string Cgroup2MountPoint() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, mountPoint;
    if (fields >> id >> parent >> dev >> root >> mountPoint && root == "/") return mountPoint;
  }
  return std::string();
}

// A new control group folder named for this process and tag; "" when none can be made here.
inline std::string MakeTestCgroup(const std::string& tag) {
  const std::string mount = Cgroup2MountPoint();
  if (mount.empty()) return std::string();
  const std::string folder = mount + "/vyrtest-" + tag + "-" + std::to_string(getpid());
  return mkdir(folder.c_str(), 0755) == 0 ? folder : std::string();
}

// Kills what is left in the group and removes it.
inline void RemoveTestCgroup(const std::string& folder) {
  std::ofstream(folder + "/cgroup.kill") << "1";
  for (int i = 0; i < 100 && rmdir(folder.c_str()) != 0; ++i) {
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

// The cgroup v2 folder of a process, relative to the mount ("0::<path>" line), "" when unknown.
inline std::string CgroupOfProcess(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 3, "0::") == 0) return line.substr(3);
  return std::string();
}

}  // namespace vyrtest

#endif
