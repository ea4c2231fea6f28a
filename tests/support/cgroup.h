// cgroup.h: a cgroup v2 folder of a test's own (header only; the benchmark's control-group
// runs use it too), for the tests of control groups for new processes and for tasks.
#ifndef VYR_TESTS_SUPPORT_CGROUP_H
#define VYR_TESTS_SUPPORT_CGROUP_H

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Kills what is left in the group and the groups below it, and removes them all, deepest first.
inline void RemoveTestCgroup(const std::string& folder) {
  std::ofstream(folder + "/cgroup.kill") << "1";
  std::error_code ec;
  std::vector<std::string> folders;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path().string());
  folders.insert(folders.begin(), folder);
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    for (int i = 0; i < 100 && rmdir(f->c_str()) != 0 && errno == EBUSY; ++i) {
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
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
