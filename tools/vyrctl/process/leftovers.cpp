// leftovers.cpp: a task's stop timeout, a task made ready to end, and its leftovers ended.
#include "leftovers.h"

#include <vector>

#include "cgroup.h"
#include "layout.h"
#include "registry/owned_key.h"

namespace vyrctl {

unsigned StopTimeoutMs(const Group& g, const std::string& task) {
  DWORD seconds = kDefaultStopTimeoutSeconds;
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::RegisteredTaskPath(g.keyPath, task).c_str(),
                       KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExA(key.get(), layout::kStopTimeoutValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value))
      seconds = value;
  }
  // At most a day: a larger figure is a mistake, not a wish to wait for ever.
  if (seconds > 86400) seconds = 86400;
  return static_cast<unsigned>(seconds) * 1000u;
}

TaskToEnd TaskEnding(const Group& g, CVyrTaskRun& run, const std::string& task, long timeoutMs) {
  TaskToEnd t;
  t.name = task;
  t.timeoutMs = timeoutMs >= 0 ? static_cast<unsigned>(timeoutMs) : StopTimeoutMs(g, task);
  // Whether the recorded process is still the task's is judged by EndTasks from its look at
  // the processes, as CVyrTaskRun::IsRunning judges it: alive while the task's event is held.
  if (run.UseTaskName(task.c_str(), 1, 0)) {
    run.ReadReg(0);
    t.leader = static_cast<pid_t>(run.GetPid());
    t.leaderNeedsEvent = true;
    t.group = g.name;
  }
  t.hasEvent = TaskEventFile(g.name, task, &t.event);
  t.group = g.name;
  t.cgroup = FindTaskCgroup(t.leader, g.name, task);
  return t;
}

size_t EndLeftovers(const Group& g, const std::string& task) {
  std::vector<TaskToEnd> tasks(1);
  TaskToEnd& t = tasks[0];
  t.name = task;
  // The stop timeout is read only when something holds the event.
  if (!TaskEventHeld(g.name, task) || !TaskEventFile(g.name, task, &t.event)) return 0;
  t.timeoutMs = StopTimeoutMs(g, task);
  t.hasEvent = true;
  EndTasks(&tasks);
  return t.found;
}

}  // namespace vyrctl
