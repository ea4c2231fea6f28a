// cgroup.cpp: a control group for each task (cgroup.h).
#include "cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "vyrwin32_objects.h"
#include "vyrwin32_spawn.h"

namespace vyrctl {
namespace {

constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC

// Where the cgroup v2 file system is mounted ("" when it is not), from this process's mounts:
// "<id> <parent> <dev> <root> <mount point> <options> ... - cgroup2 <source> <options>".
std::string Cgroup2Mount() {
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

// The cgroup v2 folder of a process ("" when it has none or has ended): its "0::<path>" line,
// in one read (a stop reads it for every task).
std::string ProcessCgroup(const std::string& mount, const std::string& pid) {
  const int fd = open(("/proc/" + pid + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char text[8192];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::string();
  std::istringstream lines(std::string(text, static_cast<size_t>(n)));
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, 3, "0::") == 0 && line.size() > 3 && line[3] == '/')
      return line.size() == 4 ? mount : mount + line.substr(3);
  return std::string();
}

bool IsCgroup2(const std::string& folder) {
  struct statfs fs;
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == kCgroup2Magic;
}

// Whether this account may make folders in the group and move processes into them.
bool Writable(const std::string& folder) {
  return access(folder.c_str(), W_OK) == 0 && access((folder + "/cgroup.procs").c_str(), W_OK) == 0;
}

bool MarkedDelegated(const std::string& folder) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = {};
    const ssize_t n = getxattr(folder.c_str(), name, value, sizeof value - 1);
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

std::string FindSubtree() {
  const char* set = getenv("VYRWIN32_CGROUP");
  if (set != nullptr && set[0] != '\0') {
    const std::string folder = set;
    return folder[0] == '/' && IsCgroup2(folder) && Writable(folder) ? folder : std::string();
  }
  const std::string mount = Cgroup2Mount();
  if (mount.empty()) return std::string();
  const std::string own = ProcessCgroup(mount, "self");
  return !own.empty() && MarkedDelegated(own) && Writable(own) ? own : std::string();
}

// A name as a folder name: bytes outside [A-Za-z0-9._-] as %XX.
std::string Encoded(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// "m-<device>-<inode>" of the machine's object folder; "" when it cannot be found.
std::string MachineTag() {
  char path[4096];
  const DWORD n = VyrWin32NamedObjectPath("Global\\m", path, sizeof path);
  if (n == 0 || n >= sizeof path) return std::string();
  std::string folder(path, n);
  folder.erase(folder.find_last_of('/'));
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return std::string();
  char tag[64];
  snprintf(tag, sizeof tag, "m-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return tag;
}

// The task's folder below the subtree: "/m-.../g-<group>/t-<task>". (The machine folder of a
// process does not change.)
std::string TaskSuffix(const std::string& group, const std::string& task) {
  static const std::string tag = MachineTag();
  return tag.empty() ? std::string() : "/" + tag + "/g-" + Encoded(group) + "/t-" + Encoded(task);
}

bool MakeFolder(const std::string& folder) {
  return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

const std::string& CgroupSubtree() {
  static const std::string subtree = FindSubtree();
  return subtree;
}

std::string TaskCgroupPath(const std::string& subtree, const std::string& group,
                           const std::string& task) {
  const std::string suffix = TaskSuffix(group, task);
  return suffix.empty() ? std::string() : subtree + suffix;
}

TaskCgroupPlacement::TaskCgroupPlacement(const std::string& group, const std::string& task) {
  const std::string& subtree = CgroupSubtree();
  if (subtree.empty()) return;
  const std::string folder = TaskCgroupPath(subtree, group, task);
  if (folder.empty()) return;
  // The machine's and the group's folders first, each made once and kept.
  for (size_t slash = subtree.size() + 1; (slash = folder.find('/', slash)) != std::string::npos;
       ++slash)
    if (!MakeFolder(folder.substr(0, slash))) return;
  placed_ = MakeFolder(folder) && VyrWin32SetChildControlGroup(folder.c_str()) != FALSE;
}

TaskCgroupPlacement::~TaskCgroupPlacement() {
  if (placed_) VyrWin32SetChildControlGroup(nullptr);
}

std::string FindTaskCgroup(pid_t leader, const std::string& group, const std::string& task) {
  const std::string suffix = TaskSuffix(group, task);
  if (suffix.empty()) return std::string();
  static const std::string mount = Cgroup2Mount();
  if (mount.empty()) return std::string();
  if (leader > 0) {
    const std::string folder = ProcessCgroup(mount, std::to_string(leader));
    if (folder.size() > suffix.size() &&
        folder.compare(folder.size() - suffix.size(), suffix.size(), suffix) == 0)
      return folder;
  }
  const std::string& subtree = CgroupSubtree();
  std::vector<pid_t> pids;
  if (!subtree.empty() && CgroupProcesses(subtree + suffix, &pids) && !pids.empty())
    return subtree + suffix;
  return std::string();
}

bool CgroupProcesses(const std::string& folder, std::vector<pid_t>* pids) {
  pids->clear();
  const int fd = open((folder + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return false;
  for (const char* p = text.c_str(); *p != '\0';) {
    char* end = nullptr;
    const long pid = strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids->push_back(static_cast<pid_t>(pid));
    p = end;
    while (*p == '\n') ++p;
  }
  return true;
}

bool KillCgroup(const std::string& folder) {
  const int fd = open((folder + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = write(fd, "1", 1) == 1;
  close(fd);
  return done;
}

void RemoveCgroup(const std::string& folder) { rmdir(folder.c_str()); }

}  // namespace vyrctl
