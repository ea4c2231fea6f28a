// vyrctl_peer.cpp: vyrctl on a machine folder of its own with one group B of external tasks;
// `vyrctl start B`, `status B` and `stop B`. When restarting, `vyrctl supervise B` watches
// the group (restart interval 0).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

class VyrctlPeer : public Peer {
 public:
  VyrctlPeer(std::string vyrctl, std::string vyrreg)
      : vyrctl_(std::move(vyrctl)), vyrreg_(std::move(vyrreg)) {}
  const char* Name() const override { return "vyrctl"; }
  bool Available() const override { return access(vyrctl_.c_str(), X_OK) == 0; }

  bool Setup(const std::string& root, int n, const Command& command, bool restarting) override {
    log_ = root + "/vyrctl.log";
    setenv("VYRWIN32_ROOT", (root + "/machine").c_str(), 1);
    setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
    unsetenv("QUILLMAR40_VERSION");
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
  }

 private:
  const std::string vyrctl_, vyrreg_;
  std::string log_;
  pid_t supervisor_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeVyrctlPeer(const std::string& vyrctl, const std::string& vyrreg) {
  return std::make_unique<VyrctlPeer>(vyrctl, vyrreg);
}

}  // namespace vyrbench
