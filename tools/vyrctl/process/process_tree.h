// process_tree.h: everything a task started, found and ended as a whole.
//
// A task is launched detached, so it leads a session of its own, and it inherits its named
// event, so every process it starts holds the event too until it closes it. What belongs to a
// task is therefore: the processes holding its event, and the other members of their sessions
// while the session's leader is one of them or has ended (a background child, a grandchild
// that double-forks but stays in the session, the orphans of a crashed task, a task whose
// launcher was killed before it recorded it). What escapes: a descendant that both leaves the
// session (setsid) and closes the inherited event.
//
// Where the task's recorded process runs and holds the event, a holder that started before it
// cannot have inherited the event from it: such a process opened the event by name (as a look
// whether the task runs does for a moment) and is not the task's. So the descriptors of the
// processes older than the recorded one are not walked at all, which spares a stop the walk of
// nearly every process of the machine; where the recorded process is not known to hold the
// event, every holder counts.
//
// Where a task has a control group of its own (process/cgroup.h), its processes are simply the
// group's members, whatever session they lead and whatever they closed.
//
// Every process is signalled through a pidfd opened after it was found and checked against its
// start time, so a process id reused meanwhile is never reached.
#ifndef VYRCTL_PROCESS_TREE_H
#define VYRCTL_PROCESS_TREE_H

#include <sys/types.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "descriptor.h"

namespace vyrctl {

// A file by device and inode.
struct FileId {
  unsigned long long device = 0, inode = 0;
  bool operator<(const FileId& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

// The path of the file of the task's named event, whether or not it exists ("" when the
// machine's object folder cannot be used).
std::string TaskEventPath(const std::string& group, const std::string& task);

// The file of the task's named event, when the event exists now.
bool TaskEventFile(const std::string& group, const std::string& task, FileId* id);

// Whether some process holds the task's event (a cheap test before looking through /proc).
bool TaskEventHeld(const std::string& group, const std::string& task);

// A pidfd for pid when pid is the task's process: it holds the task's event; -1 otherwise.
int TaskPidfd(const std::string& group, const std::string& task, pid_t pid);

// When the process started (seconds since 1970); false when it has ended.
bool ProcessStarted(pid_t pid, time_t* started);

// Whether the process holds the file open.
bool ProcessHolds(pid_t pid, const FileId& file);

// Files looked for in the processes' descriptors, each with the earliest start (clock ticks
// since boot, 0: any) of a process whose hold of it counts.
using WantedFiles = std::map<FileId, unsigned long long>;

// One look at this account's processes in /proc: session and start time of each, and which of
// the wanted files each holds open.
class ProcessTable {
 public:
  struct Process {
    pid_t pid = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // clock ticks since boot
    std::vector<FileId> holds;     // of the wanted files
    bool thisProgram = false;      // it runs this program (a tool or the supervisor)
  };

  // Reads /proc; the holders of the wanted files are looked for (nothing when it is empty),
  // among the processes that started no earlier than the file's start (the descriptors of the
  // others are not walked). False when the look is incomplete: /proc, or some process's
  // folder, could not be opened for want of descriptors.
  bool Scan(const WantedFiles& wanted);
  // A look at the members of the sessions alone, where no file is looked for: every other
  // process is passed over after one question for its session (no read of its folder). False
  // as Scan.
  bool ScanSessions(const std::set<pid_t>& sessions);

  // The processes of a task: holders of its event (when it has one) and, with the session
  // rule above, members of their sessions; leader is the recorded process (0: none), counted
  // in when it runs. sessions collects the sessions found to be the task's, and all their
  // members count (also those found in an earlier look). This process, its own session and
  // every process running this program (the tools, the supervisor) are never part of it.
  std::vector<pid_t> TaskProcesses(pid_t leader, const FileId* event,
                                   std::set<pid_t>* sessions) const;

  // Reads the members of the control groups instead of all of /proc (process/cgroup.h): the
  // look of a stop where every task has one. False as Scan.
  bool ScanCgroups(const std::vector<std::string>& folders);
  // The processes of a control group in the last ScanCgroups (never this process).
  std::vector<pid_t> CgroupMembers(const std::string& folder) const;

  const Process* Find(pid_t pid) const;
  // Whether some process of the look holds the file (one of the wanted ones).
  bool Held(const FileId& file) const { return holders_.count(file) != 0; }

 private:
  // Scan, or ScanSessions where only is given.
  bool Look(const WantedFiles& wanted, const std::set<pid_t>* only);

  std::map<pid_t, Process> processes_;
  std::map<pid_t, std::vector<pid_t>> sessions_;       // session id -> members
  std::map<FileId, std::vector<pid_t>> holders_;       // wanted file -> the processes holding it
  std::map<std::string, std::vector<pid_t>> cgroups_;  // control group -> its processes
};

// Processes being ended, each held through a pidfd.
class ProcessSet {
 public:
  ProcessSet() = default;
  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;
  ProcessSet(ProcessSet&& o) noexcept = default;

  // Adds a process found in table and sends it sig (0: none); its pidfd (owned by the set),
  // -1 when it is a member already, has ended or is no longer the process the table saw, and
  // kNoDescriptor when no pidfd could be opened for want of descriptors (it is not added).
  static constexpr int kNoDescriptor = -2;
  int Add(const ProcessTable& table, pid_t pid, int sig = 0);
  // Sends sig to every member that still runs (a stopped one is continued, so it can act on
  // SIGTERM); the number signalled.
  size_t Signal(int sig);
  // Drops the members that have ended; the number still running.
  size_t Reap();
  bool Empty() const { return members_.empty(); }
  // pidfds of the running members, for poll.
  std::vector<int> Fds() const;

 private:
  struct Member {
    pid_t pid;
    Descriptor pidfd;
  };
  std::vector<Member> members_;
};

// Milliseconds on the monotonic clock.
long long MonotonicMs();

// One task to end: its recorded process (0: none known) and event.
struct TaskToEnd {
  std::string name;
  pid_t leader = 0;
  // The recorded process is the task's only while the task's event (of task name in group)
  // is held, as a running task is judged: when nothing holds it at the first look, leader is
  // set to 0.
  bool leaderNeedsEvent = false;
  std::string group;
  bool hasEvent = false;
  FileId event;
  // The task's control group (process/cgroup.h; empty: none). When every task has one, their
  // processes are the groups' members, and what is left at the timeout is killed with the group.
  std::string cgroup;
  unsigned timeoutMs = 10000;
  // Filled in by EndTasks.
  size_t found = 0;     // processes found (at the first look and at later ones)
  bool killed = false;  // some had to be killed after the timeout
  bool left = false;    // something still ran when EndTasks gave up
};

// Ends every process of the tasks at once: SIGTERM to all (in the order given), then waits for
// all; a task whose processes outlive its timeout gets SIGKILL for what is left. Newcomers
// (forked while the task ended) are found by looking again and ended too.
void EndTasks(std::vector<TaskToEnd>* tasks);

// The name of a signal ("SIGSEGV"), or "signal N".
std::string SignalName(int sig);

}  // namespace vyrctl

#endif
