// restart_bench.cpp: how long `vyrctl supervise` takes from a task's death (kill -9) until the
// new process runs, with 100 watched tasks and a restart interval of 0, beside how long a
// pidfd alone takes to report a death. Whole-process figures: the tasks are real processes
// (this program in its task role: it reports through a FIFO that it runs, then waits).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spawn.h"

namespace {

using vyrbench::Spawn;

constexpr int kTasks = 100;

double NowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int Run(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = Spawn(args, out);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// "T<i>" (built by appending: GCC 12 misreads "T" + std::to_string(i) as an overlapping copy).
std::string TaskName(int i) {
  std::string name = "T";
  name.append(std::to_string(i));
  return name;
}

pid_t RecordedPid(const std::string& task) {
  const std::string key = "Software\\OrvekSoft\\Quillmar.40\\17.0\\B\\RunningTasks\\" + task;
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return -1;
  char text[64] = {};
  DWORD size = sizeof text - 1, type = 0;
  LONG s = RegQueryValueExA(k, "\\PID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(k);
  return s == 0 && strncmp(text, "PID=", 4) == 0 ? static_cast<pid_t>(atol(text + 4)) : -1;
}

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const size_t n = us.size();
  printf("%-44s median %8.3f ms  p90 %8.3f ms  max %8.3f ms  (%zu deaths)\n", what,
         us[n / 2] / 1000, us[n * 9 / 10] / 1000, us[n - 1] / 1000, n);
}

// One byte into the FIFO: "this task runs"; then wait to be killed.
int TaskRole(const char* fifo) {
  int fd = open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char c = 'r';
  if (write(fd, &c, 1) != 1) return 1;
  close(fd);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--task") == 0) return TaskRole(argv[2]);
  const std::string vyrctl = argc > 1 ? argv[1] : VYRCTL_PATH;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';

  char base[] = "/tmp/vyr-restart-bench-XXXXXX";
  if (mkdtemp(base) == nullptr) return 1;
  const std::string root = base;
  setenv("VYRWIN32_ROOT", (root + "/machine").c_str(), 1);
  setenv("HARVEL_GROUP_FOLDER_NAME", root.c_str(), 1);
  unsetenv("QUILLMAR40_VERSION");
  const std::string log = root + "/log";
  const std::string fifo = root + "/fifo";
  mkfifo(fifo.c_str(), 0600);
  // Held open for reading and writing, so the FIFO never reports an end.
  const int in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);

  std::string params = "--task ";
  params += fifo;
  for (int i = 0; i < kTasks; ++i) {
    const std::string name = TaskName(i);
    if (Run({vyrctl, "task", "add", "B", name, "--exe", self, "--params", params, "--external",
             "--auto-restart", "--max-retries", "100000", "--restart-interval", "0", "--order",
             std::to_string(1 + i % 200)},
            log) != 0) {
      fprintf(stderr, "task add failed, see %s\n", log.c_str());
      return 1;
    }
  }
  const pid_t supervisor = Spawn({vyrctl, "supervise", "B"}, log);
  if (Run({vyrctl, "start", "B"}, log) != 0) {
    fprintf(stderr, "start failed, see %s\n", log.c_str());
    return 1;
  }
  char c;
  for (int i = 0; i < kTasks; ++i)
    if (read(in, &c, 1) != 1) return 1;
  // Let every task be watched and run past the supervisor's crash-loop guard.
  usleep(1200 * 1000);

  std::vector<double> restart;
  for (int i = 0; i < kTasks; ++i) {
    const pid_t pid = RecordedPid(TaskName(i));
    if (pid <= 0) continue;
    const double t0 = NowUs();
    kill(pid, SIGKILL);
    if (read(in, &c, 1) != 1) break;
    restart.push_back(NowUs() - t0);
  }

  std::vector<double> detect;
  for (int i = 0; i < kTasks; ++i) {
    const pid_t child = Spawn({"/bin/sleep", "60"}, "/dev/null");
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    usleep(2000);
    struct pollfd p = {pidfd, POLLIN, 0};
    const double t0 = NowUs();
    kill(child, SIGKILL);
    poll(&p, 1, -1);
    detect.push_back(NowUs() - t0);
    close(pidfd);
    waitpid(child, nullptr, 0);
  }

  kill(supervisor, SIGTERM);
  waitpid(supervisor, nullptr, 0);
  Run({vyrctl, "stop", "B", "--timeout", "0"}, log);
  printf("restart latency, %d watched tasks, restart interval 0:\n", kTasks);
  if (!restart.empty()) Report("  vyrctl supervise: kill -9 to new process", restart);
  Report("  pidfd alone: kill -9 to the pidfd's report", detect);
  const std::string cleanup = "rm -rf '" + root + "'";
  return system(cleanup.c_str()) == 0 && restart.size() == kTasks ? 0 : 1;
}
