// task_input.h: what vyrctl accepts for a task before anything is written, and what a group's
// task keys can hold.
//
// The limits are the library's read-back limits: a name the task list can enumerate (63
// characters), a text value the typed reads take back (1204 bytes with the terminating zero:
// the library treats a value that fills its buffer as it sees fit, so 1202 characters is the
// longest kept), 1024 entries in a task list. A refusal throws CommandFailed with status 2.
#ifndef VYRCTL_TASK_INPUT_H
#define VYRCTL_TASK_INPUT_H

#include <windows.h>

#include <CLI/CLI.hpp>

#include <string>

#include "common.h"

namespace vyrctl {

// The longest task name (the task list's name buffer holds 63 characters and the zero).
constexpr size_t kMaxTaskName = 63;
// The longest name of a new group: the group id lookup reads group names of up to 31 characters
// (the group list itself takes 127).
constexpr size_t kMaxGroupName = 31;
// The longest text value the library reads back whole.
constexpr size_t kMaxStoredText = 1202;
// The tasks a group's task list holds.
constexpr DWORD kMaxGroupTasks = 1024;
constexpr long kMaxStartupOrder = 256;

// An option's check that its value is a whole number from min to max: "'abc' is not a whole
// number", "-3 is less than 0", ... (CLI11's own range check says "Value abc not in range"
// and prints its bounds as floating-point numbers). The refusal is a misuse (exit status 2).
CLI::Validator WholeNumberIn(long long min, long long max);

// An argument's check that it is not empty (an empty name is not "no name").
CLI::Validator NotEmpty(const char* what);

// A name that can be a registry key and a file name: not empty, no \ / : * ? " < > |, no
// control character, not "." or "..", at most max characters. what is "task" or "group".
void CheckObjectName(const std::string& name, const char* what, size_t max);

// A text value of at most kMaxStoredText characters; option names it ("--params").
void CheckStoredText(const std::string& value, const char* option);

// A relative path as an absolute one, against the current directory (so that a task's files
// do not depend on where `vyrctl start` runs). Empty, absolute ('/' or '\') and paths that
// begin with an environment reference ('%', expanded at launch) stay as they are.
std::string AbsolutePath(const std::string& path);

// What a group's RegisteredTasks or RunningTasks key holds, read without opening any task.
struct TaskKeyCensus {
  bool exists = false;
  DWORD count = 0;        // subkeys
  DWORD longestName = 0;  // characters of the longest subkey name
};
TaskKeyCensus CountTaskKeys(const std::string& keyPath);

// The next free startup order of a group: one above the highest order from 1 to 256 among the
// registered tasks (1 for none). Reads only each task's "order" value.
long NextStartupOrder(const std::string& registeredTasksPath);

// The registered task's startup order, or 0.
long StartupOrderOf(const std::string& registeredTasksPath, const std::string& task);

// Fails (status 1) when the group's task keys hold what the task list cannot enumerate whole:
// more than 1024 tasks, or a task name of 64 or more characters. Every command that lists,
// starts or stops a group's tasks checks this first, so that none leaves tasks out silently.
void CheckGroupCapacity(const Group& group);

}  // namespace vyrctl

#endif
