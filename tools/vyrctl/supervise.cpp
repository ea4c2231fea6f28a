// supervise.cpp: `vyrctl supervise [GROUP...]`: the restart supervisor of the watch lists.
//
// It runs in the foreground, one per machine folder. It learns of a watched task's death from
// the task's pidfd, and restarts it through the library (UseTaskName, ReadReg(1), RunEx(1)),
// keeping the task's restart bookkeeping in the registry:
//   - RestartInterval: seconds between the death and the restart (0: at once);
//   - RetryCount: restarts since the task last ran stably, that is for kStableSeconds; a task
//     that has run that long starts counting from 0 again;
//   - MaxRetries: the restarts allowed before the supervisor gives up (0: no limit, but then a
//     task that dies within a second of its start is restarted at most once a second);
//   - FirstRestart, LastRestart: when (seconds since 1970) the first restart of the count and the
//     last one were made.
// Its whole state is the registry: a new supervisor takes up the watch lists as it finds them,
// and only a process that holds the task's event counts as the task (a reused process id never
// does). It ends on SIGTERM, SIGINT or SIGHUP and leaves the tasks running.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "commands.h"
#include "common.h"
#include "process/cgroup.h"
#include "process_tree.h"
#include "supervise_state.h"
#include "vyrwin32_objects.h"

namespace vyrctl {
namespace {

// How often the watch lists are read for tasks put on them (deaths come through pidfds).
constexpr int kWatchListPollMs = 20;
// A task that has run this long is stable: its retry count starts again.
constexpr long kStableSeconds = 30;

// The supervisor's records in the application log (ids of the library's message catalogue).
constexpr DWORD kEventTaskRestarted = 0x40001080;
constexpr DWORD kEventTaskWaiting = 0x80001081;
constexpr DWORD kEventTaskGaveUp = 0xC0001082;
constexpr DWORD kEventTaskEnded = 0x40001083;

struct SuperviseOptions {
  std::vector<std::string> groups;
  std::string version;
  bool autostart = false;
};

struct Watched {
  Group group;
  std::string task;
  pid_t pid = 0;
  int pidfd = -1;
  time_t since = 0;          // when the process was found or started
  long long restartAt = -1;  // monotonic ms of a restart due, -1: none
  bool ended = false;        // the process has ended
  SupervisedState exit;      // how it last ended
};

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// How the process behind pidfd ended, when it is a child of this process not yet collected;
// else "ended" (the exit status of another parent's child cannot be learnt).
std::string ExitText(int pidfd) {
  siginfo_t info = {};
  if (pidfd < 0 ||
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return "ended";
  if (info.si_code == CLD_EXITED) return "exit code " + std::to_string(info.si_status);
  return SignalName(info.si_status);
}

std::string Key(const Group& g, const std::string& task) { return g.name + "\\" + task; }

void Record(WORD type, DWORD id, const std::vector<std::string>& texts) {
  std::vector<const char*> p;
  for (const std::string& t : texts) p.push_back(t.c_str());
  HarvelReportEventFull(type, id, static_cast<WORD>(p.size()), p.data(), 0, nullptr);
}

// The tasks on a group's watch list with their recorded process ids; -1 for an entry whose
// process id is not written yet (a launch creates the entry, then writes its values).
std::map<std::string, pid_t> WatchList(const Group& g) {
  std::map<std::string, pid_t> entries;
  HKEY key = nullptr;
  const std::string path = g.keyPath + "\\WatchList";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return entries;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY entry = nullptr;
    pid_t pid = -1;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &entry) == ERROR_SUCCESS) {
      char text[64] = {};
      DWORD type = 0, n = sizeof text - 1;
      const LSTATUS st =
          RegQueryValueExA(entry, "\\PID", nullptr, &type, reinterpret_cast<BYTE*>(text), &n);
      if (st == ERROR_SUCCESS)
        pid = type == REG_SZ && strncmp(text, "PID=", 4) == 0 ? static_cast<pid_t>(atol(text + 4))
                                                              : 0;
      else if (st != ERROR_FILE_NOT_FOUND)
        pid = 0;
      RegCloseKey(entry);
    }
    entries[name] = pid;
  }
  RegCloseKey(key);
  return entries;
}

bool OnWatchList(const Group& g, const std::string& task) {
  return KeyExists(g.keyPath + "\\WatchList\\" + task);
}

