// supervisord_peer.cpp: supervisord with one program a task; `supervisorctl start all`,
// `status` and `stop all` (each waits for the effect itself: startsecs=0).
#include <signal.h>
#include <unistd.h>

#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

// Runs supervisord as the supervisor under test and times its own command line tool against it.
// Setup writes the configuration, launches the daemon and waits until it answers; Start, Status
// and Stop then each time one supervisorctl run, and Teardown ends the daemon. Setup must come
// first, as it fills the configuration path that each of those commands passes.
class SupervisordPeer : public Peer {
 public:
  const char* Name() const override { return "supervisord"; }
  bool Available() const override { return OnPath("supervisord") && OnPath("supervisorctl"); }

  bool Setup(const std::string& root, int n, const Command& command, bool restarting) override {
    conf_ = root + "/supervisord.conf";
    std::string line;
    // A space goes before each argument but the first, without quoting: {"a", "b"} becomes "a b".
    for (const std::string& a : command) line += (line.empty() ? "" : " ") + a;
    if (!WriteSupervisordConf(conf_, root, n, line, restarting)) return false;
    // With -n supervisord stays in the foreground, so daemon_ is the process that Teardown's
    // SIGTERM must reach.
    daemon_ = Spawn({"supervisord", "-n", "-c", conf_}, root + "/supervisord.out");
    // Ready once it answers.
    return daemon_ > 0 && PollUntil([&] { return Timed(Ctl({"pid"}), "/dev/null") >= 0; }, 120000);
  }

  double Start() override { return Timed(Ctl({"start", "all"}), "/dev/null"); }
  double Status() override { return Timed(Ctl({"status"}), "/dev/null", true); }
  double Stop() override { return Timed(Ctl({"stop", "all"}), "/dev/null"); }

  void Teardown() override {
    EndDaemon(daemon_, SIGTERM);
    daemon_ = -1;
  }

 private:
  std::vector<std::string> Ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"supervisorctl", "-c", conf_});
    return args;
  }

  std::string conf_;
  pid_t daemon_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeSupervisordPeer() { return std::make_unique<SupervisordPeer>(); }

}  // namespace vyrbench
