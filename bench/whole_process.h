// whole_process.h: timing whole programs for the benchmarks that run the tools as an operator
// does (wall clock, medians), and the group of external tasks they work on.
#ifndef VYR_BENCH_WHOLE_PROCESS_H
#define VYR_BENCH_WHOLE_PROCESS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "spawn.h"

namespace vyrbench {

inline double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs the command and gives its wall-clock time in ms (negative when it failed, unless
// mayFail).
inline double Timed(const std::vector<std::string>& args, const std::string& out,
                    bool mayFail = false) {
  const double t0 = NowMs();
  const pid_t pid = Spawn(args, out);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  const double t = NowMs() - t0;
  if (!mayFail && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return -t;
  return t;
}

inline bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= p.size()) {
    size_t to = p.find(':', from);
    if (to == std::string::npos) to = p.size();
    const std::string candidate = p.substr(from, to - from) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// The command line of the group benchmarks: [--runs R] [--sizes 10,100] [--deaths D]
// [VYRCTL VYRREG]; the fields keep their defaults for what is not given.
struct GroupBenchArgs {
  int runs = 3;
  int deaths = 30;
  std::vector<int> sizes;
  std::string vyrctl, vyrreg;

  void Parse(int argc, char** argv) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--runs" && i + 1 < argc) {
        runs = atoi(argv[++i]);
      } else if (a == "--deaths" && i + 1 < argc) {
        deaths = atoi(argv[++i]);
      } else if (a == "--sizes" && i + 1 < argc) {
        sizes.clear();
        for (char* s = strtok(argv[++i], ","); s != nullptr; s = strtok(nullptr, ","))
          sizes.push_back(atoi(s));
      } else {
        positional.push_back(a);
      }
    }
    if (positional.size() == 2) {
      vyrctl = positional[0];
      vyrreg = positional[1];
    }
  }
};

// The median (0 for none).
inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A REG_EXPAND_SZ value as the .reg file writes it (UTF-16LE bytes).
inline std::string Hex2(const std::string& text) {
  std::string out = "hex(2):";
  char b[8];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x,00,", c);
    out += b;
  }
  return out + "00,00";
}

// The key of the benchmarks' group B (version 17.0).
constexpr const char kGroupKey[] = "HKEY_LOCAL_MACHINE\\Software\\OrvekSoft\\Quillmar.40\\17.0\\B";

// Writes a .reg file that registers n external tasks T0... of group B, each running exe with
// params, with everything `vyrctl task add` writes (so that no read misses a value); restarts
// (AutoRestart, no wait, retries without end) when restarting.
inline bool WriteGroupReg(const std::string& file, int n, const std::string& exe,
                          const std::string& params, bool restarting = false) {
  std::ofstream reg(file);
  reg << "Windows Registry Editor Version 5.00\r\n\r\n[" << kGroupKey << "]\r\n\r\n[" << kGroupKey
      << "\\RunningTasks]\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    reg << "[" << kGroupKey << "\\RegisteredTasks\\T" << i << "]\r\n"
        << "\"external\"=\"TRUE\"\r\n\"order\"=\"" << 1 + i % 256 << "\"\r\n"
        << "\"\\\\EXE\"=" << Hex2(exe) << "\r\n\"\\\\PAR\"=" << Hex2(params) << "\r\n";
    for (const char* v : {"FirstRestart", "LastRestart", "RestartInterval", "RetryCount",
                          "SkipDuringStartup", "WaitForInitTime"})
      reg << "\"" << v << "\"=dword:00000000\r\n";
    reg << "\"AutoRestart\"=dword:0000000" << (restarting ? 1 : 0) << "\r\n"
        << "\"MaxRetries\"=dword:" << (restarting ? "000186a0" : "00000000") << "\r\n";
    reg << "\"ProcessorAffinity\"=dword:ffffffff\r\n\"ProcessPriority\"=dword:00000001\r\n"
        << "\"SubSystem\"=\"\"\r\n";
    for (const char* v : {"CWD", "ERR", "INP", "OUT"})
      reg << "\"\\\\" << v << "\"=hex(2):00,00\r\n";
    reg << "\r\n";
  }
  return static_cast<bool>(reg.flush());
}

// Writes a supervisord configuration of n programs t0... running command (not started at
// first, started at once, two log files each as supervisord keeps them; restarted at once
// when restarting), its socket and files in root.
inline bool WriteSupervisordConf(const std::string& conf, const std::string& root, int n,
                                 const std::string& command, bool restarting = false) {
  std::ofstream c(conf);
  c << "[unix_http_server]\nfile=" << root << "/s.sock\n[supervisord]\nlogfile=" << root
    << "/supervisord.log\npidfile=" << root << "/supervisord.pid\nchilddir=" << root
    << "\nminfds=8192\n[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = "
       "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\nserverurl=unix://"
    << root << "/s.sock\n";
  for (int i = 0; i < n; ++i)
    c << "[program:t" << i << "]\ncommand=" << command << "\nautostart=false\nstartsecs=0\n"
      << "autorestart=" << (restarting ? "true" : "false") << "\nstartretries=100000\n"
      << "stdout_logfile=" << root << "/t" << i << ".out\nstderr_logfile=" << root << "/t" << i
      << ".err\n";
  return static_cast<bool>(c.flush());
}

}  // namespace vyrbench

#endif
