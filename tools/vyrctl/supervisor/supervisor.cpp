// supervisor.cpp: the supervisor's loop, its state table, how it follows the machine, and how
// a task's end is decided (restart, give up, or let it be). Requests: supervisor_requests.cpp.
#include "supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "commands.h"
#include "layout.h"
#include "leftovers.h"
#include "policy.h"
#include "process_tree.h"
#include "service_manager.h"
#include "registry/owned_key.h"
#include "vyrwin32_spawn.h"

namespace vyrctl {
namespace {

// A task that has run this long is stable: its retry count starts again.
constexpr long kStableSeconds = 30;

// The supervisor's records in the application log (ids of the library's message catalogue).
constexpr DWORD kEventTaskRestarted = 0x40001080;
constexpr DWORD kEventTaskWaiting = 0x80001081;
constexpr DWORD kEventTaskGaveUp = 0xC0001082;
constexpr DWORD kEventTaskEnded = 0x40001083;

// Tags of what epoll reports that is not a task (tasks are tagged with their address;
// connections: Supervisor::kConnectionTag | fd << 8).
constexpr uint64_t kSignalsTag = 1;
constexpr uint64_t kServerTag = 3;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

void Record(WORD type, DWORD id, const std::vector<std::string>& texts) {
  std::vector<const char*> p;
  for (const std::string& t : texts) p.push_back(t.c_str());
  HarvelReportEventFull(type, id, static_cast<WORD>(p.size()), p.data(), 0, nullptr);
}

std::string Key(const Group& g, const std::string& task) { return g.name + "\\" + task; }

// The process id of an entry's "\PID" value ("PID=N"); -1 when it has none yet, 0 for a value
// that is not one.
long EntryPid(HKEY list, const char* name) {
  vyr_reg::Key entry;
  if (vyr_reg::OpenKey(list, name, KEY_READ, &entry) != ERROR_SUCCESS) return 0;
  char text[64] = {};
  DWORD type = 0, n = sizeof text - 1;
  const LSTATUS st = RegQueryValueExA(entry.get(), layout::kPidValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(text), &n);
  if (st == ERROR_FILE_NOT_FOUND) return -1;
  if (st != ERROR_SUCCESS || type != REG_SZ || strncmp(text, "PID=", 4) != 0) return 0;
  return atol(text + 4);
}

bool OnWatchList(const Group& g, const std::string& task) {
  return KeyExists(layout::WatchEntryPath(g.keyPath, task));
}

// The values an earlier release's supervisor kept beside the task's settings.
void DropOldStateValues(const Group& g, const std::string& task) {
  const std::string path = layout::RegisteredTaskPath(g.keyPath, task);
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS ||
      RegQueryValueExA(key.get(), layout::kOldSupervisorStateValue, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  for (const char* name :
       {layout::kOldSupervisorStateValue, layout::kOldLastExitValue, layout::kOldLastExitTimeValue})
    RegDeleteValueA(key.get(), name);
}

// Whether every thread of this process blocks sig, so that a signal sent to the process waits
// for the signalfd and no thread takes it (and, with its default action, drops it).
bool EveryThreadBlocks(int sig) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool all = true;
  while (struct dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    FILE* status = fopen(("/proc/self/task/" + std::string(e->d_name) + "/status").c_str(), "re");
    unsigned long long blocked = 0;
    bool found = false;
    char line[256];
    while (status != nullptr && !found && fgets(line, sizeof line, status) != nullptr)
      found = sscanf(line, "SigBlk: %llx", &blocked) == 1;
    if (status != nullptr) fclose(status);
    if (!found || ((blocked >> (sig - 1)) & 1) == 0) all = false;
  }
  closedir(tasks);
  return all;
}

}  // namespace

void Say(const Group& g, const std::string& task, const std::string& text) {
  printf("%s/%s: %s\n", Show(g.name).c_str(), Show(task).c_str(), text.c_str());
  fflush(stdout);
}

Supervisor::~Supervisor() {
  for (auto& [key, t] : tasks_) Unwatch(*t);
}

int Supervisor::Run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A child's death is learnt from SIGCHLD, without a pidfd each: every launch copies (and the
  // child closes) this process's descriptors. Where a thread started earlier takes SIGCHLD
  // (it would be lost to us), each child is watched through a pidfd instead.
  childSignals_ = EveryThreadBlocks(SIGCHLD);
  signals_.Reset(signalfd(-1, &signals, SFD_CLOEXEC));
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!signals_.valid() || !epoll_.valid())
    throw CommandFailed("cannot wait for signals: " + ErrorText(errno));
  if (!server_.Listen())
    throw CommandFailed("cannot listen on " + ControlSocketPath() + ": " + strerror(errno));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kSignalsTag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev);
  ev.data.u64 = kServerTag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.fd(), &ev);
  startedAt_ = time(nullptr);
  // Every exit status of a launched child is ours to read: the platform must not collect it
  // behind our back (Collect takes those no task watches).
  VyrWin32SetChildReaping(FALSE);

  Follow();
  printf("supervising version %s: %zu group(s), %zu task(s) running\n", Show(version_).c_str(),
         groups_.size(), tasks_.size());
  fflush(stdout);
  NotifyServiceManager("READY=1");
  long long nextFollow = MonotonicMs() + kFollowMs;
  long long nextCollect = 0;
  for (;;) {
    long long now = MonotonicMs();
    long long wake = nextFollow;
    for (Task* t : due_)
      if (t->restartAt < wake) wake = t->restartAt;
    struct epoll_event events[64];
    const int n =
        epoll_wait(epoll_.get(), events, 64, wake <= now ? 0 : static_cast<int>(wake - now));
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kSignalsTag) {
        if (Ending()) return 0;
      } else if (tag == kServerTag)
        Accept();
      else if ((tag & 0xff) == kConnectionTag)
        Read(static_cast<int>(tag >> 8));
      else
        Died(*reinterpret_cast<Task*>(tag));
    }
    now = MonotonicMs();
    // A look at the children walks all of them: it is made after events (a death, a request's
    // launches) and every kFullLookMs, not at every turn of an idle loop.
    if (n > 0 || now >= nextCollect) {
      Collect();
      nextCollect = now + kFullLookMs;
    }
    Flush();
    now = MonotonicMs();  // a death just read may be due for its restart at once
    std::vector<Task*> ready;
    for (Task* t : due_)
      if (t->restartAt <= now) ready.push_back(t);
    for (Task* t : ready) Restart(*t);
    if (now >= nextFollow) {
      Follow();
      Flush();
      nextFollow = MonotonicMs() + kFollowMs;
    }
  }
}

