// state_table.h: a task's state, one of a fixed set, and the table of the moves between them.
//
// Every part of the tools that changes what a task is doing (start, stop, the supervisor's
// restarts and give-ups, reset-failed) asks Move for the next state instead of deciding on
// its own; a move the table does not hold is refused, and the task keeps its state. The row
// of each task lives in the volatile registry beside the group's watch list
// (<group>\TaskStates\<task>, one value "Row", layout.h), so that the tools and a restarted
// supervisor read the
// same truth; it is gone after a restart of the machine, as the running tasks are.
//
//   stopped   nothing runs, and nothing is to start (a stop, or never started)
//   starting  a launch is under way
//   running   the task's process runs
//   backoff   the process ended; the supervisor restarts it when the restart interval is up
//   stopping  a stop is ending the task's processes
//   exited    the process ended and is not to be restarted (its policy); the last exit says how
//   gave up   it ended more often than its restarts allow; stays until start, restart or
//             `vyrctl reset-failed`
#ifndef VYRCTL_SUPERVISOR_STATE_TABLE_H
#define VYRCTL_SUPERVISOR_STATE_TABLE_H

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace vyrctl {

enum class TaskState { kStopped, kStarting, kRunning, kBackoff, kStopping, kExited, kGaveUp };

// What happens to a task.
enum class TaskEvent {
  kStart,     // a start (or the start half of a restart) was asked for
  kLaunched,  // its process runs
  kLaunchFailed,
  kEnded,       // its process ended (by itself, or killed from outside)
  kRestartDue,  // the supervisor decided to restart it (now or after the interval)
  kGiveUp,      // the supervisor decided not to restart it any more
  kStop,        // a stop was asked for
  kStopped,     // the stop is done
  kReset,       // `vyrctl reset-failed`
};

// The state's word, as `status` shows it ("gave up").
const char* StateWord(TaskState state);
// The state of a word; false for an unknown word.
bool StateFromWord(const std::string& word, TaskState* state);

// The state after event, or false when the table has no such move from state (the caller
// keeps the state it has).
bool Move(TaskState state, TaskEvent event, TaskState* next);

// How a process ended, as `status` and `metrics` show it: the exit code as a number ("0", "3"),
// or the signal's name ("SIGKILL"); empty when unknown.
std::string ExitText(bool signalled, int code);

// A task's row.
struct TaskRow {
  TaskState state = TaskState::kStopped;
  DWORD pid = 0;           // the process, while starting, running or stopping
  DWORD since = 0;         // when the state began (seconds since 1970)
  std::string lastExit;    // ExitText of the last end; empty: none seen
  DWORD lastExitTime = 0;  // seconds since 1970
  DWORD restarts = 0;      // restarts made by the supervisor since the last start
  std::string folder;      // the group folder the last start used (empty: none)
};

// The task's row; false when it has none (a task no start or stop has touched since the
// machine started).
bool ReadTaskRow(const Group& g, const std::string& task, TaskRow* row);
// The rows of those of tasks that have one, read through one open of the group's rows.
std::vector<std::pair<std::string, TaskRow>> ReadTaskRows(const Group& g,
                                                          const std::vector<std::string>& tasks);
// Writes the row in one registry transaction (a reader sees it whole); false when it could
// not be written (a member of a shared machine cannot write).
bool WriteTaskRow(const Group& g, const std::string& task, const TaskRow& row);
// Writes the rows of several tasks of g in one transaction.
bool WriteTaskRows(const Group& g, const std::vector<std::pair<std::string, TaskRow>>& rows);
}  // namespace vyrctl

#endif