// A pidfd for pid when pid is the task's process: it holds the task's event.
int TaskPidfd(const Group& g, const std::string& task, pid_t pid) {
  FileId event;
  if (pid <= 0 || !TaskEventFile(g.name, task, &event)) return -1;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  if (!ProcessHolds(pid, event)) {
    close(fd);
    return -1;
  }
  return fd;
}

class Supervisor {
 public:
  explicit Supervisor(std::vector<Group> groups) : groups_(std::move(groups)) {}

  int Run() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (sfd < 0 || epoll_ < 0) throw CommandFailed("cannot wait for signals: " + ErrorText(errno));
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, sfd, &ev);

    ScanWatchLists();
    printf("supervising %zu group(s), %zu task(s) watched\n", groups_.size(), watched_.size());
    fflush(stdout);
    sd_notify(0, "READY=1");
    long long nextScan = MonotonicMs() + kWatchListPollMs;
    for (;;) {
      long long now = MonotonicMs();
      long long wake = nextScan;
      for (auto& [key, w] : watched_)
        if (w.restartAt >= 0 && w.restartAt < wake) wake = w.restartAt;
      struct epoll_event events[64];
      const int timeout = wake <= now ? 0 : static_cast<int>(wake - now);
      const int n = epoll_wait(epoll_, events, 64, timeout);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          struct signalfd_siginfo info;
          if (read(sfd, &info, sizeof info) == sizeof info) {
            printf("supervisor ending on %s; the tasks keep running\n",
                   SignalName(static_cast<int>(info.ssi_signo)).c_str());
            sd_notify(0, "STOPPING=1");
            close(sfd);
            return 0;
          }
          continue;
        }
        Died(*static_cast<Watched*>(events[i].data.ptr));
      }
      now = MonotonicMs();
      for (auto& [key, w] : watched_)
        if (w.restartAt >= 0 && w.restartAt <= now) Restart(w);
      if (now >= nextScan) {
        ScanWatchLists();
        nextScan = now + kWatchListPollMs;
      }
      // Entries that are done with: ended and not to be restarted.
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second.ended && it->second.restartAt < 0)
          it = watched_.erase(it);
        else
          ++it;
      }
    }
  }

 private:
  void Watch(Watched& w, pid_t pid, int pidfd) {
    Unwatch(w);
    w.pid = pid;
    w.pidfd = pidfd;
    w.ended = false;
    w.restartAt = -1;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = &w;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &ev);
  }
  void Unwatch(Watched& w) {
    if (w.pidfd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, w.pidfd, nullptr);
      close(w.pidfd);
      w.pidfd = -1;
    }
  }

  void ScanWatchLists() {
    for (const Group& g : groups_) {
      for (const auto& [task, pid] : WatchList(g)) {
        // Taken as dead now, a task whose launch is still writing its entry would be ended
        // and started again: its process id comes with a later look.
        if (pid < 0) continue;
        const std::string key = Key(g, task);
        auto it = watched_.find(key);
        if (it != watched_.end() && (!it->second.ended || it->second.restartAt >= 0) &&
            (it->second.pid == pid || it->second.restartAt >= 0))
          continue;
        Watched& w = watched_[key];
        w.group = g;
        w.task = task;
        const int fd = TaskPidfd(g, task, pid);
        if (fd >= 0) {
          w.since = time(nullptr);
          Watch(w, pid, fd);
          continue;
        }
        // Recorded, but not running (it died while nobody watched, or the id is another's).
        w.pid = pid;
        w.since = time(nullptr);
        Died(w);
      }
    }
  }

  void Died(Watched& w) {
    const std::string how = w.pidfd >= 0 ? ExitText(w.pidfd) : "ended";
    Unwatch(w);
    w.ended = true;
    const std::string pidText = std::to_string(w.pid) + ", " + how;
    SupervisedState state;
    state.lastExit = how;
    state.lastExitTime = static_cast<DWORD>(time(nullptr));
    if (!OnWatchList(w.group, w.task)) {
      // Stopped on purpose: it left the watch list before it was ended.
      state.state = "ended";
      WriteSupervisedState(w.group, w.task, state);
      return;
    }
    CVyrTaskReg reg(w.group.name, w.group.version);
    if (!reg.UseTaskName(w.task.c_str(), 1)) {
      reg.RemoveFromWatchList(w.task.c_str());
      Record(EVENTLOG_INFORMATION_TYPE, kEventTaskEnded,
             {w.task, w.group.name, pidText, "it is no longer registered"});
      return;
    }
    reg.ReadReg(1);
    const time_t now = time(nullptr);
    LONG retries = reg.GetRetryCount();
    if (now - w.since >= kStableSeconds) retries = 0;
    const LONG maxRetries = reg.GetMaxRetries();
    if (reg.GetAutoRestart() != 1) {
      reg.RemoveFromWatchList(w.task.c_str());
      Record(EVENTLOG_INFORMATION_TYPE, kEventTaskEnded,
             {w.task, w.group.name, pidText, "it is not to be restarted"});
      state.state = "ended";
      WriteSupervisedState(w.group, w.task, state);
      return;
    }
    if (maxRetries > 0 && retries >= maxRetries) {
      reg.RemoveFromWatchList(w.task.c_str());
      reg.SetRetryCount(retries);
      reg.UpdateAutoRestartSettings();
      Record(EVENTLOG_ERROR_TYPE, kEventTaskGaveUp,
             {w.task, w.group.name, pidText, std::to_string(retries)});
      printf("%s/%s: pid %s; gave up after %ld restart(s)\n", Show(w.group.name).c_str(),
             Show(w.task).c_str(), pidText.c_str(), static_cast<long>(retries));
      fflush(stdout);
      state.state = "gave up";
      WriteSupervisedState(w.group, w.task, state);
      return;
    }
    long long delayMs =
        static_cast<long long>(reg.GetRestartInterval() > 0 ? reg.GetRestartInterval() : 0) * 1000;
    if (maxRetries <= 0 && now - w.since < 1 && delayMs < 1000) delayMs = 1000;
    w.restartAt = MonotonicMs() + delayMs;
    // A restart at once writes its state when it is done, off the way to the new process.
    state.state = delayMs > 0 ? "backoff" : "restarting";
    if (delayMs > 0) WriteSupervisedState(w.group, w.task, state);
    w.exit = state;
    if (delayMs > 0) {
      Record(EVENTLOG_WARNING_TYPE, kEventTaskWaiting,
             {w.task, w.group.name, pidText, std::to_string(delayMs / 1000.0)});
    }
  }

  void Restart(Watched& w) {
    w.restartAt = -1;
    if (!OnWatchList(w.group, w.task)) return;
    CVyrTaskReg reg(w.group.name, w.group.version);
    if (!reg.UseTaskName(w.task.c_str(), 1)) return;
    reg.ReadReg(1);
    const time_t now = time(nullptr);
    LONG retries = reg.GetRetryCount();
    if (now - w.since >= kStableSeconds) retries = 0;
    // Whatever the dead task left holding its event would make the launch fail.
    std::vector<TaskToEnd> leftovers(1);
    leftovers[0].name = w.task;
    leftovers[0].timeoutMs = StopTimeoutMs(w.group, w.task);
    leftovers[0].hasEvent = TaskEventHeld(w.group.name, w.task) &&
                            TaskEventFile(w.group.name, w.task, &leftovers[0].event);
    if (leftovers[0].hasEvent) EndTasks(&leftovers);

    // The task learns its group from the environment it inherits.
    SetEnvironmentVariableA("HARVEL_GROUP_NAME", w.group.name.c_str());
    bool ok = false;
    {
      const TaskCgroupPlacement placement(w.group.name, w.task);  // where a subtree is delegated
      ok = reg.RunEx(1) != 0;
    }
    ++retries;
    reg.SetRetryCount(retries);
    if (retries == 1) reg.SetFirstRestartTime(static_cast<LONG>(now));
    reg.SetLastRestartTime(static_cast<LONG>(now));
    reg.UpdateAutoRestartSettings();
    w.since = now;
    if (ok) {
      RunningTask running;
      const pid_t old = w.pid;
      pid_t pid = 0;
      int fd = -1;
      if (ReadRunningTask(w.group, w.task, &running)) {
        pid = static_cast<pid_t>(running.pid);
        fd = TaskPidfd(w.group, w.task, pid);
      }
      Record(EVENTLOG_INFORMATION_TYPE, kEventTaskRestarted,
             {w.task, w.group.name, std::to_string(old), std::to_string(pid),
              std::to_string(retries)});
      if (fd >= 0) {
        Watch(w, pid, fd);
        w.exit.state = "running";
        WriteSupervisedState(w.group, w.task, w.exit);
      } else {
        w.pid = pid;
        Died(w);  // it has ended already
      }
      return;
    }
    // The launch failed: it counts as a restart, and is tried again after the interval.
    const std::string failure = TrimMessage(reg.GetErrorMessage());
    printf("%s/%s: restart failed: %s\n", Show(w.group.name).c_str(), Show(w.task).c_str(),
           Show(failure).c_str());
    fflush(stdout);
    Died(w);
  }

  std::vector<Group> groups_;
  std::map<std::string, Watched> watched_;
  int epoll_ = -1;
};