Supervisor::Task& Supervisor::Entry(const Group& g, const std::string& task) {
  std::unique_ptr<Task>& slot = tasks_[Key(g, task)];
  if (!slot) {
    slot = std::make_unique<Task>();
    slot->group = g;
    slot->name = task;
    ReadTaskRow(g, task, &slot->row);  // what an earlier supervisor or the tools recorded
    DropOldStateValues(g, task);
  }
  return *slot;
}

Supervisor::Task* Supervisor::Find(const Group& g, const std::string& task) {
  auto it = tasks_.find(Key(g, task));
  return it == tasks_.end() ? nullptr : it->second.get();
}

void Supervisor::Publish(Task& t) {
  t.row.since = static_cast<DWORD>(time(nullptr));
  if (!t.dirty) dirty_.push_back(&t);
  t.dirty = true;
}

// The rows changed since the last flush, one transaction a group: a start of a thousand tasks
// or a stop of them costs a few commits, not a thousand.
void Supervisor::Flush() {
  std::map<std::string, std::vector<std::pair<std::string, TaskRow>>> byGroup;
  for (Task* t : dirty_) {
    t->dirty = false;
    byGroup[t->group.name].emplace_back(t->name, t->row);
  }
  dirty_.clear();
  for (auto& [name, rows] : byGroup) WriteTaskRows(groups_[name], rows);
}

void Supervisor::Watch(Task& t, pid_t pid, int pidfd) {
  Unwatch(t);
  t.watched = true;
  t.row.pid = static_cast<DWORD>(pid);
  Schedule(t, -1);
  t.since = time(nullptr);
  // A child of ours started just now; another's start is the kernel's.
  if (t.child || !ProcessStarted(pid, &t.started)) t.started = t.since;
  if (t.child && childSignals_) {
    close(pidfd);  // SIGCHLD tells its death
    return;
  }
  t.pidfd.Reset(pidfd);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = reinterpret_cast<uint64_t>(&t);
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd, &ev);
}

void Supervisor::Schedule(Task& t, long long at) {
  t.restartAt = at;
  if (at >= 0)
    due_.insert(&t);
  else
    due_.erase(&t);
}

void Supervisor::Unwatch(Task& t) {
  t.watched = false;
  if (!t.pidfd.valid()) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, t.pidfd.get(), nullptr);
  t.pidfd.Close();
}

