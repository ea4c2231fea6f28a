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

#include "vyrwin32_objects.h"

namespace vyrctl {
namespace {

// The descriptor stays tied to the process that has the id at this moment, even if the id is
// reused later. A negative result means the process is gone or no descriptor could be opened.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A null siginfo makes the kernel fill in the sender's details as for kill(). The result is 0 when
// the signal was accepted and -1 otherwise.
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A pidfd becomes readable once its process ends, even while its parent has not yet waited for it.
// The zero timeout makes this a test that does not block, and a failed poll counts as still
// running.
bool PidfdEnded(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Session (field 6) and start time (field 22) from /proc/<pid>/stat.
bool ReadStat(pid_t pid, pid_t* session, unsigned long long* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  // One byte is kept back for the terminator, since the search below needs a string.
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything; the fields after it
  // are separated by single blanks, field 3 (the state) is a letter.
  const char* p = strrchr(text, ')');
  if (p == nullptr) return false;
  int field = 2;
  unsigned long long sessionField = 0;
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    char* end = nullptr;
    const unsigned long long value = strtoull(p, &end, 10);
    if (field == 6) sessionField = value;
    if (field == 22) {
      if (end == p) return false;
      *session = static_cast<pid_t>(sessionField);
      *start = value;
      return true;
    }
    p = strchr(p, ' ');
    if (p == nullptr) return false;
  }
  return false;
}

}  // namespace

// Task "web" in group "g1" gives Global\web.g1. Both the test for a holder and the search for the
// event's file build the name here, so they ask about the same object.
std::string TaskEventName(const std::string& group, const std::string& task) {
  return "Global\\" + task + "." + group;
}

bool TaskEventHeld(const std::string& group, const std::string& task) {
  // A named event exists while some process holds it open.
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, TaskEventName(group, task).c_str());
  // A failure to open for whatever reason reads as not held. On success the handle is closed at
  // once, as it would otherwise keep the event in existence through this process.
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

bool TaskEventFile(const std::string& group, const std::string& task, FileId* id) {
  char path[4096];
  const std::string name = TaskEventName(group, task);
  DWORD n = VyrWin32NamedObjectPath(name.c_str(), path, sizeof path);
  // Zero means no path, and a length that reaches the buffer's size means the path did not fit. On
  // each failure here *id is left as it was.
  if (n == 0 || n >= sizeof path) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  return true;
}

bool ProcessStarted(pid_t pid, time_t* started) {
  pid_t session = 0;
  unsigned long long ticks = 0;
  if (!ReadStat(pid, &session, &ticks)) return false;
  // The boot time, from the "btime" line of /proc/stat.
  static long long bootTime = -1;
  // The boot time is read once and kept for later calls. Without a btime line it stays negative,
  // so the call fails and the next one reads the file again.
  if (bootTime < 0) {
    FILE* f = fopen("/proc/stat", "re");
    if (f == nullptr) return false;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
      if (strncmp(line, "btime ", 6) == 0) bootTime = atoll(line + 6);
    fclose(f);
    if (bootTime < 0) return false;
  }
  // Ticks become whole seconds: at 100 ticks a second, 12345 ticks add 123 seconds to the boot
  // time. The 100 is used when sysconf gives no rate.
  const long hz = sysconf(_SC_CLK_TCK);
  *started = static_cast<time_t>(bootTime + static_cast<long long>(ticks) / (hz > 0 ? hz : 100));
  return true;
}

// False also covers a descriptor folder that cannot be opened, because the process ended or
// belongs to another account.
bool ProcessHolds(pid_t pid, const FileId& file) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = opendir(path);
  if (fds == nullptr) return false;
  bool holds = false;
  while (struct dirent* f = readdir(fds)) {
    if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
    struct stat st;
    // With flags 0 the call follows the descriptor's link to the open file itself, so a file that
    // was renamed or unlinked since still matches by device and inode.
    if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == file.device &&
        st.st_ino == file.inode) {
      holds = true;
      break;
    }
  }
  closedir(fds);
  return holds;
}

// Each look replaces the one before, so pointers from Find must not be kept across a call. If
// /proc cannot be opened the table stays empty.
void ProcessTable::Scan(const std::set<FileId>& wanted) {
  processes_.clear();
  sessions_.clear();
  const uid_t me = geteuid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* de = readdir(proc)) {
    if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(atoi(de->d_name));
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat st;
    // Root sees every process, other accounts only those whose /proc folder they own. A process
    // that ends during the pass fails one of these reads and is left out.
    if (stat(path, &st) != 0 || (me != 0 && st.st_uid != me)) continue;
    Process p;
    p.pid = pid;
    if (!ReadStat(pid, &p.session, &p.start)) continue;
    if (!wanted.empty()) {
      snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
      if (DIR* fds = opendir(path)) {
        while (struct dirent* f = readdir(fds)) {
          if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
          struct stat fs;
          // Sockets, pipes and devices are dropped before the set is searched. The check below
          // lists a file once even when a process has it open on several descriptors.
          if (fstatat(dirfd(fds), f->d_name, &fs, 0) != 0 || !S_ISREG(fs.st_mode)) continue;
          FileId id{static_cast<unsigned long long>(fs.st_dev),
                    static_cast<unsigned long long>(fs.st_ino)};
          if (wanted.count(id) != 0 &&
              std::find(p.holds.begin(), p.holds.end(), id) == p.holds.end())
            p.holds.push_back(id);
        }
        closedir(fds);
      }
    }
    sessions_[p.session].push_back(pid);
    processes_[pid] = std::move(p);
  }
  closedir(proc);
}

