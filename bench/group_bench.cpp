// group_bench.cpp: `vyrctl start`, `status` and `stop` of a group of N external tasks (N = 10,
// 100, 500, 1000; each /bin/sleep with its output files), and, when supervisord is installed
// (it is not installed by this benchmark), `supervisorctl start all`, `status` and `stop all` of
// the same programs, with the ratios. Whole-process wall-clock figures, medians of a few runs.
//
//   bench_group [VYRCTL VYRREG] [--runs R] [--sizes 10,100]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "spawn.h"

namespace {

using vyrbench::Spawn;

// The monotonic clock is not moved by changes to the system time, so only differences between two
// calls mean anything; 2 s and 500,000 ns give 2000.5.
double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs the command and gives its wall-clock time in ms (negative when it failed).
double Timed(const std::vector<std::string>& args, const std::string& out, bool mayFail = false) {
  // Taken before Spawn, so the cost of creating the process is part of the figure.
  const double t0 = NowMs();
  const pid_t pid = Spawn(args, out);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  const double t = NowMs() - t0;
  // A failed command keeps its duration in the sign: 12.5 ms with exit code 1 comes back as -12.5,
  // so the caller can count the failure and still record the time. mayFail drops only this exit
  // check; a program that cannot be started gives -1 either way.
  if (!mayFail && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return -t;
  return t;
}

bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  // The last entry has no colon after it, so its end is the end of the string: "/usr/bin:/bin"
  // gives entries at 0 and 9, then from becomes 14, past the size of 13, and the loop ends.
  while (from <= p.size()) {
    size_t to = p.find(':', from);
    if (to == std::string::npos) to = p.size();
    const std::string candidate = p.substr(from, to - from) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// A REG_EXPAND_SZ value as the .reg file writes it (UTF-16LE bytes).
std::string Hex2(const std::string& text) {
  std::string out = "hex(2):";
  char b[8];
  // Each byte is followed by a zero high byte, which is right for ASCII text only. "600" becomes
  // hex(2):36,00,30,00,30,00,00,00, the last pair being the terminator. The unsigned type keeps a
  // byte above 7f from being sign-extended into more than two digits.
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x,00,", c);
    out += b;
  }
  return out + "00,00";
}

// Sorts its own copy, so the caller's run order stays. An even count takes the upper middle value
// (index 2 of 4), and an empty list gives 0. The number goes out through the pointer for the
// ratios, the text into the table row.
std::string Median(std::vector<double> v, double* median) {
  std::sort(v.begin(), v.end());
  *median = v.empty() ? 0 : v[v.size() / 2];
  char text[32];
  snprintf(text, sizeof text, "%9.1f", *median);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vyrctl = VYRCTL_PATH, vyrreg = VYRREG_PATH;
  int runs = 3;
  std::vector<int> sizes = {10, 100, 500, 1000};
  std::vector<std::string> positional;
  // An option given last, without a value, falls through to the positional arguments.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes.clear();
      for (char* s = strtok(argv[++i], ","); s != nullptr; s = strtok(nullptr, ","))
        sizes.push_back(atoi(s));
    } else {
      positional.push_back(argv[i]);
    }
  }
  // The two paths are replaced together; any other number of positional arguments leaves the
  // built-in ones in place.
  if (positional.size() == 2) {
    vyrctl = positional[0];
    vyrreg = positional[1];
  }
  // supervisord keeps two log files open a program.
  struct rlimit fds = {16384, 16384};
  // Child processes inherit the limit, which is how it reaches supervisord: 1000 programs with two
  // logs each need 2000 descriptors.
  setrlimit(RLIMIT_NOFILE, &fds);
  const bool supervisord = OnPath("supervisord") && OnPath("supervisorctl");

