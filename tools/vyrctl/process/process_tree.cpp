// process_tree.cpp: everything a task started, found in /proc and ended through pidfds.
#include "process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "cgroup.h"
#include "descriptor.h"
#include "proc_stat.h"
#include "tasks/task_text.h"
#include "vyrwin32_objects.h"

namespace vyrctl {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

bool PidfdEnded(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Whether the process (its /proc folder dir, its stat st) runs this program: the tools and the
// supervisor are never part of a task, even while one holds a task's event (a launch holds it
// until the task has started; a cleanup racing it would otherwise end the launcher). The
// command name sorts out nearly every other process before its executable is looked at.
const char* OwnName() {
  static const ProcStat me = [] {
    ProcStat own;
    ReadProcStat(getpid(), &own);
    return own;
  }();
  return me.name;
}

bool RunsThisProgram(int dir, const ProcStat& st) {
  static const FileId self = [] {
    struct stat exe;
    FileId id;
    if (stat("/proc/self/exe", &exe) == 0)
      id = {static_cast<unsigned long long>(exe.st_dev),
            static_cast<unsigned long long>(exe.st_ino)};
    return id;
  }();
  if (self.inode == 0 || strcmp(st.name, OwnName()) != 0) return false;
  struct stat exe;
  return fstatat(dir, "exe", &exe, 0) == 0 && exe.st_dev == self.device && exe.st_ino == self.inode;
}

}  // namespace

bool TaskEventHeld(const std::string& group, const std::string& task) {
  // A named event exists while some process holds it open.
  return VyrWin32NamedObjectExists(vyr_task::TaskEventName(task, group).c_str()) != FALSE;
}

std::string TaskEventPath(const std::string& group, const std::string& task) {
  char path[4096];
  const std::string name = vyr_task::TaskEventName(task, group);
  DWORD n = VyrWin32NamedObjectPath(name.c_str(), path, sizeof path);
  return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

bool TaskEventFile(const std::string& group, const std::string& task, FileId* id) {
  const std::string path = TaskEventPath(group, task);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  return true;
}

int TaskPidfd(const std::string& group, const std::string& task, pid_t pid) {
  FileId event;
  if (pid <= 0 || !TaskEventFile(group, task, &event)) return -1;
  Descriptor fd(PidfdOpen(pid));
  if (!fd.valid() || !ProcessHolds(pid, event)) return -1;
  return fd.Release();
}

bool ProcessStarted(pid_t pid, time_t* started) {
  ProcStat st;
  const long long bootTime = BootTime();
  if (bootTime < 0 || !ReadProcStat(pid, &st)) return false;
  const long hz = sysconf(_SC_CLK_TCK);
  *started = static_cast<time_t>(bootTime + static_cast<long long>(st.start) / (hz > 0 ? hz : 100));
  return true;
}

bool ProcessHolds(pid_t pid, const FileId& file) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = opendir(path);
  if (fds == nullptr) return false;
  bool holds = false;
  while (struct dirent* f = readdir(fds)) {
    if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
    struct stat st;
    if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == file.device &&
        st.st_ino == file.inode) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

namespace {

// What a look reads of one process through its folder: its session, start time and which
// wanted files it holds (a hold counting from the file's start on); false when it has ended or
// belongs to another account (me != 0). Everything is read relative to the process's folder
// (one lookup of the process). *complete is cleared when something could not be read for want
// of descriptors.
bool ReadProcessFolder(int procDir, pid_t pid, uid_t me, const WantedFiles& wanted,
                       ProcessTable::Process* p, std::atomic<bool>* complete) {
  char name[32];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  const Descriptor opened(openat(procDir, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dir = opened.get();
  if (dir < 0) {
    if (OutOfDescriptors()) complete->store(false);
    return false;
  }
  p->pid = pid;
  struct stat st;
  ProcStat stat;
  if ((me != 0 && (fstat(dir, &st) != 0 || st.st_uid != me)) || !ReadProcStatAt(dir, "stat", &stat))
    return false;
  p->session = stat.session;
  p->start = stat.start;
  p->thisProgram = RunsThisProgram(dir, stat);
  if (wanted.empty()) return true;
  const int fdDir = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* fds = fdDir < 0 ? nullptr : fdopendir(fdDir)) {
    while (struct dirent* f = readdir(fds)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      struct stat fs;
      if (fstatat(dirfd(fds), f->d_name, &fs, 0) != 0 || !S_ISREG(fs.st_mode)) continue;
      FileId id{static_cast<unsigned long long>(fs.st_dev),
                static_cast<unsigned long long>(fs.st_ino)};
      auto w = wanted.find(id);
      if (w != wanted.end() && p->start >= w->second &&
          std::find(p->holds.begin(), p->holds.end(), id) == p->holds.end())
        p->holds.push_back(id);
    }
    closedir(fds);
  } else if (fdDir >= 0) {
    close(fdDir);
  } else if (OutOfDescriptors()) {
    complete->store(false);
  }
  return true;
}

// What a look reads of one process, as ReadProcessFolder does; a process that can hold none
// of the wanted files (it started before walkFrom) and does not go by this program's name is
// known from its stat file alone, without the lookup of its folder and a walk of its
// descriptors (most processes of a machine are older than the tasks being ended).
bool ReadProcess(int procDir, pid_t pid, uid_t me, const WantedFiles& wanted,
                 unsigned long long walkFrom, ProcessTable::Process* p,
                 std::atomic<bool>* complete) {
  char path[48];
  snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  ProcStat stat;
  uid_t owner = 0;
  if (!ReadProcStatAt(procDir, path, &stat, me != 0 ? &owner : nullptr)) {
    if (OutOfDescriptors()) complete->store(false);
    return false;
  }
  if (me != 0 && owner != me) return false;
  if (stat.start >= walkFrom || strcmp(stat.name, OwnName()) == 0)
    return ReadProcessFolder(procDir, pid, me, wanted, p, complete);
  p->pid = pid;
  p->session = stat.session;
  p->start = stat.start;
  return true;
}

// Work on a thousand processes takes tens of milliseconds on one thread, nearly all of it in
// the kernel (/proc, pidfds, signals): it is shared among up to kThreads threads, one for each
// perThread items. (A look at a machine's few hundred processes is shared too: a thread costs
// tens of microseconds, the look of a stop of one task milliseconds.) work(thread, i) runs once for
// every i below n; the threads take slices of kSlice items in order of i.
constexpr size_t kThreads = 8;
constexpr size_t kSlice = 16;

size_t ThreadsFor(size_t n, size_t perThread) {
  return std::max<size_t>(1, std::min(kThreads, n / perThread));
}

template <typename Work>
void InParallel(size_t n, size_t threadCount, const Work& work) {
  std::atomic<size_t> next{0};
  auto run = [&](size_t thread) {
    for (size_t from; (from = next.fetch_add(kSlice)) < n;)
      for (size_t i = from; i < std::min(from + kSlice, n); ++i) work(thread, i);
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < threadCount; ++t) {
    try {
      threads.emplace_back(run, t);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others take its share
    }
  }
  run(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace

bool ProcessTable::Scan(const WantedFiles& wanted) { return Look(wanted, nullptr); }

bool ProcessTable::ScanSessions(const std::set<pid_t>& sessions) {
  return Look(WantedFiles(), &sessions);
}

bool ProcessTable::Look(const WantedFiles& wanted, const std::set<pid_t>* only) {
  processes_.clear();
  sessions_.clear();
  holders_.clear();
  const uid_t me = geteuid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  // A session is asked for with one system call and no lookup of the process's folder; a
  // process whose session cannot be told is read all the same.
  auto mayBelong = [only](pid_t pid) {
    if (only == nullptr) return true;
    const pid_t session = getsid(pid);
    return session < 0 ? errno != ESRCH : only->count(session) != 0;
  };
  std::vector<pid_t> pids;
  while (struct dirent* de = readdir(proc)) {
    if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(atoi(de->d_name));
    if (mayBelong(pid)) pids.push_back(pid);
  }

  unsigned long long walkFrom = ~0ull;  // the earliest start of a holder that counts
  for (const auto& [file, from] : wanted) walkFrom = std::min(walkFrom, from);
  std::vector<std::vector<Process>> found(ThreadsFor(pids.size(), 32));
  std::atomic<bool> complete{true};
  InParallel(pids.size(), found.size(), [&](size_t thread, size_t i) {
    Process p;
    if (ReadProcess(dirfd(proc), pids[i], me, wanted, walkFrom, &p, &complete) &&
        (only == nullptr || only->count(p.session) != 0))
      found[thread].push_back(std::move(p));
  });
  closedir(proc);

  for (std::vector<Process>& part : found) {
    for (Process& p : part) {
      for (const FileId& id : p.holds) holders_[id].push_back(p.pid);
      sessions_[p.session].push_back(p.pid);
      processes_[p.pid] = std::move(p);
    }
  }
  return complete.load();
}

bool ProcessTable::ScanCgroups(const std::vector<std::string>& folders) {
  processes_.clear();
  sessions_.clear();
  holders_.clear();
  cgroups_.clear();
  const uid_t me = geteuid();
  const pid_t self = getpid();
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const WantedFiles none;
  std::vector<std::vector<std::pair<size_t, Process>>> found(ThreadsFor(folders.size(), 128));
  std::atomic<bool> complete{true};
  InParallel(folders.size(), found.size(), [&](size_t thread, size_t i) {
    std::vector<pid_t> pids;
    // A group that is gone has no processes.
    if (!CgroupProcesses(folders[i], &pids) && OutOfDescriptors()) complete.store(false);
    for (pid_t pid : pids) {
      Process p;
      if (pid != self && ReadProcess(proc, pid, me, none, ~0ull, &p, &complete))
        found[thread].emplace_back(i, std::move(p));
    }
  });
  close(proc);
  for (const std::string& folder : folders) cgroups_[folder];
  for (auto& part : found) {
    for (auto& [i, p] : part) {
      cgroups_[folders[i]].push_back(p.pid);
      sessions_[p.session].push_back(p.pid);
      processes_[p.pid] = std::move(p);
    }
  }
  return complete.load();
}

std::vector<pid_t> ProcessTable::CgroupMembers(const std::string& folder) const {
  auto it = cgroups_.find(folder);
  return it == cgroups_.end() ? std::vector<pid_t>() : it->second;
}

const ProcessTable::Process* ProcessTable::Find(pid_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

std::vector<pid_t> ProcessTable::TaskProcesses(pid_t leader, const FileId* event,
                                               std::set<pid_t>* sessions) const {
  const pid_t self = getpid();
  const pid_t ownSession = getsid(0);
  std::set<pid_t> found;
  std::vector<pid_t> holders;
  if (leader > 0 && Find(leader) != nullptr) holders.push_back(leader);
  if (event != nullptr) {
    auto held = holders_.find(*event);
    if (held != holders_.end())
      holders.insert(holders.end(), held->second.begin(), held->second.end());
  }
  auto isHolder = [&](pid_t pid) {
    return std::find(holders.begin(), holders.end(), pid) != holders.end();
  };
  for (pid_t pid : holders) {
    const Process* seen = Find(pid);
    if (pid == self || pid == ownSession || (seen != nullptr && seen->thisProgram)) continue;
    found.insert(pid);
    const Process* p = seen;
    if (p == nullptr || p->session == ownSession || p->session <= 1) continue;
    // The session is the task's when its leader is one of the task's processes or has ended
    // (a leader of another account still has its /proc entry, one of this look is there).
    if (!isHolder(p->session)) {
      if (Find(p->session) != nullptr) continue;
      char path[64];
      snprintf(path, sizeof path, "/proc/%d", static_cast<int>(p->session));
      if (access(path, F_OK) == 0 || errno != ENOENT) continue;
    }
    sessions->insert(p->session);
  }
  // A session's id is not given to another process while the session has members.
  for (pid_t session : *sessions) {
    auto members = sessions_.find(session);
    if (members == sessions_.end()) continue;
    for (pid_t m : members->second)
      if (m != self && !Find(m)->thisProgram) found.insert(m);
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

int ProcessSet::Add(const ProcessTable& table, pid_t pid, int sig) {
  for (const Member& m : members_)
    if (m.pid == pid) return -1;
  const ProcessTable::Process* seen = table.Find(pid);
  if (seen == nullptr) return -1;
  Descriptor pidfd(PidfdOpen(pid));
  if (!pidfd.valid()) return OutOfDescriptors() ? kNoDescriptor : -1;
  // The pidfd holds whatever process has the id now: it must be the one the table saw.
  ProcStat now;
  if (!ReadProcStat(pid, &now)) return OutOfDescriptors() ? kNoDescriptor : -1;
  if (now.start != seen->start || PidfdEnded(pidfd.get())) return -1;
  const int fd = pidfd.get();
  members_.push_back({pid, std::move(pidfd)});
  if (sig != 0) {
    PidfdSignal(fd, sig);
    if (sig == SIGTERM) PidfdSignal(fd, SIGCONT);
  }
  return fd;
}

size_t ProcessSet::Signal(int sig) {
  size_t n = 0;
  for (const Member& m : members_) {
    if (PidfdSignal(m.pidfd.get(), sig) == 0) {
      ++n;
      if (sig == SIGTERM) PidfdSignal(m.pidfd.get(), SIGCONT);
    }
  }
  return n;
}

size_t ProcessSet::Reap() {
  auto ended = [](const Member& m) { return PidfdEnded(m.pidfd.get()); };
  members_.erase(std::remove_if(members_.begin(), members_.end(), ended), members_.end());
  return members_.size();
}

std::vector<int> ProcessSet::Fds() const {
  std::vector<int> fds;
  for (const Member& m : members_) fds.push_back(m.pidfd.get());
  return fds;
}

long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Each process being ended is held through a pidfd, so a stop of a thousand tasks needs more
// descriptors than the usual soft limit of 1,024: the soft limit is raised to the hard one
// while processes are being ended, and put back afterwards (programs started later get the
// limit they would have had; some still use select()). Nested and concurrent raises share one.
class DescriptorLimitRaise {
 public:
  DescriptorLimitRaise() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    raised_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_cur < saved_.rlim_max;
    if (raised_) {
      struct rlimit more = saved_;
      more.rlim_cur = more.rlim_max;
      raised_ = setrlimit(RLIMIT_NOFILE, &more) == 0;
    }
  }
  ~DescriptorLimitRaise() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0 || !raised_) return;
    setrlimit(RLIMIT_NOFILE, &saved_);
    raised_ = false;
  }
  DescriptorLimitRaise(const DescriptorLimitRaise&) = delete;
  DescriptorLimitRaise& operator=(const DescriptorLimitRaise&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline bool raised_ = false;
  static inline struct rlimit saved_ = {};
};

// A stop of tasks with one kind of look: the tasks' control groups (byCgroup: every task has
// one) or /proc. Every member's pidfd is watched in one epoll set, tagged with its task, so
// that a death costs the same however many processes are still being waited for (a pidfd
// leaves the set when it is closed, by Reap). Newcomers that show up while a task ends get the
// same treatment as the rest; a task is done when a fresh look finds nothing of it.
class TaskStop {
 public:
  TaskStop(std::vector<TaskToEnd>* tasks, bool byCgroup)
      : tasks_(*tasks), byCgroup_(byCgroup), ending_(tasks->size()) {
    for (const TaskToEnd& t : tasks_)
      if (byCgroup_) cgroups_.push_back(t.cgroup);
  }

  void Run() {
    const DescriptorLimitRaise raise;
    Begin();
    std::vector<struct epoll_event> events(256);
    for (;;) {
      long long next = -1;
      bool waiting = false;
      const bool lookAgain = Step(&next, &waiting);
      const long long now = MonotonicMs();
      if (lookAgain && (!waiting || now - lastLook_ >= kLookEveryMs)) {
        LookForNewcomers();
        continue;
      }
      if (lookAgain) {
        const long long look = lastLook_ + kLookEveryMs;
        if (next < 0 || look < next) next = look;
      }
      if (!waiting) break;
      int timeout = -1;
      if (next >= 0) {
        const long long left = next - MonotonicMs();
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      Wait(timeout, &events);
    }
  }

 private:
  struct Ending {
    ProcessSet set;
    std::set<pid_t> sessions;  // the task's sessions
    long long deadline = 0;
    bool killing = false;
    bool done = false;
    bool changed = true;  // some member may have ended since the set was last reaped
    // The earliest start (clock ticks since boot) of a holder of the event that counts: the
    // recorded process's, when it held the event at the first look; 0: any.
    unsigned long long holdersFrom = 0;
  };
  // A look at /proc costs a pass over every process, so looks are at most kLookEveryMs apart
  // however many tasks empty in between.
  static constexpr long long kKillWaitMs = 5000;
  static constexpr long long kLookEveryMs = 20;

  void WatchFd(int fd, size_t task) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = task;
    if (fd >= 0 && watch_ >= 0) epoll_ctl(watch_, EPOLL_CTL_ADD, fd, &ev);
  }

  // The first look walks the processes' descriptors for the tasks' events; a later one only
  // for the events that some process still holds, a question the event's file answers at
  // once: the look that confirms a stop then needs the processes' sessions alone (a stat file
  // each), where nothing of the task holds its event any more. (The tasks already done are
  // not looked for at all.) The holders of a task's event that count are those started since
  // its recorded process, when that holds the event at the first look (process_tree.h above),
  // so only the younger processes' descriptors are walked. False when the look missed
  // processes (no descriptor left).
  bool Look() {
    if (byCgroup_) return table_.ScanCgroups(cgroups_);
    const size_t n = tasks_.size();
    std::vector<char> held(n, 0);
    InParallel(n, ThreadsFor(n, 64), [&](size_t, size_t i) {
      const TaskToEnd& t = tasks_[i];
      held[i] = t.hasEvent && !ending_[i].done &&
                (firstLook_ || t.group.empty() || TaskEventHeld(t.group, t.name));
      ProcStat leader;
      if (firstLook_ && held[i] != 0 && t.leader > 0 && ReadProcStat(t.leader, &leader) &&
          ProcessHolds(t.leader, t.event))
        ending_[i].holdersFrom = leader.start;
    });
    WantedFiles wanted;
    std::set<pid_t> sessions;
    for (size_t i = 0; i < n; ++i) {
      if (held[i] != 0) wanted[tasks_[i].event] = ending_[i].holdersFrom;
      if (!ending_[i].done) sessions.insert(ending_[i].sessions.begin(), ending_[i].sessions.end());
    }
    const bool first = firstLook_;
    firstLook_ = false;
    // Without a holder to look for, a later look finds the members of the tasks' sessions
    // alone (the recorded processes are not looked for again).
    return first || !wanted.empty() ? table_.Scan(wanted) : table_.ScanSessions(sessions);
  }

  // The processes of task i in the last look; leader: its recorded process (0: none).
  std::vector<pid_t> ProcessesOf(size_t i, pid_t leader) {
    const TaskToEnd& t = tasks_[i];
    return byCgroup_ ? table_.CgroupMembers(t.cgroup)
                     : table_.TaskProcesses(leader, t.hasEvent ? &t.event : nullptr,
                                            &ending_[i].sessions);
  }

  // The first look, and SIGTERM to all that it found.
  void Begin() {
    Look();
    const long long start = MonotonicMs();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      TaskToEnd& t = tasks_[i];
      // A holder of another account is not in the table: the event is asked for by name then.
      // (A control group holds the task's processes only, the recorded one among them.)
      if (!byCgroup_ && t.leaderNeedsEvent && t.leader > 0 &&
          !(t.hasEvent && (table_.Held(t.event) || TaskEventHeld(t.group, t.name))))
        t.leader = 0;
      for (pid_t pid : ProcessesOf(i, t.leader)) WatchFd(ending_[i].set.Add(table_, pid), i);
      t.found = ending_[i].set.Reap();
      ending_[i].deadline = start + t.timeoutMs;
      ending_[i].set.Signal(SIGTERM);
    }
    lastLook_ = MonotonicMs();
  }

  // Each task's deadlines (SIGKILL at the first, given up at the second) and its ended members;
  // whether a new look is due (some task's set emptied, or a kill went out). *waiting: some
  // task still has members; *next: the nearest deadline.
  bool Step(long long* next, bool* waiting) {
    bool lookAgain = false;
    const long long now = MonotonicMs();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      Ending& e = ending_[i];
      if (e.done) continue;
      if (!e.killing && now >= e.deadline) {
        e.killing = true;
        tasks_[i].killed = true;
        e.set.Signal(SIGKILL);
        // The group's kill reaches at once what was forked since the last look, too.
        if (!tasks_[i].cgroup.empty()) KillCgroup(tasks_[i].cgroup);
        e.deadline = now + kKillWaitMs;
        lookAgain = true;  // what forked meanwhile is killed too
      } else if (e.killing && now >= e.deadline) {
        tasks_[i].left = !e.set.Empty();
        e.done = true;
        for (int fd : e.set.Fds())
          if (watch_ >= 0) epoll_ctl(watch_, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      if (e.changed) {
        e.changed = false;
        e.set.Reap();
      }
      if (e.set.Empty()) {
        lookAgain = true;
        continue;
      }
      *waiting = true;
      if (*next < 0 || e.deadline < *next) *next = e.deadline;
    }
    return lookAgain;
  }

  // A fresh look: what showed up gets the signal of its task's stage; a task of which it
  // finds nothing (and missed nothing) is done.
  void LookForNewcomers() {
    // A look that missed processes (no descriptor left) finds newcomers but ends no task.
    const bool complete = Look();
    lastLook_ = MonotonicMs();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      Ending& e = ending_[i];
      if (e.done) continue;
      TaskToEnd& t = tasks_[i];
      size_t added = 0;
      bool missed = !complete;
      // The recorded process is not looked for again: its id may be another's by now.
      for (pid_t pid : ProcessesOf(i, 0)) {
        const int fd = e.set.Add(table_, pid, e.killing ? SIGKILL : SIGTERM);
        if (fd >= 0) {
          WatchFd(fd, i);
          ++added;
        } else if (fd == ProcessSet::kNoDescriptor) {
          missed = true;  // found, but not held: looked for again
        }
      }
      t.found += added;
      e.changed = true;
      if (!missed && added == 0 && e.set.Reap() == 0) e.done = true;
    }
  }

  // Until a member dies or timeout (ms, -1: none) passes.
  void Wait(int timeout, std::vector<struct epoll_event>* events) {
    if (watch_ < 0) {
      // No epoll set: every set is reaped after a short wait instead.
      struct timespec ts = {0, 1000000L * std::min(timeout < 0 ? 10 : timeout, 10)};
      nanosleep(&ts, nullptr);
      for (Ending& e : ending_) e.changed = true;
      return;
    }
    const int ready = epoll_wait(watch_, events->data(), static_cast<int>(events->size()), timeout);
    for (int k = 0; k < ready; ++k) {
      const size_t task = static_cast<size_t>((*events)[k].data.u64);
      if (task < ending_.size()) ending_[task].changed = true;
    }
  }

  std::vector<TaskToEnd>& tasks_;
  const bool byCgroup_;
  std::vector<Ending> ending_;
  std::vector<std::string> cgroups_;
  ProcessTable table_;
  const Descriptor watchSet_{epoll_create1(EPOLL_CLOEXEC)};
  const int watch_ = watchSet_.get();
  bool firstLook_ = true;
  long long lastLook_ = 0;
};

void EndTasksBy(std::vector<TaskToEnd>* tasks, bool byCgroup) { TaskStop(tasks, byCgroup).Run(); }

// After a stop by control groups: the emptied groups go, and a task whose event some process
// still holds (one that was not in the group: started before it was moved there, or moved
// out) is stopped by a look through /proc.
void FinishCgroups(std::vector<TaskToEnd>* tasks) {
  std::vector<char> held(tasks->size(), 0);
  InParallel(tasks->size(), ThreadsFor(tasks->size(), 64), [&](size_t, size_t i) {
    const TaskToEnd& t = (*tasks)[i];
    if (!t.left) RemoveCgroup(t.cgroup);
    held[i] = t.hasEvent && !t.group.empty() && TaskEventHeld(t.group, t.name) ? 1 : 0;
  });
  std::vector<TaskToEnd> rest;
  std::vector<size_t> from;
  for (size_t i = 0; i < tasks->size(); ++i) {
    if (held[i] == 0) continue;
    TaskToEnd t = (*tasks)[i];
    t.cgroup.clear();
    t.leader = 0;  // ended with its group, or no longer the task's
    rest.push_back(std::move(t));
    from.push_back(i);
  }
  if (rest.empty()) return;
  EndTasksBy(&rest, false);
  for (size_t k = 0; k < rest.size(); ++k) {
    TaskToEnd& t = (*tasks)[from[k]];
    t.found += rest[k].found;
    t.killed = t.killed || rest[k].killed;
    t.left = rest[k].left;
  }
}

}  // namespace

void EndTasks(std::vector<TaskToEnd>* tasks) {
  const bool byCgroup =
      !tasks->empty() && std::all_of(tasks->begin(), tasks->end(),
                                     [](const TaskToEnd& t) { return !t.cgroup.empty(); });
  EndTasksBy(tasks, byCgroup);
  if (byCgroup) FinishCgroups(tasks);
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != nullptr) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

}  // namespace vyrctl
