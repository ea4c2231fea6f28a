// s6_peer.cpp: s6-svscan over one service folder a task, driven by s6's tools (`s6-svc -wu -u`,
// `s6-svstat`, `s6-svc -wd -d`, one call a service, as they take one service each) or by
// writing each service's control FIFO directly and polling its status file until its process
// runs or is gone (the poll counted in s6's time).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

class S6Peer : public Peer {
 public:
  explicit S6Peer(bool fifo) : fifo_(fifo) {}
  const char* Name() const override { return fifo_ ? "s6 FIFO" : "s6 tools"; }
  bool Available() const override {
    return OnPath("s6-svscan") && OnPath("s6-svc") && OnPath("s6-svstat") && OnPath("s6-svscanctl");
  }
  bool HasStatus() const override { return !fifo_; }

  bool Setup(const std::string& root, int n, const Command& command, bool) override {
    scan_ = root + "/scan";
    if (mkdir(scan_.c_str(), 0755) != 0) return false;
    dirs_.clear();
    for (int i = 0; i < n; ++i) {
      const std::string dir = scan_ + "/t" + std::to_string(i);
      if (!WriteRunScript(dir, command)) return false;
      const int fd = open((dir + "/down").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
      dirs_.push_back(dir);
    }
    // s6-svscan takes 500 services unless told more (a service's logger counts as one).
    daemon_ =
        Spawn({"s6-svscan", "-c", std::to_string(2 * n + 16), scan_}, root + "/s6-svscan.log");
    // Each s6-supervise writes its status file once it has taken up its service.
    return daemon_ > 0 && PollUntil(
                              [&] {
                                for (const std::string& dir : dirs_)
                                  if (access((dir + "/supervise/status").c_str(), F_OK) != 0)
                                    return false;
                                return true;
                              },
                              60000);
  }

  double Start() override { return fifo_ ? SendToAll('u', true) : Tool({"-wu", "-u"}); }
  double Stop() override { return fifo_ ? SendToAll('d', false) : Tool({"-wd", "-d"}); }

  double Status() override {
    double total = 0;
    for (const std::string& dir : dirs_) {
      const double t = Timed({"s6-svstat", dir}, "/dev/null", true);
      if (t < 0) return -1;
      total += t;
    }
    return total;
  }

  void Teardown() override {
    // s6-svscan brings every service down and ends its supervisors, then ends.
    Timed({"s6-svscanctl", "-t", scan_}, "/dev/null", true);
    EndDaemon(daemon_, SIGTERM);
    daemon_ = -1;
  }

 private:
  double Tool(const std::vector<std::string>& options) {
    double total = 0;
    for (const std::string& dir : dirs_) {
      std::vector<std::string> args = {"s6-svc"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(dir);
      const double t = Timed(args, "/dev/null");
      if (t < 0) return -1;
      total += t;
    }
    return total;
  }

  // The process id in a service's status file: a 64-bit big-endian number after two 12-byte
  // time stamps; 0 while the service is down.
  static unsigned long long StatusPid(const std::string& dir) {
    const std::string status = ReadSmallFile(dir + "/supervise/status");
    if (status.size() < 32) return 0;
    unsigned long long pid = 0;
    for (int i = 24; i < 32; ++i) pid = pid << 8 | static_cast<unsigned char>(status[i]);
    return pid;
  }

  double SendToAll(char c, bool up) {
    const double t0 = NowMs();
    for (const std::string& dir : dirs_) {
      const int fd = open((dir + "/supervise/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || write(fd, &c, 1) != 1) {
        if (fd >= 0) close(fd);
        return -1;
      }
      close(fd);
    }
    size_t next = 0;
    const bool done = PollUntil(
        [&] {
          for (; next < dirs_.size(); ++next)
            if ((StatusPid(dirs_[next]) != 0) != up) return false;
          return true;
        },
        60000);
    return done ? NowMs() - t0 : -1;
  }

  const bool fifo_;
  std::string scan_;
  std::vector<std::string> dirs_;
  pid_t daemon_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeS6Peer(bool fifo) { return std::make_unique<S6Peer>(fifo); }

}  // namespace vyrbench
