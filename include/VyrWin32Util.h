// VyrWin32Util.h: the library's exported classes: registry views of a product's groups,
// registered and running tasks, subsystems, record-load files and the lists over them.
#ifndef VYRWIN32UTIL_H
#define VYRWIN32UTIL_H

#include <windows.h>

#include <string>
#include <vector>

#include "VyrWin32UtilExport.h"

// Dump callback: called once per line, without a trailing line end.
typedef void (*VyrDumpCallback)(const char* line);

// ---- Registry access and typed values (registry/) ----
// [section: registry]
// [end section: registry]

// ---- Registered tasks and running tasks (tasks/) ----
// [section: tasks]
// [end section: tasks]

// ---- Subsystems and record-load files (subsystems/) ----
// [section: subsystems]
// [end section: subsystems]

// ---- Lists and packed blocks (lists/) ----
// [section: ordered-lists]
// [end section: ordered-lists]
// [section: task-and-group-lists]
// [end section: task-and-group-lists]

#endif
