// group_bench.cpp: `vyrctl start`, `status` and `stop` of a group of N external tasks (N = 10,
// 100, 500, 1000; each /bin/sleep with its output files), and, when supervisord is installed
// (it is not installed by this benchmark), `supervisorctl start all`, `status` and `stop all` of
// the same programs, with the ratios; vyrctl both alone and with `vyrctl supervise B` running
// ("vyrctl sup": the supervisor launches). Whole-process wall-clock figures, medians of a few runs.
//
//   bench_group [VYRCTL VYRREG] [--runs R] [--sizes 10,100]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "whole_process.h"

namespace {

using vyrbench::Spawn;
using vyrbench::Timed;

std::string Median(const std::vector<double>& v, double* median) {
  *median = vyrbench::MedianOf(v);
  char text[32];
  snprintf(text, sizeof text, "%9.1f", *median);
  return text;
}

// Runs vyrctl start, status and stop of group B runs times, prints the row of their medians
// (label: which vyrctl) and keeps them in medians; a failed start or stop counts in failures.
void VyrctlRounds(const std::string& vyrctl, int runs, int n, const char* label,
                  const std::string& log, double medians[3], int* failures) {
  std::vector<double> start, status, stop;
  for (int r = 0; r < runs; ++r) {
    const double a = Timed({vyrctl, "start", "B"}, log);
    const double b = Timed({vyrctl, "status", "B"}, "/dev/null", true);
    const double c = Timed({vyrctl, "stop", "B"}, log);
    if (a < 0 || c < 0) ++*failures;
    start.push_back(a < 0 ? -a : a);
    status.push_back(b < 0 ? -b : b);
    stop.push_back(c < 0 ? -c : c);
  }
  printf("%6d  %-12s %s %s %s\n", n, label, Median(start, &medians[0]).c_str(),
         Median(status, &medians[1]).c_str(), Median(stop, &medians[2]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  vyrbench::GroupBenchArgs args;
  args.sizes = {10, 100, 500, 1000};
  args.vyrctl = VYRCTL_PATH;
  args.vyrreg = VYRREG_PATH;
  args.Parse(argc, argv);
  const int runs = args.runs;
  const std::vector<int>& sizes = args.sizes;
  const std::string &vyrctl = args.vyrctl, &vyrreg = args.vyrreg;
  // supervisord keeps two log files open a program.
  struct rlimit fds = {16384, 16384};
  setrlimit(RLIMIT_NOFILE, &fds);
  const bool supervisord = vyrbench::OnPath("supervisord") && vyrbench::OnPath("supervisorctl");

  printf("group start/status/stop of N external tasks (/bin/sleep), median of %d runs, ms\n", runs);
  printf("%6s  %-12s %9s %9s %9s\n", "N", "tool", "start", "status", "stop");
  int failures = 0;
  for (int n : sizes) {
    char base[] = "/tmp/vyr-group-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    const std::string root = base;
    const std::string log = root + "/log";
    setenv("VYRWIN32_ROOT", (root + "/machine").c_str(), 1);
    setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
    unsetenv("QUILLMAR40_VERSION");

    // The group, registered in one import.
    vyrbench::WriteGroupReg(root + "/group.reg", n, "/bin/sleep", "600");
    if (Timed({vyrreg, "import", root + "/group.reg"}, log) < 0) {
      fprintf(stderr, "import failed, see %s\n", log.c_str());
      return 1;
    }
    double vs[3], ss[3] = {0, 0, 0};
    VyrctlRounds(vyrctl, runs, n, "vyrctl", log, vs, &failures);

    // The same with `vyrctl supervise B` running: the tools then ask it, and it launches.
    {
      const pid_t supervisor = Spawn({vyrctl, "supervise", "B"}, log);
      usleep(1200 * 1000);  // listening by then
      double us[3];
      VyrctlRounds(vyrctl, runs, n, "vyrctl sup", log, us, &failures);
      kill(supervisor, SIGTERM);
      waitpid(supervisor, nullptr, 0);
    }

    if (supervisord) {
      const std::string conf = root + "/supervisord.conf";
      vyrbench::WriteSupervisordConf(conf, root, n, "/bin/sleep 600");
      const pid_t daemon = Spawn({"supervisord", "-n", "-c", conf}, log);
      // Ready once it answers.
      for (int i = 0; i < 500; ++i) {
        if (Timed({"supervisorctl", "-c", conf, "pid"}, "/dev/null") >= 0) break;
        usleep(20000);
      }
      std::vector<double> sa, sb, sc;
      for (int r = 0; r < runs; ++r) {
        sa.push_back(Timed({"supervisorctl", "-c", conf, "start", "all"}, "/dev/null", true));
        sb.push_back(Timed({"supervisorctl", "-c", conf, "status"}, "/dev/null", true));
        sc.push_back(Timed({"supervisorctl", "-c", conf, "stop", "all"}, "/dev/null", true));
      }
      printf("%6d  %-12s %s %s %s\n", n, "supervisord", Median(sa, &ss[0]).c_str(),
             Median(sb, &ss[1]).c_str(), Median(sc, &ss[2]).c_str());
      printf("%6d  %-12s %9.2f %9.2f %9.2f\n", n, "ratio", vs[0] / ss[0], vs[1] / ss[1],
             vs[2] / ss[2]);
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    fflush(stdout);
    const std::string cleanup = "rm -rf '" + root + "'";
    if (system(cleanup.c_str()) != 0) ++failures;
  }
  if (!supervisord) printf("(supervisord is not installed: no comparison)\n");
  return failures == 0 ? 0 : 1;
}