// The running supervisor's pid, in a volatile value below the product's base key (one
// supervisor a machine folder, whatever the version).
std::string SupervisorKey() { return std::string(GetHarvelBaseKey()) + "\\Supervisor"; }

void RecordSupervisor() {
  // The parent is made stable first: a volatile create would make missing parents volatile.
  EnsureKey(GetHarvelBaseKey());
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, SupervisorKey().c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const DWORD pid = static_cast<DWORD>(getpid());
  RegSetValueExA(key, "PID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
}

pid_t RecordedSupervisor() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SupervisorKey().c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 0;
  DWORD pid = 0, type = 0, size = sizeof pid;
  if (RegQueryValueExA(key, "PID", nullptr, &type, reinterpret_cast<BYTE*>(&pid), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    pid = 0;
  RegCloseKey(key);
  return static_cast<pid_t>(pid);
}

// Starts every group whose AUTO_START is TRUE, once a boot: the volatile key below marks a boot
// in which it was done (volatile keys are gone after a restart of the machine).
void AutoStart(const std::vector<Group>& groups) {
  const std::string marker =
      VersionKeyPath(groups.empty() ? std::string() : groups[0].version) + "\\SupervisorBoot";
  if (groups.empty() || KeyExists(marker)) return;
  EnsureKey(VersionKeyPath(groups[0].version));
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, marker.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS)
    RegCloseKey(key);
  for (const Group& g : groups) {
    CVyrRegistry registry(g.name, 1);
    if (registry.GetAutoStart() != 1) continue;
    printf("starting group %s (AUTO_START)\n", Show(g.name).c_str());
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", "vyrctl", "start", g.name.c_str(), "--version", g.version.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
  }
}

void RunSupervise(const SuperviseOptions& o) {
  const std::string version = UseVersion(o.version);
  std::vector<std::string> names = o.groups;
  if (names.empty()) {
    CVyrGroupList list(version);
    list.GetList(1, 0);
    for (DWORD i = 1; i <= list.GetItemCount(); ++i) names.push_back(list.GetItem(i));
  }
  // One supervisor a machine folder: the creator of this event.
  const char kInstance[] = "Global\\vyrctl-supervise";
  HANDLE instance = CreateEventA(nullptr, TRUE, FALSE, kInstance);
  if (instance == nullptr)
    throw CommandFailed("cannot create the supervisor's event: " + ErrorText(GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(instance);
    // The running supervisor recorded its pid; it counts when that process holds the event.
    std::string holders;
    char path[4096];
    struct stat st;
    const pid_t recorded = RecordedSupervisor();
    if (VyrWin32NamedObjectPath(kInstance, path, sizeof path) < sizeof path &&
        stat(path, &st) == 0) {
      const FileId id{static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
      if (recorded > 0 && ProcessHolds(recorded, id)) {
        holders = std::to_string(recorded);
      } else {
        ProcessTable table;
        table.Scan({id});
        std::set<pid_t> sessions;
        for (pid_t pid : table.TaskProcesses(0, &id, &sessions))
          holders += (holders.empty() ? "" : ", ") + std::to_string(pid);
      }
    }
    throw CommandFailed("another supervisor runs on this machine folder" +
                        (holders.empty() ? std::string() : " (pid " + holders + ")"));
  }
  RecordSupervisor();
  std::vector<Group> groups;
  for (const std::string& name : names) {
    Target t;
    t.group = name;
    t.version = version;
    groups.push_back(UseGroup(t, true));  // a group made later is watched once it is there
  }
  if (o.autostart) AutoStart(groups);
  Supervisor supervisor(groups);
  supervisor.Run();
  CloseHandle(instance);
}

}  // namespace

void RegisterSuperviseCommand(CLI::App& app) {
  auto o = std::make_shared<SuperviseOptions>();
  CLI::App* cmd = app.add_subcommand(
      "supervise",
      "Watch the groups' watch lists in the foreground and restart tasks that end (one "
      "supervisor a machine folder; ends on SIGTERM, leaving the tasks running)");
  cmd->add_option("GROUP", o->groups, "The groups (default: every group of the version)");
  AddVersionOption(cmd, &o->version);
  cmd->add_flag("--autostart", o->autostart,
                "First start every group whose AUTO_START is TRUE, once a boot, in startup "
                "order");
  cmd->callback([o] { RunSupervise(*o); });
}

}  // namespace vyrctl
