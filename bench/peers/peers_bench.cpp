// peers_bench.cpp: vyrctl beside its peers (runit, s6 by its tools and by its FIFOs,
// supervisord), interleaved: start, status and stop of N services (each /bin/sleep), and the
// restart after a kill -9 with 100 supervised, beside the posix_spawn floor. Each peer starts
// and ends its own supervision tree in a temporary folder, one peer at a time, in a rotating
// order each round. Prints medians with their ranges and vyrctl's ratios (without and with its
// supervisor running) to the fastest peer.
//
//   bench_peers [--runs R] [--sizes 10,100,1000] [--deaths D] [VYRCTL VYRREG]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "../whole_process.h"

namespace {

using vyrbench::NowMs;
using vyrbench::Peer;

constexpr int kSupervised = 100;  // services running while one of them is killed

// The task of the restart figure: tells through the FIFO that it runs (its process id, one
// atomic write), then waits to be killed.
int TaskRole(const char* fifo) {
  const int fd = open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const int32_t pid = getpid();
  if (write(fd, &pid, sizeof pid) != sizeof pid) return 1;
  close(fd);
  for (;;) pause();
}

// Collects the processes that end under this program (it is their subreaper: the trees'
// orphans come here) until none is left, for up to 10 s after a tree's end.
void ReapOrphans() {
  vyrbench::PollUntil(
      [] {
        pid_t r;
        while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        return r < 0 && errno == ECHILD;
      },
      10000);
}

std::string MakeRoot() {
  char base[] = "/tmp/vyr-peers-bench-XXXXXX";
  if (mkdtemp(base) == nullptr) return std::string();
  return base;
}

void RemoveRoot(const std::string& root) {
  const std::string cleanup = "rm -rf '" + root + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
}

// A figure's samples, by peer.
using Samples = std::map<std::string, std::vector<double>>;

struct Figures {
  std::map<int, Samples> start, status, stop;  // by N
  Samples restart;                             // ms per death
};

// One peer's start, status and stop of n services; false when something failed.
bool GroupRound(Peer& peer, int n, Figures* f) {
  const std::string root = MakeRoot();
  bool ok = peer.Setup(root, n, {"/bin/sleep", "600"}, false);
  if (ok) {
    const double a = peer.Start(), b = peer.HasStatus() ? peer.Status() : 0, c = peer.Stop();
    ok = a >= 0 && b >= 0 && c >= 0;
    if (ok) {
      f->start[n][peer.Name()].push_back(a);
      if (peer.HasStatus()) f->status[n][peer.Name()].push_back(b);
      f->stop[n][peer.Name()].push_back(c);
    }
  }
  peer.Teardown();
  ReapOrphans();
  RemoveRoot(root);
  if (!ok) fprintf(stderr, "%s failed at N = %d\n", peer.Name(), n);
  return ok;
}

// Reads the next task's process id from the FIFO; -1 after timeoutMs.
pid_t NextTask(int fifo, int timeoutMs) {
  struct pollfd p = {fifo, POLLIN, 0};
  int32_t pid = -1;
  if (poll(&p, 1, timeoutMs) <= 0 || read(fifo, &pid, sizeof pid) != sizeof pid) return -1;
  return pid;
}

// Kills one supervised task after another and times each until its successor runs. A peer
// that takes more than a second a restart gets at least 5 deaths and at most 8 s.
bool RestartRound(Peer& peer, const std::string& self, int deaths, Figures* f) {
  const std::string root = MakeRoot();
  const std::string fifoPath = root + "/fifo";
  mkfifo(fifoPath.c_str(), 0600);
  // Held open for reading and writing, so the FIFO never reports an end.
  const int fifo = open(fifoPath.c_str(), O_RDWR | O_CLOEXEC);
  bool ok = fifo >= 0 && peer.Setup(root, kSupervised, {self, "--task", fifoPath}, true) &&
            peer.Start() >= 0;
  std::vector<pid_t> live;
  while (ok && live.size() < kSupervised) {
    const pid_t pid = NextTask(fifo, 60000);
    ok = pid > 0;
    live.push_back(pid);
  }
  // Past every peer's guard against a crash loop (a task that dies within a second).
  if (ok) usleep(1500 * 1000);
  const double began = NowMs();
  for (int k = 0; ok && k < deaths; ++k) {
    if (k >= 5 && NowMs() - began > 8000) break;
    const size_t i = static_cast<size_t>(k) % live.size();
    const double t0 = NowMs();
    kill(live[i], SIGKILL);
    const pid_t next = NextTask(fifo, 10000);
    ok = next > 0;
    if (ok) f->restart[peer.Name()].push_back(NowMs() - t0);
    live[i] = next;
  }
  peer.Teardown();
  ReapOrphans();
  if (fifo >= 0) close(fifo);
  RemoveRoot(root);
  if (!ok) fprintf(stderr, "%s failed in the restart round\n", peer.Name());
  return ok;
}

// "12.7 (11.9-14.1)" or "-".
std::string Cell(const std::vector<double>& v) {
  if (v.empty()) return "-";
  double lo = v[0], hi = v[0];
  for (double x : v) lo = std::min(lo, x), hi = std::max(hi, x);
  char text[64];
  const double m = vyrbench::MedianOf(v);
  if (v.size() == 1)
    snprintf(text, sizeof text, "%.*f", m < 10 ? 2 : 1, m);
  else
    snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", m < 10 ? 2 : 1, m, lo < 10 ? 2 : 1, lo,
             hi < 10 ? 2 : 1, hi);
  return text;
}

