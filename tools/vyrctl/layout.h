// layout.h: the names of the registry entries and files that only the tools keep, beside the
// product's layout shared with the library (registry/product_tree.h, included here, so that a
// tool takes every key and value name from one of these two homes).
//
//   <product key>\Supervisor                      the running supervisor (volatile; "PID")
//   <product key>\<version>\SupervisorBoot        AUTO_START groups started in this boot (volatile)
//   <product key>\<version>\<group>
//     "GroupFolder"                               the group folder, recorded when it is made
//     \TaskStates\<task>                          a task's state row (volatile, see
//                                                 supervisor/state_table.h)
//     \RegisteredTasks\<task> "RestartPolicy", "StopTimeout"
//   <machine folder>/supervisor.sock              the supervisor's control channel
#ifndef VYRCTL_LAYOUT_H
#define VYRCTL_LAYOUT_H

#include <string>

#include "registry/product_tree.h"

namespace vyrctl::layout {

using namespace vyr_tree;  // the product's names, from their one home

// A group's recorded folder (REG_SZ): default output files and working directory of its tasks
// when HARVEL_GROUP_FOLDER_NAME is not set.
inline constexpr char kGroupFolderValue[] = "GroupFolder";
// The volatile state rows of a group's tasks.
inline constexpr char kTaskStates[] = "TaskStates";
// A registered task's restart policy (REG_SZ "always", "on-failure", "never") and stop timeout
// (REG_DWORD seconds).
inline constexpr char kRestartPolicyValue[] = "RestartPolicy";
inline constexpr char kStopTimeoutValue[] = "StopTimeout";
// The running supervisor's key below the product key, and its process id value.
inline constexpr char kSupervisorKey[] = "Supervisor";
inline constexpr char kSupervisorPidValue[] = "PID";
// The control channel's socket, in the machine folder.
inline constexpr char kControlSocket[] = "supervisor.sock";
// The volatile key below a version's key that `supervise --autostart` makes once it has started
// the version's AUTO_START groups in this boot (volatile keys are gone after a restart of the
// machine); `stop-all --rearm-autostart` removes it.
inline constexpr char kAutoStartMarkerKey[] = "SupervisorBoot";
// Values a supervisor of an earlier release kept in the registered task's key; removed when
// a supervisor first takes the task into its table (the state row holds them now).
inline constexpr char kOldSupervisorStateValue[] = "SupervisorState";
inline constexpr char kOldLastExitValue[] = "LastExit";
inline constexpr char kOldLastExitTimeValue[] = "LastExitTime";

inline std::string TaskStatesPath(const std::string& groupKey) {
  return SubkeyPath(groupKey, kTaskStates);
}
inline std::string TaskStatePath(const std::string& groupKey, const std::string& task) {
  return SubkeyPath(TaskStatesPath(groupKey), task);
}
inline std::string SupervisorPath() { return SubkeyPath(kProductKey, kSupervisorKey); }

}  // namespace vyrctl::layout

#endif
