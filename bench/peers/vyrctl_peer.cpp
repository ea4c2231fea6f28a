// vyrctl_peer.cpp: vyrctl on a machine folder of its own with one group B of external tasks;
// `vyrctl start B`, `status B` and `stop B`. When restarting, `vyrctl supervise B` watches
// the group (restart interval 0). With cgroups, a cgroup v2 folder the benchmark makes stands
// for a delegated subtree (VYRWIN32_CGROUP): each task is born in a control group of its own
// and a stop reads the groups instead of /proc; left out where no such folder can be made.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../tests/support/cgroup.h"
#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

class VyrctlPeer : public Peer {
 public:
  VyrctlPeer(std::string vyrctl, std::string vyrreg, bool cgroups)
      : vyrctl_(std::move(vyrctl)), vyrreg_(std::move(vyrreg)), cgroups_(cgroups) {}
  const char* Name() const override { return cgroups_ ? "vyrctl cgroups" : "vyrctl"; }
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
    supervisor_ = restarting ? Spawn({vyrctl_, "supervise", "B"}, log_) : -1;
    return !restarting || supervisor_ > 0;
  }

  double Start() override { return Timed({vyrctl_, "start", "B"}, log_); }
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
  const bool cgroups_;
  mutable std::string subtree_;
  std::string log_;
  pid_t supervisor_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeVyrctlPeer(const std::string& vyrctl, const std::string& vyrreg,
                                     bool cgroups) {
  return std::make_unique<VyrctlPeer>(vyrctl, vyrreg, cgroups);
}

}  // namespace vyrbench
