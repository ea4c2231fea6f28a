// task_stop.cpp: the tasks' processes ended as a whole (EndTasks, process_tree.h): SIGTERM to
// all, the wait for their deaths through pidfds, the looks for newcomers, SIGKILL at each
// task's timeout.
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cgroup.h"
#include "descriptor.h"
#include "parallel.h"
#include "proc_stat.h"
#include "process_tree.h"

namespace vyrctl {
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
  // once: the look that confirms a stop then needs the members of the tasks' sessions alone
  // (one getsid a process), where nothing of the task holds its event any more. (The tasks
  // already done are not looked for at all.) The holders of a task's event that count are
  // those started since its recorded process, when that holds the event at the first look
  // (process_tree.h), so only the younger processes' descriptors are walked; a recorded id
  // that went to a younger process, which does not hold the event, bounds nothing. False when
  // the look missed processes (no descriptor left).
  bool Look() {
    if (byCgroup_) return table_.ScanCgroups(cgroups_);
    const size_t n = tasks_.size();
    std::vector<char> held(n, 0);
    InParallel(n, ThreadsFor(n, 64), [&](size_t, size_t i) {
      const TaskToEnd& t = tasks_[i];
      held[i] = t.hasEvent && !ending_[i].done &&
                (firstLook_ || t.group.empty() || TaskEventHeld(t.group, t.name));
      // The recorded process's start bounds the holders provided it holds the event itself,
      // which the look tells (its descriptors are walked with the younger processes').
      ProcStat leader;
      if (firstLook_ && held[i] != 0 && t.leader > 0 && ReadProcStat(t.leader, &leader))
        ending_[i].holdersFrom = leader.start;
    });
    const bool first = firstLook_;
    firstLook_ = false;
    const bool complete = Scan(held, first);
    if (!first) return complete;
    // A recorded process that does not hold its event gives no bound: that task's holders are
    // looked for among all processes, in a look of their own.
    bool again = false;
    for (size_t i = 0; i < n; ++i) {
      if (ending_[i].holdersFrom == 0 || HoldsOwnEvent(i)) continue;
      ending_[i].holdersFrom = 0;
      again = true;
    }
    return again ? Scan(held, true) : complete;
  }

  // A look for the events of the tasks marked in held (Look); full: at every process (the
  // first look, where the recorded processes are looked for).
  bool Scan(const std::vector<char>& held, bool full) {
    WantedFiles wanted;
    std::set<pid_t> sessions;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (held[i] != 0) wanted[tasks_[i].event] = ending_[i].holdersFrom;
      if (!ending_[i].done) sessions.insert(ending_[i].sessions.begin(), ending_[i].sessions.end());
    }
    // Without a holder to look for, a later look finds the members of the tasks' sessions
    // alone (the recorded processes are not looked for again).
    return full || !wanted.empty() ? table_.Scan(wanted) : table_.ScanSessions(sessions);
  }

  // Whether task i's recorded process holds its event in the last look.
  bool HoldsOwnEvent(size_t i) const {
    const ProcessTable::Process* p = table_.Find(tasks_[i].leader);
    return p != nullptr && p->start == ending_[i].holdersFrom &&
           std::find(p->holds.begin(), p->holds.end(), tasks_[i].event) != p->holds.end();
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

}  // namespace vyrctl
