// peer.h: one process supervisor under measurement (vyrctl, runit, s6, supervisord, or a bare
// posix_spawn loop as the floor), driven the way its operator drives it. Each works in a
// temporary folder of its own and starts and ends its own supervision tree there.
#ifndef VYR_BENCH_PEERS_PEER_H
#define VYR_BENCH_PEERS_PEER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vyrbench {

// A command a supervised task runs: the program and its arguments.
using Command = std::vector<std::string>;

class Peer {
 public:
  virtual ~Peer() = default;
  // The column's heading.
  virtual const char* Name() const = 0;
  // Whether it can run here (its programs installed).
  virtual bool Available() const = 0;
  // Makes n services in root (a fresh, empty folder) that each run command, and starts the
  // supervision tree with all of them down; restarting: a service that dies is started again
  // at once (as soon as the supervisor allows). False when the tree could not be started.
  virtual bool Setup(const std::string& root, int n, const Command& command, bool restarting) = 0;
  // Starts every service and returns once all of them run: the wall-clock time in ms, negative
  // when something failed.
  virtual double Start() = 0;
  // The operator's look at every service's state; ms (0 when the peer has no way of its own).
  virtual double Status() = 0;
  // Stops every service and returns once all of their processes have ended; ms.
  virtual double Stop() = 0;
  // Ends the supervision tree and everything it runs.
  virtual void Teardown() = 0;
  // Whether Status means anything.
  virtual bool HasStatus() const { return true; }
  // Whether Start/Status/Stop are measured (the floor only restarts).
  virtual bool HasGroupOps() const { return true; }
};

// vyrctl as it runs without a delegated control group, or (cgroups) with one; supervised,
// with `vyrctl supervise` running through start, status and stop too (not only restarts).
std::unique_ptr<Peer> MakeVyrctlPeer(const std::string& vyrctl, const std::string& vyrreg,
                                     bool cgroups, bool supervised = false);
std::unique_ptr<Peer> MakeRunitPeer();
// s6 driven by its tools (one s6-svc or s6-svstat a service), or by writing its control FIFOs
// directly and reading its status files (the fastest way s6 can be driven).
std::unique_ptr<Peer> MakeS6Peer(bool fifo);
std::unique_ptr<Peer> MakeSupervisordPeer();
// One process that posix_spawns the tasks and, as soon as waitpid reports one dead, spawns it
// again: the floor of a restart.
std::unique_ptr<Peer> MakeSpawnFloorPeer();

// Helpers the peers share.
// Writes a run script that execs command (services of runit and s6).
bool WriteRunScript(const std::string& dir, const Command& command);
// Polls until ready() holds or timeoutMs pass; false on timeout.
template <typename Ready>
bool PollUntil(Ready ready, double timeoutMs);
// Reads a small file whole ("" when it cannot be read).
std::string ReadSmallFile(const std::string& path);
// Ends a daemon this program started: sig, then a wait of up to 10 s, then SIGKILL.
void EndDaemon(pid_t pid, int sig);

}  // namespace vyrbench

#include "poll_until.h"

#endif
