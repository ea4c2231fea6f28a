// leftovers.h: a task's processes made ready to end, and the one way the tools end what an
// earlier run of a task left behind.
#ifndef VYRCTL_PROCESS_LEFTOVERS_H
#define VYRCTL_PROCESS_LEFTOVERS_H

#include <string>

#include "VyrWin32Util.h"
#include "common.h"
#include "process_tree.h"

namespace vyrctl {

// How long a stop waits after SIGTERM before it kills what is left, when neither the command
// line nor the task's "StopTimeout" value (REG_DWORD, seconds, in the task's registered key)
// says otherwise.
constexpr unsigned kDefaultStopTimeoutSeconds = 10;

// The task's stop timeout in milliseconds: the task's value (at most a day), else the default.
unsigned StopTimeoutMs(const Group& g, const std::string& task);

// Prepares a task of g for EndTasks: its recorded process (counted while the task's event is
// held), its event, its timeout (timeoutMs < 0: the task's own). run, a running-task view of g,
// is bound to the task's entry (one view serves every task of a stop).
TaskToEnd TaskEnding(const Group& g, CVyrTaskRun& run, const std::string& task, long timeoutMs);

// Ends the processes an earlier run of the task left holding its event (orphans of a crashed
// run, a task whose launcher was killed before it recorded it), so that a start can create the
// event afresh; the number ended. Nearly always nothing holds the event, and then it costs one
// open of the event. Neither the calling program nor any other tool or supervisor is ever
// among them (ProcessTable::TaskProcesses).
size_t EndLeftovers(const Group& g, const std::string& task);

}  // namespace vyrctl

#endif