  printf("group start/status/stop of N external tasks (/bin/sleep), median of %d runs, ms\n", runs);
  printf("%6s  %-12s %9s %9s %9s\n", "N", "tool", "start", "status", "stop");
  int failures = 0;
  for (int n : sizes) {
    // Declared inside the loop because mkdtemp overwrites the X's; each size thus gets a fresh
    // folder and no tasks from the size before.
    char base[] = "/tmp/vyr-group-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    const std::string root = base;
    const std::string log = root + "/log";
    // Spawn hands this process's environment on, so these settings must be in place before the
    // first tool is started.
    setenv("VYRWIN32_ROOT", (root + "/machine").c_str(), 1);
    setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
    unsetenv("QUILLMAR40_VERSION");

    // The group, registered in one import.
    {
      // The block closes the stream, and so flushes the file, before the import reads it.
      std::ofstream reg(root + "/group.reg");
      const std::string key = "HKEY_LOCAL_MACHINE\\Software\\OrvekSoft\\Quillmar.40\\17.0\\B";
      reg << "Windows Registry Editor Version 5.00\r\n\r\n[" << key << "]\r\n\r\n[" << key
          << "\\RunningTasks]\r\n\r\n";
      // Orders run from 1 to 256 and then repeat: task 255 gets 256, task 256 gets 1 again.
      for (int i = 0; i < n; ++i) {
        reg << "[" << key << "\\RegisteredTasks\\T" << i << "]\r\n"
            << "\"external\"=\"TRUE\"\r\n\"order\"=\"" << 1 + i % 256 << "\"\r\n"
            << "\"\\\\EXE\"=" << Hex2("/bin/sleep") << "\r\n\"\\\\PAR\"=" << Hex2("600") << "\r\n";
        // The rest of what `vyrctl task add` writes, so that no read misses a value.
        for (const char* v :
             {"AutoRestart", "FirstRestart", "LastRestart", "MaxRetries", "RestartInterval",
              "RetryCount", "SkipDuringStartup", "WaitForInitTime"})
          reg << "\"" << v << "\"=dword:00000000\r\n";
        reg << "\"ProcessorAffinity\"=dword:ffffffff\r\n\"ProcessPriority\"=dword:00000001\r\n"
            << "\"SubSystem\"=\"\"\r\n";
        for (const char* v : {"CWD", "ERR", "INP", "OUT"})
          reg << "\"\\\\" << v << "\"=hex(2):00,00\r\n";
        reg << "\r\n";
      }
    }
    // On failure the folder is left in place, since the message points to the log inside it.
    if (Timed({vyrreg, "import", root + "/group.reg"}, log) < 0) {
      fprintf(stderr, "import failed, see %s\n", log.c_str());
      return 1;
    }
    std::vector<double> start, status, stop;
    for (int r = 0; r < runs; ++r) {
      // The order matters: stop leaves the group ready for the next round's start, and status is
      // measured while the tasks should be running. Only status may exit with a non-zero code
      // without counting as a failure.
      const double a = Timed({vyrctl, "start", "B"}, log);
      const double b = Timed({vyrctl, "status", "B"}, "/dev/null", true);
      const double c = Timed({vyrctl, "stop", "B"}, log);
      // A round counts once, even when both start and stop failed.
      if (a < 0 || c < 0) ++failures;
      start.push_back(a < 0 ? -a : a);
      status.push_back(b < 0 ? -b : b);
      stop.push_back(c < 0 ? -c : c);
    }
    double vs[3], ss[3] = {0, 0, 0};
    printf("%6d  %-12s %s %s %s\n", n, "vyrctl", Median(start, &vs[0]).c_str(),
           Median(status, &vs[1]).c_str(), Median(stop, &vs[2]).c_str());

    if (supervisord) {
      const std::string conf = root + "/supervisord.conf";
      {
        std::ofstream c(conf);
        // With autostart=false nothing runs until "start all", and startsecs=0 keeps a minimum
        // running time out of the measured start.
        c << "[unix_http_server]\nfile=" << root << "/s.sock\n[supervisord]\nlogfile=" << root
          << "/supervisord.log\npidfile=" << root << "/supervisord.pid\nchilddir=" << root
          << "\nminfds=8192\n[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = "
             "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\nserverurl=unix://"
          << root << "/s.sock\n";
        for (int i = 0; i < n; ++i)
          c << "[program:t" << i << "]\ncommand=/bin/sleep 600\nautostart=false\nstartsecs=0\n"
            << "stdout_logfile=" << root << "/t" << i << ".out\nstderr_logfile=" << root << "/t"
            << i << ".err\n";
      }
      // The -n option keeps supervisord in the foreground, so this process id is the daemon's own,
      // which the kill and waitpid below rely on.
      const pid_t daemon = Spawn({"supervisord", "-n", "-c", conf}, log);
      // Ready once it answers.
      for (int i = 0; i < 500; ++i) {
        // Up to 500 tries with 20 ms between them, so about 10 s of pauses plus the time of the
        // calls; after that the measurement goes ahead anyway.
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
      // vyrctl's median divided by supervisord's: 50 ms against 200 ms prints 0.25, so a figure
      // below 1 means vyrctl was faster.
      printf("%6d  %-12s %9.2f %9.2f %9.2f\n", n, "ratio", vs[0] / ss[0], vs[1] / ss[1],
             vs[2] / ss[2]);
      // Ended and reaped before the folder is deleted, because its socket, pid file and logs are
      // in there.
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
    // Shows the rows of this size before the next, longer one begins, even when the output goes to
    // a pipe.
    fflush(stdout);
    const std::string cleanup = "rm -rf '" + root + "'";
    if (system(cleanup.c_str()) != 0) ++failures;
  }
  if (!supervisord) printf("(supervisord is not installed: no comparison)\n");
  return failures == 0 ? 0 : 1;
}