// The median of the named peer against the fastest of the named peers' medians; 0 when
// either is missing.
double Ratio(const Samples& s, const char* peer, const std::vector<std::string>& fast) {
  double best = 0;
  for (const std::string& name : fast) {
    auto it = s.find(name);
    if (it == s.end() || it->second.empty()) continue;
    const double m = vyrbench::MedianOf(it->second);
    if (best == 0 || m < best) best = m;
  }
  auto v = s.find(peer);
  return best > 0 && v != s.end() && !v->second.empty() ? vyrbench::MedianOf(v->second) / best : 0;
}

void PrintRow(const char* op, const std::string& n, const Samples& s,
              const std::vector<std::unique_ptr<Peer>>& peers,
              const std::vector<std::string>& fast) {
  printf("| %s | %s |", op, n.c_str());
  for (const auto& p : peers) {
    auto it = s.find(p->Name());
    printf(" %s |", it == s.end() ? "-" : Cell(it->second).c_str());
  }
  for (const char* vyrctl : {"vyrctl", "vyrctl supervised"}) {
    const double r = Ratio(s, vyrctl, fast);
    if (r > 0)
      printf(" %.2f |", r);
    else
      printf(" - |");
  }
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--task") == 0) return TaskRole(argv[2]);
  vyrbench::GroupBenchArgs args;
  args.runs = 5;
  args.sizes = {10, 100, 1000};
  args.vyrctl = VYRCTL_PATH;
  args.vyrreg = VYRREG_PATH;
  args.Parse(argc, argv);
  const int runs = args.runs, deaths = args.deaths;
  const std::vector<int>& sizes = args.sizes;
  const std::string &vyrctl = args.vyrctl, &vyrreg = args.vyrreg;
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  // The trees' orphans (a supervisor's children when it ends first, detached tasks) are
  // collected here rather than left to the machine's init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // supervisord keeps two log files open a program; s6 and runit a few a service.
  struct rlimit fds = {16384, 16384};
  setrlimit(RLIMIT_NOFILE, &fds);

  std::vector<std::unique_ptr<Peer>> all;
  all.push_back(vyrbench::MakeVyrctlPeer(vyrctl, vyrreg, false));
  all.push_back(vyrbench::MakeVyrctlPeer(vyrctl, vyrreg, true));
  all.push_back(vyrbench::MakeVyrctlPeer(vyrctl, vyrreg, false, true));
  all.push_back(vyrbench::MakeRunitPeer());
  all.push_back(vyrbench::MakeS6Peer(false));
  all.push_back(vyrbench::MakeS6Peer(true));
  all.push_back(vyrbench::MakeSupervisordPeer());
  all.push_back(vyrbench::MakeSpawnFloorPeer());
  std::vector<std::unique_ptr<Peer>> peers;
  for (auto& p : all) {
    if (p->Available())
      peers.push_back(std::move(p));
    else
      printf("(%s is not installed: left out; bench/peers.sh installs the peers)\n", p->Name());
  }

  Figures f;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    for (int n : sizes) {
      for (size_t k = 0; k < peers.size(); ++k) {
        Peer& p = *peers[(k + r) % peers.size()];
        if (p.HasGroupOps() && !GroupRound(p, n, &f)) ++failures;
      }
    }
    fprintf(stderr, "round %d of %d done\n", r + 1, runs);
  }
  // Restarts: one round a peer (each round kills up to deaths tasks), s6's tools and FIFOs
  // being the same supervisors, as are vyrctl's (it restarts supervised only).
  for (auto& p : peers)
    if (strcmp(p->Name(), "s6 tools") != 0 && strcmp(p->Name(), "vyrctl supervised") != 0 &&
        !RestartRound(*p, self, deaths, &f))
      ++failures;

  printf(
      "\nmedian (range) of %d interleaved runs, ms; the ratios are vyrctl's medians (without "
      "and with its supervisor running) to the fastest of runit and s6 FIFO (restart: to the "
      "posix_spawn floor)\n\n",
      runs);
  printf("| op | N |");
  for (const auto& p : peers) printf(" %s |", p->Name());
  printf(" ratio | supervised ratio |\n|---|---|");
  for (size_t i = 0; i <= peers.size() + 1; ++i) printf("---|");
  printf("\n");
  const std::vector<std::string> fastest = {"runit", "s6 FIFO"};
  for (int n : sizes) PrintRow("start", std::to_string(n), f.start[n], peers, fastest);
  for (int n : sizes) PrintRow("status", std::to_string(n), f.status[n], peers, fastest);
  for (int n : sizes) PrintRow("stop", std::to_string(n), f.stop[n], peers, fastest);
  PrintRow("restart", "100", f.restart, peers, {"posix_spawn floor"});
  return failures == 0 ? 0 : 1;
}
