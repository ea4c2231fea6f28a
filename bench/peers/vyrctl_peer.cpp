// vyrctl_peer.cpp: vyrctl on a machine folder of its own with one group B of external tasks;
// `vyrctl start B`, `status B` and `stop B`. When restarting, `vyrctl supervise B` watches
// the group (restart interval 0). Supervised, `vyrctl supervise B` runs through the group
// round too, as runit's and s6's supervisors always do: start, status and stop go through its
// control channel, and start is checked to have launched every task as its child. With cgroups, a
// cgroup v2 folder the benchmark makes stands for a delegated subtree (VYRWIN32_CGROUP): each task
// is born in a control group of its own and a stop reads the groups instead of /proc; left out
// where no such folder can be made.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>

#include "../../tests/support/cgroup.h"
#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

// Whether something listens on the Unix socket at path.
bool Listening(const std::string& path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool up = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

// How many children the process has (each thread's, whichever thread launches).
int ChildCount(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const struct dirent* thread = readdir(dir)) {
    if (thread->d_name[0] == '.') continue;
    std::istringstream children(ReadSmallFile(tasks + "/" + thread->d_name + "/children"));
    for (long child; children >> child;) ++count;
  }
  closedir(dir);
  return count;
}

class VyrctlPeer : public Peer {
 public:
  VyrctlPeer(std::string vyrctl, std::string vyrreg, bool cgroups, bool supervised)
      : vyrctl_(std::move(vyrctl)),
        vyrreg_(std::move(vyrreg)),
        cgroups_(cgroups),
        supervised_(supervised) {}
  const char* Name() const override {
    return supervised_ ? "vyrctl supervised" : cgroups_ ? "vyrctl cgroups" : "vyrctl";
  }
  bool Available() const override {
    if (access(vyrctl_.c_str(), X_OK) != 0) return false;
    if (!cgroups_) return true;
    // A control group folder of the benchmark's own stands for a delegated subtree.
    subtree_ = vyrtest::MakeTestCgroup("peers-bench");
    if (subtree_.empty()) return false;
    rmdir(subtree_.c_str());
    return true;
  }

  bool Setup(const std::string& root, int n, const Command& command, bool restarting) override {
    log_ = root + "/vyrctl.log";
    setenv("VYRWIN32_ROOT", (root + "/machine").c_str(), 1);
    setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
    unsetenv("QUILLMAR40_VERSION");
    unsetenv("VYRWIN32_CGROUP");
    if (cgroups_) {
      if (mkdir(subtree_.c_str(), 0755) != 0) return false;
      setenv("VYRWIN32_CGROUP", subtree_.c_str(), 1);
    }
    std::string params;
    for (size_t i = 1; i < command.size(); ++i) params += (i > 1 ? " " : "") + command[i];
    if (!WriteGroupReg(root + "/group.reg", n, command[0], params, restarting) ||
        Timed({vyrreg_, "import", root + "/group.reg"}, log_) < 0)
      return false;
    n_ = n;
    if (!restarting && !supervised_) return true;
    supervisor_ = Spawn({vyrctl_, "supervise", "B"}, log_);
    if (supervisor_ <= 0) return false;
    // Ready once it listens and has answered a first look at the group (untimed).
    return PollUntil([&] { return Listening(root + "/machine/supervisor.sock"); }, 10000) &&
           Timed({vyrctl_, "status", "B"}, "/dev/null", true) >= 0;
  }

  double Start() override {
    const double t = Timed({vyrctl_, "start", "B"}, log_);
    // Launched by the supervisor, every task is its child; a start the tool made alone would
    // leave it none.
    if (t >= 0 && supervised_ && ChildCount(supervisor_) < n_) return -t;
    return t;
  }
  double Status() override { return Timed({vyrctl_, "status", "B"}, "/dev/null", true); }
  double Stop() override { return Timed({vyrctl_, "stop", "B"}, log_); }

  void Teardown() override {
    EndDaemon(supervisor_, SIGTERM);
    supervisor_ = -1;
    Timed({vyrctl_, "stop", "B", "--timeout", "0"}, log_, true);
    unsetenv("VYRWIN32_CGROUP");
    if (cgroups_) vyrtest::RemoveTestCgroup(subtree_);
  }

 private:
  const std::string vyrctl_, vyrreg_;
  const bool cgroups_, supervised_;
  int n_ = 0;
  mutable std::string subtree_;
  std::string log_;
  pid_t supervisor_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeVyrctlPeer(const std::string& vyrctl, const std::string& vyrreg,
                                     bool cgroups, bool supervised) {
  return std::make_unique<VyrctlPeer>(vyrctl, vyrreg, cgroups, supervised);
}

}  // namespace vyrbench
