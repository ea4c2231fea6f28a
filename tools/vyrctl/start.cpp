// start.cpp: `vyrctl start GROUP [TASK...]`: launches a group's registered tasks in startup order.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "launch_failure.h"
#include "process/cgroup.h"
#include "process_tree.h"
#include "supervise_state.h"

namespace vyrctl {
namespace {

struct StartOptions {
  Target target;
  std::vector<std::string> tasks;
  std::string folder;
  double timeout = 0;  // seconds a waited-for task may run; 0: no limit
};

std::string SecondsText(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The children of this process (a waited-for task runs as one, in a session of its own).
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (struct dirent* de = readdir(proc)) {
    if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + de->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char text[1024];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* close = strrchr(text, ')');
    char state = 0;
    int ppid = 0;
    if (close != nullptr && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      children.push_back(static_cast<pid_t>(atoi(de->d_name)));
  }
  closedir(proc);
  return children;
}

// Watches a waited-for task: ends it with everything it started when its time is up or when
// the user interrupts (SIGINT, SIGTERM, SIGHUP: blocked in every thread and taken here; the
// tasks start with no signal blocked).
class WaitGuard {
 public:
  explicit WaitGuard(double timeoutSeconds)
      : timeoutMs_(static_cast<long long>(timeoutSeconds * 1000)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread(&WaitGuard::Run, this);
  }
  ~WaitGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }
  // Brackets the wait for one task.
  void Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = true;
    timedOut_ = false;
    deadline_ = timeoutMs_ > 0 ? MonotonicMs() + timeoutMs_ : -1;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
  }
  bool timedOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }
  int interrupted() const { return interrupted_.load(); }

 private:
  void Run() {
    for (;;) {
      long long wait = 100;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return;
        if (waiting_ && deadline_ >= 0 && MonotonicMs() >= deadline_ && !timedOut_) {
          timedOut_ = true;
          EndChildren();
        }
      }
      struct timespec ts = {0, static_cast<long>(wait) * 1000000L};
      const int sig = sigtimedwait(&signals_, nullptr, &ts);
      if (sig > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return;
        interrupted_.store(sig);
        EndChildren();
        if (!waiting_) return;  // nothing of ours runs: main stops before the next task
      }
    }
  }
  // Called with mutex_ held.
  void EndChildren() {
    std::vector<TaskToEnd> tasks;
    for (pid_t child : OwnChildren()) {
      TaskToEnd t;
      t.name = std::to_string(child);
      t.leader = child;
      t.timeoutMs = kDefaultStopTimeoutSeconds * 1000;
      tasks.push_back(t);
    }
    EndTasks(&tasks);
  }

  const long long timeoutMs_;
  sigset_t signals_;
  std::thread thread_;
  std::mutex mutex_;
  bool quit_ = false;
  bool waiting_ = false;
  bool timedOut_ = false;
  long long deadline_ = -1;
  std::atomic<int> interrupted_{0};
};

// Ends the processes an earlier run of the task left behind (orphans still holding its event,
// or a task whose launcher was killed before it recorded it), so that the start can create the
// event afresh. Returns how many were ended.
size_t EndLeftovers(const Group& g, const std::string& task) {
  std::vector<TaskToEnd> tasks;
  TaskToEnd t;
  t.name = task;
  // Nearly always nothing holds the event: the stop timeout is read only when something does.
  if (!TaskEventHeld(g.name, task) || !TaskEventFile(g.name, task, &t.event)) return 0;
  t.timeoutMs = StopTimeoutMs(g, task);
  t.hasEvent = true;
  tasks.push_back(t);
  EndTasks(&tasks);
  return tasks[0].found;
}