const ProcessTable::Process* ProcessTable::Find(pid_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

// Holders are gathered first, then the sessions they vouch for, then all members of those
// sessions. The leader may be listed twice when it also holds the event; the set removes
// duplicates and returns the ids in ascending order.
std::vector<pid_t> ProcessTable::TaskProcesses(pid_t leader, const FileId* event,
                                               std::set<pid_t>* sessions) const {
  const pid_t self = getpid();
  const pid_t ownSession = getsid(0);
  std::set<pid_t> found;
  std::vector<pid_t> holders;
  if (leader > 0 && Find(leader) != nullptr) holders.push_back(leader);
  if (event != nullptr) {
    for (const auto& [pid, p] : processes_)
      if (std::find(p.holds.begin(), p.holds.end(), *event) != p.holds.end())
        holders.push_back(pid);
  }
  auto isHolder = [&](pid_t pid) {
    return std::find(holders.begin(), holders.end(), pid) != holders.end();
  };
  for (pid_t pid : holders) {
    // The caller and the leader of its session are passed over, or a stop run from inside a task's
    // session could signal its own shell.
    if (pid == self || pid == ownSession) continue;
    found.insert(pid);
    const Process* p = Find(pid);
    // A holder in the caller's session, or in session 0 or 1, counts by itself but does not bring
    // its session in, since every member of an accepted session gets signalled.
    if (p == nullptr || p->session == ownSession || p->session <= 1) continue;
    // The session is the task's when its leader is one of the task's processes or has ended
    // (a leader of another account still has its /proc entry).
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(p->session));
    // Only ENOENT proves that the leader is gone; another error leaves the question open, and the
    // session is then not taken. For example, holder 812 in session 800 brings in the session if
    // 800 is a holder too or /proc/800 does not exist.
    const bool leaderGone = access(path, F_OK) != 0 && errno == ENOENT;
    if (!isHolder(p->session) && !leaderGone) continue;
    sessions->insert(p->session);
  }
  // A session's id is not given to another process while the session has members.
  for (pid_t session : *sessions) {
    auto members = sessions_.find(session);
    if (members == sessions_.end()) continue;
    for (pid_t m : members->second)
      if (m != self) found.insert(m);
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

// Destroying the set only closes the pidfds; it neither signals nor waits. A set that was moved
// from has no members left, so nothing is closed twice.
ProcessSet::~ProcessSet() {
  for (const Member& m : members_) close(m.pidfd);
}

// True means a new member, which is how EndTasks tells newcomers from processes it already
// signalled. A repeated id returns false before the signal is sent.
bool ProcessSet::Add(const ProcessTable& table, pid_t pid, int sig) {
  for (const Member& m : members_)
    if (m.pid == pid) return false;
  const ProcessTable::Process* seen = table.Find(pid);
  if (seen == nullptr) return false;
  int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  // The pidfd holds whatever process has the id now: it must be the one the table saw.
  pid_t session = 0;
  unsigned long long start = 0;
  // An ended process that its parent has not waited for still has its stat file, so the pidfd is
  // asked as well.
  if (!ReadStat(pid, &session, &start) || start != seen->start || PidfdEnded(fd)) {
    close(fd);
    return false;
  }
  members_.push_back({pid, fd});
  if (sig != 0) {
    PidfdSignal(fd, sig);
    if (sig == SIGTERM) PidfdSignal(fd, SIGCONT);
  }
  return true;
}

// Members that have ended stay in the set until Reap; the count covers only the sends that
// succeeded.
size_t ProcessSet::Signal(int sig) {
  size_t n = 0;
  for (const Member& m : members_) {
    if (PidfdSignal(m.pidfd, sig) == 0) {
      ++n;
      if (sig == SIGTERM) PidfdSignal(m.pidfd, SIGCONT);
    }
  }
  return n;
}

// The predicate closes the descriptor as it drops a member. That is sound because remove_if
// applies it exactly once to each element.
size_t ProcessSet::Reap() {
  auto ended = [](const Member& m) {
    if (!PidfdEnded(m.pidfd)) return false;
    close(m.pidfd);
    return true;
  };
  members_.erase(std::remove_if(members_.begin(), members_.end(), ended), members_.end());
  return members_.size();
}

// The descriptors are still owned by the set: callers must not close them, and the next Reap may
// make them stale.
std::vector<int> ProcessSet::Fds() const {
  std::vector<int> fds;
  for (const Member& m : members_) fds.push_back(m.pidfd);
  return fds;
}

long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A negative deadline waits without limit and a past one only polls. The wait is capped at 2^30
// ms, about 12 days, to fit poll's int, so a caller must check its deadline again after the
// return.
void WaitAny(const std::vector<int>& fds, long long deadline) {
  std::vector<struct pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  int timeout = -1;
  if (deadline >= 0) {
    long long left = deadline - MonotonicMs();
    timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  while (poll(p.data(), p.size(), timeout) < 0 && errno == EINTR) {
  }
}

void EndTasks(std::vector<TaskToEnd>* tasks) {
  // A task moves from SIGTERM (killing false) to SIGKILL (killing true) to done. The deadline
  // belongs to the current stage and is set anew when the kill goes out.
  struct Ending {
    ProcessSet set;
    std::set<pid_t> sessions;  // the task's sessions
    long long deadline = 0;
    bool killing = false;
    bool done = false;
  };
  const size_t n = tasks->size();
  std::set<FileId> wanted;
  for (const TaskToEnd& t : *tasks)
    if (t.hasEvent) wanted.insert(t.event);

  ProcessTable table;
  table.Scan(wanted);
  std::vector<Ending> ending(n);
  const long long start = MonotonicMs();
  for (size_t i = 0; i < n; ++i) {
    TaskToEnd& t = (*tasks)[i];
    for (pid_t pid :
         table.TaskProcesses(t.leader, t.hasEvent ? &t.event : nullptr, &ending[i].sessions))
      ending[i].set.Add(table, pid);
    // Reaping right after adding leaves out processes that ended in between, so found counts those
    // still running just before SIGTERM.
    t.found = ending[i].set.Reap();
    ending[i].deadline = start + t.timeoutMs;
    ending[i].set.Signal(SIGTERM);
  }

  // Newcomers that show up while a task ends get the same treatment as the rest; a task is
  // done when a fresh look finds nothing of it.
  // A look at /proc costs a pass over every process, so looks are at most kLookEveryMs apart
  // however many tasks empty in between.
  constexpr long long kKillWaitMs = 5000;
  constexpr long long kLookEveryMs = 20;
  long long lastLook = MonotonicMs();
  for (;;) {
    std::vector<int> fds;
    long long next = -1;
    bool lookAgain = false;
    const long long now = MonotonicMs();
    for (size_t i = 0; i < n; ++i) {
      Ending& e = ending[i];
      if (e.done) continue;
      // With a start at 2000 and a timeout of 10000, SIGKILL goes out on the first pass at or
      // after 12000. The new deadline is 5000 ms after that pass, when the task is given up and
      // left tells whether members remain.
      if (!e.killing && now >= e.deadline) {
        e.killing = true;
        (*tasks)[i].killed = true;
        e.set.Signal(SIGKILL);
        e.deadline = now + kKillWaitMs;
        lookAgain = true;  // what forked meanwhile is killed too
      } else if (e.killing && now >= e.deadline) {
        (*tasks)[i].left = !e.set.Empty();
        e.done = true;
        continue;
      }
      // An empty set does not finish the task yet, since a member may have forked just before it
      // died. Only a fresh look can confirm that nothing is left.
      if (e.set.Reap() == 0) {
        lookAgain = true;
        continue;
      }
      std::vector<int> f = e.set.Fds();
      fds.insert(fds.end(), f.begin(), f.end());
      if (next < 0 || e.deadline < next) next = e.deadline;
    }
    // With no member left to wait for, the look is made at once; otherwise it waits for its turn.
    // After a look at 1000, one wanted at 1012 is put off to 1020 through next, and the wait ends
    // then at the latest.
    if (lookAgain && (fds.empty() || now - lastLook >= kLookEveryMs)) {
      table.Scan(wanted);
      lastLook = MonotonicMs();
      for (size_t i = 0; i < n; ++i) {
        Ending& e = ending[i];
        if (e.done) continue;
        const TaskToEnd& t = (*tasks)[i];
        size_t added = 0;
        // The recorded process is not looked for again: its id may be another's by now.
        for (pid_t pid : table.TaskProcesses(0, t.hasEvent ? &t.event : nullptr, &e.sessions))
          if (e.set.Add(table, pid, e.killing ? SIGKILL : SIGTERM)) ++added;
        // Both tests are needed: a look without newcomers may still leave earlier members running.
        if (added == 0 && e.set.Reap() == 0) e.done = true;
      }
      // The signals just sent and the changed sets call for a new pass over deadlines and
      // descriptors before any wait.
      continue;
    }
    if (lookAgain) {
      const long long look = lastLook + kLookEveryMs;
      if (next < 0 || look < next) next = look;
    }
    // Here no look is due and no member is left, which means every task is done. It also keeps
    // WaitAny from blocking for ever on an empty list.
    if (fds.empty()) return;
    WaitAny(fds, next);
  }
}

std::string SignalName(int sig) {
  // The abbreviation comes without its prefix, "SEGV" for SIGSEGV. Numbers without one, such as
  // the real-time signal 40, give "signal 40".
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != nullptr) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

}  // namespace vyrctl
