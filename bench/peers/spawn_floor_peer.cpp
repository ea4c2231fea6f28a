// spawn_floor_peer.cpp: the floor of a restart: one process that posix_spawns the tasks and,
// as soon as waitpid reports one dead, posix_spawns it again, with nothing else to do.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "peer.h"
#include "../whole_process.h"

namespace vyrbench {
namespace {

volatile sig_atomic_t floorEnding = 0;

void OnTerm(int) { floorEnding = 1; }

// The floor's supervisor (a forked copy of this program): never returns.
[[noreturn]] void RunFloor(int n, const Command& command) {
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  std::set<pid_t> tasks;
  for (int i = 0; i < n; ++i) tasks.insert(Spawn(command, "/dev/null"));
  while (!floorEnding) {
    int st = 0;
    const pid_t pid = waitpid(-1, &st, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
    tasks.erase(pid);
    if (!floorEnding) tasks.insert(Spawn(command, "/dev/null"));
  }
  for (pid_t pid : tasks) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  _exit(0);
}

class SpawnFloorPeer : public Peer {
 public:
  const char* Name() const override { return "posix_spawn floor"; }
  bool Available() const override { return true; }
  bool HasGroupOps() const override { return false; }

  bool Setup(const std::string&, int n, const Command& command, bool) override {
    n_ = n;
    command_ = command;
    return true;
  }

  double Start() override {
    const double t0 = NowMs();
    daemon_ = fork();
    if (daemon_ == 0) RunFloor(n_, command_);
    return daemon_ > 0 ? NowMs() - t0 : -1;
  }
  double Status() override { return 0; }
  double Stop() override { return 0; }

  void Teardown() override {
    EndDaemon(daemon_, SIGTERM);
    daemon_ = -1;
  }

 private:
  int n_ = 0;
  Command command_;
  pid_t daemon_ = -1;
};

}  // namespace

std::unique_ptr<Peer> MakeSpawnFloorPeer() { return std::make_unique<SpawnFloorPeer>(); }

}  // namespace vyrbench