std::string EnvironmentText(const char* name) {
  char buffer[4096];
  DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

// What went wrong in a launch, from the task's last error and message.
std::string LaunchFailure(CVyrTaskReg& reg) { return DescribeLaunchFailure(reg); }

bool UsesGroupFolder(const RegisteredTask& t) {
  return t.stdoutFile.empty() || t.stderrFile.empty() || t.workDir.empty();
}

void RunStart(const StartOptions& o) {
  Group g = UseGroup(o.target);
  if (!o.folder.empty() && !SetEnvironmentVariableA("HARVEL_GROUP_FOLDER_NAME", o.folder.c_str()))
    throw CommandFailed("cannot set HARVEL_GROUP_FOLDER_NAME: " + ErrorText(GetLastError()));

  std::vector<RegisteredTask> all;
  if (!ListRegisteredTasks(g, &all))
    throw CommandFailed("group " + Show(g.name) + " has no RegisteredTasks key");
  std::vector<RegisteredTask> tasks;
  if (o.tasks.empty()) {
    tasks = all;
  } else {
    std::vector<std::string> chosen;
    for (const std::string& name : o.tasks) {
      const RegisteredTask* found = nullptr;
      if (!FindRegisteredTask(all, name, &found))
        throw CommandFailed("no task " + Show(name) +
                            " with a startup order of 1 to 256 is "
                            "registered in group " +
                            Show(g.name));
      chosen.push_back(found->name);
    }
    for (const RegisteredTask& t : all)
      if (std::find(chosen.begin(), chosen.end(), t.name) != chosen.end()) tasks.push_back(t);
  }
  if (tasks.empty()) {
    printf("group %s has no tasks to start\n", Show(g.name).c_str());
    return;
  }

  const bool named = !o.tasks.empty();
  if (EnvironmentText("HARVEL_GROUP_FOLDER_NAME").empty()) {
    for (const RegisteredTask& t : tasks) {
      if ((named || !t.disabled) && UsesGroupFolder(t))
        throw CommandFailed("HARVEL_GROUP_FOLDER_NAME is not set and task " + Show(t.name) +
                            " uses the group folder (default output files or working "
                            "directory); set it or give --folder");
    }
  }
  // The launch records a started task only under an existing RunningTasks key.
  EnsureKey(g.keyPath + "\\RunningTasks");

  WaitGuard guard(o.timeout);
  // Two starts of one group at once would both see a task as not running and both launch it.
  GroupStartLock lock(g);

  int started = 0, done = 0, skipped = 0, already = 0;
  std::vector<std::string> failures;
  const size_t total = tasks.size();
  for (size_t i = 0; i < total; ++i) {
    if (guard.interrupted() != 0) break;
    const RegisteredTask& t = tasks[i];
    printf("[%zu/%zu] %s (order %lu): ", i + 1, total, Show(t.name).c_str(),
           static_cast<unsigned long>(t.order));
    if (t.disabled && !named) {
      printf("skipped (disabled)\n");
      ++skipped;
      continue;
    }
    RunningTask running;
    if (ReadRunningTask(g, t.name, &running) && running.running) {
      printf("already running (pid %lu)\n", static_cast<unsigned long>(running.pid));
      ++already;
      continue;
    }
    CVyrTaskReg reg(g.name, g.version);
    std::string failure;
    if (!reg.UseTaskName(t.name.c_str(), 1)) {
      failure = "the task's key cannot be opened";
    } else {
      reg.ReadReg(1);
      if (!reg.IsExecPathValid()) {
        failure = "the executable " + Show(reg.GetExecPath()) + " does not exist";
      } else {
        const size_t leftovers = EndLeftovers(g, t.name);
        if (leftovers > 0) printf("ended %zu leftover process(es) of an earlier run; ", leftovers);
        printf("%s... ", reg.IsExternalTask() ? "starting" : "running");
        fflush(stdout);
        if (!reg.IsExternalTask()) guard.Begin();
        int ran = 0;
        {
          const TaskCgroupPlacement placement(g.name, t.name);  // where a subtree is delegated
          ran = reg.RunEx(1);
        }
        if (!reg.IsExternalTask()) guard.End();
        if (guard.interrupted() != 0 && !reg.IsExternalTask())
          failure = "interrupted: the task and everything it started were stopped";
        else if (!reg.IsExternalTask() && guard.timedOut())
          failure = "still running after the --timeout of " + SecondsText(o.timeout) +
                    " s: the task and everything it started were stopped";
        else if (!ran)
          failure = LaunchFailure(reg);
      }
    }
    if (failure.empty() && reg.IsExternalTask()) {
      // The entry the launch wrote, read once: its process id for the progress line, and its
      // description, which the application log keeps for every task the group started.
      CVyrTaskRun record(g.name, g.version);
      if (record.UseTaskName(t.name.c_str(), 1, 0)) {
        record.ReadReg(0);
        printf("started, pid %lu\n", static_cast<unsigned long>(record.GetPid()));
        ++started;
        record.Dump2EventLog();
      } else {
        failure = "started, but not recorded among the running tasks";
      }
    } else if (failure.empty()) {
      printf("done\n");
      ++done;
    }
    if (!failure.empty()) {
      printf("FAILED: %s\n", failure.c_str());
      failures.push_back(Show(t.name) + ": " + failure);
    }
    fflush(stdout);
  }

  if (guard.interrupted() != 0) {
    printf("interrupted (%s): the start of group %s was stopped\n",
           SignalName(guard.interrupted()).c_str(), Show(g.name).c_str());
    fflush(stdout);
    throw CommandFailed("interrupted by " + SignalName(guard.interrupted()), 130);
  }
  printf("group %s: %d started, %d ran to completion, %d already running, %d skipped, %zu failed\n",
         Show(g.name).c_str(), started, done, already, skipped, failures.size());
  if (!failures.empty()) {
    std::string text =
        std::to_string(failures.size()) + " task(s) of group " + Show(g.name) + " failed:";
    for (const std::string& f : failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

}  // namespace

void RegisterStartCommand(CLI::App& app) {
  auto o = std::make_shared<StartOptions>();
  CLI::App* cmd = app.add_subcommand(
      "start",
      "Start a group's registered tasks in startup order (disabled ones skipped); external "
      "tasks are left running, the others are waited for");
  AddGroupArguments(cmd, &o->target);
  cmd->add_option("TASK", o->tasks,
                  "Start only these tasks (in startup order; also when disabled)");
  cmd->add_option("--folder", o->folder,
                  "The group folder (HARVEL_GROUP_FOLDER_NAME): default output files and "
                  "working directory");
  cmd->add_option("--timeout", o->timeout,
                  "Seconds a waited-for (not external) task may run before it is stopped "
                  "(default: no limit)")
      ->check(CLI::Range(0.0, 31536000.0));
  cmd->callback([o] { RunStart(*o); });
}

}  // namespace vyrctl