// The version's groups (every key below the version that holds task lists: a group made
// later is followed from its first list on), then each group's lists.
void Supervisor::Follow() {
  const std::string versionPath = VersionKeyPath(version_);
  if (Changed(versionPath) || groups_.empty()) {
    for (const std::string& name : Subkeys(versionPath)) {
      if (groups_.count(name) != 0 || (!only_.empty() && only_.count(name) == 0)) continue;
      Group g;
      g.name = name;
      g.version = version_;
      g.keyPath = layout::GroupKeyPath(version_, name);
      groups_[name] = g;
    }
  }
  const long long now = MonotonicMs();
  fullLook_ = now >= nextFullLook_;
  if (fullLook_) nextFullLook_ = now + kFullLookMs;
  for (auto& [name, g] : groups_) FollowGroup(g);
  fullLook_ = false;
  NextAutoStart();
}

// A signal read: SIGCHLD only wakes the loop (Collect follows); any other ends the supervisor.
bool Supervisor::Ending() {
  struct signalfd_siginfo info;
  if (read(signals_.get(), &info, sizeof info) != sizeof info || info.ssi_signo == SIGCHLD)
    return false;
  printf("supervisor ending on %s; the tasks keep running\n",
         SignalName(static_cast<int>(info.ssi_signo)).c_str());
  fflush(stdout);
  NotifyServiceManager("STOPPING=1");
  Flush();
  return true;
}

// The ended children: a watched task's death is read (Died collects it); any other (one that
// ended while its launch was still recording it, so that the launch removed its entry, or an
// AUTO_START run, which NextAutoStart then finds gone) is collected, so that none stays a
// zombie.
void Supervisor::Collect() {
  for (pid_t last = 0;;) {
    siginfo_t info = {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    Task* watched = nullptr;
    for (auto& [key, t] : tasks_)
      if (t->child && t->watched && t->row.pid == static_cast<DWORD>(info.si_pid))
        watched = t.get();
    const pid_t pid = info.si_pid;
    // The AUTO_START run is collected here too; NextAutoStart then goes on to the next group.
    if (pid == autostartChild_) autostartChild_ = 0;
    if (watched != nullptr && pid != last)
      Died(*watched);
    else
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    last = pid;
  }
}

void Supervisor::NextAutoStart() {
  if (autostartChild_ > 0) {
    int status = 0;
    if (waitpid(autostartChild_, &status, WNOHANG) == 0) return;
    autostartChild_ = 0;
  }
  if (autostart_.empty()) return;
  const std::string group = autostart_.front();
  autostart_.erase(autostart_.begin());
  printf("starting group %s (AUTO_START)\n", Show(group).c_str());
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // The signals this process takes through its signalfd are the child's own again.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execl("/proc/self/exe", "vyrctl", "start", group.c_str(), "--version", version_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) autostartChild_ = child;
}

// Whether the key's subkeys changed since the last look (a new one, a removed one, or one
// written anew); a key that is missing has not changed.
bool Supervisor::Changed(const std::string& path) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) {
    stamps_.erase(path);
    return false;
  }
  DWORD subkeys = 0;
  FILETIME written = {};
  if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS)
    return true;
  ListStamp now;
  now.subkeys = subkeys;
  now.written =
      (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  auto it = stamps_.find(path);
  const bool changed =
      it == stamps_.end() || it->second.subkeys != now.subkeys || it->second.written != now.written;
  stamps_[path] = now;
  return changed;
}

// The group's lists as they are now are taken for seen: a change this supervisor made itself
// (its own launches) needs no look. A change another made at the same moment is found by the
// full look every kFullLookMs.
void Supervisor::Absorb(const Group& g) {
  Changed(layout::RunningTasksPath(g.keyPath));
  Changed(layout::WatchListPath(g.keyPath));
}

void Supervisor::FollowGroup(const Group& g) {
  for (const std::string& path :
       {layout::RunningTasksPath(g.keyPath), layout::WatchListPath(g.keyPath)}) {
    if (!Changed(path) && !fullLook_) continue;
    vyr_reg::Key list;
    if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &list) != ERROR_SUCCESS)
      continue;
    for (const std::string& task : Subkeys(path))
      TakeUp(g, task, EntryPid(list.get(), task.c_str()));
  }
}

