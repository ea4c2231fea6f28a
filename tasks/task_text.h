// task_text.h: small text helpers shared by the task records: the case-blind comparison of
// the records' flag words, the file name of a path, value names. Description lines are
// formatted and written with registry/text_helpers.h.
#ifndef VYR_TASKS_TASK_TEXT_H
#define VYR_TASKS_TASK_TEXT_H

#include <string>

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

// Registry value names of a task; the leading backslash is part of the name.
const char kExeValue[] = "\\EXE";
const char kInpValue[] = "\\INP";
const char kOutValue[] = "\\OUT";
const char kErrValue[] = "\\ERR";
const char kParValue[] = "\\PAR";
const char kCwdValue[] = "\\CWD";
const char kPidValue[] = "\\PID";

// The name of a running task's event ("Global\<task>.<group>").
inline std::string TaskEventName(const std::string& task, const std::string& group) {
  return "Global\\" + task + "." + group;
}

}  // namespace vyr_task

#endif
