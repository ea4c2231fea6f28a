// task_text.h: small helpers shared by the task records: the case-blind comparison of the
// records' flag words, the file name of a path, the description lines both records share, the
// name of a task's event and the exit code of a task that was ended. Description lines are
// formatted and written with registry/text_helpers.h; key and value names live in
// registry/product_tree.h.
#ifndef VYR_TASKS_TASK_TEXT_H
#define VYR_TASKS_TASK_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <windows.h>

#include "registry/text_helpers.h"

namespace vyr_task {

using vyr_text::Emit;
using vyr_text::EqualNoCase;
using vyr_text::Line;

// The part of a path after its last separator; both '\' and '/' separate.
inline std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A text field shown as a placeholder when empty.
inline const char* OrPlaceholder(const std::string& text, const char* placeholder) {
  return text.empty() ? placeholder : text.c_str();
}

// Each description line of the event-log form has a buffer of this size; longer lines are cut.
const size_t kEventLineSize = 256;

// The first seven lines of a task's event-log description, the same for a registered and a
// running task: name, executable, command line and the files.
inline void DescribeTaskCommand(char (*lines)[kEventLineSize], const std::string& name,
                                const std::string& exec, const std::string& params,
                                const std::string& out, const std::string& err,
                                const std::string& in, const std::string& workDir) {
  std::snprintf(lines[0], kEventLineSize, "Task Name        = %s", name.c_str());
  std::snprintf(lines[1], kEventLineSize, "Executable Path  = %s", exec.c_str());
  std::snprintf(lines[2], kEventLineSize, "Command line     = %s", OrPlaceholder(params, "<none>"));
  std::snprintf(lines[3], kEventLineSize, "Output File      = %s", OrPlaceholder(out, "<default>"));
  std::snprintf(lines[4], kEventLineSize, "Error File       = %s", OrPlaceholder(err, "<default>"));
  std::snprintf(lines[5], kEventLineSize, "Input File       = %s", OrPlaceholder(in, "<none>"));
  std::snprintf(lines[6], kEventLineSize, "Work directory   = %s",
                OrPlaceholder(workDir, "<default>"));
}

// The name of a running task's event ("Global\<task>.<group>").
inline std::string TaskEventName(const std::string& task, const std::string& group) {
  return "Global\\" + task + "." + group;
}

// Exit code of a task the library ended (ERROR_PROCESS_ABORTED, "the process terminated
// unexpectedly").
const UINT kStoppedExitCode = 1067;

}  // namespace vyr_task

#endif