// An entry found in a running-task or watch-list key.
void Supervisor::TakeUp(const Group& g, const std::string& task, long pid) {
  if (pid < 0) {
    // Not running. The launch writes an entry whole, in one registry transaction, so one
    // without its process id is never still being written: a writer without transactions (a
    // launcher of an older release) died between its writes. It is removed at once.
    CVyrTaskRun run(g.name, g.version);
    if (run.UseTaskName(task.c_str(), 1, 0)) run.RemoveTask();
    CVyrTaskReg reg(g.name, g.version);
    if (OnWatchList(g, task)) reg.RemoveFromWatchList(task.c_str());
    return;
  }
  Task* known = Find(g, task);
  if (known != nullptr) {
    if (known->watched && known->row.pid == static_cast<DWORD>(pid)) return;
    // A restart, start or stop of ours is under way: the entry is its business.
    if (known->restartAt >= 0 || known->claimedBy >= 0 || known->row.state == TaskState::kStarting)
      return;
    if (!known->watched && known->row.pid == static_cast<DWORD>(pid) &&
        known->row.state != TaskState::kRunning)
      return;  // seen dead already
  }
  Task& t = Entry(g, task);
  const int fd = TaskPidfd(g.name, task, static_cast<pid_t>(pid));
  if (fd >= 0) {
    t.child = false;
    Watch(t, static_cast<pid_t>(pid), fd);
    RunningTask entry;
    if (ReadRunningTask(g, task, &entry)) {
      t.exec = entry.exec;
      t.subsystem = entry.subsystem;
      t.affinity = entry.affinity;
    }
    TaskState next;
    if (Move(t.row.state, TaskEvent::kLaunched, &next)) t.row.state = next;
    Publish(t);
    return;
  }
  // Recorded, but not running: it died while nobody watched, or the id is another's.
  t.row.pid = static_cast<DWORD>(pid);
  Unwatch(t);
  t.child = false;
  TaskState next;
  if (!Move(t.row.state, TaskEvent::kEnded, &next) && t.row.state != TaskState::kStopped) return;
  if (t.row.state == TaskState::kStopped) next = TaskState::kExited;
  t.row.state = next;
  t.row.lastExit.clear();
  t.row.lastExitTime = static_cast<DWORD>(time(nullptr));
  Decide(t, std::to_string(pid) + ", ended", false, false, 0);
}

void Supervisor::Died(Task& t) {
  bool known = false, signalled = false;
  int code = 0;
  siginfo_t info = {};
  // Collected here: a child of ours says how it ended, and leaves no zombie (its id is its
  // own until then).
  if (t.child && t.watched &&
      (t.pidfd.valid()
           ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(t.pidfd.get()), &info,
                    WEXITED | WNOHANG)
           : waitid(P_PID, static_cast<id_t>(t.row.pid), &info, WEXITED | WNOHANG)) == 0 &&
      info.si_pid != 0) {
    known = true;
    signalled = info.si_code != CLD_EXITED;
    code = info.si_status;
  }
  Unwatch(t);
  const std::string pidText =
      std::to_string(t.row.pid) + ", " +
      (known ? (signalled ? SignalName(code) : "exit code " + std::to_string(code)) : "ended");
  t.row.lastExit = known ? ExitText(signalled, code) : std::string();
  t.row.lastExitTime = static_cast<DWORD>(time(nullptr));
  TaskState next;
  if (!Move(t.row.state, TaskEvent::kEnded, &next)) next = TaskState::kExited;
  t.row.state = next;
  if (next == TaskState::kStopping) {
    Publish(t);  // a stop's doing: the tool that stops it says when it is done
    return;
  }
  Decide(t, pidText, known, signalled, code);
}

