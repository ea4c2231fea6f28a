// status_entries.h: what `vyrctl status` shows of a group's tasks, one entry a task: the
// supervisor's table when one answers, else the registry's entries, each looked at once.
#ifndef VYRCTL_COMMANDS_STATUS_ENTRIES_H
#define VYRCTL_COMMANDS_STATUS_ENTRIES_H

#include <time.h>

#include <string>
#include <vector>

#include "common.h"

namespace vyrctl {

struct StatusEntry {
  RunningTask task;
  bool removed = false;  // the task had ended: its entry is gone
  time_t started = 0;    // when its process started (0: not running)
  std::string state;     // the state's word
  std::string lastExit;  // the exit code, or the signal's name; empty: none seen
  DWORD lastExitTime = 0;
  long restarts = 0;
};

// The supervisor's state table for the group, in one round trip; false when no supervisor
// answers for it. Nothing is changed, and nothing but the socket is opened.
bool SupervisedEntries(const Group& g, std::vector<StatusEntry>* entries);

// The group's entries as the registry has them, without a supervisor: the running-task
// entries, and the rows of tasks that have none. An entry whose task has ended is removed, as
// the library's list check (CVyrRegList::CheckList) removes it: the process is looked at once
// (a pidfd and the task's event, as CVyrTaskRun::IsRunning sees them), and an entry found
// ended is removed only when the library's own check agrees. registered (ListRegisteredTasks)
// gives the restart counts.
void RegistryEntries(const Group& g, const std::vector<RegisteredTask>& registered,
                     std::vector<StatusEntry>* entries);

}  // namespace vyrctl

#endif
