// runit_peer.cpp: runit's runsvdir over one service folder a task; `sv up`, `sv status` and
// `sv down` of all of them in one call each, then a poll of each service's pid file until its
// process runs or is gone (sv itself does not wait), counted in runit's time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

class RunitPeer : public Peer {
 public:
  const char* Name() const override { return "runit"; }
  bool Available() const override { return OnPath("runsvdir") && OnPath("sv"); }

  bool Setup(const std::string& root, int n, const Command& command, bool) override {
    const std::string services = root + "/service";
    if (mkdir(services.c_str(), 0755) != 0) return false;
    dirs_.clear();
    for (int i = 0; i < n; ++i) {
      const std::string dir = services + "/t" + std::to_string(i);
      // Down until asked: runsv starts a service without a down file at once.
      if (!WriteRunScript(dir, command) || !Touch(dir + "/down")) return false;
      dirs_.push_back(dir);
    }
    daemon_ = Spawn({"runsvdir", "-P", services}, root + "/runsvdir.log");
    // Each runsv makes its control and ok FIFOs and its stat file when it is ready: sv
    // refuses a service whose runsv has not opened ok yet.
    return daemon_ > 0 && PollUntil(
                              [&] {
                                return AllHave("/supervise/control") && AllHave("/supervise/ok") &&
                                       AllHave("/supervise/stat");
                              },
                              60000);
  }

  double Start() override {
    const double t0 = NowMs();
    if (Timed(Args("up"), "/dev/null") < 0) return -1;
    if (!PollUntil([&] { return AllPids(true); }, 60000)) return -1;
    return NowMs() - t0;
  }

  double Status() override { return Timed(Args("status"), "/dev/null", true); }

  double Stop() override {
    const double t0 = NowMs();
    if (Timed(Args("down"), "/dev/null") < 0) return -1;
    if (!PollUntil([&] { return AllPids(false); }, 60000)) return -1;
    return NowMs() - t0;
  }

  void Teardown() override {
    // Down and exit (d, x) for each runsv, then runsvdir ends on SIGHUP.
    for (const std::string& dir : dirs_) {
      const int fd = open((dir + "/supervise/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      if (write(fd, "dx", 2) != 2) {
        // A runsv that has gone takes no command.
      }
      close(fd);
    }
    EndDaemon(daemon_, SIGHUP);
    daemon_ = -1;
  }

 private:
  static bool Touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  std::vector<std::string> Args(const char* verb) const {
    std::vector<std::string> args = {"sv", verb};
    args.insert(args.end(), dirs_.begin(), dirs_.end());
    return args;
  }

  bool AllHave(const char* file) const {
    for (const std::string& dir : dirs_)
      if (access((dir + file).c_str(), F_OK) != 0) return false;
    return true;
  }

  // Whether every service has a process (running) or none has (!running): runsv's pid file
  // holds the process id while one runs and is emptied when it has been collected.
  bool AllPids(bool running) {
    for (; next_ < dirs_.size(); ++next_)
      if (ReadSmallFile(dirs_[next_] + "/supervise/pid").empty() == running) return false;
    next_ = 0;
    return true;
  }

  std::vector<std::string> dirs_;
  size_t next_ = 0;  // the first service not seen in the state waited for
  pid_t daemon_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeRunitPeer() { return std::make_unique<RunitPeer>(); }

}  // namespace vyrbench
