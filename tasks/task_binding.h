// task_binding.h: how a task record binds to a task's key. Both records (the registered task
// and the running task) keep the group key once it has opened, as the sign that the group
// exists, and hold the key of the one task they are bound to.
#ifndef VYR_TASKS_TASK_BINDING_H
#define VYR_TASKS_TASK_BINDING_H

#include <windows.h>

#include <string>
#include <utility>

#include "VyrWin32Util.h"
#include "registry/owned_key.h"

namespace vyr_task {

// Opens the group key into groupField unless it holds one (a missing group is reported), lets
// go of the task key that taskField held, and opens taskPath into it (a missing task reported
// when report is 1). 1, or 0 with taskField holding no key.
inline int BindTaskKey(CVyrRegistry& registry, HKEY& groupField, HKEY& taskField,
                       const std::string& taskPath, DWORD access, int report) {
  if (groupField == VYR_NO_KEY) {
    vyr_reg::Key group(
        registry.OpenRegKey(HKEY_LOCAL_MACHINE, registry.GroupKeyName().c_str(), access, 1));
    if (!group.IsOpen()) return 0;
    vyr_reg::Adopt(groupField, std::move(group));
  }
  // The key of an earlier task goes first, so that a failed bind leaves no task bound.
  vyr_reg::CloseField(taskField);
  vyr_reg::Key task(registry.OpenRegKey(HKEY_LOCAL_MACHINE, taskPath.c_str(), access, report));
  if (!task.IsOpen()) return 0;
  vyr_reg::Adopt(taskField, std::move(task));
  return 1;
}

}  // namespace vyr_task

#endif