void Supervisor::ReadEndedNow(Task& t) {
  if (!t.watched) return;
  bool ended = false;
  if (t.pidfd.valid()) {
    struct pollfd p = {t.pidfd.get(), POLLIN, 0};
    ended = poll(&p, 1, 0) == 1;
  } else if (t.child) {
    siginfo_t info = {};
    ended = waitid(P_PID, static_cast<id_t>(t.row.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0;
  }
  if (ended) Died(t);
}

// An exited task: restarted (now or after its interval), given up, or left so.
void Supervisor::Decide(Task& t, const std::string& pidText, bool known, bool signalled, int code) {
  const Group& g = t.group;
  const std::string exitText = t.row.lastExit.empty() ? "ended" : "exited (" + t.row.lastExit + ")";
  auto leave = [&](const char* why) {
    Record(EVENTLOG_INFORMATION_TYPE, kEventTaskEnded, {t.name, g.name, pidText, why});
    Say(g, t.name,
        "pid " + std::to_string(t.row.pid) + " " + exitText + "; not restarted (" + why + ")");
    t.row.pid = 0;
    Publish(t);
  };
  if (!OnWatchList(g, t.name)) return leave("it is not to be restarted");
  CVyrTaskReg reg(g.name, g.version);
  if (!reg.UseTaskName(t.name.c_str(), 1)) {
    reg.RemoveFromWatchList(t.name.c_str());
    return leave("it is no longer registered");
  }
  reg.ReadReg(1);
  const RestartPolicy policy = ReadPolicy(g, t.name, reg.GetAutoRestart() == 1);
  if (!RestartsAfter(policy, known, signalled, code)) {
    reg.RemoveFromWatchList(t.name.c_str());
    return leave(policy == RestartPolicy::kOnFailure
                     ? "its policy is on-failure, and it exited with code 0"
                     : "it is not to be restarted");
  }
  const time_t now = time(nullptr);
  LONG retries = reg.GetRetryCount();
  if (now - t.since >= kStableSeconds) retries = 0;
  const LONG maxRetries = reg.GetMaxRetries();
  if (maxRetries > 0 && retries >= maxRetries) {
    reg.RemoveFromWatchList(t.name.c_str());
    reg.SetRetryCount(retries);
    reg.UpdateAutoRestartSettings();
    Record(EVENTLOG_ERROR_TYPE, kEventTaskGaveUp,
           {t.name, g.name, pidText, std::to_string(retries)});
    Say(g, t.name, "pid " + pidText + "; gave up after " + std::to_string(retries) + " restart(s)");
    ++gaveUp_;
    TaskState next;
    if (Move(t.row.state, TaskEvent::kGiveUp, &next)) t.row.state = next;
    t.row.pid = 0;
    Publish(t);
    return;
  }
  long long delayMs =
      static_cast<long long>(reg.GetRestartInterval() > 0 ? reg.GetRestartInterval() : 0) * 1000;
  if (maxRetries <= 0 && now - t.since < 1 && delayMs < 1000) delayMs = 1000;
  TaskState next;
  if (Move(t.row.state, TaskEvent::kRestartDue, &next)) t.row.state = next;
  Schedule(t, MonotonicMs() + delayMs);
  if (delayMs > 0) {
    // A restart at once writes its row when it is done, off the way to the new process.
    Publish(t);
    Record(EVENTLOG_WARNING_TYPE, kEventTaskWaiting,
           {t.name, g.name, pidText, std::to_string(delayMs / 1000)});
    Say(g, t.name,
        "pid " + std::to_string(t.row.pid) + " " + exitText + "; restarting in " +
            std::to_string(delayMs / 1000) + " s");
  }
}

void Supervisor::Restart(Task& t) {
  Schedule(t, -1);
  const pid_t old = static_cast<pid_t>(t.row.pid);
  if (!OnWatchList(t.group, t.name)) {
    t.row.state = TaskState::kExited;  // taken off the list meanwhile
    Publish(t);
    return;
  }
  CVyrTaskReg reg(t.group.name, t.group.version);
  if (!reg.UseTaskName(t.name.c_str(), 1)) return;
  reg.ReadReg(1);
  const time_t now = time(nullptr);
  LONG retries = reg.GetRetryCount();
  if (now - t.since >= kStableSeconds) retries = 0;
  TaskState next;
  if (Move(t.row.state, TaskEvent::kStart, &next)) t.row.state = next;
  std::string failure;
  CVyrTaskRun entry(t.group.name, t.group.version);
  const bool ok = Launch(t, reg, entry, &failure);
  ++retries;
  ++restarts_;
  reg.SetRetryCount(retries);
  if (retries == 1) reg.SetFirstRestartTime(static_cast<LONG>(now));
  reg.SetLastRestartTime(static_cast<LONG>(now));
  reg.UpdateAutoRestartSettings();
  t.row.restarts = static_cast<DWORD>(retries);
  Absorb(t.group);
  if (ok) {
    Record(EVENTLOG_INFORMATION_TYPE, kEventTaskRestarted,
           {t.name, t.group.name, std::to_string(old), std::to_string(t.row.pid),
            std::to_string(retries)});
    Say(t.group, t.name,
        "restarted as pid " + std::to_string(t.row.pid) + " (was pid " + std::to_string(old) +
            ", " + (t.row.lastExit.empty() ? "ended" : t.row.lastExit) + "; restart " +
            std::to_string(retries) + ")");
    return;
  }
  // The launch failed: it counts as a restart, and is tried again after the interval.
  Say(t.group, t.name, "restart failed: " + Show(failure));
  Decide(t, std::to_string(old) + ", " + failure, false, false, 0);
}

}  // namespace vyrctl
