// start.cpp: `vyrctl start GROUP [TASK...]`: launches a group's registered tasks in startup order.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "cgroup.h"
#include "launch_failure.h"
#include "process_tree.h"
#include "control_channel.h"
#include "leftovers.h"
#include "proc_stat.h"
#include "state_table.h"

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
    ProcStat st;
    const pid_t pid = static_cast<pid_t>(atoi(de->d_name));
    if (ReadProcStat(pid, &st) && st.parent == self) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

// A machine-wide lock held while a group's tasks are started by the tools: a named event that
// only its creator owns. Acquire waits until no other holder is left.
class GroupStartLock {
 public:
  explicit GroupStartLock(const Group& g) {
    const std::string name = "Global\\vyrctl-start." + g.version + "." + g.name;
    for (;;) {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
      const DWORD error = GetLastError();
      if (h != nullptr && error != ERROR_ALREADY_EXISTS) {
        handle_ = h;
        return;
      }
      if (h != nullptr) CloseHandle(h);
      if (h == nullptr) return;  // no lock to be had: start unserialised rather than not at all
      struct timespec ts = {0, 5 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  ~GroupStartLock() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  GroupStartLock(const GroupStartLock&) = delete;
  GroupStartLock& operator=(const GroupStartLock&) = delete;

 private:
  HANDLE handle_ = nullptr;
};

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

std::string EnvironmentText(const char* name) {
  char buffer[4096];
  DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}

bool UsesGroupFolder(const RegisteredTask& t) {
  return t.stdoutFile.empty() || t.stderrFile.empty() || t.workDir.empty();
}

// The tasks a start works on, in startup order: the named ones (in their stored spelling), or
// the whole group.
std::vector<RegisteredTask> ChosenTasks(const Group& g, const StartOptions& o) {
  std::vector<RegisteredTask> all;
  if (!ListRegisteredTasks(g, &all))
    throw CommandFailed("group " + Show(g.name) + " has no RegisteredTasks key");
  if (o.tasks.empty()) return all;
  std::vector<std::string> chosen;
  for (const std::string& name : o.tasks) {
    const RegisteredTask* found = nullptr;
    if (!FindRegisteredTask(all, name, &found))
      throw CommandFailed("no task " + Show(name) +
                          " with a startup order of 1 to 256 is registered in group " +
                          Show(g.name));
    chosen.push_back(found->name);
  }
  std::vector<RegisteredTask> tasks;
  for (const RegisteredTask& t : all)
    if (std::find(chosen.begin(), chosen.end(), t.name) != chosen.end()) tasks.push_back(t);
  return tasks;
}

struct StartCounts {
  int started = 0, done = 0, skipped = 0, already = 0;
  std::vector<std::string> failures;
  // The rows of the tasks this process started, written in one transaction at the end.
  std::vector<std::pair<std::string, TaskRow>> rows;
};

// A start of one task by this process (no supervisor runs, or the task is waited for): what
// went wrong, empty when it started or ran. The task's row says how it went.
std::string StartAlone(const Group& g, const RegisteredTask& t, const StartOptions& o,
                       WaitGuard& guard, StartCounts* counts) {
  RunningTask running;
  if (ReadRunningTask(g, t.name, &running) && running.running) {
    printf("already running (pid %lu)\n", static_cast<unsigned long>(running.pid));
    ++counts->already;
    return std::string();
  }
  CVyrTaskReg reg(g.name, g.version);
  if (!reg.UseTaskName(t.name.c_str(), 1)) return "the task's key cannot be opened";
  reg.ReadReg(1);
  if (!reg.IsExecPathValid())
    return "the executable " + Show(reg.GetExecPath()) + " does not exist";
  const size_t leftovers = EndLeftovers(g, t.name);
  if (leftovers > 0) printf("ended %zu leftover process(es) of an earlier run; ", leftovers);
  const bool external = reg.IsExternalTask() != 0;
  printf("%s... ", external ? "starting" : "running");
  fflush(stdout);
  // A start counts the restarts afresh.
  if (reg.GetRetryCount() != 0) {
    reg.SetRetryCount(0);
    reg.UpdateAutoRestartSettings();
  }
  if (!external) guard.Begin();
  int ran = 0;
  {
    const TaskCgroupPlacement placement(g.name, t.name);  // where a subtree is delegated
    ran = reg.RunEx(1);
  }
  if (!external) guard.End();
  if (guard.interrupted() != 0 && !external)
    return "interrupted: the task and everything it started were stopped";
  if (!external && guard.timedOut())
    return "still running after the --timeout of " + SecondsText(o.timeout) +
           " s: the task and everything it started were stopped";
  if (!ran) {
    if (external) {
      TaskRow row;
      row.state = TaskState::kExited;
      counts->rows.emplace_back(t.name, row);
    }
    return DescribeLaunchFailure(reg);
  }
  if (!external) {
    printf("done\n");
    ++counts->done;
    return std::string();
  }
  // The entry the launch wrote, read once: its process id for the progress line and the row,
  // and its description, which the application log keeps for every task the group started.
  CVyrTaskRun record(g.name, g.version);
  if (!record.UseTaskName(t.name.c_str(), 1, 0))
    return "started, but not recorded among the running tasks";
  record.ReadReg(0);
  const DWORD pid = record.GetPid();
  printf("started, pid %lu\n", static_cast<unsigned long>(pid));
  ++counts->started;
  record.Dump2EventLog();
  TaskRow row;
  row.state = TaskState::kRunning;
  row.pid = pid;
  row.folder = EnvironmentText("HARVEL_GROUP_FOLDER_NAME");
  counts->rows.emplace_back(t.name, row);
  return std::string();
}

// The progress line's head of the i-th of total tasks.
void PrintHead(size_t i, size_t total, const RegisteredTask& t) {
  printf("[%zu/%zu] %s (order %lu): ", i + 1, total, Show(t.name).c_str(),
         static_cast<unsigned long>(t.order));
}

void NoteFailure(const RegisteredTask& t, const std::string& failure, StartCounts* counts) {
  printf("FAILED: %s\n", failure.c_str());
  counts->failures.push_back(Show(t.name) + ": " + failure);
}

// The starts of the external tasks from tasks[from] on (those that follow one another, at most
// kBatch, so that the supervisor answers others in between), asked of the supervisor in one
// request; how many were done, 0 when it did not answer (it ended meanwhile): the start goes on
// alone.
size_t StartSupervised(ControlClient& supervisor, const Group& g,
                       const std::vector<RegisteredTask>& tasks, size_t from, bool named,
                       StartCounts* counts) {
  constexpr size_t kBatch = 32;
  size_t end = from;
  std::vector<std::string> request = {"start", g.version, g.name,
                                      EnvironmentText("HARVEL_GROUP_FOLDER_NAME")};
  while (end < tasks.size() && end - from < kBatch && tasks[end].external &&
         (named || !tasks[end].disabled))
    request.push_back(tasks[end++].name);
  std::vector<ControlClient::Line> lines;
  int status = 0;
  if (!supervisor.Call(request, &lines, &status) || status != 0) return 0;
  size_t i = from;
  for (const ControlClient::Line& l : lines) {
    const std::vector<std::string> f = SplitFields(l.text);
    if (l.kind != 'r' || f.size() < 3 || i == end) continue;
    const RegisteredTask& t = tasks[i];
    PrintHead(i++, tasks.size(), t);
    const int result = atoi(f[1].c_str());
    if (result == 0) {
      printf("starting... %s\n", f[2].c_str());
      ++counts->started;
    } else if (result == kAlreadyRunning) {
      printf("%s\n", f[2].c_str());
      ++counts->already;
    } else {
      NoteFailure(t, f[2].rfind("FAILED: ", 0) == 0 ? f[2].substr(8) : f[2], counts);
    }
  }
  fflush(stdout);
  return i - from;
}

// The rows of the tasks this start launched, written in one transaction; each keeps the last
// exit its row recorded before, and a failed launch the folder of the last start.
void WriteStartedRows(const Group& g, std::vector<std::pair<std::string, TaskRow>>* rows) {
  std::map<std::string, TaskRow*> byName;
  std::vector<std::string> names;
  for (auto& [name, row] : *rows) {
    byName[name] = &row;
    names.push_back(name);
  }
  for (const auto& [name, old] : ReadTaskRows(g, names)) {
    TaskRow* row = byName[name];
    row->lastExit = old.lastExit;
    row->lastExitTime = old.lastExitTime;
    if (row->folder.empty()) row->folder = old.folder;
  }
  WriteTaskRows(g, *rows);
}

void Summarise(const Group& g, const WaitGuard& guard, const StartCounts& c) {
  if (guard.interrupted() != 0) {
    printf("interrupted (%s): the start of group %s was stopped\n",
           SignalName(guard.interrupted()).c_str(), Show(g.name).c_str());
    fflush(stdout);
    throw CommandFailed("interrupted by " + SignalName(guard.interrupted()), 130);
  }
  printf("group %s: %d started, %d ran to completion, %d already running, %d skipped, %zu failed\n",
         Show(g.name).c_str(), c.started, c.done, c.already, c.skipped, c.failures.size());
  if (!c.failures.empty()) {
    std::string text =
        std::to_string(c.failures.size()) + " task(s) of group " + Show(g.name) + " failed:";
    for (const std::string& f : c.failures) text += "\n  " + f;
    throw CommandFailed(text);
  }
}

void RunStart(const StartOptions& o) {
  if (!o.folder.empty() && !SetEnvironmentVariableA("HARVEL_GROUP_FOLDER_NAME", o.folder.c_str()))
    throw CommandFailed("cannot set HARVEL_GROUP_FOLDER_NAME: " + ErrorText(GetLastError()));
  Group g = UseGroup(o.target);
  RequireOwner(g, "start");
  const std::vector<RegisteredTask> tasks = ChosenTasks(g, o);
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
  // While a supervisor runs, it launches every external task: it is their one launcher.
  ControlClient supervisor;
  bool supervised = supervisor.Connect();

  StartCounts counts;
  const size_t total = tasks.size();
  for (size_t i = 0; i < total;) {
    if (guard.interrupted() != 0) break;
    const RegisteredTask& t = tasks[i];
    if (t.disabled && !named) {
      PrintHead(i++, total, t);
      printf("skipped (disabled)\n");
      ++counts.skipped;
      continue;
    }
    if (supervised && t.external) {
      const size_t done = StartSupervised(supervisor, g, tasks, i, named, &counts);
      i += done;
      if (done > 0) continue;
      supervised = false;
    }
    PrintHead(i++, total, t);
    const std::string failure = StartAlone(g, t, o, guard, &counts);
    if (!failure.empty()) NoteFailure(t, failure, &counts);
    fflush(stdout);
  }
  WriteStartedRows(g, &counts.rows);
  Summarise(g, guard, counts);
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
