// cgroup.h: a control group for each task, where a cgroup v2 subtree is delegated to the tools
// (systemd's Delegate=yes for the supervisor's unit, or an operator's VYRWIN32_CGROUP), so that
// a stop finds every process of a task, also one that left the task's session and closed its
// event, in one folder, and ends them all with cgroup.kill, without a look at every process of
// the machine. Where no subtree is delegated, nothing here is used and a stop looks through
// /proc (process_tree.h).
//
// A task's control group is <subtree>/m-<machine>/g-<group>/t-<task>: the machine by the
// device and inode of its object folder, names with every byte outside [A-Za-z0-9._-] written
// as %XX (so that no name can leave its folder or meet a control file's name). The subtree is
//   - $VYRWIN32_CGROUP when set: a folder of the cgroup v2 file system that this account may
//     make folders in and move processes into;
//   - else this process's own control group when it was delegated to it (systemd marks such a
//     group with the extended attribute trusted.delegate or user.delegate = "1").
// A stop run from anywhere finds the task's group through its recorded process's control group
// (/proc/<pid>/cgroup), which names the machine, group and task; without a recorded process it
// finds it under its own subtree.
//
// A task started by a process that has no subtree (an operator's `vyrctl start` outside the
// supervisor's unit) gets no control group, and is stopped by a look through /proc.
#ifndef VYRCTL_PROCESS_CGROUP_H
#define VYRCTL_PROCESS_CGROUP_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyrctl {

// The delegated subtree for this process; empty when there is none. Looked for once.
const std::string& CgroupSubtree();

// The control group folder of a task under subtree; empty when the machine's object folder
// cannot be found.
std::string TaskCgroupPath(const std::string& subtree, const std::string& group,
                           const std::string& task);

// While it lives, the processes the calling thread starts (CreateProcessA) are moved into the
// task's control group, made when missing, when there is a delegated subtree; nothing
// otherwise. Placed() tells whether a group was set.
class TaskCgroupPlacement {
 public:
  TaskCgroupPlacement(const std::string& group, const std::string& task);
  ~TaskCgroupPlacement();
  TaskCgroupPlacement(const TaskCgroupPlacement&) = delete;
  TaskCgroupPlacement& operator=(const TaskCgroupPlacement&) = delete;
  bool Placed() const { return placed_; }

 private:
  bool placed_ = false;
};

// The control group of the task on this machine that holds its processes now: the one of its
// recorded process (leader > 0) when that is this task's, else the task's folder under this
// process's subtree when it has processes; empty when none.
std::string FindTaskCgroup(pid_t leader, const std::string& group, const std::string& task);

// The processes in a control group (its cgroup.procs); false when it cannot be read.
bool CgroupProcesses(const std::string& folder, std::vector<pid_t>* pids);

// Kills every process in the control group and in the groups below it at once (cgroup.kill);
// false when the kernel has no cgroup.kill (before Linux 5.14) or it cannot be written.
bool KillCgroup(const std::string& folder);

// Removes a task's control group once it is empty (best effort).
void RemoveCgroup(const std::string& folder);

}  // namespace vyrctl

#endif
