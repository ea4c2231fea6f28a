// supervise_state.h: what start, stop, status and the supervisor share about a task's life:
// its stop timeout, the machine-wide lock of a group's start, and ending a task completely.
#ifndef VYRCTL_SUPERVISE_STATE_H
#define VYRCTL_SUPERVISE_STATE_H

#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32Util.h"
#include "common.h"
#include "process_tree.h"

namespace vyrctl {

// How long a stop waits after SIGTERM before it kills what is left, when neither the command
// line nor the task's "StopTimeout" value (REG_DWORD, seconds, in the task's registered key)
// says otherwise.
constexpr unsigned kDefaultStopTimeoutSeconds = 10;
constexpr char kStopTimeoutValue[] = "StopTimeout";

// The task's stop timeout in milliseconds: the task's value, else the default.
unsigned StopTimeoutMs(const Group& g, const std::string& task);

// The registered task of g whose name equals name without regard to case; false when none.
bool FindRegisteredTask(const std::vector<RegisteredTask>& all, const std::string& name,
                        const RegisteredTask** found);

// A machine-wide lock held while a group's tasks are started: a named event that only its
// creator owns. Acquire waits until no other holder is left.
class GroupStartLock {
 public:
  explicit GroupStartLock(const Group& g);
  ~GroupStartLock();
  GroupStartLock(const GroupStartLock&) = delete;
  GroupStartLock& operator=(const GroupStartLock&) = delete;
  bool held() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// Prepares a task of g for EndTasks: its recorded process (counted while the task's event is
// held), its event, its timeout (timeoutMs < 0: the task's own). run, a running-task view of g,
// is bound to the task's entry (one view serves every task of a stop).
TaskToEnd TaskEnding(const Group& g, CVyrTaskRun& run, const std::string& task, long timeoutMs);

// The volatile key that `supervise --autostart` makes once it has started the AUTO_START groups
// of a version in this boot (volatile keys are gone after a restart of the machine), below
// HKEY_LOCAL_MACHINE. `stop-all --rearm-autostart` removes it.
std::string AutoStartMarkerKey(const std::string& version);

// What the supervisor last saw of a task, kept beside the task's registered values so that
// `vyrctl status` can show it: "SupervisorState" (REG_SZ: "running", "restarting", "backoff",
// "gave up", "ended"), "LastExit" (REG_SZ: "exit code N", a signal name, or "ended" when the
// exit status could not be learnt) and "LastExitTime" (REG_DWORD, seconds since 1970).
struct SupervisedState {
  std::string state;
  std::string lastExit;
  DWORD lastExitTime = 0;
};
void WriteSupervisedState(const Group& g, const std::string& task, const SupervisedState& s);
bool ReadSupervisedState(const Group& g, const std::string& task, SupervisedState* s);

}  // namespace vyrctl

#endif
