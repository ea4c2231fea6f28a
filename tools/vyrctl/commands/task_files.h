// task_files.h: where a task's output and error go, as the tools open them.
#ifndef VYRCTL_TASK_FILES_H
#define VYRCTL_TASK_FILES_H

#include <string>

#include "common.h"

namespace vyrctl {

// The task's output file (errors: its error file) as a POSIX path: the running-task entry's,
// else the task's settings', else <group folder>/<task>.OUT (.ERR). Fails (status 1) when the
// group has no such task, or when it writes to the group folder and none is set.
std::string TaskLogFile(const Group& g, const std::string& task, bool errors);

}  // namespace vyrctl

#endif
