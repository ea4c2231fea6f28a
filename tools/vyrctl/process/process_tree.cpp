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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "cgroup.h"
#include "descriptor.h"
#include "parallel.h"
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
  if (event != nullptr) {
    auto held = holders_.find(*event);
    if (held != holders_.end()) holders = held->second;
  }
  if (leader > 0 && Find(leader) != nullptr) holders.push_back(leader);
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

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != nullptr) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

}  // namespace vyrctl
